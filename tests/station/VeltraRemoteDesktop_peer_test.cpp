// The real road of a Remote Desktop session: the forwarding component logs
// in to a real sshd whose host key is in the trusted host key file, listens
// on a local port and forwards it to a real xrdp behind the server; the
// connection file is written on the template with the password helper's
// form; a real xfreerdp started on that file, under Xvfb, reaches xrdp
// through the tunnel and shows xrdp's login screen, which is saved as a PNG
// (tests/screenshots/ of the build folder) and checked by its colours.
//
// The test thread is the user-interface thread: it serves the component's
// hand-off while the waits on the outside programs run on a thread of their
// own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "platform/crypto/KvAppendedSignature.h"
#include "ssh_client/KvSSHForwarding.h"
#include "station/core/VeltraHostKeys.h"
#include "station/core/VeltraPwseal.h"
#include "station/core/VeltraRdpFile.h"
#include "tests/peers/KvRdpPeers.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvXvfbPeer.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/RdpFileLines.h"
#include "tests/station/TempDir.h"

using namespace kvfwdtest;

namespace {

using Clock = std::chrono::steady_clock;

class RemoteDesktop : public ::testing::Test {
 protected:
  // Runs Fn on a thread of its own while this thread serves the hand-off.
  template <class T>
  T WhileServing(std::function<T()> Fn, std::chrono::milliseconds Limit = 60s) {
    std::packaged_task<T()> Task(Fn);
    std::future<T> Result = Task.get_future();
    std::thread Th(std::move(Task));
    if (!PumpUntil(Ui, [&] { return Result.wait_for(0s) == std::future_status::ready; }, Limit))
      ADD_FAILURE() << "wait did not end";
    Th.join();
    return Result.get();
  }

  TWatchdog Dog{240s};
  TKvSshdPeer Sshd;
  TKvXrdpPeer Xrdp;
  TKvXvfbPeer Xvfb;
  TKvXfreerdpPeer Client;
  TTempDir Dir;
  TKvProgramFolder Folder{KvLocalFileSystem(), Dir / "Veltra.exe"};
  TKvManualDispatcher Ui;
};

TEST_F(RemoteDesktop, XfreerdpOnTheConnectionFileReachesXrdpThroughTheTunnelAndShowsItsLoginScreen) {
  const auto Start = Clock::now();
  Sshd.Start();
  Xrdp.SetTitle("Lumo - Tavoro").Start();
  Xvfb.Start();

  // The trusted host keys: the server's public lines, as an administrator
  // copies them (its Ed25519 key is of a kind the client does not check).
  std::string Lines = "# the provider's SSH server\n";
  for (TKvHostKeyType T : KvAllHostKeyTypes()) Lines += Sshd.HostKeyPublicLine(T) + "\n";
  KvWriteFile(Dir / VeltraHostKeyFileName, Lines);
  TKvSSHMemoryKeyStorage KeyStorage;
  const TVeltra_HostKeyFile Keys = VeltraLoadHostKeyFile(KvLocalFileSystem(), Dir / VeltraHostKeyFileName, KeyStorage);
  ASSERT_EQ(VeltraHostKeyConnectError(Keys, KeyStorage), "");
  EXPECT_GE(Keys.Keys, 4);
  ASSERT_EQ(Keys.Skipped.size(), 1u);
  EXPECT_NE(Keys.Skipped[0].find("(ssh-ed25519)"), std::string::npos) << Keys.Skipped[0];

  // The component as the station sets it: keyboard-interactive then
  // password, the loopback address only, the Remote Desktop server behind.
  TEventLog Log;
  std::atomic<int> Opened{0}, Closed{0};
  std::atomic<int64_t> FromChannel{0}, ToChannel{0};
  TKvSSHLocalPortForwarding F;
  F.SetDispatcher(&Ui);
  F.SetSoftwareName("Kovra.SSHKit.7");
  F.SetSocketTimeout(10000);
  F.SetAddress(Sshd.Host());
  F.SetPort(Sshd.Port());
  F.SetForwardedPort(KvFreePort());
  F.SetForwardedHost("127.0.0.1");
  F.SetDestHost(Xrdp.Host());
  F.SetDestPort(Xrdp.Port());
  F.SetUsername(Sshd.Account().User);
  F.SetPassword(Sshd.Account().Password);
  F.SetAuthenticationTypes(F.AuthenticationTypes() & ~SSH_AUTH_PUBLICKEY);
  F.OnKeyValidate = [&](TKvSSHCustomForwarding*, const TKvSSHKey& Key, bool& Validate) {
    Validate = VeltraHostKeyTrusted(KeyStorage, Key);
    Log.Add(Validate ? "key trusted" : "key refused");
  };
  F.OnAuthenticationKeyboard = [&](TKvSSHCustomForwarding*, const std::vector<std::string>& Prompts,
                                   const std::vector<bool>&, std::vector<std::string>& Responses) {
    Responses.assign(Prompts.size(), F.Password());
  };
  F.OnAuthenticationSuccess = [&](TKvSSHCustomForwarding*) { Log.Add("auth ok"); };
  F.OnError = [&](TKvSSHCustomForwarding*, int Code) { Log.Add("error " + std::to_string(Code)); };
  F.OnOpen = [&](TKvSSHCustomForwarding*) { Log.Add("open"); };
  F.OnClose = [&](TKvSSHCustomForwarding*) { Log.Add("close"); };
  F.OnConnectionOpen = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection*) { ++Opened; };
  F.OnConnectionClose = [&](TKvSSHCustomForwarding*, TKvSSHForwardedConnection* C) {
    FromChannel += C->ReceivedFromChannel();
    ToChannel += C->SentToChannel();
    ++Closed;
  };
  F.Open();
  ASSERT_TRUE(PumpUntil(Ui, [&] { return Log.Has("open") || Log.Has("close"); })) << Log.Text();
  ASSERT_TRUE(Log.Has("open")) << Log.Text();
  EXPECT_TRUE(Log.Has("key trusted"));

  // The connection file, with the helper's form of the password.
  std::string Pem;
  ByteArray Pub;
  KvEd25519GenerateKey(Pem, Pub);
  const TVeltra_ProgramVerifier Verifier(Pub);
  KvStandins::Install(KvStandins::PwsealScript("prints"), Dir.Path(), "Pwseal.exe", Pem);
  const TVeltra_PwsealSource Helper{Folder, Verifier, nullptr, 10000};
  const std::string User = "ABC";
  const TVeltra_RdpFile Rdp = VeltraMakeRdp(Folder, User, "mot de passe", F.ForwardedPort(),
                                            [&](const std::string& P) { return VeltraSealPassword(Helper, P); });
  ASSERT_TRUE(Rdp) << Rdp.Message;
  std::string PrintedLine = KvStandins::PwsealPrints("mot de passe");
  PrintedLine.pop_back();  // its line end is the file's CR LF
  EXPECT_EQ(RdpFileLastLines(Dir.Read("ABC.rdp"), 5),
            (std::vector<std::string>{"full address:s:127.0.0.1:" + std::to_string(F.ForwardedPort()),
                                      "domain:s:TAVORO", "username:s:ABC",
                                      "password 51:b:" + PrintedLine, ""}));

  // The client on the file; xrdp sees it come through the server.
  Client.Start(Xvfb.Display(), Rdp.Path);
  ASSERT_TRUE(WhileServing<bool>([&] { return Xrdp.WaitForLoginScreen(60000); }, 90s))
      << "xrdp drew no login window\n" << KvReadFile(Client.LogFile());
  const std::string ClientWindow = WhileServing<std::string>([&] { return Client.WaitForWindow(30000); });
  EXPECT_FALSE(ClientWindow.empty()) << KvReadFile(Client.LogFile());
  ASSERT_EQ(Xrdp.Connections().size(), 1u);
  // The user code of the connection file is the one the client offered.
  EXPECT_EQ(Xrdp.GrepLog("Client supplied username: ABC$").size(), 1u);
  EXPECT_GE(Opened.load(), 1);

  // The login screen as the client shows it: xrdp's background, and its
  // login window of the size the server was given, with its title bar on
  // top. Its pixels reach the client a moment after xrdp has drawn them: a
  // few tries.
  const std::string ShotDir = std::string(KV_BINARY_DIR) + "/tests/screenshots";
  std::filesystem::create_directories(ShotDir);
  const std::string Png = ShotDir + "/rdp-login-screen.png";
  TKvScreenshot Shot;
  for (int Try = 0; Try < 40; ++Try) {
    Shot = KvScreenshot(Xvfb.Display(), Png);
    if (KvShowsXrdpLoginScreen(Shot)) break;
    PumpFor(Ui, 250ms);
  }
  std::printf("screenshot: %s (%dx%d)\n", Png.c_str(), Shot.Width, Shot.Height);
  std::string Counts;
  ASSERT_TRUE(KvShowsXrdpLoginScreen(Shot, &Counts)) << Counts;
  const std::vector<int> Window = Shot.BoxOf(TKvXrdpPeer::WindowColour);
  const std::vector<int> Bar = Shot.BoxOf(TKvXrdpPeer::TitleBarColour);
  EXPECT_NEAR(Window[2] - Window[0] + 1, TKvXrdpPeer::WindowWidth, 12);
  EXPECT_NEAR(Window[3] - Window[1] + 1, TKvXrdpPeer::WindowHeight, 12);
  // The title bar: a strip as wide as the window, at its top.
  EXPECT_NEAR(Bar[2] - Bar[0] + 1, TKvXrdpPeer::WindowWidth, 12);
  EXPECT_LT(Bar[3] - Bar[1], 40);
  EXPECT_NEAR(Bar[1], Window[1], 30);

  // The client leaves: its channels close, the session stays.
  Client.Stop();
  ASSERT_TRUE(PumpUntil(Ui, [&] { return Closed.load() == Opened.load(); }, 30s))
      << Opened.load() << " opened, " << Closed.load() << " closed";
  EXPECT_GT(FromChannel.load(), 10000);  // the login screen's pixels
  EXPECT_GT(ToChannel.load(), 1000);
  EXPECT_TRUE(F.Active());
  F.Close();
  PumpUntil(Ui, [&] { return Log.Has("close"); }, 10s);
  EXPECT_FALSE(Log.Has("error 24578")) << Log.Text();
  std::printf("end to end: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count()));
}

}  // namespace

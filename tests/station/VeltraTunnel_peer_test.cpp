// The station's tunnel against a real OpenSSH sshd: the connect for the
// chosen account, the events in the activity log, on the error line, the
// tray icon and the connection list, and the connection file written and
// handed to the desktop. The test plays the Remote Desktop client on the
// local port; behind the server an echo server stands for the Remote
// Desktop server. The password helper is a stand-in script.
//
// The test thread is the user-interface thread: it runs the component's
// hand-off while it waits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/crypto/KvAppendedSignature.h"
#include "station/core/VeltraTunnel.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvTestServers.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/RdpFileLines.h"
#include "tests/station/TunnelDoubles.h"

using namespace kvfwdtest;

namespace {

const std::string kOpened = "Connection SSH \xC3\xA9tablie";
const std::string kClosed = "Connection SSH ferm\xC3\xA9" "e";
const std::string kKeyReceived = "Cl\xC3\xA9 serveur re\xC3\xA7u";
const std::string kAccepted = "Authentication accept\xC3\xA9";
const std::string kChannelOpened = "Nouveau canal s\xC3\xA9" "curis\xC3\xA9 ouvert";
const std::string kChannelClosed = "Canal s\xC3\xA9" "curis\xC3\xA9 ferm\xC3\xA9";

mode_t ModeOf(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? (St.st_mode & 0777) : 0;
}

class Tunnel : public ::testing::Test, protected TTunnelBench {
 protected:
  void SetUp() override {
    KvEd25519GenerateKey(Pem, Pub);
    Echo.Start();
    LocalPort = KvFreePort();
  }
  void TearDown() override {
    if (T) T->Close();
  }

  // The server's own host key lines, as an administrator copies them.
  void TrustServer() {
    std::string Lines;
    for (TKvHostKeyType K : {TKvHostKeyType::RSA, TKvHostKeyType::ECDSA256, TKvHostKeyType::ECDSA384})
      Lines += Sshd.HostKeyPublicLine(K) + "\n";
    KvWriteFile(Dir / VeltraHostKeyFileName, Lines);
  }
  // Slot 1 holds the server's account; the settings point at the server,
  // a free local port and the echo server behind it.
  void Configure() {
    Settings.SetText(TVeltra_FieldId::UrlServer, Sshd.Host());
    Settings.SetText(TVeltra_FieldId::UrlPort, std::to_string(Sshd.Port()));
    Settings.SetText(TVeltra_FieldId::LocalPort, std::to_string(LocalPort));
    Settings.SetText(TVeltra_FieldId::DestIp, Echo.Host());
    Settings.SetText(TVeltra_FieldId::DestPort, std::to_string(Echo.Port()));
    SetSlot(1, "D\xC3\xA9" "faut", User(), Sshd.Account().Password);
  }
  std::string User() const { return Sshd.Account().User; }
  void InstallPwseal(const std::string& Kind, const std::string& SigningKey) {
    KvStandins::Install(KvStandins::PwsealScript(Kind), Dir.Path(), "Pwseal.exe", SigningKey);
  }
  void Make() {
    MakeTunnel();
    T->SetPwsealVerifier(TVeltra_ProgramVerifier(Pub));
  }
  // The server trusted, slot 1 holding its account, the helper signed.
  void Prepare() {
    TrustServer();
    Configure();
    InstallPwseal("prints", Pem);
  }
  // A new tunnel and its connect for slot 1, until it has opened or closed.
  bool Connect() {
    Make();
    T->connecterClick(1);
    return WaitOpenedOrClosed();
  }
  // Until the tunnel has opened (and its file was handled) or closed.
  bool WaitOpenedOrClosed(size_t Opened = 1) {
    return PumpUntil(Ui, [&] { return Log.Count(kOpened) >= Opened || Log.Has(kClosed); }, 60s);
  }
  std::vector<std::string> Documents() const {
    std::vector<std::string> D;
    for (const auto& C : Shell.Calls)
      if (C.Verb == "document") D.push_back(C.File);
    return D;
  }
  std::vector<std::string> ExpectedLastLines(const std::string& Code, const std::string& Password) const {
    std::string Printed = KvStandins::PwsealPrints(Password);
    Printed.pop_back();
    return {"full address:s:127.0.0.1:" + std::to_string(LocalPort), "domain:s:TAVORO", "username:s:" + Code,
            "password 51:b:" + Printed, ""};
  }
  // A failure of the session's set-up: its log, no tunnel, no file.
  void ExpectFailedWithoutFile(const std::string& ErrorText) {
    EXPECT_TRUE(Log.HasError(ErrorText)) << Log.Text();
    EXPECT_EQ(View.ErrorLine(), ErrorText);
    EXPECT_TRUE(Log.Has(kClosed)) << Log.Text();
    EXPECT_FALSE(Log.Has(kOpened)) << Log.Text();
    EXPECT_EQ(View.TrayIcons, std::vector<int>{1});
    EXPECT_FALSE(Dir.Exists(User() + ".rdp"));
    EXPECT_TRUE(Documents().empty());
  }

  TWatchdog Dog{240s};
  TKvSshdPeer Sshd;
  TKvEchoServer Echo;
  std::string Pem;
  ByteArray Pub;
  int LocalPort = 0;
};

// The Remote Desktop client's part: Size bytes through the tunnel and back.
struct TLocalClient {
  TKvSocket S;
  std::thread Th;
  std::atomic<bool> Done{false};
  size_t Received = 0;
  int Result = -1;
  void Run(int Port, size_t Size) {
    ASSERT_EQ(ConnectLocal(S, Port), 0);
    Th = std::thread([this, Size] {
      ByteArray Out(Size), In(Size);
      KvFillPattern(0, Out.data(), Size);
      Result = S.SendAll(Out, 10000);
      if (Result == 0) Result = S.ReceiveAll(In.data(), Size, Received, 20000);
      if (Result == 0 && In != Out) Result = -2;
      Done = true;
    });
  }
  ~TLocalClient() {
    if (Th.joinable()) Th.join();
  }
};

class TunnelLogin : public Tunnel, public ::testing::WithParamInterface<bool> {};

// With PAM the server asks through keyboard-interactive, without it the
// password method logs in.
TEST_P(TunnelLogin, OpensWritesAndOpensTheConnectionFileAndShowsEachForwardedConnection) {
  const bool Pam = GetParam();
  if (!Pam) Sshd.Set("UsePAM", "no");
  Sshd.Start();
  Prepare();
  ASSERT_TRUE(Connect()) << Log.Text();
  ASSERT_TRUE(Log.Has(kOpened)) << Log.Text();
  EXPECT_TRUE(Sshd.WaitForLog(std::string("Accepted ") + (Pam ? "keyboard-interactive/pam" : "password") + " for " +
                                  User() + " ",
                              5000))
      << Sshd.LogText();
  // In order, with nothing flagged but a refused keyboard-interactive
  // where the server has none.
  const int Key = Log.Index(kKeyReceived), Auth = Log.Index(kAccepted), Open = Log.Index(kOpened);
  EXPECT_TRUE(Key >= 0 && Key < Auth && Auth < Open) << Log.Text();
  for (const TLogRow& R : Log.Rows)
    EXPECT_TRUE(!R.IsError || R.Text == "Authentification type 16 manqu\xC3\xA9" "e") << Log.Text();
  EXPECT_EQ(View.TrayIcons, std::vector<int>{0});

  // The file for the account, opened as a document, the owner's only.
  const std::string File = Dir / (User() + ".rdp");
  EXPECT_EQ(Documents(), std::vector<std::string>{File});
  EXPECT_EQ(RdpFileLastLines(Dir.Read(User() + ".rdp"), 5), ExpectedLastLines(User(), Sshd.Account().Password));
  EXPECT_EQ(ModeOf(File), 0600u);
  EXPECT_EQ(Dir.Read("defaut.rdp"), VeltraRdpBuiltInTemplateBytes());
  EXPECT_EQ(T->Forwarding().AuthenticationTypes(), SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD);
  EXPECT_EQ(ListeningAddresses(LocalPort), std::vector<std::string>{"0100007F"});

  // A connection of the client: its row opens (the open event is posted at
  // accept time, so by the time it runs the channel may already be open),
  // then follows the bytes both ways.
  const size_t Size = 300000;
  {
    TLocalClient C;
    C.Run(LocalPort, Size);
    ASSERT_TRUE(PumpUntil(Ui, [&] { return View.Added == 1; })) << Log.Text();
    ASSERT_FALSE(View.History.empty());
    const TVeltra_ConnectionRow First = View.History.front().second;
    EXPECT_EQ(First.Host, "127.0.0.1");
    EXPECT_EQ(First.SocketState, "Ouvert");
    EXPECT_TRUE(First.ChannelState == "Ouverture" || First.ChannelState == "Ouvert") << First.ChannelState;
    const int Opened = Log.Index(kChannelOpened);
    ASSERT_GE(Opened, 0) << Log.Text();
    ASSERT_LT(Opened + 1, static_cast<int>(Log.Rows.size()));
    EXPECT_EQ(Log.Rows[Opened + 1].Text, VeltraShownServerText(T->Forwarding().ServerSoftwareName()));
    EXPECT_EQ(Log.Rows[Opened + 1].Text.rfind("OpenSSH_", 0), 0u) << Log.Rows[Opened + 1].Text;
    const auto Conn = View.History.front().first;
    const TVeltra_ConnectionRow All{"127.0.0.1", int64_t(Size), int64_t(Size), int64_t(Size), int64_t(Size),
                                    "Ouvert", "Ouvert"};
    ASSERT_TRUE(PumpUntil(Ui, [&] { return C.Done.load() && View.Rows.count(Conn) && View.Rows[Conn] == All; }))
        << "client " << C.Result << ", row " << ::testing::PrintToString(View.Rows[Conn].Columns());
    EXPECT_EQ(C.Result, 0);
    EXPECT_FALSE(View.RefreshOfUnknownRow);
    C.Th.join();
    C.S.Close();
    ASSERT_TRUE(PumpUntil(Ui, [&] { return View.Rows.empty(); })) << Log.Text();
    EXPECT_TRUE(Log.Has(kChannelClosed));
  }
  EXPECT_EQ(Echo.ConnectionCount(), 1u);
  EXPECT_TRUE(T->Forwarding().Active());

  // Closing from the station.
  T->Close();
  EXPECT_TRUE(Log.Has(kClosed)) << Log.Text();
  EXPECT_EQ(View.TrayIcons, (std::vector<int>{0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Pam, TunnelLogin, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "WithPam" : "WithoutPam"; });

TEST_F(Tunnel, AServerWhoseHostKeyIsNotTrustedIsRefused) {
  Sshd.Start();
  // Keys of another server.
  KvWriteFile(Dir / VeltraHostKeyFileName, KvDropbearPublicLine(TKvHostKeyType::RSA) + "\n" +
                                               KvDropbearPublicLine(TKvHostKeyType::ECDSA256) + "\n");
  Configure();
  InstallPwseal("prints", Pem);
  ASSERT_TRUE(Connect()) << Log.Text();
  EXPECT_TRUE(Log.Has(kKeyReceived));
  EXPECT_TRUE(Log.HasPart("Cl\xC3\xA9 serveur refus\xC3\xA9" "e: ")) << Log.Text();
  EXPECT_FALSE(Log.Has(kAccepted));
  ExpectFailedWithoutFile("SSH protocol erreur 109");
  EXPECT_TRUE(Sshd.GrepLog("Accepted ").empty());
}

TEST_F(Tunnel, AServerThatCannotBeReachedEndsWithItsErrorAndNoFile) {
  Sshd.Start();
  Prepare();
  Settings.SetText(TVeltra_FieldId::UrlPort, std::to_string(KvFreePort()));
  ASSERT_TRUE(Connect()) << Log.Text();
  ExpectFailedWithoutFile("SSH protocol erreur 24577");
  EXPECT_FALSE(Log.Has(kKeyReceived));
}

TEST_F(Tunnel, ABadPasswordEndsWithItsErrorsAndNoFile) {
  Sshd.Start();
  Prepare();
  SetSlot(1, "D\xC3\xA9" "faut", User(), "not the password");
  ASSERT_TRUE(Connect()) << Log.Text();
  EXPECT_TRUE(Log.HasError("Authentification type 16 manqu\xC3\xA9" "e")) << Log.Text();
  EXPECT_TRUE(Log.HasError("Authentification type 4 manqu\xC3\xA9" "e")) << Log.Text();
  EXPECT_FALSE(Log.Has(kAccepted));
  ExpectFailedWithoutFile("SSH protocol erreur 114");
}

TEST_F(Tunnel, ALocalPortThatIsTakenGivesNoFileAndTheNextConnectTriesAgain) {
  Sshd.Start();
  Prepare();
  auto Holder = std::make_unique<TKvSocket>();
  Holder->SetListenAddress("127.0.0.1");
  Holder->SetListenPort(LocalPort);
  ASSERT_EQ(Holder->Bind(), 0);
  ASSERT_EQ(Holder->Listen(), 0);
  Make();
  T->connecterClick(1);
  ASSERT_TRUE(PumpUntil(Ui, [&] { return Log.Has("SSH protocol erreur 24578") || Log.Has(kClosed); }, 60s))
      << Log.Text();
  EXPECT_TRUE(Log.HasError("SSH protocol erreur 24578")) << Log.Text();
  EXPECT_TRUE(Log.HasPart("Le port local " + std::to_string(LocalPort)));
  EXPECT_EQ(View.ErrorLine(), "SSH protocol erreur 24578");
  PumpFor(Ui, 500ms);
  EXPECT_FALSE(Log.Has(kOpened)) << Log.Text();
  EXPECT_FALSE(Dir.Exists(User() + ".rdp"));
  EXPECT_TRUE(Documents().empty());
  EXPECT_TRUE(View.TrayIcons.empty());

  // Once the port is free, the next press ends that session and opens a
  // working one.
  Holder.reset();
  T->connecterClick(1);
  EXPECT_TRUE(Log.Has(kClosed)) << Log.Text();
  ASSERT_TRUE(PumpUntil(Ui, [&] { return Log.Has(kOpened); }, 60s)) << Log.Text();
  EXPECT_EQ(Documents(), std::vector<std::string>{Dir / (User() + ".rdp")});
  EXPECT_EQ(Sshd.GrepLog("Accepted ").size(), 2u);
}

TEST_F(Tunnel, AChannelTheServerRefusesIsLoggedAndItsRowGoes) {
  Sshd.Set("PermitOpen", "127.0.0.1:1");
  Sshd.Start();
  Prepare();
  ASSERT_TRUE(Connect()) << Log.Text();
  ASSERT_TRUE(Log.Has(kOpened)) << Log.Text();
  TKvSocket S;
  ASSERT_EQ(ConnectLocal(S, LocalPort), 0);
  ASSERT_TRUE(PumpUntil(Ui, [&] { return Log.Has(kChannelClosed); })) << Log.Text();
  EXPECT_TRUE(Log.HasError("SSH connection erreur 1")) << Log.Text();
  EXPECT_EQ(View.ErrorLine(), "SSH connection erreur 1");
  EXPECT_EQ(View.Added, 1);
  EXPECT_TRUE(View.Rows.empty());
  EXPECT_EQ(Echo.ConnectionCount(), 0u);
  EXPECT_TRUE(T->Forwarding().Active());
}

TEST_F(Tunnel, ASecondConnectWhileOpenWritesAndOpensTheChosenAccountsFileOverTheSameSession) {
  Sshd.Start();
  Prepare();
  SetSlot(2, "", "XYZ", " autre mot ");
  ASSERT_TRUE(Connect()) << Log.Text();
  ASSERT_TRUE(Log.Has(kOpened)) << Log.Text();
  T->connecterClick(2);
  EXPECT_EQ(Log.Count(kOpened), 2u);
  EXPECT_EQ(T->CurrentUser(), "XYZ");
  EXPECT_EQ(Documents(), (std::vector<std::string>{Dir / (User() + ".rdp"), Dir / "XYZ.rdp"}));
  EXPECT_EQ(RdpFileLastLines(Dir.Read("XYZ.rdp"), 5), ExpectedLastLines("XYZ", "autre mot"));
  EXPECT_EQ(View.TrayIcons, (std::vector<int>{0, 0}));
  PumpFor(Ui, 300ms);
  EXPECT_EQ(Sshd.GrepLog("Accepted ").size(), 1u);
  EXPECT_EQ(T->Forwarding().Username(), User());

  // No account chosen: nothing of the last one is used.
  const size_t Rows = Log.Rows.size();
  T->connecterClick(0);
  EXPECT_EQ(View.StatusLines.back(), "Veuillez choisir un compte");
  EXPECT_EQ(Log.Rows.size(), Rows);
  EXPECT_EQ(Documents().size(), 2u);
}

// Each way the password helper can fail, on one open tunnel: its log text,
// and no file, not even one of an earlier connect, is left to be opened.
TEST_F(Tunnel, EveryFailureOfThePasswordHelperLeavesNoFileToOpen) {
  TKvHttpsUpdatePeer Https;
  Https.Start();
  Https.AddFault(TKvHttpsUpdatePeer::TFault::NotFound, "GET", "/tavoro/Pwseal.exe");
  Sshd.Start();
  Prepare();
  Settings.SetText(TVeltra_FieldId::urlmaj, Https.HostPort());
  ASSERT_TRUE(Connect()) << Log.Text();
  T->OnPrepareDownload = [&](TKvHTTPSClient& C) { Https.Configure(C); };
  ASSERT_EQ(Documents().size(), 1u) << Log.Text();

  std::string OtherPem;
  ByteArray OtherPub;
  KvEd25519GenerateKey(OtherPem, OtherPub);
  const std::string Unsigned = KvReadFile(KvStandins::PwsealScript("prints"));
  const TLogRow NotFetched{"impossible de r\xC3\xA9" "cup\xC3\xA9rer Pwseal.exe", false};
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    TLogRow Last;        // what the connect logs last
    size_t Rows;         // after "Connection SSH établie", with it
    bool Fetched;        // a download was asked for
  } Cases[] = {
      {"prints, then sleeps past its time", [&] { InstallPwseal("sleeps", Pem); },
       {"Pwseal.exe n'a pas termin\xC3\xA9 en 1000 ms: arr\xC3\xAAt\xC3\xA9", true}, 2, false},
      {"ends with a failure", [&] { InstallPwseal("fails", Pem); },
       {"Pwseal.exe a \xC3\xA9" "chou\xC3\xA9 (code 3)", true}, 2, false},
      {"signed by another key", [&] { InstallPwseal("prints", OtherPem); }, {}, 2, false},
      {"missing, the download fails", [&] { std::filesystem::remove(Dir / "Pwseal.exe"); }, NotFetched, 3, true},
      {"missing, the download is not signed",
       [&] {
         Https.ClearFaults();
         Https.PutFile("/tavoro/Pwseal.exe", Unsigned);
       },
       NotFetched, 3, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // An earlier file of the account, as a successful connect leaves it.
    Dir.Write(User() + ".rdp", "full address:s:127.0.0.1:1\r\n");
    C.Arrange();
    const size_t From = Log.Rows.size();
    T->connecterClick(1);
    const std::vector<TLogRow> Logged(Log.Rows.begin() + From, Log.Rows.end());
    ASSERT_EQ(Logged.size(), C.Rows) << Log.Text();
    EXPECT_EQ(Logged.front(), (TLogRow{kOpened, false}));
    if (!C.Last.Text.empty()) {
      EXPECT_EQ(Logged.back(), C.Last) << Log.Text();
    } else {
      EXPECT_TRUE(Logged.back().IsError);
      EXPECT_NE(Logged.back().Text.find("Pwseal.exe"), std::string::npos) << Logged.back().Text;
    }
    if (C.Fetched) {
      // Why the download failed comes first; nothing was saved.
      EXPECT_EQ(Logged[1].Text.rfind("Pwseal.exe: ", 0), 0u) << Logged[1].Text;
      EXPECT_FALSE(Dir.Exists("Pwseal.exe"));
    }
    EXPECT_FALSE(Dir.Exists(User() + ".rdp"));
    EXPECT_EQ(Documents().size(), 1u);
  }

  // A helper the provider signed comes down, runs, and the file is opened.
  Https.PutFile("/tavoro/Pwseal.exe", StringOf(KvAppendSignature(BytesOf(Unsigned), Pem)));
  T->connecterClick(1);
  EXPECT_EQ(Documents().size(), 2u) << Log.Text();
  EXPECT_EQ(RdpFileLastLines(Dir.Read(User() + ".rdp"), 5), ExpectedLastLines(User(), Sshd.Account().Password));
  EXPECT_NE(ModeOf(Dir / "Pwseal.exe") & 0100, 0u);
  EXPECT_TRUE(T->Forwarding().Active());
}

}  // namespace

// User authentication against real servers: OpenSSH sshd with PAM (the
// station's road: keyboard-interactive answering the PAM prompt, then
// password), password only, two required methods (partial success) and a
// banner; asyncssh for the password-change request and keyboard-interactive
// rounds with several prompts. The client runs over a socket and checks the
// server's host key against the key files the server was started with.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/KvSocket.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/ssh_client/AuthPeerRun.h"

namespace {

// ---- sshd with PAM ----

TEST(AuthSshd, StationOrderAuthenticatesThroughThePamPrompt) {
  TKvSshdPeer sshd;
  sshd.Start();
  TAuthRun run(sshd.Account().User, sshd.Account().Password);
  run.Run(sshd.Host(), sshd.Port());
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  EXPECT_TRUE(run.C.Active());
  // The server lists publickey too: 2 + 128 + 4 + 16.
  EXPECT_EQ(run.Log, (Events{"start 150", "attempt 16", "success"}));
  EXPECT_TRUE(sshd.WaitForLog("Accepted keyboard-interactive/pam for " + sshd.Account().User));
}

TEST(AuthSshd, WrongPasswordFailsBothMethodsThen114) {
  TKvSshdPeer sshd;
  sshd.Start();
  TAuthRun run(sshd.Account().User, "not-the-password");
  run.Run(sshd.Host(), sshd.Port());
  EXPECT_FALSE(run.C.Authenticated());
  EXPECT_TRUE(run.Closed);
  EXPECT_EQ(run.Log, (Events{"start 150", "attempt 16", "failed 16", "attempt 4", "failed 4", "error 114"}));
  // The server read the disconnect text the client sent.
  EXPECT_TRUE(sshd.WaitForLog("No more authentication methods available"));
}

TEST(AuthSshd, PasswordOnlyServer) {
  TKvSshdPeer sshd;
  sshd.Set("KbdInteractiveAuthentication", "no");
  sshd.Start();
  TAuthRun run(sshd.Account().User, sshd.Account().Password);
  run.Run(sshd.Host(), sshd.Port());
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  EXPECT_EQ(run.Log, (Events{"start 134", "attempt 4", "success"}));
  EXPECT_TRUE(sshd.WaitForLog("Accepted password for " + sshd.Account().User));
}

TEST(AuthSshd, TwoRequiredMethodsGoThroughPartialSuccess) {
  TKvSshdPeer sshd;
  sshd.Set("AuthenticationMethods", "keyboard-interactive,password");
  sshd.Start();
  TAuthRun run(sshd.Account().User, sshd.Account().Password);
  run.Run(sshd.Host(), sshd.Port());
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  // No failure event between the two: the first was a partial success.
  EXPECT_EQ(run.Log, (Events{"start 16", "attempt 16", "attempt 4", "success"}));
  EXPECT_EQ(run.C.LastAuthMethods(), "password");
  EXPECT_TRUE(sshd.WaitForLog("Accepted password for " + sshd.Account().User));
}

TEST(AuthSshd, BannerFileReachesOnBanner) {
  TKvSshdPeer sshd;
  const std::string banner = "Acc\xE8s r\xE9serv\xE9 au personnel autoris\xE9\n";  // Windows-1252 bytes
  std::string file = sshd.Dir().File("banner");
  std::ofstream(file, std::ios::binary) << banner;
  sshd.Set("Banner", file);
  sshd.Start();
  TAuthRun run(sshd.Account().User, sshd.Account().Password);
  std::vector<ByteArray> banners;
  run.C.OnBanner = [&](TKvSSHClass*, const ByteArray& Text, const ByteArray&) { banners.push_back(Text); };
  run.Run(sshd.Host(), sshd.Port());
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  // With UseUTF8 False the bytes come as the server sent them.
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0], BytesOf(banner));
}

// "zlib@openssh.com" starts in both directions at USERAUTH_SUCCESS: what
// the server sends after it (its host-key announcement) inflates, and the
// server inflates the DISCONNECT we send at the end.
TEST(AuthSshd, DelayedCompressionStartsAtSuccess) {
  TKvSshdPeer sshd;
  sshd.Set("Compression", "yes");
  sshd.Start();
  TAuthRun run(sshd.Account().User, sshd.Account().Password);
  for (int i = 0; i < SSH_COMPRESSION_COUNT; ++i) run.C.SetCompressionAlgorithms(i, i == SSH_CA_ZLIB_OPENSSH);
  ASSERT_NO_FATAL_FAILURE(run.Connect(sshd.Host(), sshd.Port()));
  bool compressingBefore = true;
  run.C.OnAuthenticationAttempt = [&](TKvSSHClass*, int, TKvSSHKey*) {
    compressingBefore = run.C.SendCompressing() || run.C.ReceiveCompressing();
  };
  run.PumpWhile([&] { return !run.C.Authenticated(); }, 15000);
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  EXPECT_EQ(run.C.NegotiatedCompressionC2S(), SSH_CA_ZLIB_OPENSSH);
  EXPECT_EQ(run.C.NegotiatedCompressionS2C(), SSH_CA_ZLIB_OPENSSH);
  EXPECT_FALSE(compressingBefore);
  EXPECT_TRUE(run.C.SendCompressing());
  EXPECT_TRUE(run.C.ReceiveCompressing());
  run.PumpWhile([] { return true; }, 1000);
  EXPECT_EQ(run.Error, 0);
  run.C.Close(false);
  EXPECT_TRUE(sshd.WaitForLog("Received disconnect from .*:11: Connection closed"));
}

// ---- asyncssh ----

TEST(AuthAsyncssh, PasswordChangeRequestAnsweredByTheHandler) {
  TKvAsyncsshPeer server;
  server.RequirePasswordChange("Password expired, choose a new one");
  server.Start();
  TAuthRun run(server.User(), server.Password());
  std::string prompt;
  run.C.OnPasswordChangeRequest = [&](TKvSSHClass*, const std::string& Prompt, std::string& NewPassword, bool&) {
    prompt = Prompt;
    NewPassword = "N0uveau-mot";
  };
  run.Run(server.Host(), server.Port());
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  EXPECT_EQ(prompt, "Password expired, choose a new one");
  EXPECT_EQ(run.Log, (Events{"start 4", "attempt 4", "attempt 4", "success"}));
  EXPECT_EQ(run.C.Password(), server.Password());  // the setting keeps the old one
  EXPECT_TRUE(server.WaitForLog("password of " + server.User() + " changed"));
}

TEST(AuthAsyncssh, PasswordChangeWithoutHandlerIsCancelled) {
  TKvAsyncsshPeer server;
  server.RequirePasswordChange("Password expired");
  server.Start();
  TAuthRun run(server.User(), server.Password());
  run.Run(server.Host(), server.Port());
  EXPECT_FALSE(run.C.Authenticated());
  EXPECT_EQ(run.Log, (Events{"start 4", "attempt 4", "error 114"}));
  EXPECT_TRUE(server.GrepLog("changed").empty());
  EXPECT_TRUE(server.GrepLog("change for .* refused").empty());
}

TEST(AuthAsyncssh, KeyboardRoundWithSeveralPrompts) {
  TKvAsyncsshPeer server;
  server.SetKbdInt({{"Code PIN: ", false, "1234"}, {"Ville natale: ", true, "Lyon"}, {"Mot de passe: ", false, "pw"}},
                   "Acc\xC3\xA8s", "Trois questions");
  server.SetPasswordAuth(false);
  server.Start();
  TAuthRun run(server.User(), server.Password());
  run.C.SetUseUTF8(true);
  std::vector<std::string> prompts;
  std::vector<bool> echo;
  run.C.OnAuthenticationKeyboard = [&](TKvSSHClass*, const std::vector<std::string>& Prompts,
                                       const std::vector<bool>& Echo, std::vector<std::string>& Responses) {
    prompts = Prompts;
    echo = Echo;
    Responses = {"1234", "Lyon", "pw"};
  };
  run.Run(server.Host(), server.Port());
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  EXPECT_EQ(prompts, (std::vector<std::string>{"Code PIN: ", "Ville natale: ", "Mot de passe: "}));
  EXPECT_EQ(echo, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(run.C.KeyboardName(), "Acc\xC3\xA8s");
  EXPECT_EQ(run.C.KeyboardInstruction(), "Trois questions");
  EXPECT_EQ(run.Log, (Events{"start 16", "attempt 16", "success"}));
}

TEST(AuthAsyncssh, SeveralPromptsWithoutHandlerFailThenPasswordSucceeds) {
  TKvAsyncsshPeer server;
  server.SetKbdInt({{"One: ", false, "1"}, {"Two: ", false, "2"}});
  server.Start();
  TAuthRun run(server.User(), server.Password());
  run.Run(server.Host(), server.Port());
  ASSERT_TRUE(run.C.Authenticated()) << Text(run.Log);
  EXPECT_EQ(run.Log, (Events{"start 20", "attempt 16", "failed 16", "attempt 4", "success"}));
  EXPECT_TRUE(server.WaitForLog("keyboard-interactive for " + server.User() + ": refused"));
}

// The charset of the texts reaches the wire: a password with a non-ASCII
// letter is accepted in UTF-8; in the station charset it goes out as its
// Windows-1252 bytes, which this server cannot decode as UTF-8 and so
// refuses the request as invalid (DISCONNECT reason 2).
TEST(AuthAsyncssh, PasswordCharset) {
  const std::string password = "m\xC3\xB6t-de-passe";
  {
    TKvAsyncsshPeer server;
    server.SetUser("kvtest", password);
    server.Start();
    TAuthRun run("kvtest", password);
    run.C.SetUseUTF8(true);
    run.Run(server.Host(), server.Port());
    EXPECT_TRUE(run.C.Authenticated()) << Text(run.Log);
  }
  {
    TKvAsyncsshPeer server;
    server.SetUser("kvtest", password);
    server.Start();
    TAuthRun run("kvtest", password);
    run.Run(server.Host(), server.Port());
    EXPECT_FALSE(run.C.Authenticated());
    EXPECT_EQ(run.Log, (Events{"start 4", "attempt 4", "error 102"}));
    EXPECT_FALSE(server.GrepLog("Invalid password auth request").empty());
  }
}

}  // namespace

// The tunnel's rules that need no server: the ports of the settings, the
// texts of the connection list, the server's text as shown, and the
// connects that stop before any session (no account, a code that cannot
// name a file, no trusted host key).
#include "station/core/VeltraTunnel.h"

#include <gtest/gtest.h>

#include "ssh_client/forwarding/KvSSHForwardingEvents.h"
#include "tests/peers/KvTestKeys.h"
#include "tests/station/TunnelDoubles.h"

namespace {

// VeltraPortOr takes only a whole number from 1 to 65535, with surrounding spaces allowed; zero,
// 65536, a sign, trailing text, an inner space, empty text and a number too long for any integer
// all give the default passed in, here 22.
TEST(TunnelSettings, APortOutsideItsRangeOrNotANumberTakesItsDefault) {
  const struct {
    const char* Text;
    int Expected;
  } Cases[] = {{"2222", 2222}, {" 2222 ", 2222}, {"1", 1},        {"65535", 65535}, {"0", 22},     {"65536", 22},
               {"-22", 22},    {"", 22},         {"abc", 22},     {"22a", 22},      {"2 2", 22},   {"99999999999999999999", 22}};
  for (const auto& C : Cases) EXPECT_EQ(VeltraPortOr(C.Text, 22), C.Expected) << '"' << C.Text << '"';

  TVeltra_ConfigValues V = TVeltra_ConfigValues::Design();
  V.UrlServer.SetText(" ssh.example ");
  V.UrlPort = "ssh";
  V.LocalPort = "";
  V.DestIp = "lumo.example";
  V.DestPort = "";
  // Traced: the server name is trimmed, "ssh" is no number so the port is 22, and the empty local
  // and destination ports both take 5001.
  TVeltra_TunnelEndpoints E = VeltraTunnelEndpoints(V);
  EXPECT_EQ(E.Address, "ssh.example");
  EXPECT_EQ(E.Port, 22);
  EXPECT_EQ(E.LocalPort, 5001);
  EXPECT_EQ(E.DestHost, "lumo.example");
  EXPECT_EQ(E.DestPort, 5001);  // not the configuration window's 3389
  // 70000 lies above 65535, so the local port falls back to 5001, while the in-range 2222 and 3389
  // are kept.
  V.UrlPort = "2222";
  V.LocalPort = "70000";
  V.DestPort = "3389";
  E = VeltraTunnelEndpoints(V);
  EXPECT_EQ(E.Port, 2222);
  EXPECT_EQ(E.LocalPort, 5001);
  EXPECT_EQ(E.DestPort, 3389);
}

// Each forwarding state has its own text, and Columns gives the row as seven strings in order;
// 5000000000 lies beyond 32 bits, so the count prints whole only if kept as a 64-bit value.
TEST(TunnelTexts, StatesAndRowColumns) {
  EXPECT_EQ(VeltraConnectionStateText(SSH_FWD_STATE_OPENING), "Ouverture");
  EXPECT_EQ(VeltraConnectionStateText(SSH_FWD_STATE_OPEN), "Ouvert");
  EXPECT_EQ(VeltraConnectionStateText(SSH_FWD_STATE_CLOSING), "Fermeture");
  EXPECT_EQ(VeltraConnectionStateText(SSH_FWD_STATE_CLOSED), "Ferm\xC3\xA9");
  TVeltra_ConnectionRow R{"127.0.0.1", 5000000000LL, 2, 3, 4, "Ouvert", "Ouverture"};
  EXPECT_EQ(R.Columns(), (std::vector<std::string>{"127.0.0.1", "5000000000", "2", "3", "4", "Ouvert", "Ouverture"}));
}

// Escape, carriage return, newline, delete and tab are dropped while the printable "[2J" stays;
// C1, bidi and separator characters go too, a valid "é" is kept, and the invalid byte 0xFF becomes
// U+FFFD.
TEST(TunnelTexts, TheServersTextIsShownWithoutControlCharacters) {
  EXPECT_EQ(VeltraShownServerText("OpenSSH_9.2p1 Debian-2+deb12u3"), "OpenSSH_9.2p1 Debian-2+deb12u3");
  EXPECT_EQ(VeltraShownServerText("Evil\x1b[2J\rSrv\n\x7f\tx"), "Evil[2JSrvx");
  EXPECT_EQ(VeltraShownServerText("a\xC2\x85" "b\xE2\x80\xAE" "c\xE2\x80\xA8" "d"), "abcd");  // C1, bidi, separator
  EXPECT_EQ(VeltraShownServerText("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(VeltraShownServerText("x\xFFy"), "x\xEF\xBF\xBDy");
  // Not a time of its own in the log.
  EXPECT_EQ(VeltraShownServerText("2099.01.01 00:00:00|fake"), "2099.01.01 00:00:00\xC2\xA6" "fake");
}

// The bench's tunnel, log, view, shell, settings and folder are used here with no SSH server
// behind them.
class TunnelWithoutServer : public ::testing::Test, protected TTunnelBench {};

// A trusted host key is written so only the account choice can stop the connect; slot 2 holds an
// account, yet slots 0, 3 and 17 each give one status line and leave no user on the tunnel or its
// forwarding.
TEST_F(TunnelWithoutServer, WithoutAnAccountNothingOfAnEarlierOneIsUsed) {
  Dir.Write(VeltraHostKeyFileName, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
  MakeTunnel();
  SetSlot(2, "", "ABC", "secret");
  for (int Slot : {0, 3, 17}) {
    T->connecterClick(Slot);
    ASSERT_FALSE(View.StatusLines.empty());
    EXPECT_EQ(View.StatusLines.back(), "Veuillez choisir un compte");
    EXPECT_FALSE(T->Forwarding().Active());
  }
  EXPECT_EQ(View.StatusLines.size(), 3u);
  EXPECT_EQ(T->CurrentUser(), "");
  EXPECT_EQ(T->Forwarding().Username(), "");
}

TEST_F(TunnelWithoutServer, AUserCodeThatCannotNameAFileIsRefused) {
  MakeTunnel();
  // Separators, a leading "..", a drive colon, a tab, and "defaut", which names the built-in
  // template's file, are all refused.
  for (const char* Code : {"a/b", "a\\b", "..x", "c:d", "e\tf", "defaut"}) {
    SetSlot(4, "", Code, "pw");
    // The rows are cleared for each code, so the count of one row belongs to this press alone.
    Log.Rows.clear();
    T->connecterClick(4);
    ASSERT_EQ(Log.Rows.size(), 1u) << Code;
    EXPECT_TRUE(Log.Rows[0].IsError);
    EXPECT_NE(Log.Rows[0].Text.find("Code utilisateur refus"), std::string::npos) << Log.Rows[0].Text;
    EXPECT_FALSE(T->Forwarding().Active());
  }
  EXPECT_EQ(T->CurrentUser(), "");
}

// A missing file, one with only a comment and a blank line, and one whose only line has an unknown
// key kind all end in the same logged error, told apart by its ending, and the shell is never
// called.
TEST_F(TunnelWithoutServer, NoTrustedHostKeyIsALoggedErrorAtConnectAndNoSession) {
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    const char* Part;
  } Cases[] = {
      {"missing", [] {}, "est absent"},
      {"empty", [&] { Dir.Write(VeltraHostKeyFileName, "# nothing yet\n\n"); }, "ne contient aucune"},
      {"only an unknown kind", [&] { Dir.Write(VeltraHostKeyFileName, "ssh-foo AAAA\n"); }, "ne contient aucune"},
  };
  SetSlot(1, "D\xC3\xA9" "faut", "ABC", "pw");
  Settings.SetText(TVeltra_FieldId::UrlServer, "127.0.0.1");
  for (const auto& C : Cases) {
    // The key file is removed and the tunnel made anew for each case, so nothing of an earlier
    // case is reused.
    std::filesystem::remove(Dir / VeltraHostKeyFileName);
    C.Arrange();
    Log.Rows.clear();
    MakeTunnel();
    T->connecterClick(1);
    EXPECT_FALSE(T->Forwarding().Active()) << C.Name;
    ASSERT_FALSE(Log.Rows.empty()) << C.Name;
    EXPECT_TRUE(Log.Rows.back().IsError) << C.Name;
    EXPECT_NE(Log.Rows.back().Text.find("Aucune cl\xC3\xA9 serveur de confiance"), std::string::npos) << Log.Text();
    EXPECT_NE(Log.Rows.back().Text.find(C.Part), std::string::npos) << Log.Text();
    EXPECT_TRUE(Shell.Calls.empty());
  }
  // The line that is no key was named when the file was read.
  EXPECT_TRUE(Log.HasPart("ligne 1 ignor"));
}

// The component refuses to open without a key check: its exception is a
// logged error, and no session is left half-open for the next press.
TEST_F(TunnelWithoutServer, AnOpenThatRaisesIsALoggedErrorAndNoSession) {
  // One real ECDSA key gets the connect past the key file, so the missing OnKeyValidate handler is
  // what stops it.
  Dir.Write(VeltraHostKeyFileName, KvFirstLine(KvOpenSSHHostKey(TKvHostKeyType::ECDSA256) + ".pub") + "\n");
  SetSlot(1, "D\xC3\xA9" "faut", "ABC", "pw");
  Settings.SetText(TVeltra_FieldId::UrlServer, "127.0.0.1");
  MakeTunnel();
  T->Forwarding().OnKeyValidate = nullptr;
  const TLogRow Raised{std::string("Connection SSH impossible: ") + SSHForwardingText::KeyValidationHandlerMissing,
                       true};
  // Each of two presses adds exactly one row with the same error, so the first left no session
  // that changes the second.
  for (int Press = 1; Press <= 2; ++Press) {
    T->connecterClick(1);
    ASSERT_EQ(Log.Rows.size(), size_t(Press)) << Log.Text();
    EXPECT_EQ(Log.Rows.back(), Raised);
    EXPECT_FALSE(T->Forwarding().Active());
  }
  EXPECT_TRUE(Shell.Calls.empty());
  EXPECT_TRUE(View.TrayIcons.empty());
  EXPECT_FALSE(Dir.Exists("ABC.rdp"));
}

// p16Change removes the files named by the slots' trimmed codes (" ABC " gives ABC.rdp) and keeps
// other files and the template; DeleteConnectionFiles does the same.
TEST_F(TunnelWithoutServer, APasswordChangeAndTheCloseRemoveEverySlotsConnectionFile) {
  MakeTunnel();
  SetSlot(1, "D\xC3\xA9" "faut", " ABC ", "pw");
  SetSlot(7, "", "XYZ", "pw");
  for (const char* F : {"ABC.rdp", "XYZ.rdp", "other.rdp", "defaut.rdp"}) Dir.Write(F, "x");
  T->p16Change();
  EXPECT_FALSE(Dir.Exists("ABC.rdp"));
  EXPECT_FALSE(Dir.Exists("XYZ.rdp"));
  EXPECT_TRUE(Dir.Exists("other.rdp"));
  EXPECT_TRUE(Dir.Exists("defaut.rdp"));
  Dir.Write("XYZ.rdp", "x");
  T->DeleteConnectionFiles();
  EXPECT_FALSE(Dir.Exists("XYZ.rdp"));
}

}  // namespace

// The real-server fixtures themselves: each server starts, speaks what its
// configuration says, lets the system ssh client in (PuTTY's plink for the
// scripted SSH-1.5 server), and logs what the later tests compare the
// client's choices with.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "tests/peers/KvHandshakePeers.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvSshProbe.h"
#include "tests/peers/KvTestServers.h"

namespace {

// Builds ssh options that allow only the given key: BatchMode stops every prompt, and with
// password and keyboard-interactive logins turned off, a rejected key fails the command instead of
// falling back to another method.
std::vector<std::string> KeyLogin(const std::string& Key) {
  return {"-i", Key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "PasswordAuthentication=no",
          "-o", "KbdInteractiveAuthentication=no"};
}

// Limits the system client to the one named method. Public key login is turned off so no default
// key gets in first, and a single password prompt makes a wrong answer end the attempt at once.
std::vector<std::string> Only(const std::string& Method) {
  return {"-o", "PreferredAuthentications=" + Method, "-o", "PubkeyAuthentication=no", "-o",
          "NumberOfPasswordPrompts=1"};
}

// A is taken by value, so the caller's list stays as it was; the result is A's options followed by
// B's, e.g. KeyLogin's ten entries and then a case's own options.
std::vector<std::string> Plus(std::vector<std::string> A, const std::vector<std::string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

}  // namespace

// Probes the offer first, then logs in three times with different methods, and finally checks the
// server log, which tells which method the server accepted for each login.
TEST(SshdPeer, StartsAndLetsTheSystemClientInWithKeyPasswordAndKeyboardInteractive) {
  TKvSshdPeer sshd;
  sshd.Start();
  TKvServerOffer offer = KvProbeServer(sshd.Host(), sshd.Port());
  // rfind with position 0 can only match at the start, so comparing with 0 is a prefix test on the
  // identification line.
  EXPECT_EQ(offer.Identification.rfind("SSH-2.0-OpenSSH_9", 0), 0u) << offer.Identification;
  // The 9.2 defaults: no SHA-1 exchanges, no ssh-rsa, no ssh-dss.
  EXPECT_FALSE(KvContains(offer.Kex, "diffie-hellman-group14-sha1"));
  EXPECT_FALSE(KvContains(offer.HostKey, "ssh-rsa"));
  EXPECT_TRUE(KvContains(offer.HostKey, "rsa-sha2-256"));
  EXPECT_TRUE(KvContains(offer.HostKey, "ecdsa-sha2-nistp384"));
  EXPECT_FALSE(KvContains(offer.HostKey, "ssh-dss"));

  const TKvTestAccount& a = sshd.Account();
  // Key login runs a command: both the exit code and the echoed text must show the session worked.
  TKvCommandResult key = KvRunCommand(KvSshCommand(sshd.Port(), a.User, KeyLogin(sshd.ClientKeyFile()), {"echo", "key-ok"}));
  EXPECT_EQ(key.ExitCode, 0) << key.Output;
  EXPECT_NE(key.Output.find("key-ok"), std::string::npos) << key.Output;

  // One answer environment serves both the password and the keyboard-interactive runs below.
  auto askpass = KvSshAskPassEnv(sshd.Dir(), {{"assword", a.Password}});
  TKvCommandResult pw = KvRunCommand(KvSshCommand(sshd.Port(), a.User, Only("password"), {"echo", "password-ok"}), 30000, askpass);
  EXPECT_NE(pw.Output.find("password-ok"), std::string::npos) << pw.Output;
  TKvCommandResult kbd = KvRunCommand(
      KvSshCommand(sshd.Port(), a.User, Only("keyboard-interactive"), {"echo", "kbdint-ok"}), 30000, askpass);
  EXPECT_NE(kbd.Output.find("kbdint-ok"), std::string::npos) << kbd.Output;

  // Each method must appear as accepted in the server's own log, not only in the client's output.
  EXPECT_FALSE(sshd.GrepLog("Accepted publickey for " + a.User).empty());
  EXPECT_FALSE(sshd.GrepLog("Accepted password for " + a.User).empty());
  EXPECT_FALSE(sshd.GrepLog("Accepted keyboard-interactive/pam for " + a.User).empty());
}

// Per test configuration: what the server offers follows it, and the log's
// "kex:" lines tell what was chosen for a connection.
TEST(SshdPeer, ConfigurationDecidesTheOfferAndTheLogTellsTheChoice) {
  // Config is applied to the server before Start; ClientOptions are appended after the key login
  // options; Expected holds the eight names the log should report; an empty HostKeysOffered skips
  // the exact host key comparison.
  struct Case {
    std::vector<std::pair<std::string, std::string>> Config;
    std::vector<std::string> ClientOptions;
    TKvKexChoice Expected;
    std::vector<std::string> HostKeysOffered;
  };
  // The second case adds to the defaults with "+" lists, so its host key offer has no fixed list.
  // The third case expects "<implicit>" as both MACs with the GCM cipher, and passes no client
  // options.
  const Case cases[] = {
      {{{"KexAlgorithms", "diffie-hellman-group1-sha1"}, {"HostKeyAlgorithms", "ssh-rsa"}, {"Ciphers", "aes128-cbc"},
        {"MACs", "hmac-sha1"}, {"Compression", "no"}},
       {"-o", "KexAlgorithms=+diffie-hellman-group1-sha1", "-o", "HostKeyAlgorithms=ssh-rsa", "-o", "Ciphers=aes128-cbc"},
       {"diffie-hellman-group1-sha1", "ssh-rsa", "aes128-cbc", "hmac-sha1", "none", "aes128-cbc", "hmac-sha1", "none"},
       {"ssh-rsa"}},
      {{{"KexAlgorithms", "+diffie-hellman-group14-sha1"}, {"HostKeyAlgorithms", "+ssh-dss"}, {"Ciphers", "3des-cbc,aes256-ctr"},
        {"MACs", "hmac-md5,hmac-sha2-512"}, {"Compression", "yes"}},
       {"-o", "KexAlgorithms=diffie-hellman-group14-sha1", "-o", "HostKeyAlgorithms=ssh-dss", "-o", "Ciphers=3des-cbc",
        "-o", "MACs=hmac-md5", "-o", "Compression=yes"},
       {"diffie-hellman-group14-sha1", "ssh-dss", "3des-cbc", "hmac-md5", "zlib@openssh.com", "3des-cbc", "hmac-md5",
        "zlib@openssh.com"},
       {}},
      {{{"KexAlgorithms", "ecdh-sha2-nistp384"}, {"HostKeyAlgorithms", "ecdsa-sha2-nistp521"},
        {"Ciphers", "aes256-gcm@openssh.com"}},
       {},
       {"ecdh-sha2-nistp384", "ecdsa-sha2-nistp521", "aes256-gcm@openssh.com", "<implicit>", "none",
        "aes256-gcm@openssh.com", "<implicit>", "none"},
       {"ecdsa-sha2-nistp521"}},
  };
  // Each case gets a new server object, so one case's configuration and log never reach the next.
  for (const Case& c : cases) {
    TKvSshdPeer sshd;
    for (const auto& kv : c.Config) sshd.Set(kv.first, kv.second);
    sshd.Start();
    TKvServerOffer offer = KvProbeServer(sshd.Host(), sshd.Port());
    EXPECT_TRUE(KvContains(offer.Kex, c.Expected.Kex)) << KvJoin(offer.Kex);
    EXPECT_TRUE(KvContains(offer.CiphersCS, c.Expected.CipherCS)) << KvJoin(offer.CiphersCS);
    // The offer must equal the list exactly and in order, e.g. {"ssh-rsa"} for the first case.
    if (!c.HostKeysOffered.empty()) {
      EXPECT_EQ(offer.HostKey, c.HostKeysOffered);
    }

    // The command is "true", so only the exchange and the exit code matter, not output.
    TKvCommandResult r = KvRunCommand(
        KvSshCommand(sshd.Port(), sshd.Account().User, Plus(KeyLogin(sshd.ClientKeyFile()), c.ClientOptions), {"true"}));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    // The choices are read only once the log shows the server->client cipher line; when it never
    // does, the assertion ends this test.
    ASSERT_TRUE(sshd.WaitForLog("kex: server->client cipher"));
    std::vector<TKvKexChoice> choices = sshd.KexChoices();
    ASSERT_FALSE(choices.empty());
    // The first record is the connection's first exchange; any rekeys would add later entries.
    const TKvKexChoice& got = choices.front();
    EXPECT_EQ(got.Kex, c.Expected.Kex);
    EXPECT_EQ(got.HostKey, c.Expected.HostKey);
    EXPECT_EQ(got.CipherCS, c.Expected.CipherCS);
    EXPECT_EQ(got.MacCS, c.Expected.MacCS);
    EXPECT_EQ(got.CompressionCS, c.Expected.CompressionCS);
    EXPECT_EQ(got.CipherSC, c.Expected.CipherSC);
    EXPECT_EQ(got.MacSC, c.Expected.MacSC);
    EXPECT_EQ(got.CompressionSC, c.Expected.CompressionSC);
  }
}

// With rekeying after 64K and a million bytes of output, the log must hold at least two exchanges:
// the first one and at least one rekey.
TEST(SshdPeer, RekeyLimitGivesFurtherExchangesInTheLog) {
  TKvSshdPeer sshd;
  sshd.Set("RekeyLimit", "64K");
  sshd.Start();
  TKvCommandResult r = KvRunCommand(KvSshCommand(sshd.Port(), sshd.Account().User, KeyLogin(sshd.ClientKeyFile()),
                                                 {"head", "-c", "1000000", "/dev/zero"}));
  EXPECT_EQ(r.ExitCode, 0);
  // At least, not exactly, a million bytes, since the output also carries whatever else the client
  // printed.
  EXPECT_GE(r.Output.size(), 1000000u);
  EXPECT_GE(sshd.KexChoices().size(), 2u);
}

// An unknown cipher must make Start throw runtime_error; if it returns instead, FAIL ends the test
// with that message.
TEST(SshdPeer, ABadOptionFailsTheStartWithSshdsMessage) {
  TKvSshdPeer sshd;
  sshd.Set("Ciphers", "no-such-cipher");
  try {
    sshd.Start();
    FAIL() << "started with a bad cipher list";
  } catch (const std::runtime_error& e) {
    // The error text must name the rejected option value, so a failure can be traced to the
    // setting.
    EXPECT_NE(std::string(e.what()).find("no-such-cipher"), std::string::npos) << e.what();
  }
}

TEST(DropbearPeer, StartsAndLetsTheSystemClientIn) {
  TKvDropbearPeer db;
  // The setters chain; the banner set here must show up in the client's output below.
  db.SetReceiveWindow(65536).SetBanner("dropbear banner line\n");
  db.Start();
  TKvServerOffer offer = KvProbeServer(db.Host(), db.Port());
  EXPECT_EQ(offer.Identification.rfind("SSH-2.0-dropbear", 0), 0u) << offer.Identification;
  EXPECT_TRUE(KvContains(offer.HostKey, "ssh-dss")) << KvJoin(offer.HostKey);
  EXPECT_TRUE(KvContains(offer.HostKey, "ssh-rsa"));
  EXPECT_TRUE(KvContains(offer.Kex, "diffie-hellman-group14-sha1"));

  const TKvTestAccount& a = db.Account();
  // Uses the shared client key file rather than a per-server one as the sshd test does.
  TKvCommandResult key = KvRunCommand(KvSshCommand(db.Port(), a.User, KeyLogin(KvClientKeyFile()), {"echo", "key-ok"}));
  EXPECT_NE(key.Output.find("key-ok"), std::string::npos) << key.Output;
  EXPECT_NE(key.Output.find("dropbear banner line"), std::string::npos) << key.Output;
  auto askpass = KvSshAskPassEnv(db.Dir(), {{"assword", a.Password}});
  TKvCommandResult pw = KvRunCommand(KvSshCommand(db.Port(), a.User, Only("password"), {"echo", "password-ok"}), 30000, askpass);
  EXPECT_NE(pw.Output.find("password-ok"), std::string::npos) << pw.Output;
  // The server log must confirm the password login for this account.
  EXPECT_FALSE(db.GrepLog("Password auth succeeded for '" + a.User + "'").empty());
}

// The scripted SSH-1.5 server speaks as a real one to another client than
// ours: PuTTY's plink hides the password's length among IGNORE messages and
// sends more of them before its command, shell and compression requests.
TEST(SSH1ScriptedPeer, LetsPlinkInForACommandAShellAndCompression) {
  TKvSSH1ScriptedPeer peer;
  peer.Start();
  // plink -hostkey takes the MD5 fingerprint, as puttygen lists it.
  std::smatch m;
  // puttygen lists the host key's MD5 fingerprint; the regex takes the first run of sixteen
  // colon-separated hex pairs.
  const std::string listed = KvRunChecked({"/usr/bin/puttygen", "-l", "-E", "md5", peer.HostKeyFile()});
  ASSERT_TRUE(std::regex_search(listed, m, std::regex("([0-9a-f]{2}(:[0-9a-f]{2}){15})"))) << listed;
  const std::string fingerprint = m[1];
  const std::string input = peer.Dir().File("plink-input");
  KvWriteFile(input, "typed into the shell");

  // Logged is a printf format whose %d takes the connection number; after that it is matched as a
  // regular expression, hence the [0-9]+, \S+ and .* parts.
  struct TCase {
    const char* What;
    std::vector<std::string> Args;  // after the login, before the host
    std::string Command;            // "" for the shell, fed from the input file
    std::string Password;           // "" for the right one
    int ExitCode;
    std::string Output;
    std::string Logged;  // a line of the server's log for this connection, after "EVENT N"
  };
  // The cases run in order, one connection each, and the wrong password case counts as a
  // connection too.
  const TCase cases[] = {
      {"command", {}, "hello from plink", "", 0, "hello from plink", "COMMAND %d hello from plink"},
      {"exit status", {}, "exit 3", "", 3, "", "EXIT %d 3"},
      {"standard error", {}, "err on stderr", "", 0, "on stderr", "EXIT %d 0"},
      {"compression", {"-C"}, "squeezed", "", 0, "squeezed", "COMPRESSION %d [0-9]+"},
      {"shell without terminal", {"-T"}, "", "", 0, "typed into the shell", "EOF %d"},
      {"shell with terminal", {"-t"}, "", "", 0, "typed into the shell", "PTY %d \\S+ 24 80 .* parsed=yes"},
      {"wrong password", {}, "never runs", "wrong", 1, "password was not accepted", "AUTH %d password refused"},
  };
  // Counts from 1, to match the numbers in the server's per-connection log lines.
  int connection = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.What);
    ++connection;
    // -batch keeps plink from prompting, and -hostkey pins the fingerprint so the unknown host key
    // is accepted without asking.
    std::vector<std::string> argv = {"/usr/bin/plink", "-1", "-batch", "-P", std::to_string(peer.Port()), "-l",
                                     peer.User(), "-pw", tc.Password.empty() ? peer.Password() : tc.Password,
                                     "-hostkey", fingerprint};
    argv.insert(argv.end(), tc.Args.begin(), tc.Args.end());
    argv.push_back(peer.Host());
    // A command case passes the command after the host; a shell case passes none and reads
    // standard input instead.
    if (!tc.Command.empty()) {
      argv.push_back(tc.Command);
    } else {
      // The shell reads the file, then its end.
      argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" < " + input, "sh"});
    }
    TKvCommandResult r = KvRunCommand(argv, 30000);
    EXPECT_EQ(r.ExitCode, tc.ExitCode) << r.Output;
    EXPECT_NE(r.Output.find(tc.Output), std::string::npos) << r.Output;
    // snprintf cuts anything past 199 characters, and every format here is far shorter.
    char logged[200];
    std::snprintf(logged, sizeof logged, tc.Logged.c_str(), connection);
    // Waits until this connection's END line, followed by a newline or the log's end, so its other
    // lines are written before the grep.
    EXPECT_TRUE(peer.WaitForLog("\nEND " + std::to_string(connection) + "(\n|$)"));
    // ^ and $ anchor the pattern, so the whole log line must match, not just a piece of it.
    EXPECT_FALSE(peer.GrepLog(std::string("^") + logged + "$").empty()) << logged;
  }
  // Nothing plink sent was taken for something else.
  EXPECT_TRUE(peer.GrepLog("^(ERROR|UNEXPECTED|REFUSED) ").empty());
  // Any authentication line marked unexpected means a message reached the server out of place.
  EXPECT_TRUE(peer.GrepLog("^AUTH [0-9]+ unexpected").empty());
  // This exact line must be logged for the first connection.
  EXPECT_FALSE(peer.GrepLog("^IGNORED 1 32$").empty());
}

// Old algorithms that neither OpenSSH nor dropbear offer any more.
TEST(AsyncsshPeer, OffersExactlyTheConfiguredLists) {
  TKvAsyncsshPeer as;
  // The setters chain and fix every list the server offers, both directions alike for ciphers and
  // compression.
  as.SetKexAlgorithms({"diffie-hellman-group1-sha1", "rsa1024-sha1", "diffie-hellman-group-exchange-sha1"})
      .SetHostKeyAlgorithms({"ssh-dss", "ssh-rsa"})
      .SetHostKeys({TKvHostKeyType::RSA, TKvHostKeyType::DSA})
      .SetCiphers({"arcfour", "arcfour128", "arcfour256", "blowfish-cbc", "cast128-cbc", "3des-cbc"})
      .SetMacs({"hmac-md5", "hmac-md5-96", "hmac-sha1-96"})
      .SetCompressions({"zlib", "zlib@openssh.com", "none"});
  as.Start();
  TKvServerOffer offer = KvProbeServer(as.Host(), as.Port());
  EXPECT_EQ(offer.Identification.rfind("SSH-2.0-AsyncSSH", 0), 0u) << offer.Identification;
  // Only a prefix is checked, so any names after the three configured exchanges don't fail the
  // test.
  EXPECT_EQ(KvJoin(offer.Kex).rfind("diffie-hellman-group1-sha1,rsa1024-sha1,diffie-hellman-group-exchange-sha1", 0), 0u)
      << KvJoin(offer.Kex);
  EXPECT_EQ(KvJoin(offer.HostKey), "ssh-dss,ssh-rsa");
  EXPECT_EQ(KvJoin(offer.CiphersCS), "arcfour,arcfour128,arcfour256,blowfish-cbc,cast128-cbc,3des-cbc");
  // The server-to-client ciphers must equal the client-to-server list.
  EXPECT_EQ(offer.CiphersSC, offer.CiphersCS);
  EXPECT_EQ(KvJoin(offer.MacsCS), "hmac-md5,hmac-md5-96,hmac-sha1-96");
  EXPECT_EQ(KvJoin(offer.CompressionSC), "zlib,zlib@openssh.com,none");
}

TEST(AsyncsshPeer, PasswordBannerKeyboardInteractiveAndPasswordChange) {
  TKvAsyncsshPeer as;
  // Two keyboard-interactive prompts with their expected answers, plus a title and an instruction;
  // ciphers and MACs are narrowed to one each.
  as.SetBanner("Welcome to the test server\n")
      .SetKbdInt({{"Code: ", false, "1234"}, {"Town: ", true, "Lyon"}}, "Two questions", "Answer both")
      .SetCiphers({"aes128-ctr"})
      .SetMacs({"hmac-sha2-256"});
  as.Start();

  TKvTempDir tmp("kvpeer-askpass");
  // The answers cover both keyboard-interactive prompts and the password, so the same environment
  // serves both logins.
  auto askpass = KvSshAskPassEnv(tmp, {{"Code", "1234"}, {"Town", "Lyon"}, {"assword", as.Password()}});
  TKvCommandResult pw = KvRunCommand(KvSshCommand(as.Port(), as.User(), Only("password"), {"echo", "password-ok"}), 30000, askpass);
  EXPECT_NE(pw.Output.find("password-ok"), std::string::npos) << pw.Output;
  EXPECT_NE(pw.Output.find("Welcome to the test server"), std::string::npos) << pw.Output;
  TKvCommandResult kbd = KvRunCommand(
      KvSshCommand(as.Port(), as.User(), Only("keyboard-interactive"), {"echo", "kbdint-ok"}), 30000, askpass);
  EXPECT_NE(kbd.Output.find("kbdint-ok"), std::string::npos) << kbd.Output;
  EXPECT_FALSE(as.GrepLog("keyboard-interactive for kvtest: accepted").empty());

  std::vector<TKvKexChoice> choices = as.KexChoices();
  ASSERT_FALSE(choices.empty());
  EXPECT_FALSE(choices.front().Kex.empty());
  // The choice is checked against the single cipher and MAC the server was allowed.
  EXPECT_EQ(choices.front().CipherCS, "aes128-ctr");
  EXPECT_EQ(choices.front().MacSC, "hmac-sha2-256");

  // A second server that demands a password change during password login; its answers include the
  // old and the new password.
  TKvAsyncsshPeer change;
  change.RequirePasswordChange("Your password has expired");
  change.Start();
  auto answers = KvSshAskPassEnv(tmp, {{"old password", change.Password()}, {"new password", "Fresh-Pw-42"},
                                       {"assword", change.Password()}});
  TKvCommandResult c = KvRunCommand(KvSshCommand(change.Port(), change.User(), Only("password"), {"echo", "changed-ok"}),
                                    30000, answers);
  EXPECT_NE(c.Output.find("changed-ok"), std::string::npos) << c.Output;
  EXPECT_FALSE(change.GrepLog("asking kvtest for a password change").empty());
  EXPECT_FALSE(change.GrepLog("password of kvtest changed").empty());
}

TEST(AsyncsshPeer, DirectTcpipReachesALocalServer) {
  TKvEchoServer echo;
  echo.Start();
  TKvAsyncsshPeer as;
  as.Start();
  TKvTempDir tmp("kvpeer-askpass");
  int local = KvFreePort();
  TKvTestProcess forward;
  // -N runs no command, and ExitOnForwardFailure ends ssh if the -L forward to the echo server
  // can't be set up, so the wait below fails instead of hanging on a dead forward.
  forward.Start(KvSshCommand(as.Port(), as.User(),
                             Plus(Only("password"), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                                     std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.Port())})),
                tmp.File("ssh.log"), KvSshAskPassEnv(tmp, {{"assword", as.Password()}}));
  // When the local port never listens, the ssh log is printed with the failure.
  ASSERT_TRUE(KvWaitForListening(local, 15000, &forward)) << KvReadFile(tmp.File("ssh.log"));

  TKvSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(local);
  ASSERT_EQ(s.Connect(5000), 0);
  ByteArray data(300000);
  KvFillPattern(0, data.data(), data.size());
  ASSERT_EQ(s.SendAll(data, 10000), 0);
  ByteArray back(data.size());
  size_t n = 0;
  // ReceiveAll reads until back is full, so equality compares all 300000 bytes in order.
  EXPECT_EQ(s.ReceiveAll(back.data(), back.size(), n, 15000), 0);
  EXPECT_EQ(back, data);
  // The server log must show the direct-tcpip request to the echo port allowed.
  EXPECT_FALSE(as.GrepLog("direct-tcpip to 127.0.0.1:" + std::to_string(echo.Port()) + " allowed").empty());
}

TEST(TestServers, EchoSinkAndSourceKeepEveryByte) {
  TKvEchoServer echo;
  TKvSinkServer sink;
  TKvSourceServer source(3000000);
  echo.Start();
  sink.Start();
  source.Start();
  ByteArray data(2000000);
  KvFillPattern(7, data.data(), data.size());

  TKvSocket e;
  e.SetAddress(echo.Host());
  e.SetPort(echo.Port());
  ASSERT_EQ(e.Connect(2000), 0);
  // Sending runs on its own thread while this one reads, because the echo returns bytes as they
  // come; with 2,000,000 bytes and nobody reading, both directions' buffers could fill and stall.
  std::thread writer([&] { EXPECT_EQ(e.SendAll(data, 10000), 0); });
  ByteArray back(data.size());
  size_t n = 0;
  EXPECT_EQ(e.ReceiveAll(back.data(), back.size(), n, 10000), 0);
  writer.join();
  EXPECT_EQ(back, data);
  // Shutting down the send side lets the echo server see the end of input and close, which
  // WaitForClosed(1, ...) waits for.
  e.ShutdownSend();
  EXPECT_TRUE(echo.WaitForClosed(1, 5000));
  // The server's hash of what it took in must equal the hash of the data sent.
  EXPECT_EQ(echo.Connections().at(0).Sha256In, KvSha256Hex(data.data(), data.size()));

  TKvSocket k;
  k.SetAddress(sink.Host());
  k.SetPort(sink.Port());
  ASSERT_EQ(k.Connect(2000), 0);
  ASSERT_EQ(k.SendAll(data, 10000), 0);
  k.Close(false);
  ASSERT_TRUE(sink.WaitForClosed(1, 5000));
  // Byte count and hash both come from the sink's record of its first connection.
  EXPECT_EQ(sink.Connections().at(0).BytesIn, data.size());
  EXPECT_EQ(sink.Connections().at(0).Sha256In, KvSha256Hex(data.data(), data.size()));

  TKvSocket src;
  src.SetAddress(source.Host());
  src.SetPort(source.Port());
  ASSERT_EQ(src.Connect(2000), 0);
  TKvSha256 h;
  uint64_t total = 0;
  // Reads until the server closes: EAGAIN is retried, each wait is bounded by 5 seconds, and a
  // successful read of zero bytes ends the loop.
  for (;;) {
    uint8_t buf[65536];
    size_t got = 0;
    ASSERT_TRUE(src.CanReceive(5000));
    int r = src.Receive(buf, sizeof buf, got);
    if (r == EAGAIN) continue;
    ASSERT_EQ(r, 0);
    if (got == 0) break;
    h.Update(buf, got);
    total += got;
  }
  // Count and hash of everything read must equal what the source reports it sent.
  EXPECT_EQ(total, source.Bytes());
  EXPECT_EQ(h.HexDigest(), source.ExpectedSha256());
}

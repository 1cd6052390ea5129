// The workstation report against the local HTTPS update host: the path with
// the folded computer name, the UTF-8 body that keeps every Windows-1252
// byte, "info.dat" kept for the owner after a 2xx answer, and left as it was
// after any other answer, a failed request or a refused update host.
#include "station/core/VeltraReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/os/KvOsDoubles.h"
#include "platform/os/KvWin1252.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/TempDir.h"

namespace {

using TFault = TKvHttpsUpdatePeer::TFault;
using TCert = TKvHttpsUpdatePeer::TCertificate;
namespace fs = std::filesystem;

// Written as the btime line of the fake proc/stat; the expected ClasseurT line is formatted from
// this same value with KvLocalDateTime, so the test holds whatever date it names.
constexpr int64_t kBoot = 1715927400;

// Only the permission bits are kept, so 0600 and 0644 compare directly; a file that cannot be
// stat'ed reads as 0 and fails either check.
mode_t ModeOf(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? (St.st_mode & 0777) : 0;
}

// Every byte but the line ends, as a settings value may hold them.
std::string EveryByte() {
  std::string S;
  // Starts at 1, so NUL is left out; with CR and LF skipped the value holds 253 bytes, 0x80 to
  // 0xFF among them.
  for (int B = 1; B < 256; ++B)
    if (B != '\r' && B != '\n') S += static_cast<char>(B);
  return S;
}

// Each test gets a running server, a client set up for it, a fake system tree and a program folder
// holding the settings and an earlier info.dat.
class ReportSend : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.Start();
    Server.Configure(Client);
    Client.SetSocketTimeout(1000);
    // The machine: one adapter with a device, a boot time, a host name.
    fs::create_directories(Machine / "net/eth0");
    fs::create_directories(Machine / "dev");
    // The adapter gets its device link; its colon-separated address is expected back as
    // Mac=001A2B3C4D5E, colons dropped and letters upper-cased.
    fs::create_directory_symlink(Machine / "dev", Machine / "net/eth0/device");
    Machine.Write("net/eth0/ifindex", "2\n");
    Machine.Write("net/eth0/type", "1\n");
    Machine.Write("net/eth0/flags", "0x1003\n");
    Machine.Write("net/eth0/address", "00:1a:2b:3c:4d:5e\n");
    fs::create_directories(Machine / "proc/sys/kernel");
    Machine.Write("proc/stat", "cpu  1 2 3\nbtime " + std::to_string(kBoot) + "\n");
    // Expected back as ELEVE-POSTE, with the domain part dropped, the accents folded and the
    // letters upper-cased, both in the Poste line and in the request path.
    Machine.Write("proc/sys/kernel/hostname", "Élève-Poste.clinique.test\n");
    // The program folder: no Veltra.exe (no version), the two outside programs.
    KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Pontil.exe");
    KvStandins::Install(KvStandins::Docara(), Dir.Path(), "docara.exe");
    Dir.Write("Veltra.ini", Settings);
    // A known earlier copy at 0644: a report kept after a 2xx answer replaces it at 0600, and
    // every failing case must find these bytes and this mode unchanged.
    Dir.Write("info.dat", "the earlier report\r\n");
    ::chmod((Dir / "info.dat").c_str(), 0644);
  }
  TVeltra_ReportResult Send(const std::string& Host) {
    TVeltra_WorkstationReport R(Client, Folder, AddLog, {Machine / "net", Machine / "proc"});
    return R.sendinfo(Codes, Host);
  }

  TKvHttpsUpdatePeer Server;
  TKvHTTPSClient Client;
  TTempDir Dir, Machine;
  TKvFaultyFileSystem Fs;
  TKvProgramFolder Folder{Fs, Dir / "Veltra.exe"};
  const std::string Settings = "UrlServer=ssh.tavoro.test\r\nInfo=" + EveryByte() + "\r\nCompte_Tavoro_1=abc\r\n";
  // Sixteen slots: slot 0 gives User=abc; slot 3, " Zoé ", is trimmed and goes out in Windows-1252
  // as Zo\xE9 in the Users line, each code followed by ", ".
  std::vector<std::string> Codes = [] {
    std::vector<std::string> C(16);
    C[0] = "abc";
    C[3] = " Zoé ";
    return C;
  }();
  std::vector<std::pair<std::string, bool>> Log;
  TVeltra_LogFn AddLog = [this](const std::string& Text, bool IsError) { Log.emplace_back(Text, IsError); };
};

TEST_F(ReportSend, ASentReportReachesTheHostAsUtf8AndIsKeptForTheOwnerOnly) {
  const TVeltra_ReportResult R = Send(Server.HostPort());
  EXPECT_TRUE(R.Sent());
  EXPECT_EQ(R.StatusCode, 200);
  EXPECT_TRUE(R.CopyWritten);
  EXPECT_TRUE(Log.empty());

  const std::string Want = "User=abc\r\nMac=001A2B3C4D5E\r\nPoste=ELEVE-POSTE\r\nUsers=abc, Zo\xE9, \r\nVeltra=\r\n"
                           "Pontil=2.5.0.11\r\nDocara=3.2.1.7\r\nClasseurT=" +
                           VeltraDateText(KvLocalDateTime(kBoot, 0)) + "\r\n\r\n[config]\r\n" + Settings;
  EXPECT_EQ(Dir.Read("info.dat"), Want);
  EXPECT_EQ(ModeOf(Dir / "info.dat"), 0600u);
  // Pontil.exe, docara.exe, Veltra.ini and info.dat; a fifth entry would be a temporary file left
  // behind.
  EXPECT_EQ(Dir.Count(), 4u);  // no temporary file left

  ASSERT_TRUE(Server.WaitForRequests(1));
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 1u);
  const auto& Q = Requests[0];
  EXPECT_EQ(Q.Method, "POST");
  EXPECT_EQ(Q.Path, "/tavoro/ELEVE-POSTE.inf");
  EXPECT_EQ(Q.ContentType, "text/plain; charset=utf-8");
  const std::string Body = StringOf(Q.Body);
  EXPECT_EQ(Body, KvWin1252ToUtf8(Want));
  EXPECT_EQ(KvUtf8ToWin1252(Body), Want);  // nothing lost on the way
  // The pairs starting with \xC2 are the UTF-8 forms of the bytes 0x81, 0x9D and 0xA0 from the
  // settings value, so even bytes that Windows-1252 leaves undefined reach the host.
  for (const char* Utf8 : {"Zoé", "€", "\xC2\x81", "\xC2\x9D", "\xC2\xA0", "ú", "ÿ", "\x09\x0B\x0C\x0E", "\x1F !"})
    EXPECT_NE(Body.find(Utf8), std::string::npos) << Utf8;
  // The client's own content type is left as it was.
  EXPECT_EQ(Client.RequestParameters().ContentType, "");
}

TEST_F(ReportSend, OnlyA2xxAnswerCountsAndNothingElseTouchesTheEarlierCopy) {
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::string Host;  // "" = the server's
    TVeltra_ReportOutcome Outcome;
    int Status;
    const char* Says;
  } Cases[] = {
      {"404", [&] { Server.AddFault(TFault::NotFound, "POST"); }, "", TVeltra_ReportOutcome::Refused, 404,
       "le serveur a répondu 404"},
      {"500", [&] { Server.SetPostStatus(500); }, "", TVeltra_ReportOutcome::Refused, 500, "le serveur a répondu 500"},
      {"a redirect", [&] { Server.AddFault(TFault::Status, "POST", "*", 302, "https://other.tavoro.test/"); }, "",
       TVeltra_ReportOutcome::Refused, 302, "le serveur a répondu 302"},
      {"no answer", [&] { Server.AddFault(TFault::Stall, "POST"); }, "", TVeltra_ReportOutcome::Failed, 0, ""},
      {"a certificate for another host", [&] { Server.SetCertificate(TCert::WrongHost); }, "",
       TVeltra_ReportOutcome::Failed, 0, ""},
      {"an update host with a path", [] {}, "maj.tavoro.test/evil?", TVeltra_ReportOutcome::Refused, 0,
       "maj.tavoro.test/evil?"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every case starts from a 200 answer, no faults and a good certificate, so no earlier case's
    // setting leaks into the next.
    Server.ClearFaults();
    Server.SetPostStatus(200);
    Server.SetCertificate(TCert::Good);
    C.Arrange();
    Log.clear();
    const size_t Before = Server.Requests().size();
    const TVeltra_ReportResult R = Send(C.Host.empty() ? Server.HostPort() : C.Host);
    EXPECT_EQ(R.Outcome, C.Outcome);
    EXPECT_EQ(R.StatusCode, C.Status);
    EXPECT_FALSE(R.CopyWritten);
    EXPECT_EQ(Dir.Read("info.dat"), "the earlier report\r\n");
    EXPECT_EQ(ModeOf(Dir / "info.dat"), 0644u);
    EXPECT_EQ(Dir.Count(), 4u);
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_TRUE(Log[0].second);
    EXPECT_EQ(Log[0].first.rfind("Impossible de transmettre configuration: ", 0), 0u) << Log[0].first;
    EXPECT_NE(Log[0].first.find(C.Says), std::string::npos) << Log[0].first;
    // A host with a path is refused before any request is made, so the server's count must not
    // move.
    if (!C.Host.empty()) {
      EXPECT_EQ(Server.Requests().size(), Before);
    }
  }
}

TEST_F(ReportSend, ReadersThatFailLeaveTheirLinesOut) {
  // With no net or proc tree the Mac and ClasseurT lines are left out, Poste= stays empty and the
  // path becomes /tavoro/.inf; the empty settings file ends the report at [config].
  fs::remove_all(Machine / "net");
  fs::remove_all(Machine / "proc");
  Dir.Write("Veltra.ini", "");
  ASSERT_TRUE(Send(Server.HostPort()).Sent());
  EXPECT_EQ(Dir.Read("info.dat"),
            "User=abc\r\nPoste=\r\nUsers=abc, Zo\xE9, \r\nVeltra=\r\nPontil=2.5.0.11\r\nDocara=3.2.1.7\r\n\r\n"
            "[config]\r\n");
  ASSERT_TRUE(Server.WaitForRequests(1));
  EXPECT_EQ(Server.Requests().back().Path, "/tavoro/.inf");
}

TEST_F(ReportSend, AnUnreadableSettingsFileSendsNothing) {
  fs::remove(Dir / "Veltra.ini");
  EXPECT_THROW(Send(Server.HostPort()), EKvFileError);
  // A directory under the settings file's name throws the same way as a missing file, and in both
  // cases before any request is sent.
  fs::create_directory(Dir / "Veltra.ini");  // there, but not a file that reads
  EXPECT_THROW(Send(Server.HostPort()), EKvFileError);
  EXPECT_TRUE(Server.Requests().empty());
  EXPECT_EQ(Dir.Read("info.dat"), "the earlier report\r\n");
}

TEST_F(ReportSend, ACopyThatCannotBeWrittenIsLoggedAfterTheSend) {
  // Called directly with a copy path in a folder that does not exist: the post succeeds, so Sent()
  // stays true while CopyWritten is false and one error names info.dat.
  const TVeltra_ReportResult R =
      VeltraPostReport(Client, Server.HostPort(), "POSTE", "User=\r\n", Fs, Dir / "no-folder/info.dat", AddLog);
  EXPECT_TRUE(R.Sent());
  EXPECT_FALSE(R.CopyWritten);
  ASSERT_EQ(Log.size(), 1u);
  EXPECT_TRUE(Log[0].second);
  EXPECT_NE(Log[0].first.find("info.dat"), std::string::npos) << Log[0].first;
}

// The copy is written where the settings were read: the program folder's file system.
TEST_F(ReportSend, TheCopyGoesThroughTheProgramFoldersFileSystem) {
  // The real folder is writable, so a failed copy here can only come from Fs, which shows the copy
  // is written through the program folder's file system.
  Fs.FailWrite.insert(Dir / "info.dat");
  const TVeltra_ReportResult R = Send(Server.HostPort());
  EXPECT_TRUE(R.Sent());
  EXPECT_FALSE(R.CopyWritten);
  EXPECT_EQ(Dir.Read("info.dat"), "the earlier report\r\n");
  ASSERT_EQ(Log.size(), 1u);
  EXPECT_TRUE(Log[0].second);
  EXPECT_NE(Log[0].first.find(Dir / "info.dat"), std::string::npos) << Log[0].first;
}

}  // namespace

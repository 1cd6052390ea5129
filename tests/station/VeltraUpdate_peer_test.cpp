// The update check against the local HTTPS update host, on a real program
// folder: newer programs downloaded, checked and swapped in with the dates
// of the host, nothing fetched for equal or absent dates, a missing transfer
// service fetched on its own date and restarted through the elevation
// layer, a failed first query that sends no report, a locked old copy, no
// unverified or partial file ever swapped in, and the support tool started
// only from a checked copy.
#include "station/core/VeltraUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/crypto/KvBase64.h"
#include "platform/os/KvOsDoubles.h"
#include "station/core/VeltraFormat.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/platform/KvScopedEnv.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/TempDir.h"

namespace {

using TFault = TKvHttpsUpdatePeer::TFault;
using P = TVeltra_Program;
using TSwaps = std::vector<std::pair<P, TVeltra_SwapOutcome>>;

mode_t ModeOf(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? (St.st_mode & 0777) : 0;
}

// Parses the text with the station's own date parser; a failed parse is a non-fatal expectation
// naming the text, and the test then goes on with whatever D holds.
TKvDateTime DateOf(const std::string& Text) {
  TKvDateTime D;
  EXPECT_TRUE(VeltraTryStrToDateTime(Text, D)) << Text;
  return D;
}

// Each test gets a fresh program folder, a running HTTPS update peer and two Ed25519 key pairs:
// the check trusts only Pub, and OtherPem signs files that must be refused. The check is wired to
// the recording shell and appends every line it logs to Log as text plus error flag.
class UpdateHost : public ::testing::Test {
 protected:
  // The keys must exist before SetVerifier, and the peer must be started before HostPort is
  // written into Veltra.ini and Settings, so this order matters.
  void SetUp() override {
    Env.PutFakeSystemctlFirst();
    KvEd25519GenerateKey(Pem, Pub);
    KvEd25519GenerateKey(OtherPem, OtherPub);
    Check.SetVerifier(TVeltra_ProgramVerifier(Pub));
    Check.SetCredentialsFile(Etc / "veltra-credentials.conf");
    Server.Start();
    Server.Configure(Client);
    Client.SetSocketTimeout(1000);
    // The folder's ini, written with CRLF endings, names the same host and first user code as
    // Settings, so the folder and the settings passed to Run agree.
    Dir.Write("Veltra.ini", "UrlMaj=" + Server.HostPort() + "\r\nCompte_Tavoro_1=abc\r\n");
    Settings.UpdateHost = Server.HostPort();
    // Sixteen user codes, only the first filled, matching Compte_Tavoro_1 in the ini.
    Settings.UserCodes.assign(16, "");
    Settings.UserCodes[0] = "abc";
  }

  // Signs with the trusted key, so the result verifies against Pub; the same payload always gives
  // bytes the tests compare with StringOf.
  ByteArray Signed(const std::string& Payload) { return KvAppendSignature(BytesOf(Payload), Pem); }
  // A program of the folder with its date.
  void PutLocal(P Program, const std::string& Bytes, const std::string& Date) {
    // The file is made runnable (0755) and given its date through Fs, the file system the check
    // reads dates from; a failed ASSERT here returns from this helper only, not from the test.
    const std::string Path = Dir / VeltraProgramNames(Program).File;
    Dir.Write(VeltraProgramNames(Program).File, Bytes);
    ::chmod(Path.c_str(), 0755);
    ASSERT_TRUE(Fs.SetFileDate(Path, DateOf(Date)));
  }
  // A program of the update host with its "Update" date ("" for none).
  void PutServer(P Program, const ByteArray& Bytes, const std::string& Date) {
    // Served programs live under /tavoro/; SetUpdate gives the date the host reports for that
    // path, and an empty date means the host sends none.
    const std::string Path = std::string("/tavoro/") + VeltraProgramNames(Program).File;
    Server.PutFile(Path, Bytes);
    Server.SetUpdate(Path, Date);
  }
  // The three programs here and there, of one date, none newer.
  void AllCurrent(const std::string& Date = "2024.05.16 10:00:00") {
    // Local and served copies get the same signed "v1 <name>" bytes and the same date, so a run
    // finds nothing newer until a test overrides one program with PutServer.
    for (P Program : VeltraPrograms) {
      PutLocal(Program, StringOf(Signed(std::string("v1 ") + VeltraProgramNames(Program).Name)), Date);
      PutServer(Program, Signed(std::string("v1 ") + VeltraProgramNames(Program).Name), Date);
    }
  }
  // The peer keeps every request across runs, so tests take a count before a run and compare
  // differences; an empty File counts the method on all paths.
  size_t Requests(const std::string& Method, const std::string& File = std::string()) const {
    size_t N = 0;
    for (const auto& R : Server.Requests())
      if (R.Method == Method && (File.empty() || R.Path == "/tavoro/" + File)) ++N;
    return N;
  }
  // Needs the exact text and the same error flag, and by default looks for a normal line, while
  // LoggedStart matches a prefix and by default looks for an error line.
  bool Logged(const std::string& Text, bool IsError = false) const {
    for (const auto& L : Log)
      if (L.first == Text && L.second == IsError) return true;
    return false;
  }
  bool LoggedStart(const std::string& Start, bool IsError = true) const {
    for (const auto& L : Log)
      if (L.first.rfind(Start, 0) == 0 && L.second == IsError) return true;
    return false;
  }
  // Reads the date through Fs and formats it as "yyyy.mm.dd hh:mm:ss", the form PutLocal and
  // PutServer take, e.g. "2024.05.17 08:30:01".
  std::string DateText(const std::string& Name) { return VeltraDateText(Fs.FileDate(Dir / Name)); }
  // Renders Log for failure messages, error lines marked "! ".
  std::string LogText() const {
    std::string T;
    for (const auto& L : Log) T += (L.second ? "! " : "  ") + L.first + "\n";
    return T;
  }

  // Members are built in declaration order: Folder needs Fs and Dir, and Check needs Client,
  // Folder, Shell and Log, so they must stay below them.
  TKvScopedEnv Env;
  TKvHttpsUpdatePeer Server;
  TKvHTTPSClient Client;
  TTempDir Dir, Etc;
  TKvFaultyFileSystem Fs;
  // The folder works through Fs, so the FailDelete, FailMove and FailWrite sets of Fs act on the
  // check's file steps.
  TKvProgramFolder Folder{Fs, Dir / "Veltra.exe"};
  TKvRecordingShell Shell;
  std::vector<std::pair<std::string, bool>> Log;
  TVeltra_UpdateCheck Check{Client, Folder, Shell,
                            [this](const std::string& T, bool E) { Log.emplace_back(T, E); }};
  TVeltra_UpdateSettings Settings;
  std::string Pem, OtherPem;
  ByteArray Pub, OtherPub;
};

TEST_F(UpdateHost, ANewerProgramIsFetchedSwappedInWithTheHostsDateAndNotFetchedAgain) {
  // One pass per program; the log, shell calls and this program's old copy are cleared first so
  // each pass only sees what its own run did.
  for (P Program : VeltraPrograms) {
    const TVeltra_ProgramNames& N = VeltraProgramNames(Program);
    SCOPED_TRACE(N.Name);
    Log.clear();
    Shell.Calls.clear();
    std::filesystem::remove(Dir / N.OldCopy);
    AllCurrent();
    // An odd second, which a file date keeps.
    const ByteArray V2 = Signed(std::string("v2 ") + N.Name);
    PutServer(Program, V2, "2024.05.17 08:30:01");
    // Taken before the run because the peer's request list grows over the passes.
    const size_t Gets = Requests("GET"), Posts = Requests("POST");

    TVeltra_UpdateRun R = Check.Run(Settings);
    EXPECT_TRUE(R.VersionQueried);
    EXPECT_FALSE(R.Failure) << *R.Failure;
    EXPECT_EQ(R.Downloaded, std::vector<P>{Program});
    ASSERT_EQ(R.Swaps.size(), 1u) << LogText();
    EXPECT_EQ(R.Swaps[0], std::make_pair(Program, TVeltra_SwapOutcome::Swapped));
    EXPECT_EQ(Dir.Read(N.File), StringOf(V2));
    // The swapped-in file must carry the owner's execute bit.
    EXPECT_NE(ModeOf(Dir / N.File) & 0100, 0u);
    EXPECT_EQ(DateText(N.File), "2024.05.17 08:30:01");
    EXPECT_EQ(Dir.Read(N.OldCopy), StringOf(Signed(std::string("v1 ") + N.Name)));
    EXPECT_FALSE(Dir.Exists(N.NewCopy));
    // Exactly one GET, for the newer program only, and one POST for the report.
    EXPECT_EQ(Requests("GET") - Gets, 1u);
    EXPECT_EQ(Requests("POST") - Posts, 1u);  // the report
    EXPECT_TRUE(R.ReportSent);
    const std::vector<std::string> Lines{"Vérifier mise à jour de Veltra", "Vérifier mise à jour de Pontil",
                                         "Vérifier mise à jour de Docara", "Téléchargement de " + std::string(N.Name),
                                         "Enregistrement de " + std::string(N.Name)};
    for (const std::string& Line : Lines)
      EXPECT_TRUE(Logged(Line)) << Line << "\n" << LogText();
    // Only the transfer service's swap restarts it.
    EXPECT_EQ(R.Restarted.has_value(), Program == P::Pontil);
    // The transfer service is stopped and then started through an elevated systemctl; with no
    // suffix the unit is PONTIL.service.
    if (Program == P::Pontil) {
      ASSERT_EQ(Shell.Calls.size(), 2u);
      EXPECT_EQ(Shell.Calls[0].Verb, "elevated-run");
      EXPECT_EQ(KvExtractFileName(Shell.Calls[0].File), "systemctl");
      EXPECT_EQ(Shell.Calls[0].Args, (std::vector<std::string>{"stop", "PONTIL.service"}));
      EXPECT_EQ(Shell.Calls[1].Args, (std::vector<std::string>{"start", "PONTIL.service"}));
      EXPECT_TRUE(Logged(VeltraUpdateTexts::Restart));
    }

    // After the swap the local file carries the host's date, dates are equal, and the GET count
    // since the first run stays at one.
    R = Check.Run(Settings);
    EXPECT_TRUE(R.Downloaded.empty());
    EXPECT_TRUE(R.Swaps.empty());
    EXPECT_EQ(Requests("GET") - Gets, 1u);
  }
}

TEST_F(UpdateHost, EqualOlderOrAbsentDatesFetchNothingAndABadDateIsAnError) {
  // Equal and older dates are not newer and an absent date gives nothing to compare; only the
  // malformed dates make a Failure. "2024.5.17 8:30:00" shows that fields must be zero-padded.
  struct TCase {
    const char* What;
    std::string Date;
    bool Error;
  } Cases[] = {
      {"equal", "2024.05.16 10:00:00", false},
      {"older", "2024.05.16 09:59:59", false},
      {"no header", "", false},
      {"not a date", "17/05/2024 08:30", true},
      {"another format", "2024.5.17 8:30:00", true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Log.clear();
    AllCurrent();
    PutServer(P::Veltra, Signed("v2"), C.Date);
    const size_t Posts = Requests("POST");
    const TVeltra_UpdateRun R = Check.Run(Settings);
    EXPECT_TRUE(R.Downloaded.empty());
    // Absolute, not a difference: no case in the loop may fetch anything.
    EXPECT_EQ(Requests("GET"), 0u);
    EXPECT_EQ(R.Failure.has_value(), C.Error) << LogText();
    if (C.Error) {
      EXPECT_TRUE(LoggedStart("Date de mise à jour de Veltra.exe invalide")) << LogText();
    }
    // The report is sent once per run whether or not the date was valid.
    EXPECT_EQ(Requests("POST") - Posts, 1u);
    for (P Program : VeltraPrograms) EXPECT_FALSE(Dir.Exists(VeltraProgramNames(Program).NewCopy));
  }
}

TEST_F(UpdateHost, AMissingTransferServiceIsFetchedOnItsOwnDateSwappedInAndRestarted) {
  // Everything else dated 2024.05.17, and the transfer service missing locally: its host date of
  // 2024.03.01 is older, yet it is still fetched because there is no local file to compare with.
  AllCurrent("2024.05.17 08:30:00");
  std::filesystem::remove(Dir / "Pontil.exe");
  const ByteArray Pontil = Signed("pontil");
  PutServer(P::Pontil, Pontil, "2024.03.01 12:00:07");
  // The spaces around the suffix are dropped: " SITE2 " gives the unit PONTIL_SITE2.service seen
  // below.
  Settings.ServiceSuffix = " SITE2 ";

  const TVeltra_UpdateRun R = Check.Run(Settings);
  EXPECT_EQ(R.Downloaded, std::vector<P>{P::Pontil});
  // With no local copy the run logs no check line for it, though it still asks the host with one
  // HEAD.
  EXPECT_FALSE(Logged("Vérifier mise à jour de Pontil")) << LogText();
  EXPECT_EQ(Requests("HEAD", "Pontil.exe"), 1u);
  EXPECT_EQ(Dir.Read("Pontil.exe"), StringOf(Pontil));
  EXPECT_EQ(DateText("Pontil.exe"), "2024.03.01 12:00:07");  // its own, not the station's
  EXPECT_FALSE(Dir.Exists("Pontilnew.exe"));
  // Nothing to move aside: no line for it, and the new copy goes in.
  EXPECT_TRUE(Logged("Veltra - Mise à jour  de Pontil"));
  EXPECT_FALSE(LoggedStart("Veltra - rename Pontil.exe", false));
  EXPECT_TRUE(Logged("Veltra - rename Pontilnew.exe to Pontil.exe"));
  ASSERT_EQ(Shell.Calls.size(), 2u);
  EXPECT_EQ(Shell.Calls[0].Args, (std::vector<std::string>{"stop", "PONTIL_SITE2.service"}));
  EXPECT_EQ(Shell.Calls[1].Args, (std::vector<std::string>{"start", "PONTIL_SITE2.service"}));
  EXPECT_EQ(R.Restarted, true);

  // Now that the file exists, the next run checks it like the others and finds its date equal.
  Log.clear();
  EXPECT_TRUE(Check.Run(Settings).Downloaded.empty());
  EXPECT_TRUE(Logged("Vérifier mise à jour de Pontil"));
}

TEST_F(UpdateHost, AFailedFirstQueryRearmsTheTimerForFourHoursAndSendsNoReport) {
  // Each case makes the first query fail at a different stage: a cut HEAD answer reaches the peer
  // once, while a certificate for another host or a host with a path record no request at all.
  struct TCase {
    const char* What;
    std::function<void()> Arrange;
    std::string Host;
    size_t Requests;
  } Cases[] = {
      {"headers cut short", [&] { Server.AddFault(TFault::Truncate, "HEAD", "/tavoro/Veltra.exe"); },
       Server.HostPort(), 1},
      {"certificate for another host", [&] { Server.SetCertificate(TKvHttpsUpdatePeer::TCertificate::WrongHost); },
       Server.HostPort(), 0},
      {"an update host with a path", [] {}, Server.HostPort() + "/x?", 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Log.clear();
    Server.ClearFaults();
    Server.SetCertificate(TKvHttpsUpdatePeer::TCertificate::Good);
    AllCurrent();
    PutServer(P::Veltra, Signed("v2"), "2024.05.17 08:30:00");
    // Applied after AllCurrent and the fault reset, so only this case's fault is active during the
    // run.
    C.Arrange();
    const size_t Before = Server.Requests().size();
    // Records the timer calls in order so the test can check them.
    struct : TVeltra_Timer {
      std::vector<std::string> Calls;
      void SetEnabled(bool E) override { Calls.push_back(E ? "on" : "off"); }
      void SetInterval(int Ms) override { Calls.push_back(std::to_string(Ms)); }
    } Timer;
    // Every case sets its own host, so the path of the last case cannot leak into an earlier one.
    Settings.UpdateHost = C.Host;
    const TVeltra_UpdateRun R = Check.TimermajTimer(Timer, Settings);
    EXPECT_FALSE(R.VersionQueried);
    // The timer is turned off, rearmed at 14400000 ms (4 × 3600 × 1000, four hours) and turned
    // back on.
    EXPECT_EQ(Timer.Calls, (std::vector<std::string>{"off", "14400000", "on"}));
    EXPECT_EQ(Server.Requests().size() - Before, C.Requests);  // one HEAD at most: no report
    // Only the check line for the first program and the failure line: no later program is queried.
    ASSERT_EQ(Log.size(), 2u) << LogText();
    EXPECT_EQ(Log[0], std::make_pair(std::string("Vérifier mise à jour de Veltra"), false));
    EXPECT_TRUE(LoggedStart("Impossible de vérifier les mises à jour")) << LogText();
    EXPECT_FALSE(Dir.Exists("Veltranew.exe"));
  }
}

TEST_F(UpdateHost, AnOldCopyThatCannotBeRemovedStopsTheSwapAndTheNewCopyWaitsForTheNextRun) {
  // The old copy cannot be deleted, so the swap stops before touching the running program; the new
  // copy stays with the host's date for the next run.
  AllCurrent();
  PutServer(P::Veltra, Signed("v2"), "2024.05.17 08:30:00");
  Dir.Write("Veltra_old.exe", "still running");
  Fs.FailDelete.insert(Dir / "Veltra_old.exe");
  TVeltra_UpdateRun R = Check.Run(Settings);
  EXPECT_TRUE(Logged("Veltra - impossible de delete Veltra.old", true)) << LogText();
  EXPECT_EQ(R.Swaps, (TSwaps{{P::Veltra, TVeltra_SwapOutcome::OldNotRemoved}}));
  EXPECT_EQ(Dir.Read("Veltra.exe"), StringOf(Signed("v1 Veltra")));
  EXPECT_EQ(Dir.Read("Veltranew.exe"), StringOf(Signed("v2")));
  EXPECT_EQ(DateText("Veltranew.exe"), "2024.05.17 08:30:00");
  EXPECT_TRUE(R.ReportSent);

  // With the delete allowed again, the same run swaps in the waiting copy and the earlier program
  // becomes the old copy.
  Fs.FailDelete.clear();
  R = Check.Run(Settings);
  EXPECT_EQ(R.Swaps, (TSwaps{{P::Veltra, TVeltra_SwapOutcome::Swapped}}));
  EXPECT_EQ(Dir.Read("Veltra.exe"), StringOf(Signed("v2")));
  EXPECT_EQ(Dir.Read("Veltra_old.exe"), StringOf(Signed("v1 Veltra")));
}

TEST_F(UpdateHost, ALaterFailureIsAnErrorThatSkipsTheRestOfTheStepsButNotTheReport) {
  // A new copy left by an earlier run, and a failure on the third program's query after the first
  // two succeeded.
  AllCurrent();
  Dir.Write("Veltranew.exe", StringOf(Signed("left by an earlier run")));
  Server.AddFault(TFault::Truncate, "HEAD", "/tavoro/Docara.exe");
  const TVeltra_UpdateRun R = Check.Run(Settings);
  ASSERT_TRUE(R.Failure);
  EXPECT_TRUE(Logged(*R.Failure, true)) << LogText();
  // The failure skips the swaps, so even the copy already waiting is left as it is.
  EXPECT_TRUE(R.Swaps.empty());
  EXPECT_TRUE(Dir.Exists("Veltranew.exe"));
  // The report still goes out, as a single POST.
  EXPECT_TRUE(R.ReportSent);
  EXPECT_EQ(Requests("POST"), 1u);
}

TEST_F(UpdateHost, NoUnverifiedOrPartialProgramIsEverSwappedIn) {
  const ByteArray Payload = BytesOf("docara v2");
  const ByteArray Good = KvAppendSignature(Payload, Pem);
  ByteArray Flipped = Good;
  // The low bit of byte 2 is flipped, inside the nine-byte "docara v2" payload, so the signature
  // no longer matches.
  Flipped[2] ^= 1;
  struct TCase {
    const char* What;
    ByteArray Served;
    bool CutShort;                    // the transfer ends early: nothing is saved
    const TVeltra_ProgramVerifier* Verifier;  // none: the fixture's
    bool Swapped;
  };
  const TVeltra_ProgramVerifier NoKey{ByteArray{}};
  const TCase Cases[] = {
      {"valid", Good, false, nullptr, true},
      {"one flipped byte", Flipped, false, nullptr, false},
      {"the HTML error page", BytesOf("<html><body><h1>Not Found</h1></body></html>\n"), false, nullptr, false},
      {"a truncated file", ByteArray(Good.begin(), Good.end() - 10), false, nullptr, false},
      {"signed with another key", KvAppendSignature(Payload, OtherPem), false, nullptr, false},
      {"not signed", Payload, false, nullptr, false},
      {"a build without the provider's key", Good, false, &NoKey, false},
      {"a body cut short", Good, true, nullptr, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Log.clear();
    Server.ClearFaults();
    // Leftovers of the previous case are removed so each case starts from only the ini and the
    // three programs.
    std::filesystem::remove(Dir / "Docaranew.exe");
    std::filesystem::remove(Dir / "Docara_old.exe");
    AllCurrent();
    PutServer(P::Docara, C.Served, "2024.05.17 08:30:00");
    // With the GET cut short nothing is saved and the run reports a Failure.
    if (C.CutShort) Server.AddFault(TFault::Truncate, "GET", "/tavoro/Docara.exe");
    // Reset every pass so the keyless verifier of one case does not carry over to the next.
    Check.SetVerifier(C.Verifier ? *C.Verifier : TVeltra_ProgramVerifier(Pub));
    const TVeltra_UpdateRun R = Check.Run(Settings);
    if (C.Swapped) {
      EXPECT_EQ(Dir.Read("Docara.exe"), StringOf(Good));
      continue;
    }
    EXPECT_EQ(Dir.Read("Docara.exe"), StringOf(Signed("v1 Docara"))) << LogText();
    EXPECT_FALSE(Dir.Exists("Docara_old.exe"));
    if (C.CutShort) {
      EXPECT_FALSE(Dir.Exists("Docaranew.exe"));
      EXPECT_TRUE(R.Failure);
    } else {
      // Kept for a later run, but never runnable.
      EXPECT_EQ(Dir.Read("Docaranew.exe"), StringOf(C.Served));
      // The kept copy has no execute bit for anyone.
      EXPECT_EQ(ModeOf(Dir / "Docaranew.exe") & 0111, 0u);
      EXPECT_EQ(R.Swaps, (TSwaps{{P::Docara, TVeltra_SwapOutcome::NotVerified}}));
      EXPECT_TRUE(LoggedStart("Docaranew.exe refusé: ")) << LogText();
    }
    // Veltra.ini, info.dat (the report) and the three programs, then the kept copy.
    EXPECT_EQ(Dir.Count(), 5u + (C.CutShort ? 0 : 1));
  }
}

// The transfer service restarted for real: the elevation layer (this test
// runs as root, so directly) and the fake systemctl with the stand-in.
TEST_F(UpdateHost, TheTransferServiceRestartIsCheckedAndAFailureIsAnError) {
  // The units directory is declared before TStop, so TStop is destroyed first and stops the
  // service before the directory is removed; the stop also runs when an ASSERT ends the test
  // early.
  TKvTempDir Units{"kvunits"};
  Env.Set("KV_FAKE_SERVICE_DIR", Units.Path());
  // No stand-in outlives the test.
  struct TStop {
    ~TStop() {
      if (auto Stop = TKvSystemdServiceManager().StopCommand("PONTIL", TKvServiceWait::UntilDone))
        KvRunProgram(*Stop, [] {
          TKvStartOptions O;
          // Waits up to 20000 ms for the stop to finish.
          O.DeadlineMs = 20000;
          return O;
        }());
    }
  } Stop;
  // The service program is installed in the folder and registered by running it with /install.
  KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Pontil.exe");
  ASSERT_TRUE(KvRunProgram({Dir / "Pontil.exe", {"/install"}}).Succeeded());
  TKvElevationSettings Root;
  // Administrator set, so the shell runs systemctl directly.
  Root.Administrator = true;
  TKvLocalShell RootShell(Root);
  TVeltra_UpdateCheck Real(Client, Folder, RootShell, [this](const std::string& T, bool E) { Log.emplace_back(T, E); });
  const std::string Record = KvStandins::RecordFile(Dir.Path(), "Pontil");

  // The first restart leaves the service running; the second must show a stop and then a start,
  // with any lines between them allowed by the pattern.
  EXPECT_TRUE(Real.RestartPontil("")) << LogText();
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service running", 10000)) << KvReadFile(Record);
  EXPECT_TRUE(Real.RestartPontil("")) << LogText();
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service stopped\n([^\n]*\n)*service running", 10000))
      << KvReadFile(Record);
  EXPECT_TRUE(std::none_of(Log.begin(), Log.end(), [](const auto& L) { return L.second; })) << LogText();

  // A service that is not installed.
  EXPECT_FALSE(Real.RestartPontil("NOPE"));
  EXPECT_TRUE(Logged("Redémarrage du service PONTIL_NOPE impossible: systemctl stop PONTIL_NOPE.service: "
                     "code de sortie 5 (Failed to stop PONTIL_NOPE.service: Unit PONTIL_NOPE.service not loaded.)",
                     true))
      << LogText();
  // Consent refused, and a suffix that is no service name.
  Shell.Elevation = TKvElevation::Refused;
  EXPECT_FALSE(Check.RestartPontil(""));
  EXPECT_TRUE(LoggedStart("Redémarrage du service PONTIL impossible: élévation refusée")) << LogText();
  EXPECT_FALSE(Check.RestartPontil("a b"));
  EXPECT_TRUE(LoggedStart("Redémarrage du service PONTIL_a b impossible: nom de service invalide")) << LogText();
}

// The host asks for basic authentication and serves the support tool at the root path, not under
// /tavoro/.
class SupportTool : public UpdateHost {
 protected:
  void SetUp() override {
    UpdateHost::SetUp();
    Good = Signed("mivex");
    Server.RequireBasicAuth("assist", "pa ss");
    Server.PutFile("/Mivex.exe", Good);
  }
  // The credentials file goes in Etc, the path SetUp gave the check, with LF endings and the given
  // mode.
  void Credentials(mode_t Mode) {
    Etc.Write("veltra-credentials.conf",
              "SupportHost=" + Server.HostPort() + "\nSupportUser=assist\nSupportPassword=pa ss\n");
    ::chmod((Etc / "veltra-credentials.conf").c_str(), Mode);
  }
  // Files of the shell's "start" calls, in order.
  std::vector<std::string> Started() const {
    std::vector<std::string> S;
    for (const auto& C : Shell.Calls)
      if (C.Verb == "start") S.push_back(C.File);
    return S;
  }
  ByteArray Good;
};

TEST_F(SupportTool, FetchedWithItsCredentialsAndStartedOnceVerified) {
  Credentials(0600);
  // The client's own credentials must not be sent with the tool's request and must come back
  // afterwards.
  Client.RequestParameters().Username = "own";
  const TVeltra_StartResult R = Check.versioClick();
  EXPECT_TRUE(R.Started) << R.Message << "\n" << LogText();
  EXPECT_EQ(Started(), std::vector<std::string>{Dir / "Mivex.exe"});
  EXPECT_EQ(Dir.Read("Mivex.exe"), StringOf(Good));
  EXPECT_NE(ModeOf(Dir / "Mivex.exe") & 0100, 0u);
  const auto Reqs = Server.Requests();
  ASSERT_EQ(Reqs.size(), 1u);
  EXPECT_EQ(Reqs[0].Method + " " + Reqs[0].Path, "GET /Mivex.exe");
  // The header is "Basic " with the base64 of "assist:pa ss", so the space in the password is
  // kept.
  EXPECT_EQ(Reqs[0].Authorization, "Basic " + KvBase64Encode(BytesOf("assist:pa ss")));
  // The client's own credentials come back.
  EXPECT_EQ(Client.RequestParameters().Username, "own");
  EXPECT_EQ(Client.RequestParameters().Password, "");
}

TEST_F(SupportTool, OnlyAVerifiedCopyIsEverStarted) {
  // An unsigned or wrongly signed download is never started; a checked copy from an earlier click
  // is started instead, and without one nothing starts and no file remains.
  struct TCase {
    const char* What;
    mode_t Mode;         // of the credentials file
    ByteArray Served;
    bool EarlierCopy;    // a checked copy from an earlier click
    bool Started;
  } Cases[] = {
      {"an unsigned tool: the earlier copy", 0600, BytesOf("mivex"), true, true},
      {"another key, no earlier copy", 0600, KvAppendSignature(BytesOf("mivex"), OtherPem), false, false},
      {"a credentials file open to all: refused, the host says 401", 0644, Good, true, true},
      {"a credentials file open to all and no earlier copy", 0644, Good, false, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Log.clear();
    Shell.Calls.clear();
    // Removed every pass so only the cases with EarlierCopy start with a tool in the folder.
    std::filesystem::remove(Dir / "Mivex.exe");
    const ByteArray Earlier = Signed("mivex of yesterday");
    if (C.EarlierCopy) Dir.Write("Mivex.exe", StringOf(Earlier));
    Credentials(C.Mode);
    Server.PutFile("/Mivex.exe", C.Served);
    const TVeltra_StartResult R = Check.versioClick();
    EXPECT_EQ(R.Started, C.Started) << R.Message;
    if (C.Started) {
      EXPECT_EQ(Started(), std::vector<std::string>{Dir / "Mivex.exe"});
      // The folder still holds the earlier bytes: the refused download did not replace them.
      EXPECT_EQ(Dir.Read("Mivex.exe"), StringOf(Earlier));
    } else {
      EXPECT_TRUE(Started().empty());
      EXPECT_FALSE(Dir.Exists("Mivex.exe"));
      EXPECT_NE(R.Message.find("Mivex.exe refusé"), std::string::npos) << R.Message;
    }
    // A problem with the credentials file is logged exactly when its mode is not 0600.
    EXPECT_EQ(LoggedStart("Fichier d'identifiants"), C.Mode != 0600) << LogText();
  }
}

}  // namespace

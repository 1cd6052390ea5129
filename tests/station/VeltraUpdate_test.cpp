// The update check's parts that need no update host, on real program
// folders: the swap of each program with the line of every step and
// outcome, the credentials file, and the timer's schedule on a manual clock.
#include "station/core/VeltraUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvOsDoubles.h"
#include "station/core/VeltraDefaults.h"
#include "tests/station/TempDir.h"

namespace {

using TLines = std::vector<std::pair<std::string, bool>>;  // text, flagged as error

// Only the nine permission bits, or 0 when stat fails, so a missing file shows no execute bit.
mode_t ModeOf(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? (St.st_mode & 0777) : 0;
}

// The lines as the activity log must show them, written out here so that a
// changed text fails.
struct TSwapTexts {
  TVeltra_Program P;
  const char *Heading, *OldRemoved, *OldNotRemoved, *Moved, *NotMoved, *InPlace, *NotInPlace, *MovedBack;
};
const TSwapTexts kSwapTexts[] = {
    {TVeltra_Program::Docara, "Veltra - Mise à jour  de DOCARA", "Veltra - delete Docara.old",
     "Veltra - impossible de delete Docara.old", "Veltra - rename Docara.exe to Docara.old",
     "Veltra - impossible de rename Docara.exe to Docara.old", "Veltra - rename Docaranew.exe to Docara.exe",
     "Veltra - impossible de rename Docaranew.exe to Docara.exe", "Veltra - rename Docara.old to Docara.exe"},
    {TVeltra_Program::Pontil, "Veltra - Mise à jour  de Pontil", "Veltra - delete Pontil.old",
     "Veltra - impossible de delete Pontil.old", "Veltra - rename Pontil.exe to Pontil.old", nullptr,
     "Veltra - rename Pontilnew.exe to Pontil.exe", "Veltra - impossible de rename Pontilnew.exe to Pontil.exe",
     "Veltra - rename Pontil.old to Pontil.exe"},
    {TVeltra_Program::Veltra, "Veltra - Mise à jour de Veltra", "Veltra - delete Veltra.old",
     "Veltra - impossible de delete Veltra.old", "Veltra - rename Veltra.exe to Veltra.old",
     "Veltra - impossible de rename Veltra.exe to Veltra.old", "Veltra - rename Veltranew.exe to Veltra.exe",
     "Veltra - impossible de rename Veltranew.exe to Veltra.exe", "Veltra - rename Veltra.old to Veltra.exe"},
};

enum class TFault { None, NoOldCopy, OldCopyLocked, ProgramStuck, ProgramNotWritable, NotSigned };

// Each program meets each fault in a fresh folder, and the log lines, outcome and three files are
// compared with what the switch below predicts.
TEST(Swap, EveryProgramStepAndOutcomeLogsItsLineAndLeavesTheFilesAsItSays) {
  std::string Pem;
  ByteArray Pub;
  KvEd25519GenerateKey(Pem, Pub);
  const TVeltra_ProgramVerifier Verifier(Pub);
  // Only the new copy is signed: V0 and V1 are plain text, so only the new copy is ever verified.
  const std::string V0 = "old copy", V1 = "the program", V2 = StringOf(KvAppendSignature(BytesOf("newer"), Pem));
  // An odd second, which the swapped-in program must keep.
  const TKvDateTime NewDate{2024, 5, 17, 8, 30, 1};
  for (const TSwapTexts& T : kSwapTexts) {
    const TVeltra_ProgramNames& N = VeltraProgramNames(T.P);
    for (TFault F : {TFault::None, TFault::NoOldCopy, TFault::OldCopyLocked, TFault::ProgramStuck,
                     TFault::ProgramNotWritable, TFault::NotSigned}) {
      SCOPED_TRACE(std::string(N.Name) + " fault " + std::to_string(static_cast<int>(F)));
      TTempDir Dir;
      TKvFaultyFileSystem Fs;
      TKvProgramFolder Folder(Fs, Dir / "Veltra.exe");
      Dir.Write(N.File, V1);
      if (F != TFault::NoOldCopy) Dir.Write(N.OldCopy, V0);
      Dir.Write(N.NewCopy, F == TFault::NotSigned ? "unsigned" : V2);
      ::chmod((Dir / N.NewCopy).c_str(), 0644);
      ASSERT_TRUE(Fs.SetFileDate(Dir / N.NewCopy, NewDate));
      if (F == TFault::OldCopyLocked) Fs.FailDelete.insert(Dir / N.OldCopy);
      if (F == TFault::ProgramStuck) Fs.FailMove.insert(Dir / N.File);
      if (F == TFault::ProgramNotWritable) Fs.FailWrite.insert(Dir / N.File);

      // What must come of it: lines, outcome, then the program, old and new copies ("" = no file).
      TLines Lines{{T.Heading, false}};
      // By default the swap succeeds: the program holds V2, the old copy holds V1, and no new copy
      // remains.
      TVeltra_SwapOutcome Outcome = TVeltra_SwapOutcome::Swapped;
      std::string Program = V2, Old = V1, New;
      switch (F) {
        case TFault::None:
          Lines.insert(Lines.end(), {{T.OldRemoved, false}, {T.Moved, false}, {T.InPlace, false}});
          break;
        case TFault::NoOldCopy:
          Lines.insert(Lines.end(), {{T.Moved, false}, {T.InPlace, false}});
          break;
        case TFault::OldCopyLocked:
          Lines.push_back({T.OldNotRemoved, true});
          Outcome = TVeltra_SwapOutcome::OldNotRemoved, Program = V1, Old = V0, New = V2;
          break;
        case TFault::ProgramStuck:
          // Pontil logs nothing for it and tries the last step, which finds its name taken.
          Lines.push_back({T.OldRemoved, false});
          Lines.push_back(T.NotMoved ? TLines::value_type{T.NotMoved, true} : TLines::value_type{T.NotInPlace, true});
          Outcome = T.NotMoved ? TVeltra_SwapOutcome::ProgramNotMoved : TVeltra_SwapOutcome::NewNotInPlace;
          Program = V1, Old = "", New = V2;
          break;
        case TFault::ProgramNotWritable:
          // The program is moved aside, writing the new copy to its name fails, and the program is
          // moved back: it holds V1 again and the removed old copy is gone for good.
          Lines.insert(Lines.end(),
                       {{T.OldRemoved, false}, {T.Moved, false}, {T.NotInPlace, true}, {T.MovedBack, false}});
          Outcome = TVeltra_SwapOutcome::NewNotInPlace, Program = V1, Old = "", New = V2;
          break;
        case TFault::NotSigned:
          // Refused before any file is touched, so all three files keep their contents.
          Lines.push_back({std::string(N.NewCopy) + " refusé: le fichier ne porte pas la signature du fournisseur", true});
          Outcome = TVeltra_SwapOutcome::NotVerified, Program = V1, Old = V0, New = "unsigned";
          break;
      }
      TLines Logged;
      const TVeltra_SwapOutcome Got = VeltraSwapProgram(
          T.P, Folder, Verifier, [&](const std::string& Text, bool IsError) { Logged.emplace_back(Text, IsError); });
      EXPECT_EQ(Got, Outcome);
      EXPECT_EQ(Logged, Lines);
      auto Content = [&](const char* Name) { return Dir.Exists(Name) ? Dir.Read(Name) : std::string(); };
      EXPECT_EQ(Content(N.File), Program);
      EXPECT_EQ(Content(N.OldCopy), Old);
      EXPECT_EQ(Content(N.NewCopy), New);
      if (Got == TVeltra_SwapOutcome::Swapped) {
        // The checked bytes, runnable, with the date the new copy had.
        EXPECT_NE(ModeOf(Dir / N.File) & 0100, 0u);
        // The new copy's date, 2024.05.17 08:30:01, read back from the program.
        EXPECT_EQ(VeltraDateText(Fs.FileDate(Dir / N.File)), "2024.05.17 08:30:01");
      }
    }
  }
}

TEST(Swap, TheHeadingOfEachProgramIsItsOwn) {
  for (const TSwapTexts& T : kSwapTexts) {
    const TVeltra_SwapTexts& S = VeltraSwapTexts(T.P);
    EXPECT_STREQ(S.Heading, T.Heading);
    EXPECT_STREQ(S.OldRemoved, T.OldRemoved);
    EXPECT_STREQ(S.OldNotRemoved, T.OldNotRemoved);
    EXPECT_STREQ(S.ProgramMoved, T.Moved);
    if (T.NotMoved) {
      EXPECT_STREQ(S.ProgramNotMoved, T.NotMoved);
    }
    else EXPECT_EQ(S.ProgramNotMoved, nullptr);
    EXPECT_STREQ(S.NewInPlace, T.InPlace);
    EXPECT_STREQ(S.NewNotInPlace, T.NotInPlace);
  }
}

// Works on the real file system, so modes and owners set with chmod and chown are what the loader
// sees.
class Credentials : public ::testing::Test {
 protected:
  TTempDir Dir;
  TKvLocalFileSystem Fs;
  std::string Path = Dir / "veltra-credentials.conf";
  void Write(const std::string& Text, mode_t Mode) {
    Dir.Write("veltra-credentials.conf", Text);
    ::chmod(Path.c_str(), Mode);
  }
};

TEST_F(Credentials, EmptyWithoutTheFile) {
  // With no file there are no values and no problems, and the support host falls back to the
  // default.
  const TVeltra_CredentialsLoad L = VeltraLoadCredentials(Fs, Path);
  EXPECT_FALSE(L.Found);
  EXPECT_TRUE(L.Problems.empty());
  EXPECT_EQ(L.Values.SupportUser + L.Values.SupportPassword + L.Values.UpdateUser + L.Values.UpdatePassword, "");
  EXPECT_EQ(VeltraSupportHost(L.Values), VeltraDefaults::SupportHost);
}

TEST_F(Credentials, KeysIgnoreCaseValuesKeepTheirInsideAndUnknownLinesAreNamedNotShown) {
  // Keys match in any case, blank lines and lines starting with # or ; are skipped, CRLF and LF
  // both end lines, the value runs from the first = with its outer spaces trimmed, and the
  // misspelled key is unknown.
  Write("# installed by the administrator\r\n"
        "\r\n"
        "  supporthost = assist.tavoro.test:8443 \r\n"
        "SupportUser=poste12\r\n"
        "SUPPORTPASSWORD=a=b c#d\r\n"
        "; the configuration window's client\n"
        "UpdateUser=maj\n"
        "UpdatePassword= s3cret \n"
        "UpdatePasword=typo-secret\n",
        0600);
  const TVeltra_CredentialsLoad L = VeltraLoadCredentials(Fs, Path);
  EXPECT_TRUE(L.Found);
  EXPECT_EQ(L.Values.SupportHost, "assist.tavoro.test:8443");
  EXPECT_EQ(VeltraSupportHost(L.Values), "assist.tavoro.test:8443");
  EXPECT_EQ(L.Values.SupportUser, "poste12");
  EXPECT_EQ(L.Values.SupportPassword, "a=b c#d");
  EXPECT_EQ(L.Values.UpdateUser, "maj");
  EXPECT_EQ(L.Values.UpdatePassword, "s3cret");
  ASSERT_EQ(L.Problems.size(), 1u);
  // The unknown key is reported by its line number, 9 counting comments and blank lines, without
  // its value.
  EXPECT_NE(L.Problems[0].find("ligne 9"), std::string::npos) << L.Problems[0];
  EXPECT_EQ(L.Problems[0].find("typo-secret"), std::string::npos) << L.Problems[0];
}

TEST_F(Credentials, OnlyAFileOfRootOrTheStationsAccountOpenToItsOwnerAloneIsRead) {
  const std::string Text = "SupportUser=u\nSupportPassword=p\n";
  // A file is read only if it belongs to root or to the station's account and neither group nor
  // others have any permission on it.
  struct TCase {
    const char* What;
    mode_t Mode;
    uid_t Owner;
    uint32_t Station;  // the account that runs the station
    bool Read;
  } Cases[] = {
      {"0600, the station's own", 0600, 1234, 1234, true},
      {"0400, root's", 0400, 0, 1234, true},
      {"readable by the group", 0640, 1234, 1234, false},
      {"readable by all", 0644, 0, 1234, false},
      {"writable by others", 0602, 1234, 1234, false},
      {"another account's", 0600, 4321, 1234, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Write(Text, C.Mode);
    // Owner changed per case, which needs root.
    ASSERT_EQ(::chown(Path.c_str(), C.Owner, 0), 0);  // the tests run as root
    const TVeltra_CredentialsLoad L = VeltraLoadCredentials(Fs, Path, C.Station);
    EXPECT_EQ(L.Values.SupportUser, C.Read ? "u" : "");
    EXPECT_EQ(L.Values.SupportPassword, C.Read ? "p" : "");
    EXPECT_EQ(L.Problems.empty(), C.Read);
    if (!C.Read) {
      EXPECT_NE(L.Problems.at(0).find("ignoré"), std::string::npos) << L.Problems.at(0);
    }
  }
  // A directory at the path is also reported, as one problem.
  std::filesystem::remove(Path);
  ASSERT_TRUE(Fs.CreateDir(Path));
  EXPECT_EQ(VeltraLoadCredentials(Fs, Path).Problems.size(), 1u);
}

TEST(CredentialsScope, PutsCredentialsOnOneRequestAndGivesTheClientItsOwnBack) {
  TKvHTTPSClient Client;
  Client.RequestParameters().Username = "own";
  {
    // The scope swaps in the given user and password and, when it ends, gives back the client's
    // own, here "own" with no password.
    TVeltra_CredentialsScope S(Client, "assist", "pw");
    EXPECT_EQ(Client.RequestParameters().Username, "assist");
    EXPECT_EQ(Client.RequestParameters().Password, "pw");
  }
  EXPECT_EQ(Client.RequestParameters().Username, "own");
  EXPECT_EQ(Client.RequestParameters().Password, "");
}

// A timer on a clock the test moves: armed from the moment it is enabled or
// its interval set, as the window's timer is.
class TManualTimer : public TVeltra_Timer {
 public:
  int64_t Now = 0, Since = 0;
  bool Enabled = true;
  int Interval = VeltraUpdateSchedule::FirstMs;
  std::function<void()> OnTimer;
  std::vector<int64_t> Fired;

  void SetEnabled(bool E) override {
    Enabled = E;
    Since = Now;
  }
  void SetInterval(int Ms) override {
    Interval = Ms;
    Since = Now;
  }
  void Advance(int64_t Ms) {
    const int64_t End = Now + Ms;
    // Checked again after every firing, because the run may disable the timer or move Since and
    // Now.
    while (Enabled && Since + Interval <= End) {
      Now = Since + Interval;
      Fired.push_back(Now);
      OnTimer();  // a run may move the clock on
    }
    // Now never moves back, even when a run has already taken the clock past End.
    Now = std::max(Now, End);
  }
};

TEST(UpdateTimer, FirstRunAfterFifteenSecondsThenFourHoursAfterTheEndOfEachRunNeverOverlapping) {
  TTempDir Dir;
  TKvProgramFolder Folder(KvLocalFileSystem(), Dir / "Veltra.exe");
  TKvRecordingShell Shell;
  TKvHTTPSClient Client;
  TManualTimer Timer;
  std::vector<bool> EnabledWhileRunning;
  // Each line of the log takes the run one second.
  TVeltra_UpdateCheck Check(Client, Folder, Shell, [&](const std::string&, bool) {
    EnabledWhileRunning.push_back(Timer.Enabled);
    Timer.Now += 1000;
  });
  TVeltra_UpdateSettings Settings;
  // A host with a path is refused before any request, so no network is used.
  Settings.UpdateHost = "maj.tavoro.test/no";  // refused before any request
  Timer.OnTimer = [&] { Check.TimermajTimer(Timer, Settings); };

  // Nothing fires at 14999 ms; the first run fires at 15000 ms.
  Timer.Advance(14999);
  EXPECT_TRUE(Timer.Fired.empty());
  Timer.Advance(1);
  ASSERT_EQ(Timer.Fired, std::vector<int64_t>{15000});
  // Two lines: the check, and its failure; the next run is four hours after the end.
  EXPECT_EQ(EnabledWhileRunning, std::vector<bool>(2, false));
  EXPECT_TRUE(Timer.Enabled);
  EXPECT_EQ(Timer.Interval, VeltraUpdateSchedule::PeriodMs);
  Timer.Advance(VeltraUpdateSchedule::PeriodMs + 1000);
  // The second run fires at 17000 + PeriodMs, counted from the end of the first run rather than
  // its start; it ends two seconds later, past the end of this advance.
  EXPECT_EQ(Timer.Fired, (std::vector<int64_t>{15000, 17000 + VeltraUpdateSchedule::PeriodMs}));
}

TEST(UpdateTimer, ArmedAgainWhateverEscapesTheRun) {
  TTempDir Dir;
  TKvProgramFolder Folder(KvLocalFileSystem(), Dir / "Veltra.exe");
  TKvRecordingShell Shell;
  TKvHTTPSClient Client;
  TManualTimer Timer;
  // Every log call throws; the test passes only if no exception leaves TimermajTimer and the timer
  // is still rearmed for the full period.
  TVeltra_UpdateCheck Check(Client, Folder, Shell, [](const std::string&, bool) { throw std::runtime_error("log"); });
  Check.TimermajTimer(Timer, TVeltra_UpdateSettings{});
  EXPECT_TRUE(Timer.Enabled);
  EXPECT_EQ(Timer.Interval, VeltraUpdateSchedule::PeriodMs);
}

}  // namespace

// The scan buttons, the watch timer, the stop and folder buttons on the main
// window (offscreen, with the platform doubles: the shell records the starts,
// the window list is the test's), the scanning program fetched from the local
// HTTPS update host by a scan and by the configuration window's save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/ui/KvCrashReport.h"
#include "station/core/VeltraScan.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/station/StationWindows.h"

namespace {

// The scan-settings file the tests start from, with O for checked and N for unchecked; its
// ScanRecto=O is why the recto box is checked once the windows start, and ScanCache=N is why the
// first start is shown normally.
const std::string kScanFile =
    "ScanSource=Scanner A\r\nScanRecto=O\r\nScanPageVide=O\r\nScanPlateau=N\r\nScandialogue=N\r\nScanCache=N\r\n"
    "ScanManual=N\r\nScanPPPCouleur=1\r\nScanPPPNB=3\r\nScanAutoSize=O\r\n";

// Builds on the station windows with a fresh Ed25519 key pair for each test, so a program file
// signed with Pem passes the verifier built from Pub, while any file written without Signed is
// refused.
class Scan : public TStationWindows {
 protected:
  std::string Pem;
  ByteArray Pub;
  void SetUp() override {
    TStationWindows::SetUp();
    KvEd25519GenerateKey(Pem, Pub);
  }
  // The settings, the scan settings and a signed Docara.exe; the windows started.
  void StartScanning() {
    WriteNormalSettings("baseDir=/srv/scans\r\n");
    Dir.Write("Veltra_Scan.ini", kScanFile);
    Signed("Docara.exe", "v1 Docara");
    // The verifier is set after Start, so every scan in these tests checks the program against Pub
    // before it starts anything.
    Start();
    Main().Scan().SetVerifier(TVeltra_ProgramVerifier(Pub));
  }
  void Signed(const std::string& Name, const std::string& Bytes) {
    // Appends a signature made with Pem to Bytes, which is the form TVeltra_ProgramVerifier(Pub)
    // accepts.
    Dir.Write(Name, StringOf(KvAppendSignature(BytesOf(Bytes), Pem)));
  }
  // Buttons enabled, "Numérisation en cours..." shown, the watch running.
  void ExpectPanel(bool Enabled, bool InProgress, bool Watching) {
    EXPECT_EQ(Main().NLumo->isEnabled(), Enabled);
    EXPECT_EQ(Main().Nmanu->isEnabled(), Enabled);
    EXPECT_EQ(!Main().encours->isHidden(), InProgress);
    EXPECT_EQ(Main().Timerscan->Enabled(), Watching);
  }
  // An error entry whose text holds Part.
  bool LoggedError(const std::string& Part) {
    // Image 1 marks an error entry, and the match is on a substring, so Part may be any piece of
    // the event text.
    for (const auto& E : Main().ActivityLog().Entries())
      if (E.Image == 1 && E.Event.find(Part) != std::string::npos) return true;
    return false;
  }
  // Keeps only the program starts, leaving out the folder opens ("document") and stops ("end")
  // that the shell also records.
  std::vector<TKvRecordingShell::TCall> Starts() const {
    std::vector<TKvRecordingShell::TCall> Out;
    for (const auto& C : Shell.Calls)
      if (C.Verb == "start") Out.push_back(C);
    return Out;
  }
};

TEST_F(Scan, TheManualButtonWritesTheJobResetsThePanelAndStartsTheCheckedProgram) {
  StartScanning();
  ASSERT_TRUE(Main().recto->isChecked());  // ScanRecto=O
  Main().couleur->setChecked(true);
  Main().recto->setChecked(false);
  // The job file is the scan file's lines in order with ScanManual switched to O, then the four
  // boxes as they stood at the click (couleur=O, recto=N), then the directory, which is baseDir
  // with PDF-M1 appended.
  Main().Nmanu->click();
  EXPECT_EQ(Dir.Read("Docara.ini"),
            "ScanSource=Scanner A\r\nScanRecto=O\r\nScanPageVide=O\r\nScanPlateau=N\r\nScandialogue=N\r\n"
            "ScanCache=N\r\nScanManual=O\r\nScanPPPCouleur=1\r\nScanPPPNB=3\r\nScanAutoSize=O\r\n"
            "couleur=O\r\nlegal=N\r\nplateau=N\r\nrecto=N\r\ndirectory=/srv/scans/PDF-M1\r\n");
  // The panel from the scan settings again.
  EXPECT_TRUE(Main().recto->isChecked());
  EXPECT_FALSE(Main().couleur->isChecked());
  EXPECT_FALSE(Main().plateau->isChecked());
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0].File, Dir / "Docara.exe");
  EXPECT_EQ(Starts()[0].Args, std::vector<std::string>{"GO"});
  // Shown normally because the stored ScanCache is N; with ScanCache=O below, the start is hidden.
  EXPECT_EQ(Starts()[0].Show, TKvShowMode::Normal);
  ExpectPanel(false, true, true);
  // No window: the first tick brings the buttons back and stops the watch.
  Main().Timerscan->Fire();
  ExpectPanel(true, false, false);

  // Hidden by the scan settings; the automatic button keeps ScanManual as stored.
  Dir.Write("Veltra_Scan.ini", "ScanCache=O\r\nScanManual=N\r\nScanPlateau=O\r\n");
  Main().NLumo->click();
  // The stored lines are copied as they stand, and the job's plateau=N and recto=O are the boxes
  // from before this click. After the start the panel is read back, so plateau turns checked from
  // ScanPlateau=O and recto turns unchecked because there is no ScanRecto key.
  EXPECT_EQ(Dir.Read("Docara.ini"), "ScanCache=O\r\nScanManual=N\r\nScanPlateau=O\r\ncouleur=N\r\nlegal=N\r\n"
                                    "plateau=N\r\nrecto=O\r\ndirectory=/srv/scans/PDF-M1\r\n");
  ASSERT_EQ(Starts().size(), 2u);
  EXPECT_EQ(Starts()[1].Show, TKvShowMode::Hidden);
  EXPECT_TRUE(Main().plateau->isChecked());
  EXPECT_FALSE(Main().recto->isChecked());
}

TEST_F(Scan, WhileItsWindowIsThereAClickBringsItForwardAndStartsNothing) {
  StartScanning();
  // Only window 42 is shown, so the title must match "Docara" whole; "Docara - autre" does not
  // count.
  Finder.Windows = {{7, "Docara - autre", true}, {42, "Docara", false}};
  Main().NLumo->click();
  EXPECT_EQ(Finder.Shown, std::vector<uint32_t>{42});
  EXPECT_TRUE(Starts().empty());
  EXPECT_FALSE(Dir.Exists("Docara.ini"));
  // The buttons are off but the in-progress label is hidden: nothing was started, and only the
  // watch is running.
  ExpectPanel(false, false, true);
  Main().Timerscan->Fire();
  ExpectPanel(false, true, true);  // still there
  // Once window 42 is gone, only the other title is left, so the next tick treats the program as
  // ended.
  Finder.Windows.pop_back();
  Main().Timerscan->Fire();
  ExpectPanel(true, false, false);
}

TEST_F(Scan, WithoutScanSettingsNothingStartsAndTheButtonsComeBack) {
  StartScanning();
  std::filesystem::remove(Dir / "Veltra_Scan.ini");
  Main().NLumo->click();
  // Without scan settings the shell gets no call at all, and the panel still shows a scan in
  // progress until the watch's tick restores it.
  EXPECT_TRUE(Shell.Calls.empty());
  EXPECT_FALSE(Dir.Exists("Docara.ini"));
  ExpectPanel(false, true, true);
  Main().Timerscan->Fire();
  ExpectPanel(true, false, false);
}

TEST_F(Scan, ANewerCopyReplacesTheProgramOnlyOnceItPassesTheCheck) {
  StartScanning();
  const std::string V1 = Dir.Read("Docara.exe");
  Dir.Write("Docaranew.exe", "v2 unsigned");
  Main().NLumo->click();
  EXPECT_EQ(Dir.Read("Docara.exe"), V1);
  EXPECT_EQ(Dir.Read("Docaranew.exe"), "v2 unsigned");
  EXPECT_FALSE(Dir.Exists("Docara_old.exe"));
  EXPECT_TRUE(Logged("Veltra - Mise \xC3\xA0 jour  de DOCARA", false));
  EXPECT_TRUE(LoggedError("Docaranew.exe"));
  ASSERT_EQ(Starts().size(), 1u);  // the older copy starts

  // Brings the buttons back. Clicking a disabled QPushButton does nothing, so without this tick
  // the second click would not reach the scan.
  Main().Timerscan->Fire();
  Signed("Docaranew.exe", "v2 Docara");
  const std::string V2 = Dir.Read("Docaranew.exe");
  Main().NLumo->click();
  EXPECT_EQ(Dir.Read("Docara.exe"), V2);
  // The update renames the current program to Docara_old.exe before it moves the checked copy into
  // place.
  EXPECT_EQ(Dir.Read("Docara_old.exe"), V1);  // the former copy is kept
  EXPECT_FALSE(Dir.Exists("Docaranew.exe"));
  EXPECT_TRUE(Logged("Veltra - rename Docara.exe to Docara.old", false));
  EXPECT_TRUE(Logged("Veltra - rename Docaranew.exe to Docara.exe", false));
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(Scan, AProgramThatFailsTheCheckIsNotStarted) {
  StartScanning();
  Dir.Write("Docara.exe", "not signed");
  Main().NLumo->click();
  EXPECT_TRUE(Starts().empty());
  // The refusal is the last entry logged, and it is an error.
  EXPECT_EQ(Main().ActivityLog().Entries().back().Image, 1);
  ExpectPanel(false, true, true);
  Main().Timerscan->Fire();
  ExpectPanel(true, false, false);
}

TEST_F(Scan, AnEntryThatNoSlotHoldsIsRefusedAndTheFolderButtonsOpensTheAccountFolder) {
  StartScanning();
  // The folder opens in the background through the shell's "document" verb, so the checks wait for
  // BackgroundDone.
  Main().AdvGlassButton1->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Shell.Calls[0].Verb, "document");
  EXPECT_EQ(Shell.Calls[0].File, "/srv/scans/PDF-M1");
  EXPECT_TRUE(Logged("/srv/scans/PDF-M1", false));
  // Makes the shell report a failed open, which is logged as an error naming the folder.
  Shell.Result = false;
  Main().AdvGlassButton1->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_TRUE(Logged("Impossible d'ouvrir le dossier /srv/scans/PDF-M1", true));

  // An entry that no account slot holds: neither button reaches the shell, and Label2 names the
  // entry.
  Main().ComboBox1->addItem("inconnu");
  Main().ComboBox1->setCurrentIndex(Main().ComboBox1->count() - 1);
  Shell.Calls.clear();
  Main().AdvGlassButton1->click();
  Main().NLumo->click();
  EXPECT_TRUE(Shell.Calls.empty());
  EXPECT_FALSE(Dir.Exists("Docara.ini"));
  EXPECT_NE(Main().Label2->text().indexOf("inconnu"), -1);
  ExpectPanel(false, true, true);
  Main().Timerscan->Fire();
  ExpectPanel(true, false, false);
}

TEST_F(Scan, TheStopEndsThisUsersProcessesOfTheProgram) {
  StartScanning();
  // The shell reports two ended processes, and the log repeats that count; the stop writes no
  // batch file.
  Shell.Ended = 2;
  Main().killdocara->click();
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Shell.Calls[0].Verb, "end");
  EXPECT_EQ(Shell.Calls[0].File, "docara.exe");
  EXPECT_NE(Main().ActivityLog().Entries().back().Event.find("2 processus"), std::string::npos);
  EXPECT_FALSE(Dir.Exists("stopdocara.bat"));
}

class ScanFetch : public Scan {
 protected:
  TKvHttpsUpdatePeer Server;
  void SetUp() override {
    Scan::SetUp();
    // The local HTTPS update host is started before each test.
    Server.Start();
  }
};

TEST_F(ScanFetch, AMissingProgramIsFetchedCheckedAndStartedAndAFailedFetchRaisesOnceTheWatchRuns) {
  StartScanning();
  // The update host is the peer's host and port, and the program is served from
  // /tavoro/Docara.exe.
  Settings().SetText(TVeltra_FieldId::urlmaj, Server.HostPort());
  Server.Configure(Main().h1);
  std::filesystem::remove(Dir / "Docara.exe");
  const ByteArray Program = KvAppendSignature(BytesOf("fetched Docara"), Pem);
  Server.PutFile("/tavoro/Docara.exe", Program);
  Main().NLumo->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dir.Read("Docara.exe"), StringOf(Program));
  struct stat St;
  ASSERT_EQ(::stat((Dir / "Docara.exe").c_str(), &St), 0);
  // The saved program has the owner's execute bit set, so it can be started.
  EXPECT_TRUE(St.st_mode & S_IXUSR);
  EXPECT_TRUE(Logged("T\xC3\xA9l\xC3\xA9" "chargement de Docara", false));
  EXPECT_TRUE(Logged("Enregistrement de Docara", false));
  ASSERT_EQ(Starts().size(), 1u);

  // Not the provider's: nothing saved, nothing started, the error goes to the crash reporter.
  Main().Timerscan->Fire();
  std::filesystem::remove(Dir / "Docara.exe");
  std::filesystem::remove(Dir / "Docara.ini");
  // A body with no valid signature is refused: nothing is saved or started, and the crash reporter
  // gets exactly one report.
  Server.PutFile("/tavoro/Docara.exe", "<html>not found</html>");
  const int Reports = KvCrashReporter().ReportCount();
  Main().NLumoClick(Main().NLumo);
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(KvCrashReporter().ReportCount(), Reports + 1);
  EXPECT_NE(KvCrashReporter().LastText().find("Docara.exe refus"), std::string::npos) << KvCrashReporter().LastText();
  EXPECT_FALSE(Dir.Exists("Docara.exe"));
  EXPECT_FALSE(Dir.Exists("Docara.ini"));
  EXPECT_EQ(Starts().size(), 1u);
  ExpectPanel(false, true, true);
  Main().Timerscan->Fire();
  ExpectPanel(true, false, false);
}

// The update host sends the program slowly: the window goes on meanwhile, a
// press starts no second fetch, and the scan starts once the program is in.
TEST_F(ScanFetch, AProgramThatTricklesInHoldsNeitherTheWindowNorASecondPress) {
  StartScanning();
  Settings().SetText(TVeltra_FieldId::urlmaj, Server.HostPort());
  Server.Configure(Main().h1);
  std::filesystem::remove(Dir / "Docara.exe");
  // A 24 KiB signed program that the peer sends slowly, so the fetch is still running while the
  // checks below happen.
  const ByteArray Program = KvAppendSignature(ByteArray(24 * 1024, 'd'), Pem);
  Server.PutFile("/tavoro/Docara.exe", Program);
  Server.AddSlowBody(TKvHttpsUpdatePeer::TFault::Trickle, "/tavoro/Docara.exe", 8 * 1024);
  TUiTicker Ticker;
  Main().NLumo->click();
  EXPECT_TRUE(Logged("T\xC3\xA9l\xC3\xA9" "chargement de Docara", false));
  // Runs the event loop for 1500 ms, and the ticker's longest gap must stay under a second, which
  // shows the window is not blocked by the download.
  ProcessUntil([] { return false; }, 1500);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  // Off while it comes, without the watch that would bring the buttons back.
  ExpectPanel(false, true, false);
  // A second press while the fetch runs makes no second GET. The job keeps the first press's
  // ScanManual=N, and the tick that follows changes nothing.
  Main().NLumoClick(Main().Nmanu);
  Main().Timerscan->Fire();
  EXPECT_FALSE(Dir.Exists("Docara.exe"));
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dir.Read("Docara.exe"), StringOf(Program));
  EXPECT_TRUE(Logged("Enregistrement de Docara", false));
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_NE(Dir.Read("Docara.ini").find("ScanManual=N\r\n"), std::string::npos);  // the first press's
  ExpectPanel(false, true, true);
  size_t Gets = 0;
  for (const auto& R : Server.Requests()) Gets += R.Method == "GET" && R.Path == "/tavoro/Docara.exe";
  EXPECT_EQ(Gets, 1u);
}

TEST_F(ScanFetch, SavingWithAScannerSourceFetchesAMissingProgramAndAFailureDoesNotStopTheSave) {
  StartScanning();
  Settings().SetText(TVeltra_FieldId::urlmaj, Server.HostPort());
  std::filesystem::remove(Dir / "Docara.exe");
  Server.Configure(Config().ht);
  Config().Verifier = TVeltra_ProgramVerifier(Pub);
  // A scanner source is set, and the save fetches a missing program only in that case.
  ASSERT_FALSE(Settings().Values().Sources.Text.empty());
  Server.PutFile("/tavoro/Docara.exe", "unsigned");
  // With the file removed, it can only exist right after sauverClick if the save wrote the
  // settings without waiting for the fetch.
  std::filesystem::remove(Dir / "Veltra.ini");
  EXPECT_TRUE(Config().sauverClick());
  // The save does not wait for the program: the settings are written meanwhile.
  EXPECT_TRUE(Dir.Exists("Veltra.ini"));
  ASSERT_TRUE(BackgroundDone());
  // The unsigned body fails the check with Config().Verifier, so nothing is saved, an error is
  // logged and the settings stay written.
  EXPECT_FALSE(Dir.Exists("Docara.exe"));
  EXPECT_TRUE(Dir.Exists("Veltra.ini"));
  EXPECT_TRUE(LoggedError("Config- Docara.exe n'a pas pu \xC3\xAAtre r\xC3\xA9" "cup\xC3\xA9r\xC3\xA9"));
  EXPECT_TRUE(Config().recupo->isHidden());

  const ByteArray Program = KvAppendSignature(BytesOf("fetched Docara"), Pem);
  Server.PutFile("/tavoro/Docara.exe", Program);
  EXPECT_TRUE(Config().sauverClick());
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dir.Read("Docara.exe"), StringOf(Program));
  EXPECT_TRUE(Logged("Config- Docara.exe r\xC3\xA9" "cup\xC3\xA9r\xC3\xA9", false));
  EXPECT_TRUE(Config().recupo->isHidden());
  // Present: the next save asks nothing.
  const size_t Gets = Server.Requests().size();
  EXPECT_TRUE(Config().sauverClick());
  ASSERT_TRUE(BackgroundDone());
  size_t Docara = 0;
  for (size_t I = Gets; I < Server.Requests().size(); ++I) Docara += Server.Requests()[I].Path == "/tavoro/Docara.exe";
  EXPECT_EQ(Docara, 0u);
}

}  // namespace

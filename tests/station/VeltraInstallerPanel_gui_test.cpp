// The installer panel of a station started without settings, against the
// local HTTPS update host: "Installer" fills the folder and the memo, selects
// the server lists' entries, renames the application "Terminé", starts the
// installed program elevated and ends the program; each failure shows its
// message or goes to the error report and leaves the panel for another try.
// The folder button picks the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/ui/KvApplication.h"
#include "platform/ui/KvCrashReport.h"
#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraInstaller.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/station/StationWindows.h"

namespace {

using TFault = TKvHttpsUpdatePeer::TFault;

class InstallerPanel : public TStationWindows {
 protected:
  TKvHttpsUpdatePeer Server;
  TTempDir Desktop;  // where the connection files' handler is registered
  std::string Pem;
  ByteArray Pub, Signed;
  std::string Target = Dir / "Tavoro";
  bool Ended = false;

  void SetUp() override {
    TStationWindows::SetUp();
    KvEd25519GenerateKey(Pem, Pub);
    Server.Start();
    Signed = KvAppendSignature(BytesOf("#!/bin/sh\necho the station\n"), Pem);
    Server.PutFile("/tavoro/Veltra.exe", Signed);
    Server.SetUpdate("/tavoro/Veltra.exe", "2024.05.17 08:30:00");
    Start();
    ASSERT_EQ(Config().StartMode(), TVeltra_StartMode::NewInstallation);
    Server.Configure(Config().ht);
    Config().ht.SetSocketTimeout(1000);
    Config().Verifier = TVeltra_ProgramVerifier(Pub);
    Config().CredentialsFile = Dir / "no-credentials.conf";
    Config().InstallerEndMs = 200;
    Config().RdpHandlerPlace = {Desktop / "share", Desktop / "magic"};
    Main().OnBeforeEnd = [this] { Ended = true; };
    // The update-host list of a build whose hosts are the test server.
    Settings().SetItems(TVeltra_FieldId::urlmaj, {Server.HostPort(), Server.HostPort()});
  }
  std::string Memo() { return Config().Memo1->toPlainText().toStdString(); }
  void RunLoop(int Ms) {
    QEventLoop Loop;
    QTimer::singleShot(Ms, &Loop, &QEventLoop::quit);
    Loop.exec();
  }
};

TEST_F(InstallerPanel, InstallerPutsTheProgramInPlaceStartsItElevatedAndEndsAsTermine) {
  EXPECT_TRUE(Config().Panel3->isVisible());
  EXPECT_EQ(Text(Config().instdos), VeltraDefaults::InstallDir);
  Config().instdos->setText(QString::fromStdString(" " + Target + "/ "));
  Config().SpeedButton10->click();
  ASSERT_TRUE(BackgroundDone());

  EXPECT_EQ(Text(Config().instdos), Target);
  EXPECT_EQ(Settings().ItemIndex(TVeltra_FieldId::UrlServer), 0);
  EXPECT_EQ(Settings().ItemIndex(TVeltra_FieldId::urlmaj), 0);
  EXPECT_EQ(Memo(), Target + "/Veltra.ini");
  EXPECT_EQ(KvReadFile(Target + "/Veltra.ini"), Target + "/Veltra.ini\r\n");
  EXPECT_EQ(KvReadFile(Target + "/Veltra.exe"), StringOf(Signed));
  EXPECT_EQ(KvApplicationTitle(), "Terminé");
  EXPECT_EQ(Station->AppWindow().windowTitle(), "Terminé");
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Shell.Calls[0].Verb, "elevate");
  EXPECT_EQ(Shell.Calls[0].File, Target + "/Veltra.exe");
  EXPECT_TRUE(Dialogs.Messages.empty());
  // No second installation; the program ends a moment later.
  EXPECT_FALSE(Config().SpeedButton10->isEnabled());
  EXPECT_FALSE(Ended);
  RunLoop(300);
  EXPECT_TRUE(Ended);
}

TEST_F(InstallerPanel, InsideTheHealthNetworkTheMarkerEndsWithRtssAndBothListsTakeEntryOne) {
  Settings().SetText(TVeltra_FieldId::instdos, Target);
  Config().CheckBox1->setChecked(true);
  Config().SpeedButton10Click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Settings().ItemIndex(TVeltra_FieldId::UrlServer), 1);
  EXPECT_EQ(Settings().Text(TVeltra_FieldId::UrlServer), VeltraDefaults::SshServerInternal);
  EXPECT_EQ(Settings().ItemIndex(TVeltra_FieldId::urlmaj), 1);
  EXPECT_EQ(Memo(), Target + "/Veltra.iniRTSS");
  EXPECT_EQ(KvReadFile(Target + "/Veltra.ini"), Target + "/Veltra.iniRTSS\r\n");
}

TEST_F(InstallerPanel, AFailureIsShownOrReportedAndThePanelStaysForAnotherTry) {
  // Refused characters: the message, nothing created.
  Settings().SetText(TVeltra_FieldId::instdos, Target + " 2");
  Config().SpeedButton10->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0], VeltraInstallerTexts::RefusedFolder);

  // The host does not answer: the message names it as the field holds it.
  Settings().SetText(TVeltra_FieldId::instdos, Target);
  Server.AddFault(TFault::Status, "HEAD", "*", 500);
  Config().SpeedButton10->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_EQ(Dialogs.Messages[1], "Impossible de communiquer avec le serveur " + Server.HostPort());
  EXPECT_TRUE(Logged("Config- Installation: Veltra.exe: le serveur a répondu 500", true));

  // A program without the provider's signature: the message, and the log.
  Server.ClearFaults();
  Server.PutFile("/tavoro/Veltra.exe", "#!/bin/sh\necho unsigned\n");
  Config().SpeedButton10->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Dialogs.Messages.size(), 3u);
  EXPECT_NE(Dialogs.Messages[2].find("signature"), std::string::npos) << Dialogs.Messages[2];
  EXPECT_TRUE(Logged("Config- " + Dialogs.Messages[2], true));

  // A date of another form: the general error report.
  Server.PutFile("/tavoro/Veltra.exe", Signed);
  Server.SetUpdate("/tavoro/Veltra.exe", "17/05/2024 08:30");
  const int Reports = KvCrashReporter().ReportCount();
  Config().SpeedButton10->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(KvCrashReporter().ReportCount(), Reports + 1);
  EXPECT_NE(KvCrashReporter().LastText().find("invalide"), std::string::npos) << KvCrashReporter().LastText();

  // The folder the attempts made went again with each of them.
  EXPECT_FALSE(std::filesystem::exists(Target));
  EXPECT_TRUE(Shell.Calls.empty());
  EXPECT_EQ(KvApplicationTitle(), "Tavoro-Veltra");
  EXPECT_TRUE(Config().SpeedButton10->isEnabled());
  RunLoop(100);
  EXPECT_FALSE(Ended);
}

// The installed program does not run: this one must not end as if it did.
TEST_F(InstallerPanel, ARefusedOrFailedStartIsShownAndLoggedAndTheInstallerStaysToStartItAgain) {
  Settings().SetText(TVeltra_FieldId::instdos, Target);
  for (TKvElevation E : {TKvElevation::Refused, TKvElevation::Failed}) {
    SCOPED_TRACE(KvElevationText(E));
    Shell.Elevation = E;
    Shell.Calls.clear();
    Dialogs.Messages.clear();
    Config().SpeedButton10->click();
    ASSERT_TRUE(BackgroundDone());
    ASSERT_EQ(Shell.Calls.size(), 1u);
    EXPECT_EQ(Shell.Calls[0].Verb, "elevate");
    ASSERT_EQ(Dialogs.Messages.size(), 1u);
    const std::string& Said = Dialogs.Messages[0];
    EXPECT_NE(Said.find(Target + "/Veltra.exe"), std::string::npos) << Said;
    EXPECT_NE(Said.find(KvElevationText(E)), std::string::npos) << Said;
    EXPECT_TRUE(Logged("Config- " + Said, true));
    // The program and its marker stay in place.
    EXPECT_EQ(KvReadFile(Target + "/Veltra.exe"), StringOf(Signed));
    EXPECT_EQ(KvReadFile(Target + "/Veltra.ini"), Target + "/Veltra.ini\r\n");
    EXPECT_TRUE(Config().SpeedButton10->isEnabled());
    RunLoop(300);
    EXPECT_FALSE(Ended);
  }
  // Accepted this time: started, and the installer ends.
  Shell.Elevation = TKvElevation::Accepted;
  Config().SpeedButton10->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Shell.Calls.size(), 2u);
  EXPECT_EQ(KvReadFile(Target + "/Veltra.ini"), Target + "/Veltra.ini\r\n");
  EXPECT_FALSE(Config().SpeedButton10->isEnabled());
  RunLoop(300);
  EXPECT_TRUE(Ended);
}

// A host that sends the program a few kilobytes a second and a desktop whose
// MIME database takes two seconds to rebuild: the window goes on meanwhile,
// a second press installs nothing more, and the program ends once done.
TEST_F(InstallerPanel, ASlowHostAndASlowDesktopHoldNeitherTheWindowNorASecondPress) {
  TTempDir Bin;
  Bin.Write("update-mime-database", "#!/bin/sh\nsleep 2\n");
  ::chmod((Bin / "update-mime-database").c_str(), 0755);
  Env.Set("PATH", Bin.Path() + ":" + std::getenv("PATH"));
  Signed = KvAppendSignature(ByteArray(24 * 1024, 'v'), Pem);
  Server.PutFile("/tavoro/Veltra.exe", Signed);
  Server.AddSlowBody(TFault::Trickle, "/tavoro/Veltra.exe", 8 * 1024);
  Settings().SetText(TVeltra_FieldId::instdos, Target);
  TUiTicker Ticker;
  Config().SpeedButton10->click();
  EXPECT_FALSE(Config().SpeedButton10->isEnabled());
  ProcessUntil([] { return false; }, 1500);
  Config().SpeedButton10Click();
  EXPECT_TRUE(Config().Memo1->toPlainText().startsWith("Tentative de r"));
  ASSERT_TRUE(BackgroundDone());
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_EQ(KvReadFile(Target + "/Veltra.exe"), StringOf(Signed));
  EXPECT_EQ(Memo(), Target + "/Veltra.ini");
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(KvApplicationTitle(), "Terminé");
  size_t Heads = 0;
  for (const auto& R : Server.Requests()) Heads += R.Method == "HEAD";
  EXPECT_EQ(Heads, 1u);
  EXPECT_TRUE(Dialogs.Messages.empty());
  RunLoop(500);
  EXPECT_TRUE(Ended);
}

TEST_F(InstallerPanel, TheFolderButtonPicksTheFolder) {
  Dialogs.Folder = "/srv/tavoro";
  Config().SpeedButton9->click();
  EXPECT_EQ(Text(Config().instdos), "/srv/tavoro");
  Dialogs.Folder.reset();  // cancelled
  Config().SpeedButton9->click();
  EXPECT_EQ(Text(Config().instdos), "/srv/tavoro");
}

}  // namespace

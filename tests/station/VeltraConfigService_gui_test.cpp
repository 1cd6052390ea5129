// The transfer service driven from the configuration window's service page:
// the Pontil stand-in installed, started, watched, stopped and uninstalled
// through the fake systemctl with the state table shown by the poll; a
// missing program fetched from the local HTTPS update host with the basic
// credentials, and installed only once it carries the provider's signature;
// the elevation's answer looked at. A slow service manager holds neither the
// window nor a second press, a start that fails is no "fait", a refused save
// installs nothing, and a state that cannot be read is said once.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <filesystem>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvShell.h"
#include "station/core/VeltraConfigDownloads.h"
#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraPontilService.h"
#include "station/core/VeltraServiceControl.h"
#include "station/core/VeltraSettings.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/StationWindows.h"

namespace {

namespace fs = std::filesystem;
namespace T = VeltraServiceTexts;

// Enabled: start, stop, uninstall, install.
using TButtons = std::vector<bool>;

class ServicePage : public TStationWindows {
 protected:
  TKvTempDir Units{"kvunits"};
  TKvLocalShell Direct{TKvElevationSettings{.Administrator = true}};
  TKvHttpsUpdatePeer Server;
  std::string Pem;
  ByteArray Pub;
  std::string Record = KvStandins::RecordFile(Dir.Path(), "Pontil");

  void SetUp() override {
    TStationWindows::SetUp();
    Env.PutFakeSystemctlFirst();
    Env.Set("KV_FAKE_SERVICE_DIR", Units.Path());
    KvEd25519GenerateKey(Pem, Pub);
    Server.Start();
    UseShell = &Direct;
  }
  void TearDown() override {
    // No stand-in outlives its test.
    TKvSystemdServiceManager M;
    for (const char* Name : {"PONTIL", "PONTIL_SITE2"})
      if (auto Stop = M.StopCommand(Name, TKvServiceWait::UntilDone)) Direct.RunElevated({*Stop}, 20000);
    TStationWindows::TearDown();
  }
  // The window open on the service page, its downloads from the test host.
  void Open() {
    Start();
    Config().Verifier = TVeltra_ProgramVerifier(Pub);
    Server.Configure(Config().ht);
    Settings().SetText(TVeltra_FieldId::urlmaj, Server.HostPort());
    Config().show();
    Config().PageControl1->setCurrentIndex(2);
    ASSERT_TRUE(BackgroundDone());
  }
  // A tick of the poll, and its answer on the page.
  void Poll() {
    Config().Timer3->Fire();
    ASSERT_TRUE(BackgroundDone());
  }
  // A button, and the outcome of its command once known.
  void Press(QPushButton* B) {
    B->click();
    ASSERT_TRUE(BackgroundDone());
  }
  std::string State() { return Config().Label12->text().toStdString(); }
  std::string FileText() { return Config().Label19->text().toStdString(); }
  TButtons Buttons() {
    return {Config().start->isEnabled(), Config().stop->isEnabled(), Config().detruit->isEnabled(),
            Config().creer->isEnabled()};
  }
  ByteArray Signed() { return KvAppendSignature(BytesOf(KvReadFile(KvStandins::Pontil())), Pem); }
  size_t LogCount(const std::string& Part) {
    size_t N = 0;
    for (const auto& T : LogTexts()) N += T.find(Part) != std::string::npos;
    return N;
  }
};

TEST_F(ServicePage, InstalledStartedWatchedStoppedAndUninstalledThroughTheWindow) {
  KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Pontil.exe", Pem);
  WriteNormalSettings("serviceName=site-2\r\n");
  Open();
  EXPECT_EQ(State(), T::NotInstalled);
  EXPECT_EQ(Buttons(), (TButtons{false, false, false, true}));
  EXPECT_EQ(FileText(), "Fichier ");

  Press(Config().creer);
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service running", 10000)) << KvReadFile(Record);
  Poll();
  EXPECT_EQ(State(), T::Running);
  EXPECT_EQ(FileText(), "");
  EXPECT_EQ(Buttons(), (TButtons{false, true, true, false}));
  EXPECT_TRUE(Logged("Config- Installer le service PONTIL_SITE2: fait", false));
  // The install saved the settings first.
  EXPECT_NE(Dir.Read("Veltra.ini").find("\r\nserviceName=SITE2\r\n"), std::string::npos);

  // The program file gone while the service runs: said, and the install button back.
  fs::rename(Dir / "Pontil.exe", Dir / "Pontil.away");
  Poll();
  EXPECT_EQ(State(), T::Running);
  EXPECT_EQ(FileText(), T::ProgramMissing);
  EXPECT_EQ(Buttons(), (TButtons{false, true, true, true}));
  fs::rename(Dir / "Pontil.away", Dir / "Pontil.exe");
  // A pending state changes the text only.
  KvWriteFile(Units.File("PONTIL_SITE2.service.state"), "activating\n");
  Poll();
  EXPECT_EQ(State(), T::StartPending);
  EXPECT_EQ(FileText(), T::ProgramMissing);
  EXPECT_EQ(Buttons(), (TButtons{false, true, true, true}));
  KvWriteFile(Units.File("PONTIL_SITE2.service.state"), "active\n");

  Press(Config().stop);
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service stopped", 10000)) << KvReadFile(Record);
  EXPECT_EQ(State(), T::Stopped);  // the outcome polls at once
  EXPECT_EQ(Buttons(), (TButtons{true, false, true, false}));

  Press(Config().start);
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service running\n([^\n]*\n)*service running", 10000));
  Poll();
  EXPECT_EQ(State(), T::Running);

  Press(Config().detruit);
  EXPECT_EQ(State(), T::NotInstalled);
  EXPECT_EQ(Buttons(), (TButtons{false, false, false, true}));
  const KvStandins::TRecord Rec = KvStandins::ReadRecord(Record);
  EXPECT_EQ(Rec.Values("arg"), (std::vector<std::string>{"/install", "/uninstall"}));
  EXPECT_EQ(Rec.Values("uninstalled"), std::vector<std::string>{"PONTIL_SITE2"});
  const std::string Calls = KvReadFile(Units.File("systemctl.calls"));
  // Each command waited for its job: its status was the outcome.
  EXPECT_NE(Calls.find("\nstart PONTIL_SITE2.service\n"), std::string::npos) << Calls;
  EXPECT_NE(Calls.find("\nstop PONTIL_SITE2.service\n"), std::string::npos) << Calls;
  EXPECT_EQ(Calls.find("--no-block"), std::string::npos) << Calls;
  EXPECT_FALSE(Dir.Exists("service.bat"));  // no script: argument lists only
}

TEST_F(ServicePage, AMissingProgramIsFetchedAndInstalledOnlyOnceItCarriesTheSignature) {
  namespace L = VeltraServiceFetchTexts;
  Server.RequireBasicAuth("poste", "s3cret");
  // As the administrator installs it: readable by its owner only.
  KvWriteFile(Dir / "veltra-credentials.conf", "UpdateUser=poste\nUpdatePassword=s3cret\n", 0600);
  WriteNormalSettings();
  Open();
  Config().CredentialsFile = Dir / "veltra-credentials.conf";
  const std::string Trying = std::string(L::Trying) + VeltraDefaults::UpdateHost;

  // Not on the host (404): nothing written, the failure said and logged.
  Press(Config().creer);
  EXPECT_EQ(State(), T::ProgramNotFetched);
  EXPECT_FALSE(Dir.Exists("Pontil.exe"));
  EXPECT_TRUE(Logged(L::Missing, true));
  EXPECT_TRUE(Logged(Trying, false));
  EXPECT_TRUE(Logged("Config- Pontil.exe non r\xC3\xA9" "cup\xC3\xA9r\xC3\xA9: le serveur a r\xC3\xA9pondu 404", true));
  EXPECT_TRUE(Logged(L::NotFetched, true));

  // Served without the provider's signature: refused, nothing installed.
  Server.PutFile("/tavoro/Pontil.exe", KvReadFile(KvStandins::Pontil()));
  Press(Config().creer);
  EXPECT_EQ(State(), T::ProgramNotFetched);
  EXPECT_FALSE(Dir.Exists("Pontil.exe"));
  EXPECT_TRUE(
      Logged("Config- Pontil.exe refus\xC3\xA9: le fichier ne porte pas la signature du fournisseur", true));
  EXPECT_FALSE(fs::exists(Units.File("PONTIL.service")));
  EXPECT_FALSE(fs::exists(Record));

  // Signed: saved with its run bit, installed and started.
  const ByteArray Program = Signed();
  Server.PutFile("/tavoro/Pontil.exe", Program);
  Press(Config().creer);
  EXPECT_TRUE(Logged(L::Fetched, false));
  EXPECT_EQ(Dir.Read("Pontil.exe"), StringOf(Program));
  EXPECT_NE(fs::status(Dir / "Pontil.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service running", 10000)) << KvReadFile(Record);
  Poll();
  EXPECT_EQ(State(), T::Running);
  // Every download moved the bar; the last one to its end.
  EXPECT_EQ(Config().Progress1->maximum(), static_cast<int>(Program.size()));
  EXPECT_EQ(Config().Progress1->value(), static_cast<int>(Program.size()));
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 3u);
  for (const auto& R : Requests) {
    EXPECT_EQ(R.Path, "/tavoro/Pontil.exe");
    EXPECT_EQ(R.Authorization, "Basic cG9zdGU6czNjcmV0");
    EXPECT_EQ(R.UserAgent, "Kovra");
    EXPECT_EQ(R.Version, "HTTP/1.0");
  }
}

TEST_F(ServicePage, AProgramInTheFolderWithoutTheSignatureIsNeitherInstalledNorStarted) {
  KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Pontil.exe");
  WriteNormalSettings();
  Open();
  for (QPushButton* B : {Config().creer, Config().start}) {
    B->setEnabled(true);
    Press(B);
  }
  EXPECT_TRUE(
      Logged("Config- Pontil.exe refus\xC3\xA9: le fichier ne porte pas la signature du fournisseur", true));
  EXPECT_FALSE(fs::exists(Record));  // never ran
  EXPECT_FALSE(fs::exists(Units.File("PONTIL.service")));
  EXPECT_TRUE(Server.Requests().empty());
}

TEST_F(ServicePage, TheElevationsAnswerIsLookedAt) {
  UseShell = &Shell;  // records the commands, answers as told
  KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Pontil.exe", Pem);
  WriteNormalSettings();
  Open();
  const std::string Systemctl = std::string(KV_SOURCE_DIR) + "/tests/fakes/bin/systemctl";
  Shell.Elevation = TKvElevation::Refused;
  Press(Config().creer);
  ASSERT_EQ(Shell.Calls.size(), 1u);  // a refusal stops the rest
  EXPECT_EQ(Shell.Calls[0].Verb, "elevated-run");
  EXPECT_EQ(Shell.Calls[0].File, Dir / "Pontil.exe");
  EXPECT_EQ(Shell.Calls[0].Args, std::vector<std::string>{"/install"});
  EXPECT_TRUE(Logged("Config- Installer le service PONTIL: \xC3\xA9l\xC3\xA9vation refus\xC3\xA9" "e", true));

  Shell.Elevation = TKvElevation::Failed;
  Config().stop->setEnabled(true);
  Press(Config().stop);
  EXPECT_TRUE(
      Logged("Config- Arr\xC3\xAAter le service PONTIL: \xC3\xA9l\xC3\xA9vation \xC3\xA9" "chou\xC3\xA9" "e", true));

  Shell.Elevation = TKvElevation::Accepted;
  Shell.ExitCode = 5;
  Shell.Calls.clear();
  Press(Config().creer);
  ASSERT_EQ(Shell.Calls.size(), 2u);
  EXPECT_EQ(Shell.Calls[1].File, Systemctl);
  EXPECT_EQ(Shell.Calls[1].Args, (std::vector<std::string>{"start", "PONTIL.service"}));
  EXPECT_TRUE(Logged("Config- Installer le service PONTIL: " + Dir / "Pontil.exe" + " /install a termin\xC3\xA9 avec le code 5",
                     true));
}

TEST_F(ServicePage, ASlowServiceManagerHoldsNeitherTheWindowNorASecondPress) {
  KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Pontil.exe", Pem);
  WriteNormalSettings();
  Open();
  // Every start and stop takes two seconds.
  Env.Set("KV_FAKE_SYSTEMCTL_DELAY", "2");
  const struct {
    const char* Name;
    QPushButton* Button;
    const char* Done;
  } Cases[] = {
      {"install", Config().creer, "Config- Installer le service PONTIL: fait"},
      {"uninstall", Config().detruit, "Config- D\xC3\xA9sinstaller le service PONTIL: fait"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const size_t Busy = LogCount("une commande du service est d\xC3\xA9j\xC3\xA0 en cours");
    TUiTicker Ticker;
    C.Button->setEnabled(true);
    C.Button->click();
    // Pressed again while the command runs: said, not run twice.
    ProcessUntil([] { return false; }, 300);
    C.Button->click();
    Config().Timer3->Fire();  // the poll goes on meanwhile
    ASSERT_TRUE(BackgroundDone());
    EXPECT_LT(Ticker.LongestGapMs(), 1000);
    EXPECT_EQ(LogCount(C.Done), 1u);
    EXPECT_EQ(LogCount("une commande du service est d\xC3\xA9j\xC3\xA0 en cours"), Busy + 1);
  }
  EXPECT_EQ(KvStandins::ReadRecord(Record).Values("arg"), (std::vector<std::string>{"/install", "/uninstall"}));
  EXPECT_EQ(State(), T::NotInstalled);
}

TEST_F(ServicePage, AStartThatFailsIsLoggedAsAFailureAndNotAsDone) {
  KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Pontil.exe", Pem);
  WriteNormalSettings();
  Open();
  Press(Config().creer);
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service running", 10000)) << KvReadFile(Record);
  Press(Config().stop);
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service stopped", 10000)) << KvReadFile(Record);
  // The service's program now ends at once: its start fails.
  std::string Unit = KvReadFile(Units.File("PONTIL.service"));
  Unit.replace(Unit.find("ExecStart="), Unit.find('\n', Unit.find("ExecStart=")) - Unit.find("ExecStart="),
               "ExecStart=/bin/false");
  KvWriteFile(Units.File("PONTIL.service"), Unit);
  Config().start->setEnabled(true);
  Press(Config().start);
  EXPECT_EQ(LogCount("Config- D\xC3\xA9marrer le service PONTIL: fait"), 0u);
  // What systemctl said is in the line, not on the terminal.
  const std::string Systemctl = std::string(KV_SOURCE_DIR) + "/tests/fakes/bin/systemctl";
  EXPECT_TRUE(Logged("Config- D\xC3\xA9marrer le service PONTIL: " + Systemctl +
                         " start PONTIL.service a termin\xC3\xA9 avec le code 1 (Job for PONTIL.service failed because "
                         "the control process exited with error code.)",
                     true))
      << LogText();
  EXPECT_EQ(State(), T::Stopped);  // failed: the poll shows it stopped
  // A unit that has gone: the stop fails, and says why.
  fs::remove(Units.File("PONTIL.service"));
  Config().stop->setEnabled(true);
  Press(Config().stop);
  EXPECT_TRUE(Logged("Config- Arr\xC3\xAAter le service PONTIL: " + Systemctl +
                         " stop PONTIL.service a termin\xC3\xA9 avec le code 5 (Failed to stop PONTIL.service: Unit "
                         "PONTIL.service not loaded.)",
                     true))
      << LogText();
}

TEST_F(ServicePage, ARefusedSaveInstallsNothing) {
  KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Pontil.exe", Pem);
  WriteNormalSettings("serviceName=AUTRE\r\n");
  Open();
  // A password whose scrambled form cannot be kept: the save refuses it.
  Config().SlotField('p', 2)->setText("\xC2\xA9");
  Config().serviceName->setText("SITE3");
  Press(Config().creer);
  ASSERT_FALSE(Dialogs.Messages.empty());
  EXPECT_EQ(Dialogs.Messages.back(), TVeltra_SettingsStore::RefusedPasswordMessage(2));
  EXPECT_EQ(LogCount("Config- Installer le service PONTIL_SITE3: la configuration n'a pas pu \xC3\xAAtre sauv\xC3\xA9" "e"), 1u);
  EXPECT_FALSE(fs::exists(Record));  // no /install
  EXPECT_FALSE(fs::exists(Units.File("PONTIL_SITE3.service")));
  EXPECT_FALSE(fs::exists(Units.File("PONTIL_AUTRE.service")));
  EXPECT_NE(Dir.Read("Veltra.ini").find("serviceName=AUTRE"), std::string::npos);
}

TEST_F(ServicePage, AStateThatCannotBeReadIsShownAsUnknownAndSaidOnce) {
  WriteNormalSettings();
  Env.Set("KV_FAKE_SERVICE_DIR", std::nullopt);  // no manager runs
  Open();
  for (int I = 0; I < 3; ++I) Poll();
  EXPECT_EQ(State(), VeltraServiceControlTexts::Unknown);
  EXPECT_EQ(Buttons(), (TButtons{false, false, false, true}));
  EXPECT_EQ(LogCount("Config- Etat du service inconnu"), 1u);
  EXPECT_EQ(LogCount("System has not been booted with systemd"), 1u);
  // Back, and gone again: said again.
  Env.Set("KV_FAKE_SERVICE_DIR", Units.Path());
  Poll();
  EXPECT_EQ(State(), T::NotInstalled);
  Env.Set("KV_FAKE_SERVICE_DIR", std::nullopt);
  Poll();
  EXPECT_EQ(LogCount("Config- Etat du service inconnu"), 2u);
}

}  // namespace

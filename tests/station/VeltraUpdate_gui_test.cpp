// The main window's update timer and version label against the local HTTPS
// update host: the timer's tick checks, fetches, verifies and swaps in a
// newer station with its log lines, sends the report and re-arms itself for
// four hours; a click on the version label starts the checked support tool.
// A host that trickles or announces too much holds neither the windows nor
// the way out, and the transfer service's restart is not waited for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <chrono>
#include <filesystem>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvOsDoubles.h"
#include "platform/os/KvShell.h"
#include "platform/ui/KvApplication.h"
#include "station/VeltraApp.h"
#include "station/core/VeltraFormat.h"
#include "station/core/VeltraUpdate.h"
#include "station/veltra_main.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/peers/KvTestProcess.h"
#include "station/core/VeltraWorker.h"
#include "tests/platform/KvScopedEnv.h"
#include "tests/station/EventLoop.h"
#include "tests/station/OffscreenApp.h"
#include "tests/station/TempDir.h"

namespace {

TKvApplication& App() { return KvOffscreenApp(); }

class MainWindowUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    KvSetDialogs(&Dialogs);
    Env.PutFakeSystemctlFirst();
    KvEd25519GenerateKey(Pem, Pub);
    Server.Start();
    Dir.Write("Veltra.ini", "UrlServer=ssh.tavoro.example\r\nUrlMaj=" + Server.HostPort() +
                                "\r\nCompte_Windows_1=D\xE9" "faut\r\nCompte_Tavoro_1=DEF\r\n"
                                "Password_Tavoro_1=\xC2\xC4\xC6\r\n");
    for (const char* Name : {"Veltra.exe", "Pontil.exe", "Docara.exe"}) {
      Dir.Write(Name, StringOf(KvAppendSignature(BytesOf(std::string("v1 ") + Name), Pem)));
      Server.PutFile(std::string("/tavoro/") + Name, KvAppendSignature(BytesOf(std::string("v1 ") + Name), Pem));
      Server.SetUpdate(std::string("/tavoro/") + Name, "2024.05.16 10:00:00");
      TKvDateTime D;
      VeltraTryStrToDateTime("2024.05.16 10:00:00", D);
      Fs.SetFileDate(Dir / Name, D);
    }
    Services = std::make_unique<TVeltra_Services>(
        TVeltra_Services{Folder, Clock, *UseShell, Dialogs, Finder, [] { return std::string("marie"); }, {}});
    Station = std::make_unique<TVeltra_Application>(*Services);
    Station->ShowMainForm();
    QCoreApplication::processEvents();
    Server.Configure(Main().h1);
    Main().h1.SetSocketTimeout(1000);
    Main().UpdateCheck().SetVerifier(TVeltra_ProgramVerifier(Pub));
    Main().UpdateCheck().SetCredentialsFile(Etc / "veltra-credentials.conf");
  }
  void TearDown() override {
    Station.reset();
    KvSetDialogs(nullptr);
  }
  TVeltra_MainForm& Main() { return Station->Main(); }
  bool BackgroundDone() {
    return ProcessUntil([this] { return Main().Worker().Idle(); }, 30000);
  }
  bool Logged(const std::string& Text, int Image = 0) {
    for (const auto& E : Main().ActivityLog().Entries())
      if (E.Event == Text && E.Image == Image) return true;
    return false;
  }

  TKvScopedEnv Env;
  TKvHttpsUpdatePeer Server;
  TTempDir Dir, Etc;
  TKvLocalFileSystem Fs;
  TKvProgramFolder Folder{Fs, Dir / "Veltra.exe"};
  TKvFixedClock Clock{TKvDateTime{2024, 5, 17, 8, 30, 5, 123, 5}};
  TKvRecordingShell Shell;
  TKvShell* UseShell = &Shell;  // the shell the station gets
  TKvScriptedDialogs Dialogs;
  TKvFakeWindowFinder Finder;
  std::unique_ptr<TVeltra_Services> Services;
  std::unique_ptr<TVeltra_Application> Station;
  std::string Pem;
  ByteArray Pub;
};

TEST_F(MainWindowUpdate, TheTimersTickSwapsInANewerStationAndArmsItselfForFourHours) {
  EXPECT_EQ(Main().Timermaj->Interval(), 15000);
  EXPECT_TRUE(Main().Timermaj->Enabled());
  const ByteArray V2 = KvAppendSignature(BytesOf("v2 Veltra.exe"), Pem);
  Server.PutFile("/tavoro/Veltra.exe", V2);
  Server.SetUpdate("/tavoro/Veltra.exe", "2024.05.17 08:30:00");

  Main().Timermaj->Fire();
  // Off while the run goes on beside the windows.
  EXPECT_FALSE(Main().Timermaj->Enabled());
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dir.Read("Veltra.exe"), StringOf(V2));
  for (const char* Line : {"Vérifier mise à jour de Veltra", "Téléchargement de Veltra", "Enregistrement de Veltra",
                           "Veltra - Mise à jour de Veltra", "Veltra - rename Veltra.exe to Veltra.old",
                           "Veltra - rename Veltranew.exe to Veltra.exe"})
    EXPECT_TRUE(Logged(Line)) << Line;
  size_t Posts = 0;
  for (const auto& R : Server.Requests()) Posts += R.Method == "POST";
  EXPECT_EQ(Posts, 1u);  // the report
  EXPECT_EQ(Main().Timermaj->Interval(), 14400000);
  EXPECT_TRUE(Main().Timermaj->Enabled());
}

TEST_F(MainWindowUpdate, AClickOnTheVersionLabelStartsTheCheckedSupportTool) {
  Etc.Write("veltra-credentials.conf", "SupportHost=" + Server.HostPort() + "\n");
  ::chmod((Etc / "veltra-credentials.conf").c_str(), 0600);
  Server.PutFile("/Mivex.exe", KvAppendSignature(BytesOf("mivex"), Pem));
  const QPoint At(5, 5);
  QMouseEvent Press(QEvent::MouseButtonPress, At, Main().versio->mapToGlobal(At), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent Release(QEvent::MouseButtonRelease, At, Main().versio->mapToGlobal(At), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(Main().versio, &Press);
  QApplication::sendEvent(Main().versio, &Release);
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Shell.Calls[0].Verb, "start");
  EXPECT_EQ(Shell.Calls[0].File, Dir / "Mivex.exe");

  // An unsigned tool and no copy of it: nothing starts, and the log says why.
  std::filesystem::remove(Dir / "Mivex.exe");
  Server.PutFile("/Mivex.exe", "mivex");
  QApplication::sendEvent(Main().versio, &Release);
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Main().ActivityLog().Entries().back().Image, 1);
}

TEST_F(MainWindowUpdate, AHostThatTricklesOrAnnouncesTooMuchHoldsNeitherTheWindowsNorTheWayOut) {
  Main().h1.SetSocketTimeout(3000);  // a trickle is no stall
  Server.PutFile("/tavoro/Veltra.exe", std::string(256 << 10, 'v'));
  Server.SetUpdate("/tavoro/Veltra.exe", "2024.05.17 08:30:00");
  // Announced far beyond what a program may be: refused on its headers.
  Server.AddSlowBody(TKvHttpsUpdatePeer::TFault::Announce, "/tavoro/Veltra.exe", 0, 10ull << 30);
  Main().Timermaj->Fire();
  ASSERT_TRUE(BackgroundDone());
  bool Refused = false;
  for (const auto& E : Main().ActivityLog().Entries())
    Refused = Refused || (E.Image == 1 && E.Event.find("annonc\xC3\xA9" "e trop longue") != std::string::npos);
  EXPECT_TRUE(Refused);
  EXPECT_FALSE(Dir.Exists("Veltranew.exe"));
  EXPECT_TRUE(Main().Timermaj->Enabled());

  // A kilobyte a second: the windows go on, the way out does not wait for it.
  Server.ClearFaults();
  Server.AddSlowBody(TKvHttpsUpdatePeer::TFault::Trickle, "/tavoro/Veltra.exe", 1024);
  const size_t Before = Main().ActivityLog().Entries().size();
  TUiTicker Ticker;
  Main().Timermaj->Fire();
  ASSERT_TRUE(ProcessUntil([&] { return Logged("T\xC3\xA9l\xC3\xA9" "chargement de Veltra") &&
                                        Main().ActivityLog().Entries().size() > Before + 1; },
                           10000));
  ProcessUntil([] { return false; }, 1500);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_FALSE(Main().Timermaj->Enabled());  // the run is under way
  const auto T0 = std::chrono::steady_clock::now();
  Main().Fermer1->trigger();
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(4));
  const size_t AtEnd = Main().ActivityLog().Entries().size();
  ProcessUntil([] { return false; }, 500);
  EXPECT_EQ(Main().ActivityLog().Entries().size(), AtEnd);  // nothing landed after it
  EXPECT_FALSE(Dir.Exists("Veltranew.exe"));
  for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
    EXPECT_EQ(E.path().filename().string().find(".part"), std::string::npos) << E.path();
}

// The restart through a service manager that takes three seconds a command.
class MainWindowRestart : public MainWindowUpdate {
 protected:
  MainWindowRestart() { UseShell = &Root; }
  TKvLocalShell Root{TKvElevationSettings{.Administrator = true}};
};

TEST_F(MainWindowRestart, TheTransferServicesRestartIsNotWaitedForAndItsOutcomeIsLoggedOnceKnown) {
  TKvTempDir Units("kvunits");
  Env.Set("KV_FAKE_SERVICE_DIR", Units.Path());
  Env.Set("KV_FAKE_SYSTEMCTL_DELAY", "3");
  Server.PutFile("/tavoro/Pontil.exe", KvAppendSignature(BytesOf("v2 Pontil.exe"), Pem));
  Server.SetUpdate("/tavoro/Pontil.exe", "2024.05.17 08:30:00");
  // With what systemctl said, which never reaches the terminal.
  const std::string Outcome = "Red\xC3\xA9marrage du service PONTIL impossible: systemctl stop PONTIL.service: "
                              "code de sortie 5 (Failed to stop PONTIL.service: Unit PONTIL.service not loaded.)";
  TUiTicker Ticker;
  Main().Timermaj->Fire();
  // The run ends, its timer armed again, while the restart still goes on.
  ASSERT_TRUE(ProcessUntil([&] { return Main().Timermaj->Enabled(); }, 20000));
  EXPECT_TRUE(Logged(VeltraUpdateTexts::Restart));
  EXPECT_TRUE(Logged("Veltra - rename Pontilnew.exe to Pontil.exe"));
  EXPECT_FALSE(Logged(Outcome, 1));
  ASSERT_TRUE(BackgroundDone());
  EXPECT_TRUE(Logged(Outcome, 1));  // no such unit here: the stop fails
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
}

}  // namespace

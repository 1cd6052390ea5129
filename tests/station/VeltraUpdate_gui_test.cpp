// The main window's update timer and version label against the local HTTPS
// update host: the timer's tick checks, fetches, verifies and swaps in a
// newer station with its log lines, sends the report and re-arms itself for
// four hours; a click on the version label starts the checked support tool.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvOsDoubles.h"
#include "platform/ui/KvApplication.h"
#include "station/VeltraApp.h"
#include "station/core/VeltraFormat.h"
#include "station/core/VeltraUpdate.h"
#include "station/veltra_main.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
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
        TVeltra_Services{Folder, Clock, Shell, Dialogs, Finder, [] { return std::string("marie"); }, {}});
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

}  // namespace

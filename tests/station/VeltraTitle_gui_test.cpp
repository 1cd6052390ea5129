// The application title on a real X server (Xvfb): every top-level window
// that carries it, Qt's hidden group leader included, follows a rename, so
// that a program started next (the installed one, after "Terminé") does not
// take this process for a running instance. The lookup is the real one.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "platform/os/KvOsDoubles.h"
#include "platform/os/KvProcess.h"
#include "platform/os/KvWindowFinder.h"
#include "platform/ui/KvApplication.h"
#include "platform/ui/KvDialogs.h"
#include "station/VeltraApp.h"
#include "station/Veltra_Config.h"
#include "station/core/VeltraStartup.h"
#include "station/veltra_main.h"
#include "tests/station/TempDir.h"
#include "tests/station/XvfbDisplay.h"

namespace {
const std::string kDone = "Termin\xC3\xA9";

int Titled(TKvX11WindowFinder& Finder, const std::string& Title) {
  int N = 0;
  for (const auto& W : Finder.TopLevelWindows()) N += W.Title == Title;
  return N;
}
}  // namespace

TEST(ApplicationTitle, ARenameReachesEveryWindowThatCarriesTheTitle) {
  ASSERT_TRUE(KvFindExecutable("Xvfb")) << "Xvfb is not installed (scripts/deps.sh installs it)";
  TTempDir Dir;
  auto Xvfb = std::make_unique<TXvfbDisplay>(Dir / "xvfb-output.log");
  ASSERT_FALSE(Xvfb->Display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", Xvfb->Display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);  // over the offscreen platform of the other window tests
  Dir.Write("Veltra.ini", "UrlServer=ssh.tavoro.example\r\nUrlPort=22\r\n");
  {
    int Argc = 1;
    char Name[] = "VeltraTitle_gui_test";
    char* Argv[] = {Name, nullptr};
    TKvApplication App(Argc, Argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TKvFaultyFileSystem Fs;
    TKvProgramFolder Folder(Fs, Dir / "Veltra.exe");
    TKvFixedClock Clock;
    TKvRecordingShell Shell;
    TKvScriptedDialogs Dialogs;
    KvSetDialogs(&Dialogs);
    TKvX11WindowFinder Finder(Xvfb->Display());
    TVeltra_Services Services{Folder, Clock, Shell, Dialogs, Finder, [] { return std::string("marie"); }, {}};
    {
      TVeltra_Application Station(Services);
      Station.ShowMainForm();
      ASSERT_TRUE(WaitFor(
          [&] {
            QCoreApplication::processEvents();
            return Titled(Finder, kVeltraTitle) >= 2;
          },
          10000));
      // The application's own window, and Qt's group leader named after the application.
      const uint32_t Leader = Finder.ClientLeader(static_cast<uint32_t>(Station.Main().winId()));
      ASSERT_NE(Leader, 0u);
      EXPECT_EQ(Finder.Title(Leader), kVeltraTitle);
      EXPECT_TRUE(Finder.FindTopLevelWindow(kVeltraTitle));

      Station.SetTitle(kDone);
      // At once, without a turn of the event loop: the next start is looked up now.
      EXPECT_EQ(Titled(Finder, kVeltraTitle), 0);
      EXPECT_EQ(Finder.Title(Leader), kDone);
      EXPECT_GE(Titled(Finder, kDone), 2);
      EXPECT_FALSE(VeltraSignalRunningInstance({}, Finder, Folder));
      EXPECT_FALSE(Dir.Exists("StartLumo.go"));
      // Windows the rename did not concern keep their titles; a window shown later has no old title either.
      EXPECT_EQ(Titled(Finder, "Connection s\xC3\xA9" "curis\xC3\xA9 avec Tavoro - Veltra"), 1);
      Station.Config().show();
      QCoreApplication::processEvents();
      EXPECT_EQ(Titled(Finder, kVeltraTitle), 0);
      EXPECT_EQ(KvApplicationTitle(), kDone);
    }
    KvSetDialogs(nullptr);
  }
  Xvfb.reset();
}

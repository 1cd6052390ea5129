// The real road through the station itself, under Xvfb: the account chosen
// in the main window and "Lumo" pressed, the station opens the tunnel
// through a real sshd to a real xrdp, writes the connection file and hands
// it to the desktop (xdg-open, in a temporary XDG home with the station's
// registration of the connection files' type, and a desktop entry of the
// test's own made their default to watch the client); xfreerdp reaches
// xrdp through the tunnel. xrdp's log shows the connection and the user
// code of the file; a screenshot of the display (tests/screenshots/ of the
// build folder) shows xrdp's login screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>

#include "platform/os/KvOsDoubles.h"
#include "platform/os/KvShell.h"
#include "platform/ui/KvApplication.h"
#include "platform/ui/KvDialogs.h"
#include "station/VeltraApp.h"
#include "station/Veltra_Config.h"
#include "station/core/VeltraRdpHandler.h"
#include "station/core/VeltraTunnel.h"
#include "station/veltra_log.h"
#include "station/veltra_main.h"
#include "tests/peers/KvRdpPeers.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvXvfbPeer.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"
#include "tests/standins/KvStandins.h"
#include "station/core/VeltraWorker.h"
#include "tests/station/RdpFileLines.h"
#include "tests/station/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the event loop until Done holds.
bool ProcessUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
  const auto End = Clock::now() + Limit;
  while (!Done()) {
    if (Clock::now() > End) return false;
    QEventLoop Loop;
    QTimer::singleShot(20, &Loop, &QEventLoop::quit);
    Loop.exec();
  }
  return true;
}

// A desktop without a desktop environment, in an XDG home of its own, with
// the station's registration of the connection files' type; its default
// handler of that type is a wrapper of the Remote Desktop client that
// records the client's process id.
struct TRdpDesktop {
  TTempDir Home;
  std::string PidFile = Home / "client.pid";
  std::string LogFile = Home / "client.log";

  TRdpDesktop() {
    std::filesystem::create_directories(Home / "data/applications");
    std::filesystem::create_directories(Home / "config");
    std::filesystem::create_directories(Home / "home");
    const std::string Wrapper = Home / "kv-rdp-client";
    KvWriteFile(Wrapper,
                "#!/bin/sh\n"
                "echo $$ > '" + PidFile + "'\n"
                "HOME='" + (Home / "home") + "' exec /usr/bin/xfreerdp \"$1\" > '" + LogFile + "' 2>&1\n",
                0755);
    KvWriteFile(Home / "data/applications/kv-rdp-client.desktop",
                "[Desktop Entry]\nType=Application\nName=Remote Desktop\nExec=" + Wrapper +
                    " %f\nMimeType=application/x-rdp;\n");
    KvWriteFile(Home / "config/mimeapps.list", "[Default Applications]\napplication/x-rdp=kv-rdp-client.desktop\n");
    const TKvRegistrationResult R = VeltraRegisterRdpHandler({Home / "data", Home / "home/.magic"});
    EXPECT_TRUE(R.Done) << R.Error;
    ::setenv("XDG_CONFIG_HOME", (Home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (Home / "data").c_str(), 1);
    // Only this desktop's registration, not the machine's.
    ::setenv("XDG_DATA_DIRS", "/usr/share", 1);
    ::setenv("MAGIC", ((Home / "home/.magic") + ":/usr/share/misc/magic").c_str(), 1);
    for (const char* V : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "WAYLAND_DISPLAY", "BROWSER"})
      ::unsetenv(V);
  }
  ~TRdpDesktop() { StopClient(); }
  pid_t ClientPid() const {
    const std::string Text = Home.Read("client.pid");
    return Text.empty() ? 0 : static_cast<pid_t>(std::stol(Text));
  }
  void StopClient() {
    if (const pid_t P = ClientPid(); P > 0) ::kill(P, SIGTERM);
  }
};

TKvApplication& App(const std::string& Display) {
  static int Argc = 1;
  static char Name[] = "VeltraRemoteDesktopStation_gui_peer_test";
  static char* Argv[] = {Name, nullptr};
  static TKvApplication* A = [&] {
    ::setenv("DISPLAY", Display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    auto* P = new TKvApplication(Argc, Argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return P;
  }();
  return *A;
}

TEST(StationRemoteDesktop, ChoosingAnAccountAndPressingLumoReachesXrdpThroughTheTunnel) {
  kvfwdtest::TWatchdog Dog{std::chrono::seconds(200)};
  const auto Start = Clock::now();
  TKvSshdPeer Sshd;
  Sshd.Start();
  TKvXrdpPeer Xrdp;
  Xrdp.SetTitle("Lumo - Tavoro").Start();
  TKvXvfbPeer Xvfb;
  Xvfb.Start();
  App(Xvfb.Display());
  TRdpDesktop Desktop;

  // The program folder: settings pointing at the server and the Remote
  // Desktop server behind it, the server's host keys, the signed helper.
  TTempDir Dir;
  const int LocalPort = KvFreePort();
  Dir.Write("Veltra.ini", "UrlServer=127.0.0.1\r\nUrlMaj=maj.tavoro.example\r\nUrlPort=" + std::to_string(Sshd.Port()) +
                              "\r\nLocalPort=" + std::to_string(LocalPort) + "\r\nDestIp=" + Xrdp.Host() +
                              "\r\nDestPort=" + std::to_string(Xrdp.Port()) + "\r\nCompte_Windows_1=D\xE9" "faut\r\n");
  Dir.Write(VeltraHostKeyFileName, Sshd.HostKeyPublicLine(TKvHostKeyType::ECDSA256) + "\n" +
                                       Sshd.HostKeyPublicLine(TKvHostKeyType::RSA) + "\n");
  std::string Pem;
  ByteArray Pub;
  KvEd25519GenerateKey(Pem, Pub);
  KvStandins::Install(KvStandins::PwsealScript("prints"), Dir.Path(), "Pwseal.exe", Pem);

  TKvProgramFolder Folder{KvLocalFileSystem(), Dir / "Veltra.exe"};
  TKvFixedClock Now{TKvDateTime{2024, 5, 17, 8, 30, 5, 0, 5}};
  TKvScriptedDialogs Dialogs;
  KvSetDialogs(&Dialogs);
  TKvFakeWindowFinder Finder;
  TVeltra_Services Services{Folder, Now, KvLocalShell(), Dialogs, Finder, [] { return std::string("marie"); }, {}};
  auto Station = std::make_unique<TVeltra_Application>(Services);
  TVeltra_MainForm& Main = Station->Main();
  Main.Tunnel().SetPwsealVerifier(TVeltra_ProgramVerifier(Pub));
  Station->ShowMainForm();
  QCoreApplication::processEvents();

  // The account, typed into the configuration window's slot 1.
  const std::string User = Sshd.Account().User;
  Station->Config().SlotField('o', 1)->setText(QString::fromStdString(User));
  Station->Config().SlotField('p', 1)->setText(QString::fromStdString(Sshd.Account().Password));
  Station->Config().FillAccountList();
  ASSERT_EQ(Main.ComboBox1->count(), 1);
  Main.ComboBox1->setCurrentIndex(0);

  auto Logged = [&](const std::string& Text) {
    for (const auto& E : Main.ActivityLog().Entries())
      if (E.Event == Text) return true;
    return false;
  };
  auto LogText = [&] {
    std::string T;
    for (const auto& E : Main.ActivityLog().Entries()) T += E.Caption + " " + E.Event + "\n";
    return T;
  };

  Main.connecter->click();
  ASSERT_TRUE(ProcessUntil([&] { return Logged("Connection SSH \xC3\xA9tablie") || Logged("Connection SSH ferm\xC3\xA9" "e"); },
                           std::chrono::seconds(60)))
      << LogText();
  ASSERT_TRUE(Logged("Connection SSH \xC3\xA9tablie")) << LogText();
  // The connection file is made and opened beside the windows.
  ASSERT_TRUE(ProcessUntil([&] { return Main.Worker().Idle(); }, std::chrono::seconds(30))) << LogText();
  std::string Printed = KvStandins::PwsealPrints(Sshd.Account().Password);
  Printed.pop_back();
  EXPECT_EQ(RdpFileLastLines(Dir.Read(User + ".rdp"), 5),
            (std::vector<std::string>{"full address:s:127.0.0.1:" + std::to_string(LocalPort), "domain:s:TAVORO",
                                      "username:s:" + User, "password 51:b:" + Printed, ""}));

  // The desktop started the client on that file, and it came through.
  ASSERT_TRUE(ProcessUntil([&] { return !Xrdp.GrepLog("draw login window").empty(); }, std::chrono::seconds(60)))
      << "xrdp drew no login window\n"
      << LogText() << "client:\n"
      << Desktop.Home.Read("client.log");
  EXPECT_GT(Desktop.ClientPid(), 0);
  ASSERT_EQ(Xrdp.Connections().size(), 1u);
  EXPECT_EQ(Xrdp.GrepLog("Client supplied username: " + User + "$").size(), 1u);
  EXPECT_TRUE(Logged("Nouveau canal s\xC3\xA9" "curis\xC3\xA9 ouvert")) << LogText();
  QTreeWidget* Rows = Station->Log().lvConnections;
  ASSERT_TRUE(ProcessUntil([&] { return Rows->topLevelItemCount() > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(Rows->topLevelItem(0)->text(0), "127.0.0.1");
  EXPECT_EQ(Rows->topLevelItem(0)->text(5), "Ouvert");
  EXPECT_EQ(Main.RxTrayIcon1->property("iconIndex").toInt(), 0);

  // The login screen as the client shows it: xrdp's background, its login
  // window with its title bar. Its pixels come a moment after xrdp drew them.
  const std::string ShotDir = std::string(KV_BINARY_DIR) + "/tests/screenshots";
  std::filesystem::create_directories(ShotDir);
  const std::string Png = ShotDir + "/station-rdp-login-screen.png";
  TKvScreenshot Shot;
  ProcessUntil(
      [&] {
        Shot = KvScreenshot(Xvfb.Display(), Png);
        return KvShowsXrdpLoginScreen(Shot);
      },
      std::chrono::seconds(15));
  std::printf("screenshot: %s (%dx%d)\n", Png.c_str(), Shot.Width, Shot.Height);
  std::string Counts;
  EXPECT_TRUE(KvShowsXrdpLoginScreen(Shot, &Counts)) << Counts;

  // The client leaves: its rows go, the tunnel stays; the tray's close
  // ends the tunnel and the connection files.
  Desktop.StopClient();
  EXPECT_TRUE(ProcessUntil([&] { return Rows->topLevelItemCount() == 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(Main.Tunnel().Forwarding().Active());
  Main.Fermer1Click();
  EXPECT_TRUE(Logged("Connection SSH ferm\xC3\xA9" "e")) << LogText();
  EXPECT_EQ(Main.RxTrayIcon1->property("iconIndex").toInt(), 1);
  EXPECT_FALSE(Dir.Exists(User + ".rdp"));
  EXPECT_TRUE(Dir.Exists("defaut.rdp"));
  Station.reset();
  KvSetDialogs(nullptr);
  std::printf("station road: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count()));
}

}  // namespace

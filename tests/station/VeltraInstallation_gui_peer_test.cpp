// A new workstation installed from a running station, end to end under
// Xvfb, against the local HTTPS update host. The installing station (this
// process, without settings) fetches the signed program (the station as the
// tests build it) into a new folder, leaves the marker, takes the title
// "Terminé" and starts the installed program through the elevation layer.
// That first start is a first instance: it finds the marker, writes the full
// settings file and sends the workstation report (seen in the server's
// request log). A third start is a normal one: the main window at the bottom
// right of the screen, no configuration window. Runs as root (the elevation
// layer then starts the program directly).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>
#include <iostream>
#include <regex>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvClock.h"
#include "platform/os/KvOsDoubles.h"
#include "platform/os/KvProcess.h"
#include "platform/os/KvShell.h"
#include "platform/os/KvSystemInfo.h"
#include "platform/os/KvWin1252.h"
#include "platform/os/KvWindowFinder.h"
#include "platform/ui/KvApplication.h"
#include "platform/ui/KvDialogs.h"
#include "station/VeltraApp.h"
#include "station/Veltra_Config.h"
#include "station/core/VeltraReport.h"
#include "station/core/VeltraStartup.h"
#include "station/veltra_main.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/station/TempDir.h"
#include "tests/station/XvfbDisplay.h"

namespace {

namespace fs = std::filesystem;

const std::string kMainTitle = "Connection s\xC3\xA9" "curis\xC3\xA9 avec Tavoro - Veltra";
const std::string kConfigTitle = "Veltra Configuration";

// A process that is gone (or only a zombie that its parent has not reaped).
bool Gone(pid_t Pid) {
  if (::kill(Pid, 0) != 0) return true;
  const std::string Stat = KvReadFile("/proc/" + std::to_string(Pid) + "/stat");
  const size_t Close = Stat.rfind(')');
  return Close == std::string::npos || Stat.compare(Close + 1, 3, " Z ") == 0;
}

// The upper-left corner of a top-level window, as the X server has it.
std::pair<int, int> WindowOrigin(uint32_t Id) {
  const auto R = KvRunAndCapture({"xwininfo", "-id", std::to_string(Id)}, 10000);
  std::smatch X, Y;
  if (!std::regex_search(R.Output, X, std::regex("Absolute upper-left X: +(-?[0-9]+)")) ||
      !std::regex_search(R.Output, Y, std::regex("Absolute upper-left Y: +(-?[0-9]+)")))
    return {-1, -1};
  return {std::stoi(X[1]), std::stoi(Y[1])};
}

class Installation : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::unique_ptr<TXvfbDisplay> Xvfb;
  std::unique_ptr<TKvX11WindowFinder> Finder;
  TKvHttpsUpdatePeer Server;
  std::vector<pid_t> Started;
  std::string Target = Dir / "Tavoro";

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the installation test runs as root (the elevation layer starts the program directly)";
    ASSERT_TRUE(KvFindExecutable("Xvfb")) << "Xvfb is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(KvFindExecutable("xwininfo")) << "xwininfo is not installed (package x11-utils)";
    Xvfb = std::make_unique<TXvfbDisplay>(Dir / "xvfb-output.log");
    ASSERT_FALSE(Xvfb->Display().empty()) << "Xvfb did not start";
    Finder = std::make_unique<TKvX11WindowFinder>(Xvfb->Display());
    Server.Start();
    // What this process and the stations it starts share.
    fs::create_directory(Dir / "sane");
    KvWriteFile(Dir / "sane/dll.conf", "");
    ::setenv("SANE_CONFIG_DIR", (Dir / "sane").c_str(), 1);
    ::setenv("DISPLAY", Xvfb->Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("KV_TEST_STATION_CA", TKvHttpsUpdatePeer::CAFile().c_str(), 1);
    ::setenv("KV_TEST_STATION_RESOLVE", Server.ResolveEntry().c_str(), 1);
    ::setenv("KV_TEST_STATION_UPDATE_HOST", Server.HostPort().c_str(), 1);
    ::setenv("KV_TEST_STATION_PID", (Dir / "station.pid").c_str(), 1);
  }
  void TearDown() override {
    for (pid_t P : Started)
      if (!Gone(P)) ::kill(P, SIGKILL);
    if (HasFailure()) {
      std::string Windows;
      for (const auto& W : Finder->TopLevelWindows()) Windows += "  '" + W.Title + "'" + (W.Mapped ? " mapped\n" : "\n");
      std::cerr << "top-level windows:\n" << Windows << "third start's output:\n" << Dir.Read("station-output.log")
                << "\n";
    }
    for (const char* V : {"KV_TEST_STATION_CA", "KV_TEST_STATION_RESOLVE", "KV_TEST_STATION_UPDATE_HOST",
                          "KV_TEST_STATION_PID", "SANE_CONFIG_DIR"})
      ::unsetenv(V);
    Xvfb.reset();
  }
  int Count(const std::string& Title) {
    int N = 0;
    for (const auto& W : Finder->TopLevelWindows()) N += W.Title == Title && W.Mapped;
    return N;
  }
  uint32_t WindowOf(const std::string& Title) {
    for (const auto& W : Finder->TopLevelWindows())
      if (W.Title == Title && W.Mapped) return W.Id;
    return 0;
  }
  // The process id a station start wrote; 0 until it did.
  pid_t StationPid() {
    const std::string T = KvReadFile(Dir / "station.pid");
    return T.empty() || T.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(T));
  }
  std::vector<TKvHttpsUpdatePeer::TRequest> Posts() {
    std::vector<TKvHttpsUpdatePeer::TRequest> Out;
    for (const auto& Q : Server.Requests())
      if (Q.Method == "POST") Out.push_back(Q);
    return Out;
  }
};

TEST_F(Installation, AnInstalledWorkstationStartsInMarkerModeReportsItselfThenStartsNormally) {
  // The provider's program on the update host, signed.
  std::string Pem;
  ByteArray Pub;
  KvEd25519GenerateKey(Pem, Pub);
  const ByteArray Program = BytesOf(KvReadFile(std::string(KV_BINARY_DIR) + "/tests/station/VeltraTestStation.exe"));
  ASSERT_FALSE(Program.empty());
  const ByteArray Signed = KvAppendSignature(Program, Pem);
  Server.PutFile("/tavoro/Veltra.exe", Signed);
  Server.SetUpdate("/tavoro/Veltra.exe", "2024.05.17 08:30:00");

  int Argc = 1;
  char Name[] = "VeltraInstallation_gui_peer_test";
  char* Argv[] = {Name, nullptr};
  TKvApplication App(Argc, Argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TTempDir Source;  // the installing station's folder: no settings file
  TKvProgramFolder Folder(KvLocalFileSystem(), Source / "Veltra.exe");
  TKvScriptedDialogs Dialogs;
  KvSetDialogs(&Dialogs);
  TVeltra_Services Services{Folder, KvSystemClock(), KvLocalShell(), Dialogs, *Finder,
                            [] { return std::string("marie"); }, {}};
  auto Station = std::make_unique<TVeltra_Application>(Services);
  Station->ShowMainForm();
  TVeltra_ConfigForm& Config = Station->Config();
  ASSERT_EQ(Config.StartMode(), TVeltra_StartMode::NewInstallation);
  ASSERT_TRUE(WaitFor(
      [&] {
        QCoreApplication::processEvents();
        return Finder->FindTopLevelWindow(kVeltraTitle) && Count(kConfigTitle) == 1;
      },
      20000));

  // The installation, as the person installing does it.
  Server.Configure(Config.ht);
  Config.Verifier = TVeltra_ProgramVerifier(Pub);
  Config.CredentialsFile = Dir / "no-credentials.conf";
  Config.InstallerEndMs = 600000;  // the test ends this process's station itself
  Station->Settings().SetItems(TVeltra_FieldId::urlmaj, {Server.HostPort(), Server.HostPort()});
  Config.instdos->setText(QString::fromStdString(Target + "/"));
  Config.SpeedButton10->click();
  ASSERT_TRUE(WaitFor(
      [&] {
        QCoreApplication::processEvents();
        return Station->Main().Worker().Idle();
      },
      30000));
  EXPECT_TRUE(Dialogs.Messages.empty()) << Dialogs.Messages.front();
  EXPECT_EQ(Config.Memo1->toPlainText().toStdString(), Target + "/Veltra.ini");
  EXPECT_EQ(KvReadFile(Target + "/Veltra.exe"), StringOf(Signed));
  EXPECT_FALSE(Config.SpeedButton10->isEnabled());
  // Renamed before the start: the installed program took this one for no running instance.
  EXPECT_EQ(Station->AppWindow().windowTitle().toStdString(), "Termin\xC3\xA9");

  // The installed program runs as a first instance, in marker mode: its own configuration window.
  ASSERT_TRUE(WaitFor(
      [&] {
        QCoreApplication::processEvents();
        return StationPid() != 0 && Count(kConfigTitle) == 2;
      },
      30000))
      << "the installed program did not show its configuration window";
  const pid_t Marker = StationPid();
  Started.push_back(Marker);
  ASSERT_TRUE(Server.WaitForRequests(3, 30000)) << "no report reached the update host";
  const auto P = Posts();
  ASSERT_EQ(P.size(), 1u);
  const std::string Poste = chksql(KvComputerName("/proc"));
  EXPECT_EQ(P[0].Path, "/tavoro/" + VeltraPercentEncode(Poste) + ".inf");
  const std::string Settings = KvReadFile(Target + "/Veltra.ini");
  EXPECT_NE(Settings.find("UrlMaj=" + Server.HostPort() + "\r\n"), std::string::npos) << Settings;
  EXPECT_NE(Settings.find("ScanPPPNB=3\r\nScanPPPNB=3\r\n"), std::string::npos) << Settings;
  struct stat St;
  ASSERT_EQ(::stat((Target + "/Veltra.ini").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  const std::string Body = StringOf(P[0].Body);
  EXPECT_NE(Body.find("Poste=" + Poste + "\r\n"), std::string::npos) << Body;
  EXPECT_NE(Body.find("Veltra=1.0.0.0\r\n"), std::string::npos) << Body;
  EXPECT_NE(Body.find("\r\n[config]\r\n" + KvWin1252ToUtf8(Settings)), std::string::npos) << Body;
  EXPECT_TRUE(WaitFor([&] { return fs::exists(Target + "/info.dat"); }, 5000));
  EXPECT_FALSE(fs::exists(Target + "/StartLumo.go"));
  EXPECT_FALSE(fs::exists(Source / "StartLumo.go"));

  // The installing station ends; so does the marker-mode one.
  Station.reset();
  KvSetDialogs(nullptr);
  QCoreApplication::processEvents();
  ::kill(Marker, SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return Gone(Marker); }, 10000));
  ASSERT_TRUE(WaitFor([&] { return Count(kMainTitle) == 0 && Count(kConfigTitle) == 0; }, 10000));

  // The third start is a normal one.
  fs::remove(Dir / "station.pid");
  const pid_t Third = Spawn({Target + "/Veltra.exe"}, Xvfb->Display(), -1, Dir / "station-output.log");
  Started.push_back(Third);
  ASSERT_TRUE(WaitFor([&] { return StationPid() == Third && Count(kMainTitle) == 1; }, 30000))
      << "the third start showed no main window";
  const uint32_t Main = WindowOf(kMainTitle);
  std::pair<int, int> Origin;
  EXPECT_TRUE(WaitFor([&] { return (Origin = WindowOrigin(Main)) == std::pair<int, int>{1920 - 297 - 20, 1080 - 402 - 60}; },
                      5000))
      << Origin.first << "," << Origin.second;
  EXPECT_EQ(Count(kConfigTitle), 0);
  EXPECT_EQ(KvReadFile(Target + "/Veltra.ini"), Settings);  // nothing saved
  EXPECT_EQ(Posts().size(), 1u);
  Stop(Third);
}

}  // namespace

// One instance per workstation, for real: the station program started twice
// under Xvfb. The second start leaves "StartLumo.go" and ends; the first one
// consumes it and shows its hidden main window again. Needs Xvfb and xdotool
// (the click on "Réduire"): without them the test fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "platform/os/KvProcess.h"
#include "platform/os/KvWindowFinder.h"
#include "tests/station/TempDir.h"
#include "tests/station/XvfbDisplay.h"

namespace {

const std::string kMainTitle = "Connection s\xC3\xA9" "curis\xC3\xA9 avec Tavoro - Veltra";

// The signal file's comings and goings in the program folder.
class TFolderWatch {
 public:
  explicit TFolderWatch(const std::string& Dir) {
    FFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(FFd, Dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE);
  }
  ~TFolderWatch() { ::close(FFd); }
  // Reads events for at most TimeoutMs or until Want has been seen for Name.
  bool Saw(const std::string& Name, uint32_t Want, int TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      for (const auto& E : FEvents)
        if (E.first == Name && (E.second & Want)) return true;
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now());
      if (Left.count() <= 0) return false;
      pollfd P{FFd, POLLIN, 0};
      if (::poll(&P, 1, static_cast<int>(Left.count())) <= 0) continue;
      alignas(inotify_event) char Buf[4096];
      const ssize_t N = ::read(FFd, Buf, sizeof Buf);
      for (ssize_t Off = 0; Off < N;) {
        const auto* E = reinterpret_cast<const inotify_event*>(Buf + Off);
        FEvents.emplace_back(E->len ? std::string(E->name) : std::string(), E->mask);
        Off += sizeof(inotify_event) + E->len;
      }
    }
  }

 private:
  int FFd;
  std::vector<std::pair<std::string, uint32_t>> FEvents;
};

class SingleInstance : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::unique_ptr<TXvfbDisplay> Xvfb;
  std::string Display;
  std::vector<pid_t> Stations;
  std::unique_ptr<TKvX11WindowFinder> Finder;

  void SetUp() override {
    ASSERT_TRUE(KvFindExecutable("Xvfb")) << "Xvfb is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(KvFindExecutable("xdotool")) << "xdotool is not installed (scripts/deps.sh installs it)";
    Xvfb = std::make_unique<TXvfbDisplay>(Dir / "xvfb-output.log");
    Display = Xvfb->Display();
    ASSERT_FALSE(Display.empty()) << "Xvfb did not start";
    Finder = std::make_unique<TKvX11WindowFinder>(Display);
    ::setenv("DISPLAY", Display.c_str(), 1);  // for xdotool

    std::filesystem::copy_file(std::string(KV_BINARY_DIR) + "/station/Veltra.exe", Dir / "Veltra.exe");
    Dir.Write("Veltra.ini", "UrlServer=ssh.tavoro.example\r\nUrlPort=22\r\n");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string Windows;
      for (const auto& W : Finder->TopLevelWindows()) Windows += "  '" + W.Title + "'" + (W.Mapped ? " mapped\n" : "\n");
      std::cerr << "top-level windows:\n" << Windows << "station output:\n" << Dir.Read("station-output.log") << "\nXvfb ("
                << (Xvfb->Running() ? "running" : "ended") << "):\n" << Dir.Read("xvfb-output.log") << "\n";
    }
    for (pid_t P : Stations) Stop(P);
    Xvfb.reset();
  }
  pid_t Station(std::vector<std::string> Args = {}) {
    Args.insert(Args.begin(), Dir / "Veltra.exe");
    const pid_t P = Spawn(Args, Display, -1, Dir / "station-output.log");
    Stations.push_back(P);
    return P;
  }
  int Count(const std::string& Title, bool MappedOnly) {
    int N = 0;
    for (const auto& W : Finder->TopLevelWindows())
      if (W.Title == Title && (!MappedOnly || W.Mapped)) ++N;
    return N;
  }
  uint32_t MainWindowId() {
    for (const auto& W : Finder->TopLevelWindows())
      if (W.Title == kMainTitle) return W.Id;
    return 0;
  }
};

}  // namespace

TEST_F(SingleInstance, ASecondStartAsksTheRunningOneToShowItselfAndEnds) {
  Dir.Write("StartLumo.go", "");  // left over from an earlier run
  const pid_t First = Station();
  ASSERT_TRUE(WaitFor([&] { return Finder->FindTopLevelWindow("Tavoro-Veltra") && Count(kMainTitle, true) == 1; }, 20000))
      << "the first instance did not show its main window";
  EXPECT_TRUE(WaitFor([&] { return !Dir.Exists("StartLumo.go"); }, 20000)) << "the leftover signal file stayed";

  // "Réduire" hides the main window.
  const uint32_t Id = MainWindowId();
  ASSERT_NE(Id, 0u);
  const auto Click = KvRunAndCapture({"xdotool", "mousemove", "--window", std::to_string(Id), "253", "17", "click", "1"}, 10000);
  ASSERT_TRUE(Click.Exited && Click.ExitCode == 0) << "xdotool failed";
  ASSERT_TRUE(WaitFor([&] { return Count(kMainTitle, true) == 0; }, 20000)) << "the main window did not hide";

  TFolderWatch Watch(Dir.Path());
  const pid_t Second = Station();
  EXPECT_EQ(WaitExit(Second, 15000), 0) << "the second start did not end by itself";
  EXPECT_TRUE(Watch.Saw("StartLumo.go", IN_CREATE | IN_MOVED_TO, 1000)) << "no signal file was written";
  EXPECT_TRUE(Watch.Saw("StartLumo.go", IN_DELETE, 6000)) << "the running instance did not consume the signal";
  EXPECT_TRUE(WaitFor([&] { return Count(kMainTitle, true) == 1; }, 20000)) << "the main window was not shown again";
  EXPECT_EQ(Count(kMainTitle, false), 1);  // the second start made no window
  EXPECT_EQ(::kill(First, 0), 0);

  // A start with an argument always runs, beside the first, and opens its configuration window.
  TFolderWatch Watch2(Dir.Path());
  Station({"-admin"});
  EXPECT_TRUE(WaitFor([&] { return Count("Veltra Configuration", true) == 1 && Count(kMainTitle, true) == 2; }, 20000));
  EXPECT_FALSE(Watch2.Saw("StartLumo.go", IN_CREATE | IN_MOVED_TO, 500));
}

TEST_F(SingleInstance, CtrlCAKillAndALogoutEndTheProgramItsOwnWayAndRemoveTheConnectionFile) {
  // Slot 1's connection file, as the tunnel leaves it; the program ends
  // only once its windows are shown, so a signal finds the way out in place.
  Dir.Write("Veltra.ini", "UrlServer=ssh.tavoro.example\r\nUrlPort=22\r\nCompte_Windows_1=D\xE9" "faut\r\n"
                          "Compte_Tavoro_1=ABC\r\nPassword_Tavoro_1=\xC2\xC4\xC6\r\n");
  for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(Signal);
    const pid_t P = Station();
    ASSERT_TRUE(WaitFor([&] { return Count(kMainTitle, true) == 1; }, 20000)) << "the main window did not show";
    Dir.Write("ABC.rdp", "full address:s:127.0.0.1:5001\r\npassword 51:b:sealed\r\n");
    ASSERT_EQ(::kill(P, Signal), 0);
    EXPECT_EQ(WaitExit(P, 15000), 0) << "not ended by its own way out";
    Stations.pop_back();
    EXPECT_FALSE(Dir.Exists("ABC.rdp"));
    ASSERT_TRUE(WaitFor([&] { return Count(kMainTitle, false) == 0; }, 5000));
  }
}

// The scan buttons with the scanning program's stand-in on a real X server
// (Xvfb): the station starts it through the real shell, the real window
// lookup sees its window, the buttons come back within the watch timer once
// it has gone, a hidden start leaves its window unshown until a click shows
// it, and the forced stop ends it and nothing else. The station's own
// windows stay on Qt's offscreen platform; the stand-in uses the X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <filesystem>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvWindowFinder.h"
#include "station/core/VeltraScan.h"
#include "tests/peers/KvXvfbPeer.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/EventLoop.h"
#include "tests/station/StationWindows.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gone, or ended and waiting for its parent.
bool Ended(pid_t Pid) {
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Line;
  if (!std::getline(Stat, Line)) return true;
  const size_t Close = Line.rfind(')');
  return Close != std::string::npos && Close + 2 < Line.size() && Line[Close + 2] == 'Z';
}

class ScanStandin : public TStationWindows {
 protected:
  TKvXvfbPeer Xvfb;
  std::unique_ptr<TKvX11WindowFinder> X11;
  TKvLocalShell RealShell;
  std::string Pem;
  ByteArray Pub;
  std::vector<pid_t> Decoys;

  void SetUp() override {
    TStationWindows::SetUp();
    Xvfb.Start();
    Env.Set("DISPLAY", Xvfb.Display());  // where the stand-in maps its window
    Env.Set("KV_START_HIDDEN", std::nullopt);
    Env.Set("KV_DOCARA_LIFETIME_MS", "60000");  // never outlives a failed test for long
    X11 = std::make_unique<TKvX11WindowFinder>(Xvfb.Display());
    UseFinder = X11.get();
    UseShell = &RealShell;
    KvEd25519GenerateKey(Pem, Pub);
    WriteNormalSettings("baseDir=/srv/scans\r\n");
    Dir.Write("Veltra_Scan.ini", "ScanSource=Scanner A\r\nScanRecto=O\r\nScanCache=N\r\n");
    KvStandins::Install(KvStandins::Docara(), Dir.Path(), "Docara.exe", Pem);
    Start();
    Main().Scan().SetVerifier(TVeltra_ProgramVerifier(Pub));
  }
  void TearDown() override {
    // This test's stand-ins only.
    for (const auto& P : KvStandins::ReadRecord(Record()).Values("start")) ::kill(static_cast<pid_t>(std::stol(P)), SIGKILL);
    for (pid_t P : Decoys) {
      ::kill(P, SIGKILL);
      ::waitpid(P, nullptr, 0);
    }
    TStationWindows::TearDown();
  }
  std::string Record() const { return KvStandins::RecordFile(Dir.Path(), "Docara"); }
  bool WaitRecord(const std::string& Line, int Ms = 10000) { return KvStandins::WaitForRecord(Record(), Line, Ms); }
  std::optional<TKvWindowInfo> DocaraWindow() { return X11->TopLevelWindow("Docara"); }
  bool ButtonsBack() { return Main().NLumo->isEnabled() && Main().Nmanu->isEnabled() && Main().encours->isHidden(); }
  // The process id of the last start the stand-in recorded.
  pid_t StandinPid() {
    const auto Starts = KvStandins::ReadRecord(Record()).Values("start");
    return Starts.empty() ? 0 : static_cast<pid_t>(std::stol(Starts.back()));
  }
  pid_t Decoy(const std::string& Program, uid_t Uid) {
    const pid_t P = ::fork();
    if (P == 0) {
      if (Uid != ::getuid() && (::setgid(Uid) != 0 || ::setuid(Uid) != 0)) _exit(126);
      ::execl(Program.c_str(), Program.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    Decoys.push_back(P);
    return P;
  }
};

TEST_F(ScanStandin, TheRealLookupSeesItsWindowAndTheButtonsComeBackWithinTheTimer) {
  Main().couleur->setChecked(true);
  Main().NLumo->click();
  ASSERT_TRUE(WaitRecord("window [0-9]+"));
  const KvStandins::TRecord R = KvStandins::ReadRecord(Record());
  EXPECT_EQ(R.Values("arg"), std::vector<std::string>{"GO"});
  EXPECT_EQ(R.Value("cwd") + "/", Dir.Path());
  EXPECT_EQ(R.Values("job"), (std::vector<std::string>{"ScanSource=Scanner A", "ScanRecto=O", "ScanCache=N",
                                                        "couleur=O", "legal=N", "plateau=N", "recto=O",
                                                        "directory=/srv/scans/PDF-M1"}));
  EXPECT_EQ(R.Value("show"), "normal");
  ASSERT_TRUE(ProcessUntil([&] { return DocaraWindow().has_value(); }, 5000));
  EXPECT_TRUE(DocaraWindow()->Mapped);
  // Ticks of the watch while it runs keep the buttons off.
  ProcessUntil([] { return false; }, 2300);
  EXPECT_FALSE(Main().NLumo->isEnabled());
  EXPECT_FALSE(Main().encours->isHidden());
  EXPECT_TRUE(Main().Timerscan->Enabled());
  // The handler meanwhile (the buttons are off) starts nothing.
  Main().NLumoClick(Main().Nmanu);
  ProcessUntil([] { return false; }, 300);
  EXPECT_EQ(KvStandins::ReadRecord(Record()).Values("start").size(), 1u);
  EXPECT_FALSE(Main().Nmanu->isEnabled());

  Dir.Write("Docara.close", "");
  ASSERT_TRUE(WaitRecord("closed close-file"));
  const auto Gone = Clock::now();
  ASSERT_TRUE(ProcessUntil([&] { return ButtonsBack(); }, 5000));
  const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Gone).count();
  EXPECT_LE(Ms, 2000 + 1000) << "the buttons came back " << Ms << " ms after the window went";
  EXPECT_FALSE(Main().Timerscan->Enabled());
  EXPECT_FALSE(DocaraWindow().has_value());
}

TEST_F(ScanStandin, AHiddenStartLeavesItsWindowUnshownUntilAClickShowsIt) {
  Dir.Write("Veltra_Scan.ini", "ScanSource=Scanner A\r\nScanCache=O\r\n");
  Main().NLumo->click();
  ASSERT_TRUE(WaitRecord("window [0-9]+"));
  EXPECT_EQ(KvStandins::ReadRecord(Record()).Value("show"), "hidden");
  ASSERT_TRUE(ProcessUntil([&] { return DocaraWindow().has_value(); }, 5000));
  EXPECT_FALSE(DocaraWindow()->Mapped);
  // The watch sees an unshown window as running.
  Main().Timerscan->Fire();
  EXPECT_FALSE(Main().NLumo->isEnabled());
  Main().NLumoClick(Main().NLumo);
  EXPECT_TRUE(ProcessUntil([&] { return DocaraWindow() && DocaraWindow()->Mapped; }, 5000));
  EXPECT_EQ(KvStandins::ReadRecord(Record()).Values("start").size(), 1u);
}

TEST_F(ScanStandin, TheForcedStopEndsItAndNothingElse) {
  TTempDir Other;
  ::chmod(Other.Path().c_str(), 0755);
  std::filesystem::copy_file("/bin/sleep", Dir / "Docara_old.exe");
  ::chmod((Dir / "Docara_old.exe").c_str(), 0755);
  const pid_t Mine = Decoy(Dir / "Docara_old.exe", ::getuid());
  pid_t Nobodys = 0;
  if (::getuid() == 0) {
    std::filesystem::copy_file("/bin/sleep", Other / "Docara.exe");
    ::chmod((Other / "Docara.exe").c_str(), 0755);
    Nobodys = Decoy(Other / "Docara.exe", 65534);
  }
  Main().NLumo->click();
  ASSERT_TRUE(WaitRecord("window [0-9]+"));
  ASSERT_TRUE(ProcessUntil([&] { return DocaraWindow().has_value(); }, 5000));
  const pid_t Standin = StandinPid();
  ASSERT_GT(Standin, 0);
  ASSERT_FALSE(Ended(Standin));

  Main().killdocara->click();
  EXPECT_TRUE(ProcessUntil([&] { return Ended(Standin); }, 5000));
  ASSERT_TRUE(ProcessUntil([&] { return ButtonsBack(); }, 5000));
  EXPECT_FALSE(DocaraWindow().has_value());
  EXPECT_FALSE(Dir.Exists("stopdocara.bat"));
  EXPECT_EQ(::waitpid(Mine, nullptr, WNOHANG), 0) << "another program of this user was ended";
  if (Nobodys) {
    EXPECT_EQ(::waitpid(Nobodys, nullptr, WNOHANG), 0) << "another user's copy was ended";
  }
  else GTEST_LOG_(INFO) << "not root: another user's copy is not tried";
  EXPECT_TRUE(Logged("Arr\xC3\xAAt forc\xC3\xA9 de la num\xC3\xA9risation: 1 processus docara.exe arr\xC3\xAAt\xC3\xA9(s)", false));
}

}  // namespace

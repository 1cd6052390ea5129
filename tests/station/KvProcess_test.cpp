// Programs, elevation and documents on real processes: argument vectors,
// exit status, deadlines, the hidden-start hint, the PATH lookup, the
// consent tool's three answers (through a stand-in for pkexec) and the
// desktop's handler for documents.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/os/KvElevation.h"
#include "platform/os/KvProcess.h"
#include "platform/os/KvShell.h"
#include "platform/sync/KvEvent.h"
#include "tests/station/TempDir.h"

namespace {

// A shell script made executable (the programs under test are scripts).
void Script(const TTempDir& D, const std::string& Name, const std::string& Body) {
  D.Write(Name, "#!/bin/sh\n" + Body);
  ::chmod((D / Name).c_str(), 0755);
}

bool WaitFor(const std::function<bool()>& Done, int TimeoutMs = 5000) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < End) {
    if (Done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Done();
}

// Sets an environment variable for one test.
class TEnv {
 public:
  TEnv(const char* Name, const std::string& Value) : FName(Name) {
    if (const char* Old = std::getenv(Name)) FOld = Old, FHad = true;
    ::setenv(Name, Value.c_str(), 1);
  }
  ~TEnv() {
    if (FHad) ::setenv(FName, FOld.c_str(), 1);
    else ::unsetenv(FName);
  }

 private:
  const char* FName;
  std::string FOld;
  bool FHad = false;
};

const std::string kConsentTool = std::string(KV_SOURCE_DIR) + "/tests/station/fixtures/fake_consent_tool.py";

}  // namespace

TEST(Programs, RunGivesTheExitStatusAndTheArgumentsUntouched) {
  TTempDir D;
  Script(D, "args.sh", "for a in \"$@\"; do echo \"[$a]\"; done\npwd\necho \"hint=${KV_START_HIDDEN:-none}\"\nexit 3\n");
  TKvStartOptions O;
  O.CaptureOutput = true;
  O.WorkingDir = D.Path();
  TKvProcessResult R = KvRunProgram({D / "args.sh", {"a b", "$(x); `y`", ""}}, O);
  EXPECT_TRUE(R.Started);
  EXPECT_TRUE(R.Exited);
  EXPECT_EQ(R.ExitCode, 3);
  EXPECT_FALSE(R.Succeeded());
  EXPECT_EQ(R.Output, "[a b]\n[$(x); `y`]\n[]\n" + D.Path().substr(0, D.Path().size() - 1) + "\nhint=none\n");
  // Hidden: the program finds the hint in its environment.
  O.Show = TKvShowMode::Hidden;
  O.Environment = {"KV_START_HIDDEN=0"};  // ours wins over an inherited or given one
  R = KvRunProgram({D / "args.sh", {}}, O);
  EXPECT_NE(R.Output.find("hint=1\n"), std::string::npos) << R.Output;
  // A signal ends it: no exit status.
  Script(D, "crash.sh", "kill -9 $$\n");
  R = KvRunProgram({D / "crash.sh", {}});
  EXPECT_TRUE(R.Exited);
  EXPECT_EQ(R.Signal, 9);
  EXPECT_FALSE(R.Succeeded());
}

TEST(Programs, ADeadlineKillsTheProgramAndItsChildren) {
  TTempDir D;
  Script(D, "slow.sh", "sleep 30 &\necho $! > \"$1\"\nwait\n");
  TKvStartOptions O;
  O.DeadlineMs = 500;
  const auto T0 = std::chrono::steady_clock::now();
  const TKvProcessResult R = KvRunProgram({D / "slow.sh", {D / "child.pid"}}, O);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(5));
  EXPECT_TRUE(R.Started);
  EXPECT_FALSE(R.Exited);
  EXPECT_TRUE(R.Killed);
  const pid_t Child = std::atoi(D.Read("child.pid").c_str());
  ASSERT_GT(Child, 0);
  EXPECT_TRUE(WaitFor([&] { return ::kill(Child, 0) != 0; })) << "the program's child outlived the deadline";
}

TEST(Programs, ABareNameIsLookedUpOnThePathNeverInTheCurrentFolder) {
  TTempDir D, Bin;
  Script(D, "kvtool", "exit 0\n");   // in the current folder only
  Script(Bin, "kvtool2", "exit 0\n");
  const std::string Cwd = [] {
    char B[4096];
    return std::string(::getcwd(B, sizeof B));
  }();
  ASSERT_EQ(::chdir(D.Path().c_str()), 0);
  {
    // An empty entry and "." both mean the current folder to a shell.
    TEnv Path("PATH", std::string(":.:") + Bin.Path() + ":/usr/bin:/bin");
    EXPECT_FALSE(KvResolveProgram("kvtool"));
    EXPECT_FALSE(KvRunProgram({"kvtool", {}}).Started);
    EXPECT_EQ(KvResolveProgram("kvtool2"), Bin / "kvtool2");
    EXPECT_TRUE(KvRunProgram({"kvtool2", {}}).Succeeded());
    // A path with a "/" is a path, taken from the current folder.
    EXPECT_EQ(KvResolveProgram("./kvtool"), D.Path() + "./kvtool");
  }
  ASSERT_EQ(::chdir(Cwd.c_str()), 0);
  EXPECT_FALSE(KvRunProgram({"/nonexistent/program", {}}).Started);
}

TEST(Programs, ADetachedStartReportsAnEarlyFailureAndLeavesTheProgramRunning) {
  TTempDir D;
  Script(D, "fails.sh", "exit 4\n");
  Script(D, "runs.sh", "touch \"$1\"\nsleep 2\n");
  TKvStartOptions O;
  O.DeadlineMs = 1000;
  TKvProcessResult R = KvStartProgram({D / "fails.sh", {}}, O);
  EXPECT_TRUE(R.Started);
  EXPECT_TRUE(R.Exited);
  EXPECT_EQ(R.ExitCode, 4);
  EXPECT_FALSE(R.StartedWell());
  O.DeadlineMs = 200;
  R = KvStartProgram({D / "runs.sh", {D / "made"}}, O);
  EXPECT_TRUE(R.Started);
  EXPECT_FALSE(R.Exited);
  EXPECT_TRUE(R.StartedWell());
  EXPECT_TRUE(WaitFor([&] { return D.Exists("made"); }));
  EXPECT_FALSE(KvStartProgram({D / "none.sh", {}}).Started);
}

namespace {
class Elevation : public ::testing::Test {
 protected:
  TTempDir D;
  TEnv Log{"KV_FAKE_CONSENT_LOG", D / "consent.log"};
  TKvElevationSettings Consent() const {
    TKvElevationSettings S;
    S.ConsentTool = kConsentTool;
    S.Administrator = false;  // the tests run as root: ask the stand-in all the same
    return S;
  }
  std::vector<std::string> ConsentCalls() const {
    std::vector<std::string> Out;
    std::ifstream F(D / "consent.log");
    for (std::string L; std::getline(F, L);) Out.push_back(L);
    return Out;
  }
};
}  // namespace

TEST_F(Elevation, AnAdministratorStartsAndRunsDirectly) {
  Script(D, "step.sh", "echo \"$1\" >> \"$2\"\nexit \"$3\"\n");
  TKvElevator E;  // root: no consent asked
  ASSERT_TRUE(E.Administrator());
  const TKvElevatedRun R = E.Run({{D / "step.sh", {"un", D / "order", "0"}}, {D / "step.sh", {"deux", D / "order", "5"}}},
                                 5000);
  EXPECT_EQ(R.Result, TKvElevation::Accepted);
  ASSERT_EQ(R.Commands.size(), 2u);
  EXPECT_EQ(R.Commands[0].ExitCode, 0);
  EXPECT_EQ(R.Commands[1].ExitCode, 5);
  EXPECT_FALSE(R.Succeeded());
  EXPECT_EQ(D.Read("order"), "un\ndeux\n");
  Script(D, "window.sh", "touch \"$1\"\nsleep 5\n");
  EXPECT_EQ(E.Start({D / "window.sh", {D / "started"}}, true).Result, TKvElevation::Accepted);
  EXPECT_TRUE(WaitFor([&] { return D.Exists("started"); }));
  EXPECT_TRUE(ConsentCalls().empty());
  const TKvElevatedStart Missing = E.Start({D / "none.sh", {}}, true);
  EXPECT_EQ(Missing.Result, TKvElevation::Failed);
  EXPECT_FALSE(Missing.Error.empty());
}

TEST_F(Elevation, TheConsentToolsAnswersAreToldApart) {
  Script(D, "window.sh", "touch \"$1\"\nsleep 5\n");
  TKvElevator E(Consent());
  struct {
    const char* Answer;
    TKvElevation Expected;
  } Cases[] = {{"accept", TKvElevation::Accepted}, {"refuse", TKvElevation::Refused}, {"deny", TKvElevation::Refused}};
  for (const auto& C : Cases) {
    TEnv Answer("KV_FAKE_CONSENT", C.Answer);
    const std::string Marker = D / (std::string("started-") + C.Answer);
    const auto T0 = std::chrono::steady_clock::now();
    const TKvElevatedStart R = E.Start({D / "window.sh", {Marker}}, true);
    // Accepted as soon as the program runs, not when it ends.
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(3)) << C.Answer;
    EXPECT_EQ(R.Result, C.Expected) << C.Answer << ": " << R.Error;
    EXPECT_EQ(WaitFor([&] { return D.Exists(Marker.substr(D.Path().size())); }, C.Expected == TKvElevation::Accepted ? 5000 : 300),
              C.Expected == TKvElevation::Accepted)
        << C.Answer;
  }
  // What the tool was asked: the program by its absolute path and its arguments.
  const auto Calls = ConsentCalls();
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_NE(Calls[0].find(D / "window.sh" + std::string(1, '\0') + D / "started-accept"), std::string::npos);
  // A program that ends at once with a failure is no accepted start.
  Script(D, "dies.sh", "exit 2\n");
  EXPECT_EQ(E.Start({D / "dies.sh", {}}, false).Result, TKvElevation::Failed);
  // No consent tool: failed, and said why.
  TKvElevationSettings None = Consent();
  None.ConsentTool = D / "no-pkexec";
  const TKvElevatedStart R = TKvElevator(None).Start({D / "window.sh", {D / "x"}}, true);
  EXPECT_EQ(R.Result, TKvElevation::Failed);
  EXPECT_NE(R.Error.find("no-pkexec"), std::string::npos);
}

TEST_F(Elevation, AWindowProgramKeepsTheDisplayThroughTheConsentTool) {
  TEnv Display("DISPLAY", ":42");
  TEnv Auth("XAUTHORITY", "/home/u/.Xauthority");
  TKvElevator E(Consent());
  EXPECT_EQ(E.ConsentArgv("/opt/t/Veltra.exe", {"-admin"}, true),
            (std::vector<std::string>{kConsentTool, "/usr/bin/env", "DISPLAY=:42", "XAUTHORITY=/home/u/.Xauthority",
                                      "/opt/t/Veltra.exe", "-admin"}));
  EXPECT_EQ(E.ConsentArgv("/usr/bin/systemctl", {"start", "PONTIL"}, false),
            (std::vector<std::string>{kConsentTool, "/usr/bin/systemctl", "start", "PONTIL"}));
  // And the program really finds it.
  Script(D, "show.sh", "echo \"$DISPLAY $XAUTHORITY\" > \"$1\"\n");
  TEnv Answer("KV_FAKE_CONSENT", "accept");
  EXPECT_EQ(E.Start({D / "show.sh", {D / "env"}}, true).Result, TKvElevation::Accepted);
  EXPECT_TRUE(WaitFor([&] { return D.Read("env") == ":42 /home/u/.Xauthority\n"; }));
}

TEST_F(Elevation, CommandsRunInOrderAndARefusalStopsTheRest) {
  Script(D, "step.sh", "echo \"$1\" >> \"$2\"\nexit \"$3\"\n");
  Script(D, "slow.sh", "sleep 3\n");
  TKvElevator E(Consent());
  {
    TEnv Answer("KV_FAKE_CONSENT", "accept");
    const TKvElevatedRun R =
        E.Run({{D / "step.sh", {"un", D / "order", "0"}}, {D / "step.sh", {"deux", D / "order", "7"}},
               {D / "slow.sh", {}}},
              800);
    EXPECT_EQ(R.Result, TKvElevation::Accepted) << R.Error;
    ASSERT_EQ(R.Commands.size(), 3u);
    EXPECT_TRUE(R.Commands[0].Succeeded());
    EXPECT_EQ(R.Commands[1].ExitCode, 7);
    EXPECT_FALSE(R.Commands[2].Exited);  // past its deadline, left running
    EXPECT_FALSE(R.Succeeded());
    EXPECT_EQ(D.Read("order"), "un\ndeux\n");
  }
  {
    TEnv Answer("KV_FAKE_CONSENT", "refuse");
    const TKvElevatedRun R = E.Run({{D / "step.sh", {"trois", D / "order", "0"}}}, 5000);
    EXPECT_EQ(R.Result, TKvElevation::Refused);
    EXPECT_TRUE(R.Commands.empty());
    EXPECT_EQ(D.Read("order"), "un\ndeux\n");
  }
  const TKvElevatedRun Missing = E.Run({{D / "none.sh", {}}}, 1000);
  EXPECT_EQ(Missing.Result, TKvElevation::Failed);
}

// What a command says on its standard error (systemctl's "Failed to stop
// ...") is its outcome's, never this process's terminal: kept whole when
// short, bounded when it floods, and a command left running past its
// deadline may still write without dying of it.
TEST_F(Elevation, ACommandsErrorsGoToItsOutcomeNeverToTheTerminal) {
  Script(D, "fails.sh", "echo 'Failed to stop PONTIL.service: Unit PONTIL.service not loaded.' >&2\nexit 5\n");
  Script(D, "floods.sh", "head -c 1048576 /dev/zero | tr '\\0' x >&2\necho done > \"$1\"\n");
  Script(D, "late.sh", "sleep 1\necho late >&2 && touch \"$1\"\n");
  TEnv Answer("KV_FAKE_CONSENT", "accept");
  const struct {
    const char* What;
    TKvElevationSettings Settings;
  } Ways[] = {{"as administrator", TKvElevationSettings{}}, {"through the consent tool", Consent()}};
  for (const auto& W : Ways) {
    SCOPED_TRACE(W.What);
    const std::string Name = W.Settings.Administrator ? "consent" : "direct";
    // This process's standard error, looked at afterwards.
    const int Saved = ::dup(2);
    const int Terminal = ::open((D / "terminal").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(Terminal, 2);
    const auto T0 = std::chrono::steady_clock::now();
    const TKvElevatedRun R = TKvElevator(W.Settings).Run(
        {{D / "fails.sh", {}}, {D / "floods.sh", {D / "flooded"}}, {D / "late.sh", {D / ("in-time-" + Name)}}}, 3000);
    const TKvElevatedRun Late = TKvElevator(W.Settings).Run({{D / "late.sh", {D / ("late-" + Name)}}}, 400);
    const auto Took = std::chrono::steady_clock::now() - T0;
    ::dup2(Saved, 2);
    ::close(Saved);
    ::close(Terminal);
    ASSERT_EQ(R.Result, TKvElevation::Accepted) << R.Error;
    ASSERT_EQ(R.Commands.size(), 3u);
    EXPECT_EQ(R.Commands[0].ExitCode, 5);
    EXPECT_EQ(R.Commands[0].Output, "Failed to stop PONTIL.service: Unit PONTIL.service not loaded.\n");
    EXPECT_TRUE(R.Commands[1].Succeeded());
    EXPECT_EQ(R.Commands[1].Output, std::string(4096, 'x'));
    EXPECT_EQ(D.Read("flooded"), "done\n");
    EXPECT_EQ(R.Commands[2].Output, "late\n");
    ASSERT_EQ(Late.Commands.size(), 1u);
    EXPECT_FALSE(Late.Commands[0].Exited);
    EXPECT_LT(Took, std::chrono::seconds(6));
    // Left running, it still writes, and goes on.
    EXPECT_TRUE(D.Exists("in-time-" + Name));
    EXPECT_TRUE(WaitFor([&] { return D.Exists("late-" + Name); }, 5000));
    EXPECT_EQ(D.Read("terminal"), "");
  }
}

// The person at the workstation answers late, or never: every wait of the
// elevation has its bound, and a consent that comes after it runs nothing.
TEST_F(Elevation, AConsentThatComesLateIsBoundedAndRunsNothing) {
  Script(D, "step.sh", "touch \"$1\"\n");
  TEnv Answer("KV_FAKE_CONSENT", "accept");
  TEnv Late("KV_FAKE_CONSENT_DELAY", "15");
  TEnv Pid("KV_FAKE_CONSENT_PID", D / "consent.pid");
  TKvElevationSettings S = Consent();
  S.ConsentTimeoutMs = 1000;
  TKvElevator E(S);
  auto ToolGone = [&] {
    const pid_t Tool = std::atoi(D.Read("consent.pid").c_str());
    return Tool > 0 && ::kill(Tool, 0) != 0;
  };
  struct TCase {
    const char* What;
    std::function<TKvElevation()> Call;
  } Cases[] = {
      {"a run with a deadline of one second",
       [&] {
         TKvElevator Patient(Consent());  // its own consent bound is two minutes
         return Patient.Run({{D / "step.sh", {D / "ran-run"}}}, 1000).Result;
       }},
      {"a start", [&] { return E.Start({D / "step.sh", {D / "ran-start"}}, false).Result; }},
      {"a run without a deadline", [&] { return E.Run({{D / "step.sh", {D / "ran-run2"}}}, -1).Result; }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(C.Call(), TKvElevation::Refused);
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(4));
    EXPECT_TRUE(WaitFor(ToolGone, 2000)) << "the consent tool still asks";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* Mark : {"ran-run", "ran-start", "ran-run2"}) EXPECT_FALSE(D.Exists(Mark)) << Mark;
}

TEST_F(Elevation, ACancelEndsEveryWaitAtOnce) {
  Script(D, "slow.sh", "sleep 30\n");
  TKvEvent Cancel;
  auto RaiseSoon = [&] {
    Cancel.Reset();
    return std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Cancel.Set();
    });
  };
  struct TCase {
    const char* What;
    std::function<TKvElevation()> Call;
  } Cases[] = {
      {"waiting for the consent",
       [&] {
         TEnv Late("KV_FAKE_CONSENT_DELAY", "15");
         return TKvElevator(Consent()).Run({{D / "slow.sh", {}}}, 60000, Cancel.Handle()).Result;
       }},
      {"a start waiting for the consent",
       [&] {
         TEnv Late("KV_FAKE_CONSENT_DELAY", "15");
         return TKvElevator(Consent()).Start({D / "slow.sh", {}}, false, Cancel.Handle()).Result;
       }},
      {"a command that runs, as administrator",
       [&] { return TKvElevator().Run({{D / "slow.sh", {}}}, 60000, Cancel.Handle()).Result; }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    std::thread Raiser = RaiseSoon();
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(C.Call(), TKvElevation::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(3));
    Raiser.join();
  }
}

TEST(Documents, ADocumentGoesToTheDesktopHandlerAndIsNeverRun) {
  TTempDir D;
  // A log file that carries the run bit: run, it would leave a mark.
  Script(D, "Pontil.log", "touch \"$(dirname \"$0\")/ran\"\n");
  Script(D, "opener", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened\"\n");
  TKvLocalShell Shell({}, D / "opener");
  EXPECT_TRUE(Shell.OpenDocument(D / "Pontil.log"));
  EXPECT_TRUE(WaitFor([&] { return D.Exists("opened"); }));
  EXPECT_EQ(D.Read("opened"), D / "Pontil.log" + "\n");
  EXPECT_EQ(Shell.OpenCommand("-x.log").Args, std::vector<std::string>{"./-x.log"});
  // The real xdg-open, whatever handler this machine has (or none), does not run it either.
  TKvLocalShell Real;
  ASSERT_EQ(Real.OpenCommand("a.log").Program, "xdg-open");
  ASSERT_TRUE(KvResolveProgram("xdg-open")) << "xdg-open is not installed (scripts/deps.sh installs xdg-utils)";
  Real.OpenDocument(D / "Pontil.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(D.Exists("ran"));
  // A handler that fails at once is reported.
  Script(D, "failing-opener", "exit 3\n");
  EXPECT_FALSE(TKvLocalShell({}, D / "failing-opener").OpenDocument(D / "Pontil.log"));
}

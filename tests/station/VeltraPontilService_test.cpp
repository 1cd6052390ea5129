// The transfer service's control driven end to end: the Pontil stand-in is
// installed, started, watched, stopped and uninstalled through the fake
// systemctl, and every poll shows the state text, file text and buttons of
// the service group's table.
#include "station/core/VeltraPontilService.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/os/KvElevation.h"
#include "station/core/VeltraConfigChecks.h"
#include "station/core/VeltraOutsidePrograms.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/platform/KvScopedEnv.h"
#include "tests/standins/KvStandins.h"

namespace {

namespace T = VeltraServiceTexts;
using Sw = TVeltra_Switch;
using Action = TVeltra_ServiceAction;

// Builds an expected row of the service table: the state text, the file text (nullopt when the row
// shows none) and the four buttons in the order Start, Stop, Uninstall, Install.
TVeltra_ServiceView View(const char* State, std::optional<std::string> File, Sw Start, Sw Stop, Sw Uninstall,
                         Sw Install) {
  return TVeltra_ServiceView{State, std::move(File), Start, Stop, Uninstall, Install};
}
// Not installed: only Install is on, and the row shows no file text.
const TVeltra_ServiceView NotInstalled = View(T::NotInstalled, std::nullopt, Sw::Off, Sw::Off, Sw::Off, Sw::On);
const TVeltra_ServiceView Running = View(T::Running, "", Sw::Off, Sw::On, Sw::On, Sw::Off);
// When the service runs but its program file is gone, the file text reports the missing program
// and Install turns on again.
const TVeltra_ServiceView RunningNoFile = View(T::Running, T::ProgramMissing, Sw::Off, Sw::On, Sw::On, Sw::On);
const TVeltra_ServiceView Stopped = View(T::Stopped, "", Sw::On, Sw::Off, Sw::On, Sw::Off);
// A pending or paused state shows only its text, with no file text, and leaves every button
// Unchanged.
TVeltra_ServiceView Pending(const char* Text) {
  return View(Text, std::nullopt, Sw::Unchanged, Sw::Unchanged, Sw::Unchanged, Sw::Unchanged);
}

class PontilService : public ::testing::Test {
 protected:
  TKvTempDir Folder{"kvprogram"}, Units{"kvunits"};
  TKvScopedEnv Env;
  TKvLocalFileSystem Fs;
  TKvProgramFolder Program{Fs, Folder.File("Veltra.exe")};
  TKvSystemdServiceManager Manager;
  // Administrator rights as the tests have them: every command runs directly.
  TKvElevator Elevator{TKvElevationSettings{.Administrator = true}};
  std::string Record = KvStandins::RecordFile(Folder.Path(), "Pontil");

  void SetUp() override {
    // The fake systemctl is put first and keeps its unit state as files in Units, which is why the
    // steps can fake states by writing files there.
    Env.PutFakeSystemctlFirst();
    Env.Set("KV_FAKE_SERVICE_DIR", Units.Path());
    // Installed before every test, so the program folder always holds Pontil.exe for the install
    // command to name.
    KvStandins::Install(KvStandins::Pontil(), Folder.Path(), "Pontil.exe");
  }
  // Both names are stopped, waiting until each job is done with a 20-second limit, whether or not
  // the test installed them; a name is skipped when the manager gives no stop command for it.
  void TearDown() override {
    // No stand-in outlives its test.
    for (const char* Name : {"PONTIL", "PONTIL_SITE2"})
      if (auto Stop = Manager.StopCommand(Name, TKvServiceWait::UntilDone)) Elevator.Run({*Stop}, 20000);
  }
  // When no command list can be built, the test is marked failed and an empty run is returned, so
  // the step goes on and its poll is still checked.
  TKvElevatedRun Run(Action A, const std::string& Name) {
    const auto Commands = VeltraServiceCommands(A, Manager, Program, Name);
    EXPECT_TRUE(Commands);
    return Commands ? Elevator.Run(*Commands, 20000) : TKvElevatedRun{};
  }
  // The exit status of each command that ran.
  static std::vector<int> Statuses(const TKvElevatedRun& R) {
    std::vector<int> Out;
    // A command that did not exit normally counts as -1, so it is told apart from every real exit
    // code.
    for (const auto& C : R.Commands) Out.push_back(C.Exited ? C.ExitCode : -1);
    return Out;
  }
  // Only the table row is kept; the raw status from the manager is dropped.
  TVeltra_ServiceView Poll(const std::string& Name) { return VeltraPollService(Manager, Program, Name).View; }
  // Writing a file in Units changes what the fake systemctl reports for the unit, so a step can
  // produce states that a real service would not show on demand.
  void SetUnitFile(const std::string& Name, const std::string& Text) {
    KvWriteFile(Units.File(Name), Text);
  }
};

TEST_F(PontilService, InstallStartWatchStopAndUninstallShowTheTable) {
  const std::string Name = "PONTIL";
  struct TStep {
    const char* What;
    std::function<void()> Do;
    TVeltra_ServiceView Shown;
  };
  const std::string Exe = Folder.File("Pontil.exe"), Away = Folder.File("Pontil.away");
  const TStep Steps[] = {
      {"before install", [] {}, NotInstalled},
      {"start before install",
       [&] { EXPECT_EQ(Statuses(Run(Action::Start, Name)), std::vector<int>{5}); }, NotInstalled},
      {"install",
       [&] {
         const TKvElevatedRun R = Run(Action::Install, Name);
         EXPECT_TRUE(R.Succeeded()) << ::testing::PrintToString(Statuses(R));
         ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service running", 10000)) << KvReadFile(Record);
       },
       Running},
      {"program file gone", [&] { std::filesystem::rename(Exe, Away); }, RunningNoFile},
      {"program file back", [&] { std::filesystem::rename(Away, Exe); }, Running},
      {"start pending", [&] { SetUnitFile("PONTIL.service.state", "activating\n"); }, Pending(T::StartPending)},
      {"stop pending", [&] { SetUnitFile("PONTIL.service.state", "deactivating\n"); }, Pending(T::StopPending)},
      {"pause pending",
       [&] {
         // Pause pending needs the active state together with a freezing freezer; the later steps
         // move the freezer through frozen, thawing and running.
         SetUnitFile("PONTIL.service.state", "active\n");
         SetUnitFile("PONTIL.service.freezer", "freezing\n");
       },
       Pending(T::PausePending)},
      {"paused", [&] { SetUnitFile("PONTIL.service.freezer", "frozen\n"); }, Pending(T::Paused)},
      {"continue pending", [&] { SetUnitFile("PONTIL.service.freezer", "thawing\n"); }, Pending(T::ContinuePending)},
      {"running again", [&] { SetUnitFile("PONTIL.service.freezer", "running\n"); }, Running},
      {"stop",
       [&] {
         EXPECT_TRUE(Run(Action::Stop, Name).Succeeded());
         EXPECT_TRUE(KvStandins::WaitForRecord(Record, "service stopped", 10000)) << KvReadFile(Record);
       },
       Stopped},
      {"start",
       [&] {
         EXPECT_TRUE(Run(Action::Start, Name).Succeeded());
         // The pattern needs two "service running" lines with any lines between them, so the
         // restart is seen instead of the line left by the first start.
         ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service running\n([^\n]*\n)*service running", 10000));
       },
       Running},
      {"uninstall",
       [&] {
         EXPECT_TRUE(Run(Action::Uninstall, Name).Succeeded());
         // The record shows one uninstall, for PONTIL, and the full run of states: running,
         // stopped, running, stopped.
         EXPECT_EQ(KvStandins::ReadRecord(Record).Values("uninstalled"), std::vector<std::string>{"PONTIL"});
         EXPECT_EQ(KvStandins::ReadRecord(Record).Values("service"),
                   (std::vector<std::string>{"running", "stopped", "running", "stopped"}));
       },
       NotInstalled},
      // Uninstalled already: the stop is refused, the unregistering still runs (and refuses).
      {"uninstall again", [&] { EXPECT_EQ(Statuses(Run(Action::Uninstall, Name)), (std::vector<int>{5, 1})); },
       NotInstalled},
  };
  for (const TStep& S : Steps) {
    SCOPED_TRACE(S.What);
    S.Do();
    // Poll runs a second time only to print the state text when the comparison fails.
    EXPECT_EQ(Poll(Name), S.Shown) << ::testing::PrintToString(Poll(Name).StateText);
  }
  // The fake systemctl logs each call it receives, one per line.
  const std::string Calls = KvReadFile(Units.File("systemctl.calls"));
  // Every command waits for its job: its status is the outcome.
  EXPECT_NE(Calls.find("\nstart PONTIL.service\n"), std::string::npos) << Calls;
  EXPECT_NE(Calls.find("\nstop PONTIL.service\n"), std::string::npos) << Calls;
  EXPECT_EQ(Calls.find("--no-block"), std::string::npos) << Calls;
  const auto Args = KvStandins::ReadRecord(Record).Values("arg");
  EXPECT_EQ(Args, (std::vector<std::string>{"/install", "/uninstall", "/uninstall"}));
}

TEST_F(PontilService, ServiceNameFromTheSuffixSeparatesInstances) {
  // The suffix as typed, filtered as the field filters it.
  const std::string Name = VeltraPontil::ServiceName(VeltraFilterServiceName(" site-2 "));
  // Filtering and naming turn " site-2 " into PONTIL_SITE2: the blanks and the hyphen are gone and
  // the suffix is upper case.
  ASSERT_EQ(Name, "PONTIL_SITE2");
  KvWriteFile(Folder.File("Veltra.ini"), "serviceName=SITE2\r\n");
  EXPECT_TRUE(Run(Action::Install, Name).Succeeded());
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "service running", 10000)) << KvReadFile(Record);
  EXPECT_EQ(Poll(Name), Running);
  // Looked for under another name, the service is not there.
  EXPECT_EQ(Poll("PONTIL"), NotInstalled);
  // A service whose program dies on its own shows as stopped.
  const pid_t Pid = std::stoi(KvReadFile(Units.File("PONTIL_SITE2.service.pid")));
  // A pidfd lets the test wait for that exact process to end: poll reports it readable once the
  // process exits, so no sleep is needed.
  const int PidFd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
  ASSERT_GE(PidFd, 0);
  ::kill(Pid, SIGKILL);
  pollfd P{PidFd, POLLIN, 0};
  ASSERT_EQ(::poll(&P, 1, 10000), 1);
  ::close(PidFd);
  // The killed service shows as "failed" in systemd's terms, yet the table shows it as Stopped.
  const TKvServiceStatus St = Manager.QueryStatus(Name);
  EXPECT_EQ(St.ActiveState, "failed");
  EXPECT_EQ(Poll(Name), Stopped);
}

TEST_F(PontilService, NoCommandsForANameThatIsNotAServiceNameOrWithoutAManager) {
  // A name with path separators, or one that reads as an option, gives no commands for any action
  // tried here.
  EXPECT_FALSE(VeltraServiceCommands(Action::Install, Manager, Program, "PONTIL_A/../B"));
  EXPECT_FALSE(VeltraServiceCommands(Action::Stop, Manager, Program, "--all"));
  // With a systemctl path that does not exist, no action gives commands, and a poll gets no answer
  // and shows the service as not installed.
  TKvSystemdServiceManager Missing("/nonexistent/systemctl");
  for (Action A : {Action::Install, Action::Uninstall, Action::Start, Action::Stop})
    EXPECT_FALSE(VeltraServiceCommands(A, Missing, Program, "PONTIL"));
  const TVeltra_ServicePoll P = VeltraPollService(Missing, Program, "PONTIL");
  EXPECT_FALSE(P.Status.Answered);
  EXPECT_EQ(P.View, NotInstalled);
  // The install line names the service program of the program folder.
  const auto C = VeltraServiceCommands(Action::Install, Manager, Program, "PONTIL");
  ASSERT_TRUE(C);
  // The first install command runs the folder's own Pontil.exe with /install.
  EXPECT_EQ(C->front(), (TKvCommand{Folder.File("Pontil.exe"), {"/install"}}));
}

}  // namespace

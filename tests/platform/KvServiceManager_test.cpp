// The systemd service manager layer: what "systemctl show" answers means,
// where systemctl is found and the command lists; run
// against the fake systemctl of tests/fakes.
#include "platform/os/KvServiceManager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/peers/KvTestProcess.h"
#include "tests/platform/KvScopedEnv.h"

namespace {

using S = TKvServiceState;

TEST(ServiceManager, ShowAnswersMapToTheStationsStates) {
  struct {
    const char* Output;
    S State;
    bool Answered;
  } Cases[] = {
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\n", S::NotInstalled, true},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\nFreezerState=running\n", S::Stopped, true},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\n", S::Stopped, true},
      {"LoadState=loaded\nActiveState=activating\nSubState=start\n", S::StartPending, true},
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n", S::StopPending, true},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nFreezerState=running\n", S::Running, true},
      {"LoadState=loaded\nActiveState=reloading\nSubState=reload\n", S::Running, true},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nFreezerState=thawing\n", S::ContinuePending, true},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nFreezerState=freezing\n", S::PausePending, true},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nFreezerState=frozen\n", S::Paused, true},
      // A unit whose file was removed while it runs is still shown running.
      {"LoadState=not-found\nActiveState=active\nSubState=running\n", S::Running, true},
      {"LoadState=not-found\nActiveState=failed\nSubState=failed\n", S::NotInstalled, true},
      {"LoadState=masked\nActiveState=inactive\n", S::Stopped, true},
      // Lines in another order, with carriage returns and other keys.
      {"Id=PONTIL.service\r\nActiveState=active\r\nLoadState=loaded\r\n", S::Running, true},
      {"", S::NotInstalled, false},
      {"LoadState=loaded\nActiveState=somethingnew\n", S::NotInstalled, false},
      {"garbage without equals\n", S::NotInstalled, false},
  };
  // ParseShow is static and works on the text alone, so no systemctl runs here.
  for (const auto& C : Cases) {
    const TKvServiceStatus St = TKvSystemdServiceManager::ParseShow(C.Output);
    EXPECT_EQ(St.State, C.State) << C.Output;
    // Answered is false both for empty output and for an ActiveState it does not know; in those
    // cases the state falls back to NotInstalled.
    EXPECT_EQ(St.Answered, C.Answered) << C.Output;
  }
}

TEST(ServiceManager, ServiceNamesThatCouldBeOptionsOrOtherUnitsAreRefused) {
  for (const char* Good : {"PONTIL", "PONTIL_SITE2", "pontil_a1"})
    EXPECT_TRUE(TKvSystemdServiceManager::IsValidServiceName(Good)) << Good;
  // A leading dash could be read as an option, a suffix or '@' could name another unit or a
  // template, and spaces, slashes or a newline could split the argument list.
  for (const char* Bad : {"", "-PONTIL", "--help", "PONTIL.socket", "A B", "A/B", "PONTIL@x", "P\n"})
    EXPECT_FALSE(TKvSystemdServiceManager::IsValidServiceName(Bad)) << Bad;
  // 201 characters is over the accepted name length.
  EXPECT_FALSE(TKvSystemdServiceManager::IsValidServiceName(std::string(201, 'A')));
  TKvSystemdServiceManager M("/bin/true");
  // A name that is refused gives no command at all, even when the systemctl path is valid.
  EXPECT_FALSE(M.StartCommand("--force", TKvServiceWait::Queue));
  // QueryStatus refuses a bad name without an answer, before anything would be run.
  EXPECT_FALSE(M.QueryStatus("x y").Answered);
}

TEST(ServiceManager, CommandsAreFixedArgumentListsOnAnAbsoluteSystemctl) {
  TKvScopedEnv Env;
  // The fake directory is put first on PATH, so the default constructor finds the fake systemctl
  // there.
  Env.PutFakeSystemctlFirst();
  TKvSystemdServiceManager M;
  const std::string Fake = std::string(KV_SOURCE_DIR) + "/tests/fakes/bin/systemctl";
  EXPECT_EQ(M.Systemctl(), Fake);
  EXPECT_EQ(M.StartCommand("PONTIL", TKvServiceWait::Queue),
            (TKvCommand{Fake, {"start", "--no-block", "PONTIL.service"}}));
  EXPECT_EQ(M.StopCommand("PONTIL_SITE2", TKvServiceWait::UntilDone),
            (TKvCommand{Fake, {"stop", "PONTIL_SITE2.service"}}));
  // A given program must be an absolute path to an executable.
  EXPECT_FALSE(TKvSystemdServiceManager("systemctl").Systemctl());
  EXPECT_FALSE(TKvSystemdServiceManager("/nonexistent/systemctl").StartCommand("PONTIL", TKvServiceWait::Queue));
}

// The planted script sits in the current directory, so any lookup that took "." or a relative PATH
// entry would find it.
TEST(ServiceManager, SystemctlInTheCurrentFolderOrARelativePathEntryIsNeverTaken) {
  TKvTempDir Here("kvcwd");
  KvWriteFile(Here.File("systemctl"), "#!/bin/sh\necho planted\n", 0755);
  const std::string Old = std::filesystem::current_path();
  std::filesystem::current_path(Here.Path());
  TKvScopedEnv Env;
  Env.Set("PATH", std::string(":.:bin::") + std::string(KV_SOURCE_DIR) + "/tests/fakes/bin");
  // Empty entries, "." and the relative "bin" are all skipped, and only the absolute fake
  // directory matches.
  EXPECT_EQ(KvFindOnAbsolutePath("systemctl"), std::string(KV_SOURCE_DIR) + "/tests/fakes/bin/systemctl");
  Env.Set("PATH", std::string(":."));
  EXPECT_FALSE(KvFindOnAbsolutePath("systemctl"));
  // The fallback depends on the host and may be missing; when it is present it must be absolute.
  const auto Fallback = TKvSystemdServiceManager().Systemctl();
  if (Fallback) {
    EXPECT_EQ(Fallback->front(), '/');
  }
  // A name containing a slash is never looked up.
  EXPECT_FALSE(KvFindOnAbsolutePath("./systemctl"));
  // Restores the working directory for the tests that follow.
  std::filesystem::current_path(Old);
}

TEST(ServiceManager, StateIsReadFromTheFakeManagerAndNoManagerIsNoAnswer) {
  TKvScopedEnv Env;
  Env.PutFakeSystemctlFirst();
  TKvTempDir Units("kvunits");
  TKvSystemdServiceManager M;
  // With no unit folder set, the fake systemctl behaves like a system without systemd and exits
  // with status 1.
  Env.Set("KV_FAKE_SERVICE_DIR", std::nullopt);
  // What systemctl says goes into the answer, not onto this program's
  // terminal (the poll asks once a second).
  TKvTempDir Err("kvstderr");
  // Pending stderr output is flushed first, so it does not land in the capture file.
  fflush(stderr);
  const int Saved = ::dup(2);
  // File descriptor 2 is pointed at a file for the query, which catches anything the child would
  // write to the inherited stderr.
  const int File = ::open(Err.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(File, 0);
  ::dup2(File, 2);
  TKvServiceStatus St = M.QueryStatus("PONTIL");
  ::dup2(Saved, 2);
  ::close(Saved);
  ::close(File);
  // The file stays empty because the child's stderr is captured into St.Error instead.
  EXPECT_EQ(KvReadFile(Err.File("stderr")), "");
  EXPECT_FALSE(St.Answered);
  EXPECT_EQ(St.State, S::NotInstalled);
  EXPECT_NE(St.Error.find("status 1"), std::string::npos) << St.Error;
  EXPECT_NE(St.Error.find("System has not been booted with systemd"), std::string::npos) << St.Error;

  Env.Set("KV_FAKE_SERVICE_DIR", Units.Path());
  St = M.QueryStatus("PONTIL");
  EXPECT_TRUE(St.Answered);
  // With a unit folder but no unit file, the fake answers not-found, and that maps to
  // NotInstalled.
  EXPECT_EQ(St.LoadState, "not-found");
  EXPECT_EQ(St.State, S::NotInstalled);
  KvWriteFile(Units.File("PONTIL.service"), "[Service]\nExecStart=/bin/true\n");
  EXPECT_EQ(M.QueryStatus("PONTIL").State, S::Stopped);
  EXPECT_EQ(M.QueryStatus("PONTIL_OTHER").State, S::NotInstalled);
  // The .state file sets the ActiveState the fake reports, here deactivating, which maps to
  // StopPending.
  KvWriteFile(Units.File("PONTIL.service.state"), "deactivating\n");
  EXPECT_EQ(M.QueryStatus("PONTIL").State, S::StopPending);
  // The fake logs its arguments, which confirms that the exact show command and property list were
  // passed.
  EXPECT_NE(KvReadFile(Units.File("systemctl.calls"))
                .find("show PONTIL.service --property=LoadState,ActiveState,SubState,FreezerState"),
            std::string::npos);
}

}  // namespace

// The forced stop on real processes: this user's processes of one program
// file name end at once; another name, a longer name and another user's
// process of the same name are left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/os/KvProcessList.h"
#include "platform/os/KvShell.h"
#include "tests/station/TempDir.h"

namespace {

// Starts Program with Args; as Uid when it is not ours (a root test only).
pid_t Start(const std::string& Program, const std::vector<std::string>& Args, uid_t Uid = ::getuid()) {
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    if (Uid != ::getuid() && (::setgid(Uid) != 0 || ::setuid(Uid) != 0)) _exit(126);
    std::vector<char*> A{const_cast<char*>(Program.c_str())};
    for (const auto& S : Args) A.push_back(const_cast<char*>(S.c_str()));
    A.push_back(nullptr);
    ::execv(Program.c_str(), A.data());
    _exit(127);
  }
  return Pid;
}

// The signal that ended Pid, waiting at most TimeoutMs; 0 while it runs.
int EndedBy(pid_t Pid, int TimeoutMs) {
  for (int Waited = 0;; Waited += 20) {
    int Status = 0;
    if (::waitpid(Pid, &Status, WNOHANG) == Pid) return WIFSIGNALED(Status) ? WTERMSIG(Status) : -1;
    if (Waited >= TimeoutMs) return 0;
    ::usleep(20000);
  }
}

class ProcessList : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::vector<pid_t> Started;
  void SetUp() override { ::chmod(Dir.Path().c_str(), 0755); }
  void TearDown() override {
    for (pid_t P : Started) {
      ::kill(P, SIGKILL);
      ::waitpid(P, nullptr, 0);
    }
  }
  // A copy of sleep named Name.
  std::string Sleeper(const std::string& Name) {
    std::filesystem::copy_file("/bin/sleep", Dir / Name);
    ::chmod((Dir / Name).c_str(), 0755);
    return Dir / Name;
  }
  pid_t Run(const std::string& Program, const std::vector<std::string>& Args, uid_t Uid = ::getuid()) {
    const pid_t P = Start(Program, Args, Uid);
    Started.push_back(P);
    return P;
  }
  // Waits until Pid runs its own program (its exec has happened).
  bool Running(pid_t Pid, const std::string& Name) {
    for (int I = 0; I < 250; ++I) {
      for (const auto& P : KvUserProcessesNamed(Name))
        if (P.Pid == Pid) return true;
      ::usleep(20000);
    }
    return false;
  }
};

TEST_F(ProcessList, OnlyThisUsersProcessesOfThatNameEnd) {
  // A name of this test's own: other tests' programs run meanwhile.
  const std::string Base = "kv" + std::to_string(::getpid() % 1000000);
  const std::string Name = Base + ".exe", Upper = "KV" + Base.substr(2) + ".EXE";
  const pid_t Program = Run(Sleeper(Name), {"60"});
  // A script keeps its name as the command while its program file is the shell.
  Dir.Write(Upper, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  ::chmod((Dir / Upper).c_str(), 0755);
  const pid_t Script = Run(Dir / Upper, {});
  const pid_t Old = Run(Sleeper(Base + "_old.exe"), {"60"});
  const pid_t Longer = Run(Sleeper(Name + ".bak"), {"60"});
  pid_t Other = 0;
  if (::getuid() == 0) {
    Other = Run(Dir / Name, {"60"}, 65534);  // nobody's
  }
  ASSERT_TRUE(Running(Program, Name));
  ASSERT_TRUE(Running(Script, Name));
  if (Other) {
    // Wait until nobody's copy runs its program (it is not listed: not ours).
    for (int I = 0; I < 250 && std::filesystem::read_symlink("/proc/" + std::to_string(Other) + "/exe") !=
                                    std::filesystem::path(Dir / Name);
         ++I)
      ::usleep(20000);
  }
  std::vector<pid_t> Listed;
  for (const auto& P : KvUserProcessesNamed(Name)) Listed.push_back(P.Pid);
  std::sort(Listed.begin(), Listed.end());
  std::vector<pid_t> Expected{Program, Script};
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Listed, Expected);

  const TKvEndedPrograms R = KvLocalShell().EndPrograms(Name);
  EXPECT_EQ(R.Ended, 2);
  EXPECT_EQ(R.Failed, 0);
  EXPECT_EQ(EndedBy(Program, 5000), SIGKILL);
  EXPECT_EQ(EndedBy(Script, 5000), SIGKILL);
  EXPECT_EQ(EndedBy(Old, 300), 0);
  EXPECT_EQ(EndedBy(Longer, 0), 0);
  if (Other) {
    EXPECT_EQ(EndedBy(Other, 0), 0);
  }
  else GTEST_LOG_(INFO) << "not root: another user's process is not tried";
  EXPECT_TRUE(KvUserProcessesNamed(Name).empty());
  EXPECT_EQ(KvEndUserPrograms(Name).Ended, 0);
  EXPECT_EQ(KvEndUserPrograms("").Ended, 0);
}

}  // namespace

// Raising the descriptor limit, in a child process so that the test's own
// limits stay as they are.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/KvDescriptorLimit.h"

namespace {

// Runs Body in a child with the given soft and hard limits; its exit code.
int InChild(rlim_t Soft, rlim_t Hard, int (*Body)(rlim_t Hard)) {
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit r{Soft, Hard};
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(90);
    _exit(Body(Hard));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RaisesToHard(rlim_t Hard) {
  const long got = KvRaiseDescriptorLimit();
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (got != long(Hard)) return 1;
  if (r.rlim_cur != Hard || r.rlim_max != Hard) return 2;
  // Descriptors past the old soft limit can be had now.
  for (int i = 0; i < 200; ++i)
    if (dup(0) < 0) return 3;
  return 0;
}

TEST(KvDescriptorLimit, TheSoftLimitRisesToTheHardOne) {
  struct TCase {
    const char* Name;
    rlim_t Soft, Hard;
  };
  const TCase cases[] = {
      {"the common soft limit under a higher hard one", 64, 4096},
      {"soft and hard equal already", 4096, 4096},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(InChild(c.Soft, c.Hard, RaisesToHard), 0);
  }
}

}  // namespace

#include "platform/os/KvThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The nice value of a thread or process id; -1 is a valid answer, so errno
// tells a failure apart (the value 0 is taken then).
int NiceOf(id_t Id) {
  errno = 0;
  const int n = getpriority(PRIO_PROCESS, Id);
  return errno == 0 ? n : 0;
}

id_t ThreadId() { return id_t(::syscall(SYS_gettid)); }

}  // namespace

int KvThreadNice() { return NiceOf(ThreadId()); }

int KvProgramNice() { return NiceOf(id_t(getpid())); }

bool KvSetThreadNice(int Nice) {
  return setpriority(PRIO_PROCESS, ThreadId(), std::clamp(Nice, -20, 19)) == 0;
}

#include "platform/os/KvDescriptorLimit.h"

#include <sys/resource.h>

#include <climits>

long KvRaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // Refused (a hard limit the kernel caps lower): the old one stays.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur > rlim_t(LONG_MAX) ? LONG_MAX : long(r.rlim_cur);
}

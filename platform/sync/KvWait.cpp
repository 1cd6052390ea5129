/*
 * Monotonic milliseconds underlie both the tick counts and the deadlines. Sleeps and polls restart
 * after EINTR, and a poll restarts with only the time left, so the total wait stays within the
 * deadline.
 */
#include "platform/sync/KvWait.h"

#include <cerrno>
#include <climits>
#include <ctime>

uint64_t KvMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// Truncating to 32 bits wraps every 2^32 ms, about 49.7 days.
uint32_t KvGetTickCount() { return uint32_t(KvMonotonicMs()); }

void KvSleep(int Milliseconds) {
  if (Milliseconds <= 0) return;
  timespec ts{Milliseconds / 1000, long(Milliseconds % 1000) * 1000000L};
  // nanosleep writes the unslept rest back into ts, so a retry sleeps only what is left; for
  // example, 1500 ms starts as {1 s, 500000000 ns}.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

TKvDeadline::TKvDeadline(int TimeoutMs) : FInfinite(TimeoutMs < 0) {
  if (!FInfinite) FEnd = KvMonotonicMs() + uint64_t(TimeoutMs);
}

bool TKvDeadline::Expired() const { return !FInfinite && KvMonotonicMs() >= FEnd; }

int TKvDeadline::RemainingMs() const {
  if (FInfinite) return KvInfinite;
  uint64_t now = KvMonotonicMs();
  if (now >= FEnd) return 0;
  uint64_t left = FEnd - now;
  return left > uint64_t(INT_MAX) ? INT_MAX : int(left);
}

int KvPoll(struct pollfd* Fds, unsigned Count, const TKvDeadline& Deadline) {
  for (;;) {
    int r = poll(Fds, Count, Deadline.RemainingMs());
    if (r >= 0 || errno != EINTR) return r;
    // An interrupted poll that finds the deadline passed reports a time-out (0), as poll itself
    // would.
    if (Deadline.Expired()) return 0;
  }
}

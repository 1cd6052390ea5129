#pragma once
// Time and waiting: tick counts, deadlines and the one poll() wrapper that every
// wait of the platform goes through (it survives EINTR without stretching the
// time-out).
#include <poll.h>

#include <cstdint>

// A time-out of KvInfinite waits until something happens.
constexpr int KvInfinite = -1;

// Milliseconds since an arbitrary start; wraps at 2^32 like the tick counts the
// protocol code compares with plain 32-bit differences.
uint32_t KvGetTickCount();
// Milliseconds on the monotonic clock, for deadlines.
uint64_t KvMonotonicMs();
// A pause (pacing, test helpers); not for waiting on a condition.
void KvSleep(int Milliseconds);

// A point in time after which a wait gives up; infinite for a negative time-out.
class TKvDeadline {
 public:
  explicit TKvDeadline(int TimeoutMs);
  static TKvDeadline Infinite() { return TKvDeadline(KvInfinite); }
  bool IsInfinite() const { return FInfinite; }
  bool Expired() const;
  // Milliseconds left, KvInfinite for an infinite deadline, 0 once expired.
  int RemainingMs() const;

 private:
  bool FInfinite;
  uint64_t FEnd = 0;
};

// poll() until an event, the deadline or an error; returns what poll returns
// (0 on time-out, -1 with errno set on an error other than EINTR).
int KvPoll(struct pollfd* Fds, unsigned Count, const TKvDeadline& Deadline);

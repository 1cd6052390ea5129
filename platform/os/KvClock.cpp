/*
 * Breaks a system-clock instant into local calendar fields through localtime_r, and computes the
 * weekday of a civil date arithmetically.
 */
#include "platform/os/KvClock.h"

#include <sys/time.h>
#include <time.h>

TKvDateTime KvLocalDateTime(int64_t Seconds, long Nanoseconds) {
  const time_t T = static_cast<time_t>(Seconds);
  tm Tm{};
  localtime_r(&T, &Tm);
  TKvDateTime D;
  D.Year = Tm.tm_year + 1900;
  D.Month = Tm.tm_mon + 1;
  D.Day = Tm.tm_mday;
  D.Hour = Tm.tm_hour;
  D.Minute = Tm.tm_min;
  D.Second = Tm.tm_sec;
  // Sub-second precision is truncated to whole milliseconds: 999999999 ns gives 999.
  D.Millisecond = static_cast<int>(Nanoseconds / 1000000);
  D.DayOfWeek = Tm.tm_wday;
  return D;
}

TKvDateTime TKvSystemClock::Now() {
  timespec Ts;
  clock_gettime(CLOCK_REALTIME, &Ts);
  return KvLocalDateTime(Ts.tv_sec, Ts.tv_nsec);
}

TKvClock& KvSystemClock() {
  static TKvSystemClock Clock;
  return Clock;
}

int KvDayOfWeek(int Y, int M, int D) {
  static const int T[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as months of the previous year in this formula.
  if (M < 3) Y -= 1;
  return (Y + Y / 4 - Y / 100 + Y / 400 + T[M - 1] + D) % 7;
}

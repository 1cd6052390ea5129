#include "platform/os/KvClock.h"

#include <sys/time.h>
#include <time.h>

TKvDateTime TKvSystemClock::Now() {
  timespec Ts;
  clock_gettime(CLOCK_REALTIME, &Ts);
  return KvLocalDateTime(Ts.tv_sec, static_cast<int>(Ts.tv_nsec / 1000000));
}

TKvDateTime KvLocalDateTime(int64_t UnixSeconds, int Millisecond) {
  const time_t S = static_cast<time_t>(UnixSeconds);
  tm Tm{};
  localtime_r(&S, &Tm);
  TKvDateTime D;
  D.Year = Tm.tm_year + 1900;
  D.Month = Tm.tm_mon + 1;
  D.Day = Tm.tm_mday;
  D.Hour = Tm.tm_hour;
  D.Minute = Tm.tm_min;
  D.Second = Tm.tm_sec;
  D.Millisecond = Millisecond;
  D.DayOfWeek = Tm.tm_wday;
  return D;
}

TKvClock& KvSystemClock() {
  static TKvSystemClock Clock;
  return Clock;
}

int KvDayOfWeek(int Y, int M, int D) {
  static const int T[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (M < 3) Y -= 1;
  return (Y + Y / 4 - Y / 100 + Y / 400 + T[M - 1] + D) % 7;
}

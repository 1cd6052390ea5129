#pragma once
// Local date and time, behind an interface so that tests can fix "now".
#include <cstdint>

struct TKvDateTime {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int DayOfWeek = 6;  // 0 = Sunday
};

class TKvClock {
 public:
  virtual ~TKvClock() = default;
  virtual TKvDateTime Now() = 0;
};

class TKvSystemClock : public TKvClock {
 public:
  TKvDateTime Now() override;
};

TKvClock& KvSystemClock();

// A point of the system's clock (seconds and nanoseconds since the epoch)
// as local date and time.
TKvDateTime KvLocalDateTime(int64_t Seconds, long Nanoseconds = 0);

// Day of the week of a civil date (0 = Sunday).
int KvDayOfWeek(int Year, int Month, int Day);

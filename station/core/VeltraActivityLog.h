#pragma once
// The activity log: the station's one record of what it did. An entry's time
// is now, or the text before the first "|"; the list keeps the newest 2000.
// The log window shows these entries and the main window's status line the
// newest; both follow through OnAdded and OnOldestRemoved.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/KvClock.h"

struct TVeltra_LogEntry {
  std::string Caption;  // the "Time" column
  std::string Event;    // the "Event" column
  int Image = 0;        // 0 information, 1 error
};

class TVeltra_ActivityLog {
 public:
  static constexpr size_t kMaxRows = 2000;
  static constexpr size_t kMaxEventChars = 10000;

  explicit TVeltra_ActivityLog(TKvClock& Clock) : FClock(Clock) {}

  static TVeltra_LogEntry MakeEntry(const std::string& Msg, bool IsError, const TKvDateTime& Now);
  // Characters 11 to 20 of the time, " - ", the event.
  static std::string StatusText(const TVeltra_LogEntry& E);
  // Red only for "ERREUR" in the event (any ASCII case), not for the flag.
  static bool StatusIsRed(const TVeltra_LogEntry& E);

  const TVeltra_LogEntry& Add(const std::string& Msg, bool IsError);
  const std::deque<TVeltra_LogEntry>& Entries() const { return FEntries; }
  // One line per entry, oldest first: time, " - ", event.
  std::vector<std::string> SaveLines() const;

  std::function<void(const TVeltra_LogEntry& E)> OnAdded;
  std::function<void()> OnOldestRemoved;

 private:
  TKvClock& FClock;
  std::deque<TVeltra_LogEntry> FEntries;
};

// "yyyymmdd_hhnnsszzz", the stamp of a saved activity log's name.
std::string VeltraSavedLogStamp(const TKvDateTime& Now);

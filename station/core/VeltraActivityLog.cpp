/*
 * Turns messages into log entries, keeps them in a deque capped at kMaxRows, and passes each
 * change to the views through OnAdded and OnOldestRemoved. MakeEntry, StatusText and StatusIsRed
 * are static and read no log state, so the views can call them on any entry.
 */
#include "station/core/VeltraActivityLog.h"

#include "station/core/VeltraFormat.h"
#include "station/core/VeltraText.h"

TVeltra_LogEntry TVeltra_ActivityLog::MakeEntry(const std::string& Msg, bool IsError, const TKvDateTime& Now) {
  TVeltra_LogEntry E;
  // Only the first bar splits: "12:00|a|b" gives the time "12:00" and the event "a|b", cut to
  // kMaxEventChars.
  const size_t Bar = Msg.find('|');
  if (Bar != std::string::npos) {
    E.Caption = Msg.substr(0, Bar);
    E.Event = VeltraCopy(Msg.substr(Bar + 1), 1, kMaxEventChars);
  } else {
    E.Caption = VeltraFormatDateTime("yyyy.mm.dd hh:nn:ss", Now);
    E.Event = Msg;
  }
  // The error image comes from either the flag or "ERREUR" in the event, whereas StatusIsRed looks
  // at the text alone.
  E.Image = IsError || VeltraContainsUpper(E.Event, "ERREUR") ? 1 : 0;
  return E;
}

std::string TVeltra_ActivityLog::StatusText(const TVeltra_LogEntry& E) {
  return VeltraCopy(E.Caption, 11, 10) + " - " + E.Event;
}

bool TVeltra_ActivityLog::StatusIsRed(const TVeltra_LogEntry& E) { return VeltraContainsUpper(E.Event, "ERREUR"); }

const TVeltra_LogEntry& TVeltra_ActivityLog::Add(const std::string& Msg, bool IsError) {
  FEntries.push_back(MakeEntry(Msg, IsError, FClock.Now()));
  const TVeltra_LogEntry& E = FEntries.back();
  // A failing view must not stop the log (reporting it would recurse here).
  try {
    // OnAdded sees the new entry before the trim, so the list briefly holds kMaxRows + 1 entries.
    if (OnAdded) OnAdded(E);
  } catch (...) {
  }
  if (FEntries.size() > kMaxRows) {
    // Popping the front of a deque leaves references to the other entries valid, so the entry
    // returned below is still the one just added.
    FEntries.pop_front();
    try {
      if (OnOldestRemoved) OnOldestRemoved();
    } catch (...) {
    }
  }
  return FEntries.back();
}

std::vector<std::string> TVeltra_ActivityLog::SaveLines() const {
  std::vector<std::string> L;
  L.reserve(FEntries.size());
  for (const auto& E : FEntries) L.push_back(E.Caption + " - " + E.Event);
  return L;
}

std::string VeltraSavedLogStamp(const TKvDateTime& Now) { return VeltraFormatDateTime("yyyymmdd_hhnnsszzz", Now); }

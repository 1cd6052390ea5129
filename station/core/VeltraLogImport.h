#pragma once
// The import of the log lines that other programs drop as "*.lg" files in the
// folder "Log_Todo": each line becomes an activity entry and the file is
// deleted. What a tick takes is bounded; a file that cannot be deleted is
// remembered (as its identity on disk) and not imported again until it
// changes, with one error for it.
#include <functional>
#include <map>
#include <string>

#include "platform/os/KvProgramFolder.h"

class TVeltra_LogImporter {
 public:
  struct TLimits {
    size_t MaxFileBytes = 64 * 1024;   // read of one file; the rest is dropped
    size_t MaxFileLines = 1000;
    size_t MaxTickLines = 4000;        // a file that does not fit waits for the next tick
    size_t MaxTickFiles = 50;
  };
  using TLog = std::function<void(const std::string& Text, bool IsError)>;

  TVeltra_LogImporter(const TKvProgramFolder& Folder, TLog AddLog) : FFolder(Folder), FLog(std::move(AddLog)) {}
  TVeltra_LogImporter(const TKvProgramFolder& Folder, TLog AddLog, TLimits Limits)
      : FFolder(Folder), FLog(std::move(AddLog)), FLimits(Limits) {}

  // One pass over the folder.
  void Tick();
  static bool IsPendingName(const std::string& Name);  // "*.lg", ASCII case ignored

 private:
  const TKvProgramFolder& FFolder;
  TLog FLog;
  TLimits FLimits;
  std::map<std::string, TKvFileIdentity> FUndeletable;  // imported, still there
  std::map<std::string, TKvFileIdentity> FUnreadable;   // reported once
};

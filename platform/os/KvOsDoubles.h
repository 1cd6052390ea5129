#pragma once
// Test doubles of the operating-system interfaces: a shell that records what
// it was asked, a window list set by the test, a fixed clock and a real file
// system into which a test puts faults.
#include <set>
#include <string>
#include <vector>

#include "platform/os/KvClock.h"
#include "platform/os/KvFileSystem.h"
#include "platform/os/KvShell.h"
#include "platform/os/KvWindowFinder.h"

class TKvRecordingShell : public TKvShell {
 public:
  struct TCall {
    std::string Verb;  // "open" or "runas"
    std::string File;
    std::vector<std::string> Args;
    std::string Parameters;
  };
  std::vector<TCall> Calls;
  bool Result = true;

  bool ShellOpen(const std::string& File, const std::vector<std::string>& Args, TKvShowMode) override {
    Calls.push_back({"open", File, Args, {}});
    return Result;
  }
  bool RunAs(const std::string& File, const std::string& Parameters) override {
    Calls.push_back({"runas", File, {}, Parameters});
    return Result;
  }
};

class TKvFakeWindowFinder : public TKvWindowFinder {
 public:
  std::vector<TKvWindowInfo> Windows;
  std::vector<TKvWindowInfo> TopLevelWindows() override { return Windows; }
};

class TKvFixedClock : public TKvClock {
 public:
  TKvDateTime Value;
  explicit TKvFixedClock(TKvDateTime V = {}) : Value(V) {}
  TKvDateTime Now() override { return Value; }
};

// The real file system, with faults by path: deletes, writes or reads of the
// listed paths fail as they would on a locked file or a full disk.
class TKvFaultyFileSystem : public TKvLocalFileSystem {
 public:
  std::set<std::string> FailDelete, FailWrite, FailRead;

  std::string ReadFile(const std::string& Path, size_t MaxBytes = SIZE_MAX, bool* Truncated = nullptr) override {
    if (FailRead.count(Path)) throw EKvFileError("Impossible de lire " + Path);
    return TKvLocalFileSystem::ReadFile(Path, MaxBytes, Truncated);
  }
  void WriteFileAtomic(const std::string& Path, const std::string& Bytes) override {
    if (FailWrite.count(Path)) throw EKvFileError("Impossible d'écrire " + Path);
    TKvLocalFileSystem::WriteFileAtomic(Path, Bytes);
  }
  bool DeleteFile(const std::string& Path) override {
    if (FailDelete.count(Path)) return false;
    return TKvLocalFileSystem::DeleteFile(Path);
  }
};

#pragma once
// Test doubles of the operating-system interfaces: a shell that records what
// it was asked, a window list set by the test, a fixed clock and a real file
// system into which a test puts faults.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/os/KvClock.h"
#include "platform/os/KvFileSystem.h"
#include "platform/os/KvShell.h"
#include "platform/os/KvWindowFinder.h"

// Its calls may come from the station's background lanes: each is recorded
// under a lock (read Calls once the lanes are idle).
class TKvRecordingShell : public TKvShell {
 public:
  struct TCall {
    std::string Verb;  // "document", "start", "run", "elevate", "elevated-run" or "end"
    std::string File;  // the document or the program
    std::vector<std::string> Args;
    TKvShowMode Show = TKvShowMode::Normal;
  };
  std::vector<TCall> Calls;
  bool Result = true;                            // documents, starts and runs succeed
  TKvElevation Elevation = TKvElevation::Accepted;  // the answer to elevated starts and runs
  int ExitCode = 0;                              // of every program run
  bool Elevated = false;                         // this process has administrator rights
  int Ended = 1;                                 // processes each end of programs finds

  bool OpenDocument(const std::string& Path) override {
    std::lock_guard<std::mutex> L(FLock);
    Calls.push_back({"document", Path, {}, TKvShowMode::Normal});
    return Result;
  }
  TKvProcessResult StartProgram(const TKvCommand& C, const TKvStartOptions& O) override {
    std::lock_guard<std::mutex> L(FLock);
    Calls.push_back({"start", C.Program, C.Args, O.Show});
    return Outcome();
  }
  TKvProcessResult RunProgram(const TKvCommand& C, const TKvStartOptions& O) override {
    std::lock_guard<std::mutex> L(FLock);
    Calls.push_back({"run", C.Program, C.Args, O.Show});
    TKvProcessResult R = Outcome();
    R.Exited = Result;
    return R;
  }
  bool Administrator() override { return Elevated; }
  TKvElevatedStart StartElevated(const TKvCommand& C, bool, int = -1) override {
    std::lock_guard<std::mutex> L(FLock);
    Calls.push_back({"elevate", C.Program, C.Args, TKvShowMode::Normal});
    TKvElevatedStart R;
    R.Result = Elevation;
    if (Elevation != TKvElevation::Accepted) R.Error = KvElevationText(Elevation);
    return R;
  }
  TKvElevatedRun RunElevated(const std::vector<TKvCommand>& Commands, int, int = -1) override {
    std::lock_guard<std::mutex> L(FLock);
    TKvElevatedRun R;
    R.Result = Elevation;
    for (const auto& C : Commands) {
      Calls.push_back({"elevated-run", C.Program, C.Args, TKvShowMode::Normal});
      if (Elevation != TKvElevation::Accepted) break;
      TKvProcessResult P = Outcome();
      P.Exited = true;
      R.Commands.push_back(P);
    }
    return R;
  }
  TKvEndedPrograms EndPrograms(const std::string& ImageName) override {
    std::lock_guard<std::mutex> L(FLock);
    Calls.push_back({"end", ImageName, {}, TKvShowMode::Normal});
    return {Ended, 0};
  }

 private:
  std::mutex FLock;
  TKvProcessResult Outcome() const {
    TKvProcessResult R;
    R.Started = Result;
    R.ExitCode = ExitCode;
    return R;
  }
};

class TKvFakeWindowFinder : public TKvWindowFinder {
 public:
  std::vector<TKvWindowInfo> Windows;
  std::vector<uint32_t> Shown;  // the windows asked to show themselves
  std::vector<TKvWindowInfo> TopLevelWindows() override { return Windows; }
  bool ShowWindow(uint32_t Id) override {
    Shown.push_back(Id);
    for (auto& W : Windows)
      if (W.Id == Id) W.Mapped = true;
    return true;
  }
};

class TKvFixedClock : public TKvClock {
 public:
  TKvDateTime Value;
  explicit TKvFixedClock(TKvDateTime V = {}) : Value(V) {}
  TKvDateTime Now() override { return Value; }
};

// The real file system, with faults by path: deletes, writes, reads or moves
// (by their source) of the listed paths fail as they would on a locked file
// or a full disk.
class TKvFaultyFileSystem : public TKvLocalFileSystem {
 public:
  std::set<std::string> FailDelete, FailWrite, FailRead, FailMove;
  // Run before each read, whole-file write or folder listing, on the thread
  // that makes it: a share that is slow to answer.
  std::function<void(const std::string& Path)> BeforeRead, BeforeWrite, BeforeList;

  std::string ReadFile(const std::string& Path, size_t MaxBytes = SIZE_MAX, bool* Truncated = nullptr) override {
    Reading(Path);
    return TKvLocalFileSystem::ReadFile(Path, MaxBytes, Truncated);
  }
  std::string ReadFileNoForeignLinks(const std::string& Path, size_t MaxBytes = SIZE_MAX,
                                     bool* Truncated = nullptr) override {
    Reading(Path);
    return TKvLocalFileSystem::ReadFileNoForeignLinks(Path, MaxBytes, Truncated);
  }
  void WriteFileAtomic(const std::string& Path, const std::string& Bytes,
                       TKvFileAccess Access = TKvFileAccess::Shared) override {
    Writing(Path);
    TKvLocalFileSystem::WriteFileAtomic(Path, Bytes, Access);
  }
  void WriteWholeFile(const std::string& Path, const void* Data, size_t Size, const TKvWholeFile& File) override {
    Writing(Path);
    TKvLocalFileSystem::WriteWholeFile(Path, Data, Size, File);
  }
  bool DeleteFile(const std::string& Path) override {
    if (FailDelete.count(Path)) return false;
    return TKvLocalFileSystem::DeleteFile(Path);
  }
  bool MoveFile(const std::string& From, const std::string& To) override {
    if (FailMove.count(From)) return false;
    return TKvLocalFileSystem::MoveFile(From, To);
  }
  bool ListDir(const std::string& Dir, const std::function<bool(const TKvDirEntry&)>& Visit) override {
    if (BeforeList) BeforeList(Dir);
    return TKvLocalFileSystem::ListDir(Dir, Visit);
  }

 private:
  void Reading(const std::string& Path) {
    if (BeforeRead) BeforeRead(Path);
    if (FailRead.count(Path)) throw EKvFileError("Impossible de lire " + Path);
  }
  void Writing(const std::string& Path) {
    if (BeforeWrite) BeforeWrite(Path);
    if (FailWrite.count(Path)) throw EKvFileError("Impossible d'écrire " + Path);
  }
};

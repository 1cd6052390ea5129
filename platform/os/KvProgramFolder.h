#pragma once
// The program file and its folder: every working file of the station named
// without a folder lives there. Names are resolved ignoring ASCII case, so
// "veltra.exe" and "Veltra.exe" are one file.
#include <string>

#include "platform/os/KvFileSystem.h"

class TKvProgramFolder {
 public:
  // ProgramFile: the full path of the running program file.
  TKvProgramFolder(TKvFileSystem& Fs, const std::string& ProgramFile);

  const std::string& ProgramFile() const { return FProgramFile; }
  const std::string& ProgramFileName() const { return FProgramFileName; }
  // The folder, with its trailing separator.
  const std::string& Folder() const { return FFolder; }
  // Full path of a working file (existing case variant preferred).
  std::string Path(const std::string& Name) const;
  TKvFileSystem& FileSystem() const { return FFs; }

 private:
  TKvFileSystem& FFs;
  std::string FProgramFile;
  std::string FProgramFileName;
  std::string FFolder;
};

// The running program file (from /proc/self/exe; Argv0 when that fails).
std::string KvRunningProgramFile(const char* Argv0 = nullptr);

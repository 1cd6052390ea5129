/*
 * Splits the running program's path into its folder and file name, and resolves working file names
 * against that folder; KvRunningProgramFile supplies that path.
 */
#include "platform/os/KvProgramFolder.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

TKvProgramFolder::TKvProgramFolder(TKvFileSystem& Fs, const std::string& ProgramFile)
    : FFs(Fs), FProgramFile(ProgramFile) {
  FProgramFileName = KvExtractFileName(ProgramFile);
  FFolder = KvExtractFileDir(ProgramFile);
}

std::string TKvProgramFolder::Path(const std::string& Name) const {
  return KvResolveInDir(FFs, FFolder, Name);
}

std::string KvRunningProgramFile(const char* Argv0) {
  char Buf[PATH_MAX + 1];
  // readlink does not add a terminating NUL, so the string is built from the length it returns.
  const ssize_t N = ::readlink("/proc/self/exe", Buf, PATH_MAX);
  if (N > 0) return std::string(Buf, static_cast<size_t>(N));
  if (Argv0) {
    char Real[PATH_MAX + 1];
    if (::realpath(Argv0, Real)) return Real;
    return Argv0;
  }
  return std::string();
}

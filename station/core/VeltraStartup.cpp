/*
 * Lets only one instance run, through a signal file in the program folder. A second start writes
 * the file and ends; the first instance later finds it and deletes it.
 */
#include "station/core/VeltraStartup.h"

bool VeltraSignalRunningInstance(const std::vector<std::string>& Args, TKvWindowFinder& Finder,
                                 const TKvProgramFolder& Folder) {
  // A start with arguments never looks for a running instance.
  if (!Args.empty()) return false;
  if (!Finder.FindTopLevelWindow(kVeltraTitle)) return false;
  try {
    Folder.FileSystem().WriteFileAtomic(Folder.Path(kVeltraSignalFile), std::string());
  } catch (const EKvFileError&) {
    // Nothing is reported: the running instance just is not shown.
  }
  // True even when the write failed, so the second start still ends.
  return true;
}

bool VeltraConsumeSignal(const TKvProgramFolder& Folder) {
  const std::string Path = Folder.Path(kVeltraSignalFile);
  if (!Folder.FileSystem().FileExists(Path)) return false;
  // True whatever the delete does.
  Folder.FileSystem().DeleteFile(Path);
  return true;
}

/*
 * Builds a desktop entry that runs FileName with Arguments and writes it through the platform
 * shortcut writer. The writer's outcome is then turned into a message for the user's box.
 */
#include "station/core/VeltraShortcuts.h"

#include <unistd.h>

#include <cerrno>

#include "platform/os/KvFileSystem.h"
#include "station/core/VeltraText.h"

TVeltra_ShortcutResult VeltraMakeShortcut(const std::string& FileName, TKvShortcutScope Scope,
                                          const std::string& WorkingDir, const std::vector<std::string>& Arguments,
                                          const std::string& Description, TKvShortcutPlace Place,
                                          const TKvXdgEnvironment& Env) {
  TKvDesktopEntry E;
  E.Name = VeltraShortcut::Name;
  E.Comment = Description;
  // The program comes first in the command, then the arguments in their given order.
  E.Command = {FileName};
  E.Command.insert(E.Command.end(), Arguments.begin(), Arguments.end());
  // With no working folder given, the folder of FileName (from KvExtractFileDir) is used, with its
  // trailing separators cut.
  E.WorkingDir = WorkingDir.empty() ? VeltraCutTrailingSeparators(KvExtractFileDir(FileName)) : WorkingDir;
  const TKvShortcutResult W = KvWriteShortcut(E, VeltraShortcut::Name, Scope, Place, Env);
  TVeltra_ShortcutResult R;
  R.Path = W.Path;
  R.Written = W.Written;
  R.Error = W.Error;
  if (W.Written) return R;
  // Administrator rights are the remedy only for a refusal, and only when
  // the program runs without them.
  const bool Refused = W.WriteErrno == EACCES || W.WriteErrno == EPERM;
  // geteuid() of 0 means the process already has root rights. Only then, or for an error other
  // than EACCES or EPERM, is the plain text shown, with a CRLF and the cause.
  R.Message = Refused && ::geteuid() != 0 ? std::string(VeltraShortcut::NotWritten)
                                          : std::string(VeltraShortcut::NotCreated) + "\r\n" + W.Error;
  return R;
}

#include "station/core/VeltraShortcuts.h"

#include "platform/os/KvFileSystem.h"
#include "station/core/VeltraText.h"

TVeltra_ShortcutResult VeltraMakeShortcut(const std::string& FileName, TKvShortcutScope Scope,
                                          const std::string& WorkingDir, const std::vector<std::string>& Arguments,
                                          const std::string& Description, TKvShortcutPlace Place,
                                          const TKvXdgEnvironment& Env) {
  TKvDesktopEntry E;
  E.Name = VeltraShortcut::Name;
  E.Comment = Description;
  E.Command = {FileName};
  E.Command.insert(E.Command.end(), Arguments.begin(), Arguments.end());
  E.WorkingDir = WorkingDir.empty() ? VeltraCutTrailingSeparators(KvExtractFileDir(FileName)) : WorkingDir;
  const TKvShortcutResult W = KvWriteShortcut(E, VeltraShortcut::Name, Scope, Place, Env);
  TVeltra_ShortcutResult R;
  R.Path = W.Path;
  R.Written = W.Written;
  R.Error = W.Error;
  if (!W.Written) R.Message = VeltraShortcut::NotWritten;
  return R;
}

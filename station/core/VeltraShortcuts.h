#pragma once
// The program's shortcut "Tavoro - Lumo" on the desktop or at start-up, for
// all users or the current user (platform/os/KvDesktopShortcut.h says where
// each lands on this system).
#include <string>
#include <vector>

#include "platform/os/KvDesktopShortcut.h"

namespace VeltraShortcut {
inline constexpr const char* Name = "Tavoro - Lumo";
inline constexpr const char* Description = "Tavoro-Lumo";
inline constexpr const char* NotCreated = "Le raccourci n'a pas pu être créé";
// A write refused to a program without administrator rights.
inline constexpr const char* NotWritten =
    "Le raccourci n'a pas pu être créé\r\nAssurez-vous d'étre en tant qu'administrateur";
}  // namespace VeltraShortcut

struct TVeltra_ShortcutResult {
  std::string Path;     // the shortcut's file; empty when its folder was not found
  bool Written = false;
  // For the message box when it was not written: NotWritten for a refusal
  // without administrator rights, else NotCreated and the cause.
  std::string Message;
  std::string Error;    // the cause, for whoever wants it
};

// Writes the shortcut to FileName with Arguments, run in WorkingDir (the
// program's folder when empty), with Description as its comment, replacing
// an existing one. A folder that cannot be found gets nothing.
TVeltra_ShortcutResult VeltraMakeShortcut(const std::string& FileName, TKvShortcutScope Scope,
                                          const std::string& WorkingDir, const std::vector<std::string>& Arguments,
                                          const std::string& Description, TKvShortcutPlace Place,
                                          const TKvXdgEnvironment& Env = KvXdgEnvironmentOfProcess());

/*
 * Writes desktop-entry launchers and registers document types for an XDG desktop.
 * KvXdgEnvironmentOfProcess gathers the home and XDG folders. The folder functions turn them into
 * a desktop, autostart or applications folder, reading the desktop folder from user-dirs.dirs
 * first. KvDesktopEntryText quotes the command into an Exec line, and KvWriteShortcut writes the
 * file atomically and then sets its mode. KvRegisterDocumentType writes a MIME package and a
 * desktop entry, merges a named block into a magic file and runs update-mime-database when needed,
 * reporting failures in its result.
 */
#include "platform/os/KvDesktopShortcut.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/os/KvErrorText.h"
#include "platform/os/KvFileSystem.h"
#include "platform/os/KvProcess.h"

namespace {

std::string EnvValue(const char* Name) {
  const char* V = std::getenv(Name);
  return V ? std::string(V) : std::string();
}

// C is one of Set (never the terminating zero).
bool OneOf(const char* Set, char C) { return C != '\0' && std::strchr(Set, C) != nullptr; }

bool IsAbsolute(const std::string& P) { return !P.empty() && P[0] == '/'; }

bool IsDir(const std::string& P) {
  struct stat St;
  return ::stat(P.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

std::string CutTrailingSlashes(std::string P) {
  while (P.size() > 1 && P.back() == '/') P.pop_back();
  return P;
}

// An existing folder that is not the root; none otherwise.
std::optional<std::string> ExistingFolder(const std::string& P) {
  const std::string F = CutTrailingSlashes(P);
  if (!IsAbsolute(F) || F == "/" || !IsDir(F)) return std::nullopt;
  return F;
}

// Parent + "/" + Leaf, created (one level) when Parent exists.
std::optional<std::string> FolderIn(const std::string& Parent, const std::string& Leaf) {
  const auto P = ExistingFolder(Parent);
  if (!P) return std::nullopt;
  const std::string F = *P + "/" + Leaf;
  // Only the last level is created. The result is checked again through ExistingFolder, so a path
  // that exists but is not a folder yields none.
  if (!IsDir(F) && ::mkdir(F.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  return ExistingFolder(F);
}

// A double-quoted shell word of user-dirs.dirs, from just after its opening
// quote; none when it does not end.
std::optional<std::string> QuotedWord(const std::string& S, size_t& I) {
  std::string Out;
  for (; I < S.size(); ++I) {
    const char C = S[I];
    if (C == '"') {
      ++I;
      return Out;
    }
    // A backslash escapes only the four characters special inside shell double quotes. Before any
    // other character it stays, so \n remains two characters.
    if (C == '\\' && I + 1 < S.size() && OneOf("\"\\$`", S[I + 1])) Out += S[++I];
    else Out += C;
  }
  return std::nullopt;
}

bool NeedsQuotes(const std::string& Arg) {
  if (Arg.empty()) return true;
  for (char C : Arg)
    if (OneOf(" \t\n\"'\\><~|&;$*?#()`", C)) return true;
  return false;
}

bool HasForbiddenControl(const std::string& S) {
  for (unsigned char C : S)
    if ((C < 0x20 && C != '\t' && C != '\n' && C != '\r') || C == 0x7F) return true;
  return false;
}

}  // namespace

TKvXdgEnvironment KvXdgEnvironmentOfProcess() {
  TKvXdgEnvironment E;
  E.Home = CutTrailingSlashes(EnvValue("HOME"));
  // A relative or missing HOME falls back to the password database entry. If that fails too, Home
  // stays empty, and so do ConfigHome and DataHome unless their variables are absolute.
  if (!IsAbsolute(E.Home)) {
    E.Home.clear();
    if (const passwd* Pw = ::getpwuid(::getuid()); Pw && Pw->pw_dir && IsAbsolute(Pw->pw_dir))
      E.Home = CutTrailingSlashes(Pw->pw_dir);
  }
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  const std::string Config = EnvValue("XDG_CONFIG_HOME");
  if (IsAbsolute(Config)) E.ConfigHome = CutTrailingSlashes(Config);
  else if (!E.Home.empty()) E.ConfigHome = E.Home + "/.config";
  const std::string Data = EnvValue("XDG_DATA_HOME");
  if (IsAbsolute(Data)) E.DataHome = CutTrailingSlashes(Data);
  else if (!E.Home.empty()) E.DataHome = E.Home + "/.local/share";
  // Kept unchecked here. KvXdgDesktopDir uses it only when it is absolute and only after
  // user-dirs.dirs has given nothing.
  E.DesktopDirVariable = EnvValue("XDG_DESKTOP_DIR");
  return E;
}

std::optional<std::string> KvUserDirsValue(const std::string& FileText, const std::string& Key,
                                           const std::string& Home) {
  std::optional<std::string> Found;
  std::istringstream In(FileText);
  for (std::string Line; std::getline(In, Line);) {
    size_t I = Line.find_first_not_of(" \t");
    if (I == std::string::npos || Line[I] == '#') continue;
    // The key must be followed directly by "=", so "KEY =" and longer keys with the same prefix do
    // not match.
    if (Line.compare(I, Key.size() + 1, Key + "=") != 0) continue;
    I += Key.size() + 1;
    std::optional<std::string> Value;
    if (I < Line.size() && Line[I] == '"') {
      ++I;
      Value = QuotedWord(Line, I);
    } else {
      // Without a blank or "#", find_first_of gives npos, and substr clamps the huge length to the
      // rest of the line.
      Value = Line.substr(I, Line.find_first_of(" \t#", I) - I);
    }
    // An unterminated quote skips the line and keeps any earlier value.
    if (!Value) continue;
    std::string V = *Value;
    for (const char* Prefix : {"${HOME}", "$HOME"}) {
      const size_t N = std::strlen(Prefix);
      // $HOME counts only as a whole prefix: "$HOME/Desk" becomes Home + "/Desk", while "$HOMEDIR"
      // stays literal and is then rejected as relative.
      if (V.compare(0, N, Prefix) == 0 && (V.size() == N || V[N] == '/')) {
        V = Home.empty() ? std::string() : Home + V.substr(N);
        break;
      }
    }
    // The last assignment counts, as when the shell reads the file.
    Found = IsAbsolute(V) ? V : std::string();
  }
  return Found;
}

std::string KvXdgDesktopDir(const TKvXdgEnvironment& Env) {
  if (Env.Home.empty()) return std::string();
  if (!Env.ConfigHome.empty()) {
    const std::string File = Env.ConfigHome + "/user-dirs.dirs";
    std::string Text;
    bool Readable = false;
    try {
      // A file that cannot be read falls through to the variable and then to Home + "/Desktop".
      Text = KvLocalFileSystem().ReadFile(File, 1 << 20);
      Readable = true;
    } catch (const EKvFileError&) {
    }
    if (Readable)
      if (const auto V = KvUserDirsValue(Text, "XDG_DESKTOP_DIR", Env.Home)) return CutTrailingSlashes(*V);
  }
  if (IsAbsolute(Env.DesktopDirVariable)) return CutTrailingSlashes(Env.DesktopDirVariable);
  return Env.Home + "/Desktop";
}

std::optional<std::string> KvShortcutFolder(TKvShortcutScope Scope, TKvShortcutPlace Place,
                                            const TKvXdgEnvironment& Env) {
  if (Scope == TKvShortcutScope::AllUsers) {
    if (Place == TKvShortcutPlace::Startup) return FolderIn(Env.SystemConfigDir, "autostart");
    const std::string Apps = CutTrailingSlashes(Env.SystemApplicationsDir);
    const size_t Slash = Apps.rfind('/');
    // A path with no parent part is used only if it exists. Otherwise its last level may be
    // created inside an existing parent.
    if (Slash == std::string::npos || Slash == 0) return ExistingFolder(Apps);
    return FolderIn(Apps.substr(0, Slash), Apps.substr(Slash + 1));
  }
  if (Place == TKvShortcutPlace::Startup) {
    if (Env.ConfigHome.empty()) return std::nullopt;
    return FolderIn(Env.ConfigHome, "autostart");
  }
  const std::string Desktop = KvXdgDesktopDir(Env);
  if (Desktop.empty()) return std::nullopt;
  // The desktop folder is never created, only used when it already exists.
  return ExistingFolder(Desktop);
}

std::string KvShortcutFolderWanted(TKvShortcutScope Scope, TKvShortcutPlace Place, const TKvXdgEnvironment& Env) {
  if (Scope == TKvShortcutScope::AllUsers)
    return Place == TKvShortcutPlace::Startup ? CutTrailingSlashes(Env.SystemConfigDir) + "/autostart"
                                              : CutTrailingSlashes(Env.SystemApplicationsDir);
  if (Place == TKvShortcutPlace::Startup) return Env.ConfigHome.empty() ? std::string() : Env.ConfigHome + "/autostart";
  return KvXdgDesktopDir(Env);
}

std::string KvQuoteExecArgument(const std::string& Arg) {
  std::string Out;
  const bool Quote = NeedsQuotes(Arg);
  if (Quote) Out += '"';
  for (char C : Arg) {
    // "%" starts a field code in Exec, so it is doubled whether or not the argument is quoted.
    if (C == '%') Out += "%%";
    else if (Quote && OneOf("\"`$\\", C)) (Out += '\\') += C;
    else Out += C;
  }
  if (Quote) Out += '"';
  return Out;
}

std::string KvEscapeDesktopValue(const std::string& Value) {
  std::string Out;
  for (size_t I = 0; I < Value.size(); ++I) {
    const char C = Value[I];
    // Backslashes are doubled once more at the value level, so the quoting backslashes of Exec
    // survive when the value is decoded.
    if (C == '\\') Out += "\\\\";
    else if (C == '\n') Out += "\\n";
    else if (C == '\t') Out += "\\t";
    else if (C == '\r') Out += "\\r";
    else if (C == ' ' && I == 0) Out += "\\s";
    else Out += C;
  }
  return Out;
}

std::optional<std::string> KvDesktopEntryText(const TKvDesktopEntry& Entry) {
  if (Entry.Command.empty() || !IsAbsolute(Entry.Command[0])) return std::nullopt;
  std::string Exec;
  // GLib looks for the program before it turns "%%" back into "%", so a
  // program whose path holds "%" is started through env.
  std::vector<std::string> Command = Entry.Command;
  if (Command[0].find('%') != std::string::npos) Command.insert(Command.begin(), "/usr/bin/env");
  for (const std::string& A : Command) {
    if (HasForbiddenControl(A)) return std::nullopt;
    if (!Exec.empty()) Exec += ' ';
    Exec += KvQuoteExecArgument(A);
  }
  for (const std::string* S : {&Entry.Name, &Entry.Comment, &Entry.WorkingDir})
    if (HasForbiddenControl(*S)) return std::nullopt;
  std::string T = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  T += "Name=" + KvEscapeDesktopValue(Entry.Name) + "\n";
  if (!Entry.Comment.empty()) T += "Comment=" + KvEscapeDesktopValue(Entry.Comment) + "\n";
  T += "Exec=" + KvEscapeDesktopValue(Exec) + "\n";
  if (!Entry.WorkingDir.empty()) T += "Path=" + KvEscapeDesktopValue(Entry.WorkingDir) + "\n";
  T += "Terminal=false\n";
  return T;
}

TKvShortcutResult KvWriteShortcut(const TKvDesktopEntry& Entry, const std::string& FileName, TKvShortcutScope Scope,
                                  TKvShortcutPlace Place, const TKvXdgEnvironment& Env) {
  TKvShortcutResult R;
  // A name with "/" or a leading dot is refused, so the file lands directly in Folder and can
  // never be "." or "..".
  if (FileName.empty() || FileName.find('/') != std::string::npos || FileName[0] == '.') {
    R.Error = "nom de raccourci invalide: " + FileName;
    return R;
  }
  const auto Folder = KvShortcutFolder(Scope, Place, Env);
  if (!Folder) {
    R.NoFolder = true;
    // The missing folder that was wanted is reported for the message, even though nothing was
    // written.
    R.Folder = KvShortcutFolderWanted(Scope, Place, Env);
    R.Error = R.Folder.empty() ? std::string("aucun dossier personnel où le placer")
                               : "le dossier " + R.Folder + " n'existe pas";
    return R;
  }
  R.Folder = *Folder;
  R.Path = *Folder + "/" + FileName + ".desktop";
  const auto Text = KvDesktopEntryText(Entry);
  if (!Text) {
    R.Error = "la commande ne peut pas s'écrire dans un raccourci";
    return R;
  }
  // Only a launcher on the current user's desktop gets 0755; every other shortcut gets 0644.
  const bool Launcher = Scope == TKvShortcutScope::CurrentUser && Place == TKvShortcutPlace::Desktop;
  try {
    KvLocalFileSystem().WriteFileAtomic(R.Path, *Text);
  } catch (const EKvFileError& E) {
    R.WriteErrno = E.Errno();
    R.Error = E.what();
    return R;
  }
  // The mode is set after the atomic write, and a failure here leaves the file written but reports
  // Written false.
  if (::chmod(R.Path.c_str(), Launcher ? 0755 : 0644) != 0) {
    R.WriteErrno = errno;
    R.Error = R.Path + ": " + KvErrnoText(errno);
    return R;
  }
  R.Written = true;
  return R;
}

namespace {

// Path as a folder, its missing parents made (0755).
bool MakeFolders(const std::string& Path, std::string& Error) {
  std::string Cur;
  // Each prefix ending before a slash, then the whole path, is made in turn: for /a/b it makes /a,
  // then /a/b.
  for (size_t I = 1; I <= Path.size(); ++I) {
    if (I < Path.size() && Path[I] != '/') continue;
    Cur = Path.substr(0, I);
    if (IsDir(Cur)) continue;
    if (::mkdir(Cur.c_str(), 0755) != 0 && errno != EEXIST) {
      Error = "Impossible de créer le dossier " + Cur + ": " + KvErrnoText(errno);
      return false;
    }
  }
  return true;
}

// Writes Text as Path (0644) unless it holds it already; Wrote says which.
bool PutFile(const std::string& Path, const std::string& Text, bool& Wrote, std::string& Error) {
  Wrote = false;
  try {
    // An existing file that cannot be read is simply written again.
    if (KvLocalFileSystem().FileExists(Path) && KvLocalFileSystem().ReadFile(Path, 1 << 20) == Text) return true;
  } catch (const EKvFileError&) {
  }
  try {
    KvLocalFileSystem().WriteWholeFile(Path, Text.data(), Text.size(), {0644, {}, true});
  } catch (const EKvFileError& E) {
    Error = E.what();
    return false;
  }
  Wrote = true;
  return true;
}

// Text with the block of Name (between its two mark lines) replaced by
// Block, or Block added at the end.
std::string WithBlock(const std::string& Text, const std::string& Name, const std::string& Block) {
  const std::string Begin = "# >>> " + Name + "\n", End = "# <<< " + Name + "\n";
  std::string Own = Begin + Block;
  if (!Own.empty() && Own.back() != '\n') Own += '\n';
  Own += End;
  const size_t B = Text.find(Begin);
  // End is looked for only after Begin. A Begin line without its End leaves that text and appends
  // a new block.
  const size_t E = B == std::string::npos ? std::string::npos : Text.find(End, B);
  // An existing block is replaced in place, keeping the text before and after it. Without a block,
  // a final newline is added if missing and the block is appended.
  if (E != std::string::npos) return Text.substr(0, B) + Own + Text.substr(E + End.size());
  std::string Out = Text;
  if (!Out.empty() && Out.back() != '\n') Out += '\n';
  return Out + Own;
}

}  // namespace

TKvDocumentTypePlace KvDocumentTypePlace(const TKvXdgEnvironment& Env, bool Machine) {
  if (Machine) return {CutTrailingSlashes(Env.SystemDataDir), Env.SystemMagicFile};
  // The per-user magic file is ~/.magic. An empty Home gives an empty path, which
  // KvRegisterDocumentType refuses.
  return {Env.DataHome, Env.Home.empty() ? std::string() : Env.Home + "/.magic"};
}

TKvRegistrationResult KvRegisterDocumentType(const TKvDocumentType& Type, const TKvDocumentTypePlace& Place) {
  TKvRegistrationResult R;
  if (!IsAbsolute(Place.DataDir) || !IsAbsolute(Place.MagicFile)) {
    R.Error = "aucun dossier où enregistrer le type " + Type.Name;
    return R;
  }
  const std::string Mime = Place.DataDir + "/mime", Apps = Place.DataDir + "/applications";
  // Both folders are made with their parents before any file is written. The first failure leaves
  // its message in R.Error.
  if (!MakeFolders(Mime + "/packages", R.Error) || !MakeFolders(Apps, R.Error)) return R;
  bool PackageWritten = false, EntryWritten = false;
  if (!PutFile(Mime + "/packages/" + Type.Name + ".xml", Type.PackageXml, PackageWritten, R.Error) ||
      !PutFile(Apps + "/" + Type.Name + ".desktop", Type.DesktopEntry, EntryWritten, R.Error))
    return R;
  R.Changed = PackageWritten || EntryWritten;
  // The MIME database is rebuilt only when the package file was written or mime.cache is missing.
  // A changed desktop entry or magic block alone does not rebuild it.
  const bool Rebuild = PackageWritten || !KvLocalFileSystem().FileExists(Mime + "/mime.cache");
  std::string Magic;
  try {
    // A missing magic file counts as empty, so the block becomes its whole content.
    if (KvLocalFileSystem().PathExists(Place.MagicFile)) Magic = KvLocalFileSystem().ReadFile(Place.MagicFile, 1 << 20);
  } catch (const EKvFileError& E) {
    R.Error = E.what();
    return R;
  }
  // An administrator's own lines keep their mode: the file is replaced whole.
  if (const std::string New = WithBlock(Magic, Type.Name, Type.Magic); New != Magic) {
    try {
      KvLocalFileSystem().WriteFileAtomic(Place.MagicFile, New);
    } catch (const EKvFileError& E) {
      R.Error = E.what();
      return R;
    }
    R.Changed = true;
  }
  if (Rebuild) {
    std::string Tool;
    if (!KvFindExecutable("update-mime-database", &Tool)) {
      R.Error = "update-mime-database introuvable (paquet shared-mime-info)";
      return R;
    }
    TKvStartOptions O;
    O.DeadlineMs = 60000;
    O.CaptureOutput = true;
    // The tool gets the mime folder as its only argument, with a 60-second deadline and its output
    // captured for the error message.
    const TKvProcessResult U = KvRunProgram({Tool, {Mime}}, O);
    if (!U.Succeeded()) {
      R.Error = "update-mime-database " + Mime + " a échoué: " + (U.Error.empty() ? U.Output : U.Error);
      return R;
    }
  }
  R.Done = true;
  return R;
}

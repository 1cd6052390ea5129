#pragma once
// Shortcuts to a program on this system: desktop entry files (".desktop")
// in the folders the XDG specifications name.
//   current user, desktop:   the user's desktop folder, as "xdg-user-dir
//                            DESKTOP" finds it (user-dirs.dirs of the config
//                            home, else $XDG_DESKTOP_DIR, else ~/Desktop);
//   current user, start-up:  <config home>/autostart;
//   all users, desktop:      the machine's application menu
//                            (/usr/local/share/applications): there is no
//                            desktop folder shared by all users;
//   all users, start-up:     /etc/xdg/autostart.
// A folder that cannot be found (no home, a desktop folder that does not
// exist or is the file-system root) gets no shortcut; the two autostart
// folders and the menu folder are created (one level) when their parent is
// there.
#include <optional>
#include <string>
#include <vector>

enum class TKvShortcutScope { AllUsers, CurrentUser };
enum class TKvShortcutPlace { Desktop, Startup };

// What the folders are found from: the process's environment, with the
// machine-wide folders as fields so that tests can move them.
struct TKvXdgEnvironment {
  std::string Home;        // absolute, or empty when there is none
  std::string ConfigHome;  // absolute $XDG_CONFIG_HOME, else Home + "/.config"
  std::string DataHome;    // absolute $XDG_DATA_HOME, else Home + "/.local/share"
  std::string DesktopDirVariable;  // $XDG_DESKTOP_DIR (may be empty)
  std::string SystemConfigDir = "/etc/xdg";
  std::string SystemApplicationsDir = "/usr/local/share/applications";
  std::string SystemDataDir = "/usr/local/share";
  std::string SystemMagicFile = "/etc/magic";  // file(1)'s local magic
};
// $HOME (the password database's home when it is unset or not absolute),
// $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_DESKTOP_DIR of this process.
TKvXdgEnvironment KvXdgEnvironmentOfProcess();

// The value of Key ("XDG_DESKTOP_DIR") in the text of a user-dirs.dirs file:
// the last assignment, "$HOME/..." expanded; none when the key is not
// assigned, an empty text when its value is neither absolute nor relative to
// $HOME (then there is no such folder).
std::optional<std::string> KvUserDirsValue(const std::string& FileText, const std::string& Key,
                                           const std::string& Home);
// The user's desktop folder, whether it exists or not; empty when there is
// none (no home, or an invalid value in user-dirs.dirs).
std::string KvXdgDesktopDir(const TKvXdgEnvironment& Env);

// The folder of a shortcut; none when it cannot be found.
std::optional<std::string> KvShortcutFolder(TKvShortcutScope Scope, TKvShortcutPlace Place,
                                            const TKvXdgEnvironment& Env);

struct TKvDesktopEntry {
  std::string Name;
  std::string Comment;
  std::vector<std::string> Command;  // the program (absolute path) and its arguments
  std::string WorkingDir;
};

// One argument of an Exec line: quoted when it holds a reserved character,
// with "%" written "%%" (before the key file's own escapes).
std::string KvQuoteExecArgument(const std::string& Arg);
// A string value of a key file: "\" "\n" "\t" "\r" and a leading blank escaped.
std::string KvEscapeDesktopValue(const std::string& Value);
// The whole file. Fails (none) on a control character other than tab, line
// feed and carriage return, which a desktop entry cannot hold, or a program
// that is not an absolute path.
std::optional<std::string> KvDesktopEntryText(const TKvDesktopEntry& Entry);

// The folder a shortcut of Scope and Place goes to, whether it exists or not;
// empty when there is none to look for (no home).
std::string KvShortcutFolderWanted(TKvShortcutScope Scope, TKvShortcutPlace Place, const TKvXdgEnvironment& Env);

struct TKvShortcutResult {
  bool Written = false;
  std::string Path;    // <folder>/<FileName>.desktop; empty when no folder was found
  std::string Error;   // why it was not written (French)
  bool NoFolder = false;  // its folder cannot be found (Folder names the one looked for)
  std::string Folder;
  int WriteErrno = 0;     // the system's reason when the file could not be written
};
// Writes Entry as FileName + ".desktop" in the folder of Scope and Place,
// replacing an existing one. A desktop shortcut gets the run bit, which
// desktops ask of a launcher they are to trust.
TKvShortcutResult KvWriteShortcut(const TKvDesktopEntry& Entry, const std::string& FileName,
                                  TKvShortcutScope Scope, TKvShortcutPlace Place, const TKvXdgEnvironment& Env);

// A type of document as the desktop knows it, for the desktops that read the
// shared MIME database and for xdg-open without a desktop environment, which
// types a file with file(1): the database's package file, file(1)'s magic
// lines, and the desktop entry of the program that opens the type.
struct TKvDocumentType {
  std::string Name;          // <Name>.xml, <Name>.desktop, the mark of its magic lines
  std::string PackageXml;    // a shared-mime-info package
  std::string Magic;         // magic(5) lines
  std::string DesktopEntry;  // the whole desktop entry file
};
// Where a type is registered: for the machine, /usr/local/share and
// /etc/magic; for a user, the data home and ~/.magic.
struct TKvDocumentTypePlace {
  std::string DataDir;    // its mime/packages and applications folders
  std::string MagicFile;  // file(1) reads it before its own database
};
TKvDocumentTypePlace KvDocumentTypePlace(const TKvXdgEnvironment& Env, bool Machine);

struct TKvRegistrationResult {
  bool Done = false;
  bool Changed = false;  // a file was written (the same files again change nothing)
  std::string Error;     // French
};
// Writes the three, each only when it differs from what is there (the magic
// lines replace an earlier block of that name and leave the file's other
// lines alone), then rebuilds the MIME database of DataDir with
// update-mime-database.
TKvRegistrationResult KvRegisterDocumentType(const TKvDocumentType& Type, const TKvDocumentTypePlace& Place);

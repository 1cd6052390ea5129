// Desktop-entry shortcuts on a temporary home with XDG variables: where each
// lands, what is written, and that GLib's launcher (gio launch) runs exactly
// the command given, however its paths are spelled.
#include "platform/os/KvDesktopShortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "tests/peers/KvTestProcess.h"
#include "tests/platform/KvScopedEnv.h"

namespace {

namespace fs = std::filesystem;
using Scope = TKvShortcutScope;
using Place = TKvShortcutPlace;

// A temporary home, its config home given by XDG_CONFIG_HOME, and the
// machine-wide folders moved under it.
struct TTempHome {
  // The members are initialised in declaration order, so Root must stay first: Home and Config are
  // built from Root.File, and moving Root below them would call File on an unconstructed object.
  TKvTempDir Root{"kvhome"};
  TKvScopedEnv Env;
  std::string Home = Root.File("home");
  std::string Config = Root.File("home/cfg");
  // Only the parents of the machine-wide shortcut folders are made here. The applications and
  // autostart folders are left for KvWriteShortcut to create. The user's Desktop is left missing,
  // so a test can show that it is not made up.
  TTempHome() {
    fs::create_directories(Config);
    fs::create_directories(Root.File("etc/xdg"));
    fs::create_directories(Root.File("usr/local/share"));
    Env.Set("HOME", Home);
    Env.Set("XDG_CONFIG_HOME", Config);
    // The variable is removed, so a value from the environment running the tests cannot move the
    // desktop folder. The desktop-folder test then sets it itself when it needs it.
    Env.Set("XDG_DESKTOP_DIR", std::nullopt);
  }
  // Starts from the process environment, so the HOME and XDG_CONFIG_HOME set above are picked up.
  // It then points the system folders under Root, so no test writes into the machine's real ones.
  // It reads the environment on each call, which is why the tests call it again after every
  // Env.Set.
  TKvXdgEnvironment Xdg() const {
    TKvXdgEnvironment E = KvXdgEnvironmentOfProcess();
    E.SystemConfigDir = Root.File("etc/xdg");
    E.SystemApplicationsDir = Root.File("usr/local/share/applications");
    return E;
  }
  // Overwrites the whole file each time. Passing an empty text leaves no desktop line at all.
  void UserDirs(const std::string& Text) const { KvWriteFile(Config + "/user-dirs.dirs", Text); }
};

// The value is read the way a shell would read it: comments and trailing comments are dropped,
// $HOME and ${HOME} expand to the home given, backslash escapes quote, dollar and backslash, and
// the last assignment wins. An empty string means the line was found but names no usable folder.
// nullopt means no valid line.
TEST(DesktopShortcut, UserDirsFileIsReadAsTheShellReadsIt) {
  struct {
    const char* Text;
    std::optional<std::string> Value;
  } Cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/h/Desktop"},
      {"# comment\n  XDG_DESKTOP_DIR=\"$HOME/Bureau\"  # trailing\n", "/h/Bureau"},
      {"XDG_DESKTOP_DIR=\"${HOME}/B\"\n", "/h/B"},
      {"XDG_DESKTOP_DIR=\"/srv/desk top\"\n", "/srv/desk top"},
      {"XDG_DESKTOP_DIR=\"$HOME/a \\\"q\\\" \\$ \\\\b\"\n", "/h/a \"q\" $ \\b"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "/h/"},
      {"XDG_DESKTOP_DIR=/abs/plain\n", "/abs/plain"},
      {"XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"\n", "/h/two"},  // the last counts
      {"XDG_DESKTOP_DIR=\"Desktop\"\n", ""},        // relative: no folder
      {"XDG_DESKTOP_DIR=\"$HOMEX/d\"\n", ""},       // not $HOME
      {"XDG_DESKTOP_DIR=\"$HOME/unterminated\n", std::nullopt},
      {"#XDG_DESKTOP_DIR=\"$HOME/x\"\nXDG_DOWNLOAD_DIR=\"$HOME/d\"\n", std::nullopt},
      {"MY_XDG_DESKTOP_DIR=\"/x\"\n", std::nullopt},
  };
  // "/h" is the home passed in, so "$HOME/Bureau" yields "/h/Bureau".
  for (const auto& C : Cases) EXPECT_EQ(KvUserDirsValue(C.Text, "XDG_DESKTOP_DIR", "/h"), C.Value) << C.Text;
}

// With no user-dirs file and no variable, the folder falls back to ~/Desktop. The variable
// overrides that fallback. A user-dirs line overrides the variable, and its trailing slash is
// dropped: "$HOME/Bureau/" gives Home + "/Bureau".
TEST(DesktopShortcut, DesktopFolderFollowsUserDirsThenTheVariableThenHome) {
  TTempHome H;
  EXPECT_EQ(KvXdgDesktopDir(H.Xdg()), H.Home + "/Desktop");
  H.Env.Set("XDG_DESKTOP_DIR", H.Root.File("envdesk"));
  EXPECT_EQ(KvXdgDesktopDir(H.Xdg()), H.Root.File("envdesk"));
  H.UserDirs("XDG_DESKTOP_DIR=\"$HOME/Bureau/\"\n");
  EXPECT_EQ(KvXdgDesktopDir(H.Xdg()), H.Home + "/Bureau");
  // A relative XDG_CONFIG_HOME is ignored: the config home is ~/.config.
  H.Env.Set("XDG_CONFIG_HOME", "cfg");
  // Now that the config home is ~/.config, the user-dirs.dirs written into H.Config is no longer
  // read, so the variable decides again.
  EXPECT_EQ(H.Xdg().ConfigHome, H.Home + "/.config");
  EXPECT_EQ(KvXdgDesktopDir(H.Xdg()), H.Root.File("envdesk"));
}

TEST(DesktopShortcut, FoldersThatCannotBeFoundGetNoShortcutNeverTheRoot) {
  TTempHome H;
  // The fields become Name=, Comment=, Exec= and Path= in the written entry, as the expected text
  // in the per-folder test shows.
  const TKvDesktopEntry E{"Tavoro - Lumo", "Tavoro-Lumo", {"/opt/Tavoro/Veltra.exe"}, "/opt/Tavoro"};
  // No desktop folder yet: it is not made up.
  TKvShortcutResult R = KvWriteShortcut(E, "Tavoro - Lumo", Scope::CurrentUser, Place::Desktop, H.Xdg());
  EXPECT_FALSE(R.Written);
  EXPECT_EQ(R.Path, "");
  EXPECT_FALSE(fs::exists(H.Home + "/Desktop"));
  // A desktop that is the home of a user whose home is the root.
  H.UserDirs("XDG_DESKTOP_DIR=\"$HOME/\"\n");
  TKvXdgEnvironment RootHome = H.Xdg();
  RootHome.Home = "/";
  EXPECT_FALSE(KvShortcutFolder(Scope::CurrentUser, Place::Desktop, RootHome));
  // A relative value yields an empty result, and that means no folder, not a path relative to
  // anything.
  H.UserDirs("XDG_DESKTOP_DIR=\"Desktop\"\n");
  EXPECT_FALSE(KvShortcutFolder(Scope::CurrentUser, Place::Desktop, H.Xdg()));
  // No home and no config home at all.
  TKvXdgEnvironment None = H.Xdg();
  None.Home.clear();
  None.ConfigHome.clear();
  EXPECT_FALSE(KvShortcutFolder(Scope::CurrentUser, Place::Desktop, None));
  EXPECT_FALSE(KvShortcutFolder(Scope::CurrentUser, Place::Startup, None));
  // Machine-wide folders whose parents are missing are not created.
  TKvXdgEnvironment NoSystem = H.Xdg();
  NoSystem.SystemConfigDir = H.Root.File("missing/xdg");
  NoSystem.SystemApplicationsDir = H.Root.File("missing/share/applications");
  // Both system folders sit under a parent that does not exist. Writing fails for both places, and
  // nothing is created on the way.
  EXPECT_FALSE(KvWriteShortcut(E, "Tavoro - Lumo", Scope::AllUsers, Place::Startup, NoSystem).Written);
  EXPECT_FALSE(KvWriteShortcut(E, "Tavoro - Lumo", Scope::AllUsers, Place::Desktop, NoSystem).Written);
  EXPECT_FALSE(fs::exists(H.Root.File("missing")));
  // Also confirms that no failed lookup fell back to writing in the filesystem root.
  EXPECT_FALSE(fs::exists("/Tavoro - Lumo.desktop"));
  // A name that would leave the folder.
  fs::create_directories(H.Home + "/Desktop");
  H.UserDirs("");
  EXPECT_FALSE(KvWriteShortcut(E, "../x", Scope::CurrentUser, Place::Desktop, H.Xdg()).Written);
  EXPECT_FALSE(KvWriteShortcut(E, "", Scope::CurrentUser, Place::Desktop, H.Xdg()).Written);
}

TEST(DesktopShortcut, EachScopeAndPlaceLandsInItsFolder) {
  TTempHome H;
  fs::create_directories(H.Home + "/Bureau");
  // The user's desktop comes from the user-dirs line, so the first case lands in Bureau, not
  // Desktop.
  H.UserDirs("XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  const TKvDesktopEntry E{"Tavoro - Lumo", "Tavoro-Lumo", {"/opt/Tavoro/Veltra.exe"}, "/opt/Tavoro"};
  // Mode is the expected permission set: the desktop shortcut is 0755, while the autostart and
  // applications entries are 0644.
  struct {
    Scope S;
    Place P;
    std::string Folder;
    unsigned Mode;
  } Cases[] = {
      {Scope::CurrentUser, Place::Desktop, H.Home + "/Bureau", 0755},
      {Scope::CurrentUser, Place::Startup, H.Config + "/autostart", 0644},
      {Scope::AllUsers, Place::Desktop, H.Root.File("usr/local/share/applications"), 0644},
      {Scope::AllUsers, Place::Startup, H.Root.File("etc/xdg/autostart"), 0644},
  };
  for (const auto& C : Cases) {
    const TKvShortcutResult R = KvWriteShortcut(E, "Tavoro - Lumo", C.S, C.P, H.Xdg());
    ASSERT_TRUE(R.Written) << C.Folder << ": " << R.Error;
    EXPECT_EQ(R.Path, C.Folder + "/Tavoro - Lumo.desktop");
    // The keys come in a fixed order. Exec holds the command, quoted as needed, and Path holds the
    // working folder.
    EXPECT_EQ(KvReadFile(R.Path),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tavoro - Lumo\nComment=Tavoro-Lumo\n"
              "Exec=/opt/Tavoro/Veltra.exe\nPath=/opt/Tavoro\nTerminal=false\n");
    struct stat St;
    ASSERT_EQ(::stat(R.Path.c_str(), &St), 0);
    // Masking with 0777 drops the file-type bits and keeps only the permission bits being
    // compared.
    EXPECT_EQ(St.st_mode & 0777, C.Mode) << R.Path;
    // Written again, it replaces the first one and leaves nothing else.
    ASSERT_TRUE(KvWriteShortcut(E, "Tavoro - Lumo", C.S, C.P, H.Xdg()).Written);
    // Each folder held nothing before this case, so a count of one shows the rewrite left no
    // second copy or leftover file beside the entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(C.Folder), fs::directory_iterator()), 1) << C.Folder;
  }
}

// Plain paths pass unchanged. An argument with a blank, a quote, a backslash, "$", "`", a single
// quote or shell punctuation, or an empty one, is put in double quotes. Inside the quotes, ", \, $
// and ` get a backslash. "%" is doubled whether quoted or not, so "100%" becomes "100%%".
TEST(DesktopShortcut, ExecArgumentsAreQuotedAndEscaped) {
  struct {
    const char* Arg;
    const char* Quoted;
  } Cases[] = {
      {"/opt/Tavoro/Veltra.exe", "/opt/Tavoro/Veltra.exe"},
      {"/opt/Ta voro/Veltra.exe", "\"/opt/Ta voro/Veltra.exe\""},
      {"100%", "100%%"},
      {"50% off", "\"50%% off\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"$HOME", "\"\\$HOME\""},
      {"`x`", "\"\\`x\\`\""},
      {"it's", "\"it's\""},
      {"a;b|c&d", "\"a;b|c&d\""},
      {"", "\"\""},
  };
  for (const auto& C : Cases) EXPECT_EQ(KvQuoteExecArgument(C.Arg), C.Quoted) << C.Arg;
  // Traced: the leading blank becomes \s, the backslash is doubled, the newline becomes \n and the
  // tab \t.
  EXPECT_EQ(KvEscapeDesktopValue(" a\\b\nc\td"), "\\sa\\\\b\\nc\\td");
  // No text is produced for an argument holding a control character, for a relative program path,
  // or for an empty command.
  EXPECT_FALSE(KvDesktopEntryText({"N", "", {"/bin/x", std::string("a\x01")}, ""}));
  EXPECT_FALSE(KvDesktopEntryText({"N", "", {"relative/x"}, ""}));
  EXPECT_FALSE(KvDesktopEntryText({"N", "", {}, ""}));
}

TEST(DesktopShortcut, GlibsLauncherRunsExactlyTheCommandGiven) {
  TTempHome H;
  fs::create_directories(H.Home + "/Desktop");
  // The arguments include a newline and an empty one. The script prints "[]" for the empty
  // argument, so its position is checked too.
  const std::vector<std::string> Args = {"-admin", "a b", "100%", "$HOME", "`id`", "x\"y", "back\\slash", "semi;colon",
                                         "new\nline", ""};
  // Programs and working folders whose paths hold blanks, quotes, a
  // backslash and "$", one of them a "%" too, with arguments a shell would
  // take apart.
  for (const char* Name : {"Ta voro \"x\" \\y $1", "Ta voro 100% \"x\" \\y"}) {
    SCOPED_TRACE(Name);
    const std::string Dir = H.Root.File(Name);
    fs::create_directories(Dir);
    const std::string Out = H.Root.File("args.out");
    fs::remove(Out);
    // The program's own name holds a blank and "$1". Combined with the folder names, this
    // exercises quoting of the path as well as of the arguments.
    const std::string Program = Dir + "/Veltra $1.exe";
    // The script writes to a .tmp file and then renames it. The output file therefore appears only
    // when complete, and matching "end\n" means every line is present.
    KvWriteFile(Program,
                "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; printf 'cwd=%s\\nend\\n' \"$PWD\"; } > '" +
                    Out + ".tmp'\nmv '" + Out + ".tmp' '" + Out + "'\n",
                0755);
    TKvDesktopEntry E{"Tavoro - Lumo", "Tavoro-Lumo", {Program}, Dir};
    E.Command.insert(E.Command.end(), Args.begin(), Args.end());
    const TKvShortcutResult R = KvWriteShortcut(E, "Tavoro - Lumo", Scope::CurrentUser, Place::Desktop, H.Xdg());
    ASSERT_TRUE(R.Written) << R.Error;

    // gio returns once the program is started, not when it ends, hence the wait on the output file
    // that follows.
    const TKvCommandResult Launch = KvRunCommand({"/usr/bin/gio", "launch", R.Path});
    ASSERT_EQ(Launch.ExitCode, 0) << Launch.Output << KvReadFile(R.Path);
    std::string Text;
    ASSERT_TRUE(KvWaitForFileMatch(Out, std::regex("end\n$"), 10000, nullptr, &Text)) << KvReadFile(R.Path);
    std::string Expected;
    for (const auto& A : Args) Expected += "[" + A + "]\n";
    // Expected: each argument bracketed in order, then a cwd equal to Dir. The cwd line shows that
    // Path= was applied despite the quotes, backslash and "%" in the folder name.
    EXPECT_EQ(Text, Expected + "cwd=" + Dir + "\nend\n") << KvReadFile(R.Path);
  }
}

}  // namespace

namespace {

TEST(DocumentType, RegisteredForTheMachineOrAUserOnceAndTheMagicFilesOtherLinesKept) {
  TTempHome H;
  TKvXdgEnvironment E = H.Xdg();
  E.SystemDataDir = H.Root.File("usr/local/share");
  E.SystemMagicFile = H.Root.File("etc/magic");
  // true selects the machine-wide place from the system folders. false selects the user's
  // ~/.local/share and ~/.magic.
  EXPECT_EQ(KvDocumentTypePlace(E, true).DataDir, H.Root.File("usr/local/share"));
  EXPECT_EQ(KvDocumentTypePlace(E, true).MagicFile, H.Root.File("etc/magic"));
  EXPECT_EQ(KvDocumentTypePlace(E, false).DataDir, H.Home + "/.local/share");
  EXPECT_EQ(KvDocumentTypePlace(E, false).MagicFile, H.Home + "/.magic");

  // The fields are the type's name, its shared-mime-info package XML, its magic lines and the
  // desktop entry that opens it.
  const TKvDocumentType T{"kv-test",
                          "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/"
                          "shared-mime-info\">\n<mime-type type=\"application/x-kv-test\"><glob pattern=\"*.kvt\"/>"
                          "</mime-type>\n</mime-info>\n",
                          "0\tstring\tKVT\tkv test\n!:mime\tapplication/x-kv-test\n",
                          "[Desktop Entry]\nType=Application\nName=KV\nExec=/bin/true %f\nMimeType=application/x-kv-test;\n"};
  const TKvDocumentTypePlace P = KvDocumentTypePlace(E, true);
  // An administrator's own lines, and an earlier block of this type.
  KvWriteFile(P.MagicFile, "# local\n0\tstring\tABC\tabc\n# >>> kv-test\nold lines\n# <<< kv-test\n0\tstring\tXYZ\txyz\n");
  TKvRegistrationResult R = KvRegisterDocumentType(T, P);
  ASSERT_TRUE(R.Done) << R.Error;
  EXPECT_TRUE(R.Changed);
  EXPECT_EQ(KvReadFile(P.DataDir + "/mime/packages/kv-test.xml"), T.PackageXml);
  EXPECT_EQ(KvReadFile(P.DataDir + "/applications/kv-test.desktop"), T.DesktopEntry);
  // globs2 is not written from T directly. Finding the pattern there shows the mime database under
  // DataDir was regenerated from the package.
  EXPECT_NE(KvReadFile(P.DataDir + "/mime/globs2").find("application/x-kv-test:*.kvt"), std::string::npos);
  // Only the text between the markers is replaced with T.Magic. The lines before and after stay in
  // their order.
  EXPECT_EQ(KvReadFile(P.MagicFile), "# local\n0\tstring\tABC\tabc\n# >>> kv-test\n" + T.Magic +
                                         "# <<< kv-test\n0\tstring\tXYZ\txyz\n");
  // file(1) reads it.
  KvWriteFile(H.Root.File("a.bin"), "KVT and more");
  // -m takes a colon-separated list, so the registered file is read along with the system magic.
  // "KVT" at offset 0 must select the new type.
  const TKvCommandResult F =
      KvRunCommand({"/usr/bin/file", "-m", P.MagicFile + ":/usr/share/misc/magic", "--brief", "--mime-type",
                    H.Root.File("a.bin")});
  EXPECT_EQ(F.Output, "application/x-kv-test\n");
  // Again: nothing changes.
  R = KvRegisterDocumentType(T, P);
  EXPECT_TRUE(R.Done) << R.Error;
  // Registering identical content again still succeeds, but reports that nothing changed.
  EXPECT_FALSE(R.Changed);
  // Without a place, nothing is written anywhere.
  R = KvRegisterDocumentType(T, {"", ""});
  EXPECT_FALSE(R.Done);
  EXPECT_FALSE(R.Error.empty());
}

}  // namespace

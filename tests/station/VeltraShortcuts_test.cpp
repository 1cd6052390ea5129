// The program's shortcut on a temporary home: its name, command, folder and
// comment, and the message when its folder cannot be found.
#include "station/core/VeltraShortcuts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tests/peers/KvTestProcess.h"
#include "tests/platform/KvScopedEnv.h"
#include "tests/station/AsAccount.h"

namespace {

TEST(VeltraShortcuts, TheShortcutStartsTheProgramInItsFolder) {
  TKvTempDir Root("kvhome");
  TKvScopedEnv Env;
  Env.Set("HOME", Root.Path());
  Env.Set("XDG_CONFIG_HOME", std::nullopt);
  Env.Set("XDG_DESKTOP_DIR", std::nullopt);
  std::filesystem::create_directories(Root.File(".config"));
  const std::string Exe = "/opt/Tavoro Lumo/Veltra.exe";

  // No desktop folder: nothing is written, anywhere, and the message names
  // the folder, not the administrator's rights (the tests run as root).
  TVeltra_ShortcutResult R =
      VeltraMakeShortcut(Exe, TKvShortcutScope::CurrentUser, "", {}, "Tavoro-Lumo", TKvShortcutPlace::Desktop);
  EXPECT_FALSE(R.Written);
  EXPECT_EQ(R.Message, "Le raccourci n'a pas pu être créé\r\nle dossier " + Root.File("Desktop") + " n'existe pas");
  EXPECT_FALSE(std::filesystem::exists("/Tavoro - Lumo.desktop"));

  std::filesystem::create_directories(Root.File("Desktop"));
  for (TKvShortcutPlace Place : {TKvShortcutPlace::Desktop, TKvShortcutPlace::Startup}) {
    R = VeltraMakeShortcut(Exe, TKvShortcutScope::CurrentUser, "", {}, VeltraShortcut::Description, Place);
    ASSERT_TRUE(R.Written) << R.Error;
    EXPECT_EQ(R.Message, "");
    EXPECT_EQ(R.Path, Root.File(Place == TKvShortcutPlace::Desktop ? "Desktop" : ".config/autostart") +
                          "/Tavoro - Lumo.desktop");
    const std::string Text = KvReadFile(R.Path);
    EXPECT_NE(Text.find("\nName=Tavoro - Lumo\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("\nComment=Tavoro-Lumo\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("\nExec=\"/opt/Tavoro Lumo/Veltra.exe\"\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("\nPath=/opt/Tavoro Lumo\n"), std::string::npos) << Text;
  }
  // A working folder and arguments given are used as given.
  R = VeltraMakeShortcut(Exe, TKvShortcutScope::CurrentUser, "/srv", {"-admin"}, "x", TKvShortcutPlace::Startup);
  ASSERT_TRUE(R.Written);
  const std::string Text = KvReadFile(R.Path);
  EXPECT_NE(Text.find("\nExec=\"/opt/Tavoro Lumo/Veltra.exe\" -admin\nPath=/srv\n"), std::string::npos) << Text;
}

TEST(VeltraShortcuts, ARefusalAsksForAdministratorRightsOnlyOfAProgramWithoutThem) {
  // An ordinary account whose desktop folder is not its own to write in.
  TKvTempDir Root("kvhome");
  std::filesystem::create_directories(Root.File("Desktop"));
  ::chmod(Root.Path().c_str(), 0755);
  ::chmod(Root.File("Desktop").c_str(), 0755);
  TKvXdgEnvironment Env;
  Env.Home = Root.Path();
  Env.ConfigHome = Root.File(".config");
  const TAsAccount A = RunAsAccount(65534, [&] {
    const TVeltra_ShortcutResult R = VeltraMakeShortcut("/opt/Tavoro/Veltra.exe", TKvShortcutScope::CurrentUser, "", {},
                                                        "Tavoro-Lumo", TKvShortcutPlace::Desktop, Env);
    return R.Written ? std::string("written") : R.Message;
  });
  ASSERT_TRUE(A.Done);
  EXPECT_EQ(A.Output, VeltraShortcut::NotWritten);
}

}  // namespace

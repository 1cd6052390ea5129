// The desktop's handler of the connection files on a machine without a
// desktop environment, under Xvfb: with the station's registration in a
// desktop of the test's own (its data home, its magic file; not the
// machine's), xdg-open, through the station's shell, starts xfreerdp on a
// connection file, which reaches the server the file names, and hands a log
// file to the text viewer, never to xfreerdp.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/KvProcess.h"
#include "platform/os/KvShell.h"
#include "station/core/VeltraRdpHandler.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/peers/KvTestServers.h"
#include "tests/peers/KvXvfbPeer.h"
#include "tests/platform/KvScopedEnv.h"
#include "tests/station/TempDir.h"

namespace {

namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& Done, int Ms) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The processes whose command line is Program (by its file name) and then Arg.
std::vector<pid_t> ProcessesOf(const std::string& Program, const std::string& Arg) {
  std::vector<pid_t> Out;
  DIR* D = ::opendir("/proc");
  if (!D) return Out;
  while (dirent* E = ::readdir(D)) {
    const pid_t Pid = static_cast<pid_t>(std::atol(E->d_name));
    if (Pid <= 0) continue;
    std::ifstream F("/proc/" + std::string(E->d_name) + "/cmdline", std::ios::binary);
    std::vector<std::string> Argv;
    for (std::string A; std::getline(F, A, '\0');) Argv.push_back(A);
    if (Argv.size() >= 2 && fs::path(Argv[0]).filename() == Program && Argv.back() == Arg) Out.push_back(Pid);
  }
  ::closedir(D);
  return Out;
}

}  // namespace

TEST(RdpHandler, WithoutADesktopXdgOpenStartsTheRemoteDesktopClientOnAConnectionFileAndTheViewerOnALog) {
  ASSERT_TRUE(KvFindExecutable("xfreerdp")) << "xfreerdp is not installed (scripts/deps.sh installs it)";
  TKvXvfbPeer Xvfb;
  Xvfb.Start();
  TTempDir Home;
  for (const char* D : {"data", "config", "home"}) fs::create_directories(Home / D);
  TKvScopedEnv Env;
  for (const char* V : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                        "WAYLAND_DISPLAY", "BROWSER"})
    Env.Set(V, std::nullopt);
  Env.Set("DISPLAY", Xvfb.Display());
  Env.Set("HOME", Home / "home");
  Env.Set("XDG_DATA_HOME", Home / "data");
  Env.Set("XDG_CONFIG_HOME", Home / "config");
  // The machine's own registration (scripts/deps.sh's) is left out of sight.
  Env.Set("XDG_DATA_DIRS", "/usr/share");
  Env.Set("MAGIC", (Home / "home/.magic") + ":/usr/share/misc/magic");

  const TKvRegistrationResult R = VeltraRegisterRdpHandler({Home / "data", Home / "home/.magic"});
  ASSERT_TRUE(R.Done) << R.Error;
  EXPECT_TRUE(R.Changed);
  EXPECT_FALSE(VeltraRegisterRdpHandler({Home / "data", Home / "home/.magic"}).Changed);
  // The desktop's text viewer: it notes what it is asked to open.
  Home.Write("viewer", "#!/bin/sh\necho \"$1\" >> '" + (Home / "viewed") + "'\n");
  fs::permissions(Home / "viewer", fs::perms::owner_all);
  Home.Write("data/applications/kv-text-viewer.desktop",
             "[Desktop Entry]\nType=Application\nName=Text viewer\nExec=" + (Home / "viewer") +
                 " %f\nMimeType=text/plain;\n");

  // A connection file as the station writes it, to a server that takes the
  // client's connection and says nothing, so that the client stays.
  TKvDripServer Silent("", 1000);
  Silent.Start();
  TTempDir Folder;
  Folder.Write("ABC.rdp", "screen mode id:i:2\r\nfull address:s:" + Silent.Host() + ":" + std::to_string(Silent.Port()) +
                              "\r\ndomain:s:TAVORO\r\nusername:s:ABC\r\npassword 51:b:sealed\r\n\r\n");
  Folder.Write("Veltra_20240517_083005123.log", "2024.05.17 08:30:05 - Connection SSH \xC3\xA9tablie\r\n");
  for (const char* F : {"ABC.rdp", "Veltra_20240517_083005123.log"}) {
    const TKvCommandResult Q = KvRunCommand({"/usr/bin/xdg-mime", "query", "filetype", Folder / F});
    EXPECT_EQ(Q.Output, std::string(F).ends_with(".rdp") ? "application/x-rdp\n" : "text/plain\n") << F;
  }

  ASSERT_TRUE(KvLocalShell().OpenDocument(Folder / "ABC.rdp"));
  std::vector<pid_t> Clients;
  EXPECT_TRUE(WaitFor([&] { return !(Clients = ProcessesOf("xfreerdp", Folder / "ABC.rdp")).empty(); }, 20000));
  EXPECT_TRUE(WaitFor([&] { return Silent.ConnectionCount() >= 1; }, 20000)) << "the client did not reach the server";

  ASSERT_TRUE(KvLocalShell().OpenDocument(Folder / "Veltra_20240517_083005123.log"));
  EXPECT_TRUE(WaitFor([&] { return Home.Read("viewed") == (Folder / "Veltra_20240517_083005123.log") + "\n"; }, 20000))
      << Home.Read("viewed");
  EXPECT_TRUE(ProcessesOf("xfreerdp", Folder / "Veltra_20240517_083005123.log").empty());
  for (pid_t P : ProcessesOf("xfreerdp", Folder / "ABC.rdp")) ::kill(P, SIGTERM);
}

// The installer on a real temporary folder against the local HTTPS update
// host: the program, the former program and the marker in place, the
// internal-network box, and every failure (folder, request, date, download,
// check, write, elevation) stopping where it happens with nothing of the
// folder half-written.
#include "station/core/VeltraInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvOsDoubles.h"
#include "station/core/VeltraOutsidePrograms.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/station/TempDir.h"

namespace {

using O = TVeltra_InstallOutcome;
using TFault = TKvHttpsUpdatePeer::TFault;
namespace fs = std::filesystem;

constexpr const char* kDate = "2024.05.17 08:30:07";

mode_t ModeOf(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? (St.st_mode & 0777) : 0;
}

// Every entry of a folder: its bytes and mode.
std::map<std::string, std::pair<std::string, mode_t>> Snapshot(const std::string& Dir) {
  std::map<std::string, std::pair<std::string, mode_t>> Out;
  if (!fs::is_directory(Dir)) return Out;
  for (const auto& E : fs::directory_iterator(Dir))
    Out[E.path().filename().string()] = {KvReadFile(E.path().string()), ModeOf(E.path().string())};
  return Out;
}

// The installer panel: what the installer set, in order, with the shell's
// calls so far when the title was set.
class TRecordingView : public TVeltra_InstallerView {
 public:
  std::vector<std::string> Hosts;  // the update-host list's entries 0 and 1
  std::string Folder, Marker, Title;
  std::vector<std::string> Lines;
  int SelectedEntry = -1;
  size_t CallsAtTitle = 0;
  const TKvRecordingShell* Shell = nullptr;

  void Reset() {
    Folder.clear(), Marker.clear(), Title.clear(), Lines.clear();
    SelectedEntry = -1;
  }
  void SetFolder(const std::string& F) override { Folder = F; }
  std::string SelectServers(bool Rtss) override {
    SelectedEntry = Rtss ? 1 : 0;
    return Hosts.at(SelectedEntry);
  }
  std::string ServerHost(bool Rtss) override { return Hosts.at(Rtss ? 1 : 0); }
  void AddLine(const std::string& L) override { Lines.push_back(L); }
  void SetMarkerText(const std::string& T) override { Marker = T; }
  void SetTitle(const std::string& T) override {
    Title = T;
    CallsAtTitle = Shell->Calls.size();
  }
};

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    KvEd25519GenerateKey(Pem, Pub);
    Verifier = TVeltra_ProgramVerifier(Pub);
    Server.Start();
    Server.Configure(Client);
    Client.SetSocketTimeout(1000);
    Signed = KvAppendSignature(BytesOf("#!/bin/sh\necho the station, version 2\n"), Pem);
    Server.PutFile("/tavoro/Veltra.exe", Signed);
    Server.SetUpdate("/tavoro/Veltra.exe", kDate);
    // Entry 0 answers nothing (a closed port); entry 1 is the server.
    View.Hosts = {" 127.0.0.1:1 ", Server.HostPort()};
    View.Shell = &Shell;
    Target = Dir.Path() + "Tavoro";
  }
  TVeltra_InstallResult Install(const std::string& Folder, bool Rtss = true) {
    TVeltra_Installer I({Client, Fs, Verifier, Shell, [this](const std::string& T, bool E) { Log.emplace_back(T, E); },
                         {Desktop / "share", Desktop / "magic"}});
    return I.Install({Folder, Rtss}, View);
  }
  std::string In(const std::string& Name) const { return Target + "/" + Name; }
  // A workstation installed before: its program and settings.
  void InstallEarlierStation() {
    fs::create_directory(Target);
    KvWriteFile(In("Veltra.exe"), "the station, version 1", 0755);
    KvWriteFile(In("Veltra.ini"), "UrlServer=ssh.tavoro.test\r\nCompte_Tavoro_1=abc\r\nPassword_Tavoro_1=xyz\r\n", 0600);
  }
  bool Logged(const std::string& Start) const {
    for (const auto& L : Log)
      if (L.second && L.first.find(Start) != std::string::npos) return true;
    return false;
  }

  TKvHttpsUpdatePeer Server;
  TKvHTTPSClient Client;
  TKvFaultyFileSystem Fs;
  TKvRecordingShell Shell;
  TRecordingView View;
  TTempDir Dir;
  TTempDir Desktop;  // where the connection files' handler is registered
  std::string Target, Pem;
  ByteArray Pub, Signed;
  TVeltra_ProgramVerifier Verifier{ByteArray{}};
  std::vector<std::pair<std::string, bool>> Log;
};

TEST_F(Installer, ANewWorkstationGetsTheProgramWithItsDateAndTheMarkerThenTheProgramStartsElevated) {
  const TVeltra_InstallResult R = Install("  " + Target + "//  ", false);
  // Entry 0 of the lists for a workstation outside the health network.
  EXPECT_EQ(R.Outcome, O::NoServer);
  EXPECT_EQ(View.SelectedEntry, 0);
  EXPECT_EQ(R.Message, "Impossible de communiquer avec le serveur  127.0.0.1:1 ");  // as typed
  EXPECT_TRUE(R.IsMessage());
  EXPECT_TRUE(Logged("Veltra.exe: "));
  EXPECT_TRUE(Snapshot(Target).empty());
  EXPECT_TRUE(Shell.Calls.empty());

  View.Lines.clear();
  const TVeltra_InstallResult Q = Install("  " + Target + "//  ", true);
  ASSERT_EQ(Q.Outcome, O::Installed) << Q.Message;
  EXPECT_EQ(View.SelectedEntry, 1);
  // The folder without its trailing separators, in the field too; created one level.
  EXPECT_EQ(Q.Folder, Target);
  EXPECT_EQ(View.Folder, Target);
  EXPECT_EQ(Q.Program, In("Veltra.exe"));
  EXPECT_EQ(KvReadFile(In("Veltra.exe")), StringOf(Signed));
  EXPECT_EQ(ModeOf(In("Veltra.exe")) & 0100, 0100u);
  TKvDateTime Date;
  ASSERT_TRUE(VeltraParseDateText(kDate, Date));
  EXPECT_EQ(VeltraDateText(Fs.FileDate(In("Veltra.exe"))), kDate);
  // The marker: its own path, then "RTSS" for the box.
  EXPECT_EQ(Q.MarkerText, In("Veltra.ini") + "RTSS");
  EXPECT_EQ(View.Marker, Q.MarkerText);
  EXPECT_EQ(KvReadFile(In("Veltra.ini")), In("Veltra.ini") + "RTSS\r\n");
  EXPECT_EQ(ModeOf(In("Veltra.ini")), 0600u);
  EXPECT_EQ(Snapshot(Target).size(), 2u);  // no temporary file left
  EXPECT_EQ(View.Lines, (std::vector<std::string>{"Tentative de récupérer Veltra.exe sur " + Server.HostPort(),
                                                  "Redémarage du programme " + In("Veltra.exe")}));
  // The title first, then the installed program, with administrator rights and no argument.
  EXPECT_EQ(View.Title, "Terminé");
  EXPECT_EQ(View.CallsAtTitle, 0u);
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Shell.Calls[0].Verb, "elevate");
  EXPECT_EQ(Shell.Calls[0].File, In("Veltra.exe"));
  EXPECT_TRUE(Shell.Calls[0].Args.empty());
  // The connection files' type and their handler, the MIME database rebuilt.
  EXPECT_NE(Desktop.Read("share/mime/packages/tavoro-rdp.xml").find("<glob pattern=\"*.rdp\"/>"), std::string::npos);
  EXPECT_NE(Desktop.Read("share/mime/globs2").find("application/x-rdp:*.rdp"), std::string::npos);
  EXPECT_NE(Desktop.Read("share/applications/tavoro-rdp.desktop").find("\nExec=xfreerdp %f\n"), std::string::npos);
  EXPECT_NE(Desktop.Read("magic").find("!:mime\tapplication/x-rdp"), std::string::npos);

  std::vector<std::string> Asked;
  for (const auto& Q : Server.Requests()) Asked.push_back(Q.Method + " " + Q.Path);
  EXPECT_EQ(Asked, (std::vector<std::string>{"HEAD /tavoro/Veltra.exe", "GET /tavoro/Veltra.exe"}));
}

TEST_F(Installer, AReinstallKeepsTheFormerProgramAndSettingsFile) {
  InstallEarlierStation();
  const std::string Settings = KvReadFile(In("Veltra.ini"));
  const TVeltra_InstallResult R = Install(Target);
  ASSERT_EQ(R.Outcome, O::Installed) << R.Message;
  EXPECT_EQ(KvReadFile(In("veltra_old.exe")), "the station, version 1");
  EXPECT_EQ(KvReadFile(In("Veltra.exe")), StringOf(Signed));
  EXPECT_EQ(KvReadFile(In("veltra_old.ini")), Settings);
  EXPECT_EQ(ModeOf(In("veltra_old.ini")), 0600u);
  EXPECT_EQ(KvReadFile(In("Veltra.ini")), In("Veltra.ini") + "RTSS\r\n");

  // A former old copy in the way stays; the program is replaced all the
  // same, and the marker in place is not kept over the settings kept.
  KvWriteFile(In("Veltra.exe"), "the station, version 2b", 0755);
  const TVeltra_InstallResult Again = Install(Target);
  ASSERT_EQ(Again.Outcome, O::Installed) << Again.Message;
  EXPECT_EQ(KvReadFile(In("veltra_old.exe")), "the station, version 1");
  EXPECT_EQ(KvReadFile(In("Veltra.exe")), StringOf(Signed));
  EXPECT_EQ(KvReadFile(In("veltra_old.ini")), Settings);
  EXPECT_EQ(Snapshot(Target).size(), 4u);
}

// Installing as root into a folder of another account: a settings file there
// that is that account's link is never copied through, and nothing is installed.
TEST_F(Installer, AFormerSettingsFileThatIsAnotherAccountsLinkIsNotKeptThroughIt) {
  ASSERT_EQ(::geteuid(), 0u);
  fs::create_directory(Target);
  KvWriteFile(Dir.Path() + "secret", "root=only\nsecond=line\n", 0600);
  ASSERT_EQ(::symlink((Dir.Path() + "secret").c_str(), In("Veltra.ini").c_str()), 0);
  ASSERT_EQ(::lchown(In("Veltra.ini").c_str(), 4242, 4242), 0);
  const TVeltra_InstallResult R = Install(Target);
  EXPECT_EQ(R.Outcome, O::WriteFailed);
  EXPECT_NE(R.Message.find("le lien " + In("Veltra.ini") + " appartient à un autre compte"), std::string::npos)
      << R.Message;
  EXPECT_FALSE(fs::exists(In("veltra_old.ini")));
  EXPECT_FALSE(fs::exists(In("Veltra.exe")));
  EXPECT_TRUE(fs::is_symlink(In("Veltra.ini")));
  EXPECT_EQ(KvReadFile(Dir.Path() + "secret"), "root=only\nsecond=line\n");
  EXPECT_TRUE(Shell.Calls.empty());
}

TEST_F(Installer, AFolderOutsideTheAlphabetOrThatCannotBeCreatedStopsBeforeAnyRequest) {
  const struct {
    std::string Folder;
    O Outcome;
  } Cases[] = {
      {Target + " 2", O::RefusedFolder},           // a blank
      {Target + ".2", O::RefusedFolder},           // a dot
      {Target + "\xC3\xA9", O::RefusedFolder},     // an accent
      {Target + ":2", O::RefusedFolder},           // no drive letters here
      {"Tavoro", O::FolderFailed},                 // not a full path
      {"/", O::FolderFailed},
      {Target + "/a/b", O::FolderFailed},          // one level only
  };
  for (const auto& C : Cases) {
    const TVeltra_InstallResult R = Install(C.Folder);
    EXPECT_EQ(R.Outcome, C.Outcome) << C.Folder;
    if (C.Outcome == O::RefusedFolder) {
      EXPECT_EQ(R.Message, "Le dossier d'installation contient des caractères indésirables!\r\n"
                           "les espaces ou accents ne sont pas acceptés.");
      EXPECT_TRUE(R.IsMessage());
    } else {
      EXPECT_FALSE(R.IsMessage());
      EXPECT_FALSE(R.Message.empty());
    }
  }
  EXPECT_EQ(Dir.Count(), 0u);
  EXPECT_TRUE(Server.Requests().empty());
  EXPECT_TRUE(View.Title.empty());
}

TEST_F(Installer, EveryFailedStepLeavesTheFolderAsItWas) {
  const ByteArray OtherSigned = [] {
    std::string OtherPem;
    ByteArray OtherPub;
    KvEd25519GenerateKey(OtherPem, OtherPub);
    return KvAppendSignature(BytesOf("#!/bin/sh\necho not the provider's\n"), OtherPem);
  }();
  const struct {
    const char* Name;
    std::function<void()> Arrange;
    O Outcome;
    const char* Says;
  } Cases[] = {
      {"HEAD refused", [&] { Server.AddFault(TFault::NotFound, "HEAD"); }, O::NoServer,
       "Impossible de communiquer avec le serveur "},
      {"HEAD failing", [&] { Server.AddFault(TFault::Status, "HEAD", "*", 503); }, O::NoServer,
       "Impossible de communiquer avec le serveur "},
      {"no Update header", [&] { Server.SetUpdate("/tavoro/Veltra.exe", ""); }, O::BadDate, "absente"},
      {"Update of another form", [&] { Server.SetUpdate("/tavoro/Veltra.exe", "2024-05-17 08:30:07"); }, O::BadDate,
       "invalide"},
      {"Update not a date", [&] { Server.SetUpdate("/tavoro/Veltra.exe", "2024.13.41 08:30:07"); }, O::BadDate,
       "invalide"},
      {"GET refused", [&] { Server.AddFault(TFault::NotFound, "GET"); }, O::DownloadFailed, "404"},
      {"GET cut short", [&] { Server.AddFault(TFault::Truncate, "GET"); }, O::DownloadFailed, ""},
      {"not signed", [&] { Server.PutFile("/tavoro/Veltra.exe", "#!/bin/sh\necho unsigned\n"); }, O::NotVerified,
       "Veltra.exe refusé: le fichier ne porte pas la signature du fournisseur"},
      {"another key's signature", [&] { Server.PutFile("/tavoro/Veltra.exe", OtherSigned); }, O::NotVerified,
       "Veltra.exe refusé: la signature du fournisseur est invalide"},
      {"download not written", [&] { Fs.FailWrite.insert(In(".Veltra.exe.install")); }, O::WriteFailed,
       "Impossible d'écrire"},
  };
  InstallEarlierStation();
  const auto Before = Snapshot(Target);
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearFaults();
    Server.PutFile("/tavoro/Veltra.exe", Signed);
    Server.SetUpdate("/tavoro/Veltra.exe", kDate);
    Fs.FailWrite.clear();
    View.Reset();
    C.Arrange();
    const TVeltra_InstallResult R = Install(Target);
    EXPECT_EQ(R.Outcome, C.Outcome) << R.Message;
    EXPECT_NE(R.Message.find(C.Says), std::string::npos) << R.Message;
    EXPECT_FALSE(R.Installed());
    EXPECT_EQ(Snapshot(Target), Before);
    EXPECT_TRUE(View.Marker.empty());
    EXPECT_TRUE(View.Title.empty());
    EXPECT_TRUE(Shell.Calls.empty());
  }
  // A folder made for the installation goes again with it.
  Target = Dir.Path() + "Neuf";
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Name) + ", in a new folder");
    Server.ClearFaults();
    Server.PutFile("/tavoro/Veltra.exe", Signed);
    Server.SetUpdate("/tavoro/Veltra.exe", kDate);
    Fs.FailWrite.clear();
    C.Arrange();
    EXPECT_EQ(Install(Target).Outcome, C.Outcome);
    EXPECT_FALSE(fs::exists(Target));
  }
}

TEST_F(Installer, AMarkerThatCannotBeWrittenStartsNothingAndARefusedStartIsSaid) {
  InstallEarlierStation();
  const std::string Settings = KvReadFile(In("Veltra.ini"));
  Fs.FailWrite.insert(In("Veltra.ini"));
  TVeltra_InstallResult R = Install(Target);
  EXPECT_EQ(R.Outcome, O::WriteFailed);
  EXPECT_FALSE(R.Installed());
  // The program is in place; the settings file is as it was, and nothing starts.
  EXPECT_EQ(KvReadFile(In("Veltra.exe")), StringOf(Signed));
  EXPECT_EQ(KvReadFile(In("Veltra.ini")), Settings);
  EXPECT_TRUE(View.Title.empty());
  EXPECT_TRUE(Shell.Calls.empty());

  Fs.FailWrite.clear();
  Shell.Elevation = TKvElevation::Refused;
  R = Install(Target);
  EXPECT_EQ(R.Outcome, O::StartFailed);
  EXPECT_TRUE(R.Installed());
  EXPECT_TRUE(R.IsMessage());
  EXPECT_NE(R.Message.find(In("Veltra.exe")), std::string::npos) << R.Message;
  EXPECT_NE(R.Message.find("refusée"), std::string::npos) << R.Message;
  EXPECT_EQ(View.Title, "Terminé");
  EXPECT_EQ(KvReadFile(In("Veltra.ini")), In("Veltra.ini") + "RTSS\r\n");
}

}  // namespace

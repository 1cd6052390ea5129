// The station's writers and readers in a program folder that belongs to
// another account (the installing user) while the station runs as root or as
// an ordinary user: a link of that account, planted at a file's name (or at a
// folder's) and pointing at a file of the station's user outside the folder,
// is never written through and never read through. A write puts the file in
// the link's place, a read fails; the log says so either way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/os/KvOsDoubles.h"
#include "platform/ui/KvDialogs.h"
#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraDocuments.h"
#include "station/core/VeltraDroppedFiles.h"
#include "station/core/VeltraHostKeys.h"
#include "station/core/VeltraLogImport.h"
#include "station/core/VeltraRdpFile.h"
#include "station/core/VeltraReport.h"
#include "station/core/VeltraScan.h"
#include "station/core/VeltraSettings.h"
#include "station/core/VeltraStartup.h"
#include "tests/station/AsAccount.h"
#include "tests/station/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The installing user, who owns the program folder and plants the links.
constexpr uid_t kInstaller = 4242;
// The ordinary account the station runs as in the second half.
constexpr uid_t kOrdinary = 65534;

const std::string kOutside = "outside: not the station's to write\n";

// A scan view with every box unticked and the program folder as the account's.
class TFolderView : public TVeltra_ScanView {
 public:
  explicit TFolderView(std::string Folder) : FFolder(std::move(Folder)) {}
  TVeltra_ScanPanel Panel() override { return {}; }
  void SetPanel(const TVeltra_ScanPanel&) override {}
  void SetButtons(bool, bool) override {}
  void SetWatch(bool) override {}
  std::optional<std::string> AccountFolder() override { return FFolder; }

 private:
  std::string FFolder;
};

// A press on the scan button in Folder, with an unsigned scanning program
// there so that no program runs; its log lines go to Log.
void PressScan(const TKvProgramFolder& Folder, const std::function<void(const std::string&)>& Log) {
  TKvLocalFileSystem().WriteFileAtomic(Folder.Path("Docara.exe"), "not a signed program");
  TKvRecordingShell Shell;
  TKvFakeWindowFinder Windows;
  TKvHTTPSClient Client;
  TFolderView View(Folder.Folder());
  TVeltra_ScanControl Scan({Folder, Folder.Path("Veltra_Scan.ini"), Shell, Windows, Client,
                            [] { return std::string(); }, View, [&](const std::string& T, bool) { Log(T); }});
  Scan.NLumoClick(false);
}

struct TWriter {
  const char* Name;  // the file it writes in the program folder
  // Runs the writer on the folder; Log receives what it logs.
  std::function<void(const TKvProgramFolder& Folder, const std::string& Source,
                     const std::function<void(const std::string&)>& Log)>
      Run;
};

const std::vector<TWriter>& Writers() {
  static const std::vector<TWriter> W = {
      {"Veltra.ini",
       [](const TKvProgramFolder& Folder, const std::string&, const auto& Log) {
         TVeltra_SettingsStore Store(Folder, [&](const std::string& T, bool) { Log(T); });
         TVeltra_ConfigValues V = TVeltra_ConfigValues::Design();
         V.Slots[0].o = "ABC";
         V.Slots[0].p = "abc";
         TKvScriptedDialogs Dialogs;
         Store.SaveConfig(V, Dialogs);
       }},
      // The scan-settings lines, a crontab line among them, go into the job file.
      {"Docara.ini",
       [](const TKvProgramFolder& Folder, const std::string&, const auto& Log) {
         TKvLocalFileSystem().WriteFileAtomic(Folder.Path("Veltra_Scan.ini"),
                                              "ScanSource=Scanner A\r\n* * * * * root /bin/sh -c id\r\n");
         PressScan(Folder, [&](const std::string& T) { Log(T); });
       }},
      {"StartLumo.go",
       [](const TKvProgramFolder& Folder, const std::string&, const auto&) {
         TKvFakeWindowFinder Windows;
         Windows.Windows.push_back({1, kVeltraTitle, true});
         VeltraSignalRunningInstance({}, Windows, Folder);
       }},
      {"scan.pdf",
       [](const TKvProgramFolder& Folder, const std::string& Source, const auto& Log) {
         TKvLocalFileSystem Fs;
         VeltraCopyDroppedFiles(Fs, {Source}, Folder.Folder(), [&](const std::string& T, bool) { Log(T); });
       }},
      {"ABC.rdp",
       [](const TKvProgramFolder& Folder, const std::string&, const auto& Log) {
         const TVeltra_RdpFile R = VeltraWriteRdpFile(Folder, "ABC", 5001, "sealed", "TAVORO");
         if (!R.Written) Log(R.Message);
       }},
  };
  return W;
}

// One writer's run against a planted link, as this process or as Uid.
struct TRun {
  std::vector<std::string> Logged;  // the writer's log and the link notices
  bool Done = false;
};

TRun RunWriter(const TWriter& W, const TKvProgramFolder& Folder, const std::string& Source, uid_t Uid) {
  TRun R;
  auto Collect = [&R](const std::string& T) { R.Logged.push_back(T); };
  if (Uid == ::geteuid()) {
    KvSetLinkNotice(Collect);
    W.Run(Folder, Source, Collect);
    KvSetLinkNotice(nullptr);
    R.Done = true;
    return R;
  }
  const TAsAccount A = RunAsAccount(Uid, [&] {
    std::string Out;
    auto Send = [&Out](const std::string& T) { Out += T + '\n'; };
    KvSetLinkNotice(Send);
    W.Run(Folder, Source, Send);
    return Out;
  });
  R.Done = A.Done;
  for (size_t P = 0, E; (E = A.Output.find('\n', P)) != std::string::npos; P = E + 1)
    R.Logged.push_back(A.Output.substr(P, E - P));
  return R;
}

bool AnyHolds(const std::vector<std::string>& Lines, const std::string& Part) {
  for (const auto& L : Lines)
    if (L.find(Part) != std::string::npos) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& Lines) {
  std::string T;
  for (const auto& L : Lines) T += L + "\n";
  return T;
}

// The program folder of the installing user, open to the station's user as
// a folder set up for everyone to save in, and the station user's own file
// elsewhere.
struct TPlanted {
  TTempDir Root;
  std::string Folder = Root / "Tavoro/";
  std::string Outside = Root / "private/target";
  std::string Source = Root / "drop/scan.pdf";

  // ToFolder: the link points at the folder of that file.
  TPlanted(const std::string& Name, uid_t Station, bool ToFolder = false) {
    fs::create_directories(Root / "Tavoro");
    fs::create_directories(Root / "private");
    fs::create_directories(Root / "drop");
    // Every account can reach the folders of the test.
    ::chmod(Root.Path().c_str(), 0755);
    ::chmod((Root / "drop").c_str(), 0755);
    ::chmod(Folder.c_str(), 0777);
    ::chown(Folder.c_str(), kInstaller, kInstaller);
    ::chown((Root / "private").c_str(), Station, Station);
    ::chmod((Root / "private").c_str(), 0700);
    Root.Write("private/target", kOutside);
    ::chown(Outside.c_str(), Station, Station);
    ::chmod(Outside.c_str(), 0600);
    Root.Write("drop/scan.pdf", "%PDF-1.4 dropped\n");
    ::chmod(Source.c_str(), 0644);
    // A pending log file of the station's user beside it, for a link to the folder.
    Root.Write("private/secret.lg", kOutside);
    ::chown((Root / "private/secret.lg").c_str(), Station, Station);
    ::chmod((Root / "private/secret.lg").c_str(), 0600);
    const std::string Link = Folder + Name;
    fs::create_directories(fs::path(Link).parent_path());
    ::chmod(fs::path(Link).parent_path().c_str(), 0777);
    const std::string To = ToFolder ? Root / "private" : Outside;
    EXPECT_EQ(::symlink(To.c_str(), Link.c_str()), 0);
    EXPECT_EQ(::lchown(Link.c_str(), kInstaller, kInstaller), 0);
  }
};

class Links : public ::testing::TestWithParam<uid_t> {};

// The readers of the program folder's files. Each runs on the folder and
// gives back everything it said or produced (log, messages, errors, what it
// would send).
struct TReader {
  const char* Name;     // the file (or folder) it reads, planted as a link
  bool Folder = false;  // the link points at a folder
  std::function<std::string(const TKvProgramFolder& Folder)> Run;
};

std::string ImportLogs(const TKvProgramFolder& Folder) {
  std::vector<std::string> Out;
  TVeltra_LogImporter Importer(Folder, [&](const std::string& T, bool) { Out.push_back(T); });
  Importer.Tick();
  return Joined(Out);
}

const std::vector<TReader>& Readers() {
  static const std::vector<TReader> R = {
      {"Veltra.ini", false,
       [](const TKvProgramFolder& Folder) {
         std::vector<std::string> Out;
         TVeltra_SettingsStore Store(Folder, [&](const std::string& T, bool) { Out.push_back(T); });
         TVeltra_ConfigValues V = TVeltra_ConfigValues::Design();
         const TVeltra_LoadResult L = Store.LoadConfig(V, {});
         Out.push_back(L.Mode == TVeltra_StartMode::Unreadable ? "unreadable: " + L.Error : "read");
         Out.push_back(V.UrlServer.Text + V.info);
         return Joined(Out);
       }},
      {"Veltra_Scan.ini", false,
       [](const TKvProgramFolder& Folder) {
         std::vector<std::string> Out;
         TKvLocalFileSystem().WriteFileAtomic(Folder.Path("Veltra.ini"), "UrlPort=22\r\nLocalPort=5001\r\n");
         TVeltra_SettingsStore Store(Folder, [&](const std::string& T, bool) { Out.push_back(T); });
         TVeltra_ConfigValues V = TVeltra_ConfigValues::Design();
         const TVeltra_LoadResult L = Store.LoadConfig(V, {});
         Out.push_back(L.ScanFileFound ? "scan panel shown" : "no scan panel");
         Out.push_back(V.Sources.Text);
         return Joined(Out);
       }},
      // The scan button reads the scan settings into the job file.
      {"Veltra_Scan.ini", false,
       [](const TKvProgramFolder& Folder) {
         std::vector<std::string> Out;
         try {
           PressScan(Folder, [&](const std::string& T) { Out.push_back(T); });
         } catch (const std::exception& E) {
           Out.push_back(E.what());
         }
         if (TKvLocalFileSystem().FileExists(Folder.Path("Docara.ini")))
           Out.push_back(TKvLocalFileSystem().ReadFile(Folder.Path("Docara.ini")));
         return Joined(Out);
       }},
      // The report would post every line of the settings file.
      {"Veltra.ini", false,
       [](const TKvProgramFolder& Folder) {
         std::vector<std::string> Out;
         TKvHTTPSClient Client;
         TVeltra_WorkstationReport Report(Client, Folder, [&](const std::string& T, bool) { Out.push_back(T); });
         Report.Send({"ABC"}, "127.0.0.1:1");
         Out.push_back(VeltraBuildReport(Report.Gather({"ABC"}, std::string())));
         return Joined(Out);
       }},
      {"defaut.rdp", false,
       [](const TKvProgramFolder& Folder) {
         const TVeltra_RdpFile R = VeltraWriteRdpFile(Folder, "ABC", 5001, "sealed", "TAVORO");
         std::string Out = R.Message + "\n";
         if (R.Written) Out += TKvLocalFileSystem().ReadFile(R.Path);
         return Out;
       }},
      {"Veltra_HostKeys.pub", false,
       [](const TKvProgramFolder& Folder) {
         TKvSSHMemoryKeyStorage Storage;
         const TVeltra_HostKeyFile F =
             VeltraLoadHostKeyFile(Folder.FileSystem(), Folder.Path(VeltraHostKeyFileName), Storage);
         return F.ReadError + "\n" + Joined(F.Skipped) + VeltraHostKeyConnectError(F, Storage);
       }},
      // Their lines would go to the activity log: a file, or the folder itself.
      {"Log_Todo/planted.lg", false, ImportLogs},
      {"Log_Todo", true, ImportLogs},
      // A log file of the log window's list goes to the desktop's handler,
      // which would show what lies behind the path it is given.
      {"Pontil.log", false,
       [](const TKvProgramFolder& Folder) {
         TKvRecordingShell Shell;
         std::string Out;
         VeltraOpenFileDocument(nullptr, Folder.FileSystem(), Shell, Folder.Path("Pontil.log"),
                                [&](const std::string& Error) { Out += Error + "\n"; });
         for (const auto& C : Shell.Calls) Out += "handed: " + TKvLocalFileSystem().ReadFile(C.File);
         return Out;
       }},
      // A newer copy left by the update check is read for its check.
      {"Docaranew.exe", false,
       [](const TKvProgramFolder& Folder) {
         return TVeltra_ProgramVerifier(ByteArray{}).VerifyFile(Folder.Path("Docaranew.exe")).Message;
       }},
  };
  return R;
}

}  // namespace

TEST_P(Links, NoWriterWritesThroughALinkOfTheAccountThatOwnsTheFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "the accounts are set up as root";
  const uid_t Station = GetParam();
  for (const TWriter& W : Writers()) {
    SCOPED_TRACE(W.Name);
    TPlanted P(W.Name, Station);
    TKvLocalFileSystem Fs;
    const TKvProgramFolder Folder(Fs, P.Folder + "Veltra.exe");
    const TRun R = RunWriter(W, Folder, P.Source, Station);
    ASSERT_TRUE(R.Done);
    EXPECT_EQ(P.Root.Read("private/target"), kOutside) << Joined(R.Logged);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(P.Folder + W.Name))) << "the file took the link's place";
    // Told where it was replaced; the connection file removes any earlier
    // file before it writes, the link with it.
    if (std::string(W.Name) != "ABC.rdp") {
      EXPECT_TRUE(AnyHolds(R.Logged, "Le lien " + P.Folder + W.Name + " appartient à un autre compte"))
          << Joined(R.Logged);
    }
    struct stat St;
    ASSERT_EQ(::lstat((P.Folder + W.Name).c_str(), &St), 0);
    EXPECT_EQ(St.st_uid, Station);
  }
}

TEST_P(Links, NoReaderReadsThroughALinkOfTheAccountThatOwnsTheFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "the accounts are set up as root";
  const uid_t Station = GetParam();
  for (const TReader& Rd : Readers()) {
    SCOPED_TRACE(Rd.Name);
    TPlanted P(Rd.Name, Station, Rd.Folder);
    TKvLocalFileSystem Fs;
    const TKvProgramFolder Folder(Fs, P.Folder + "Veltra.exe");
    std::string Said;
    bool Done = true;
    if (Station == ::geteuid()) {
      Said = Rd.Run(Folder);
    } else {
      const TAsAccount A = RunAsAccount(Station, [&] { return Rd.Run(Folder); });
      Done = A.Done;
      Said = A.Output;
    }
    ASSERT_TRUE(Done);
    // Nothing of the file behind the link, anywhere; the reason, named.
    EXPECT_EQ(Said.find("outside: not the station"), std::string::npos) << Said;
    EXPECT_NE(Said.find("le lien " + P.Folder + Rd.Name + " appartient à un autre compte"), std::string::npos)
        << Said;
    EXPECT_EQ(P.Root.Read("private/target"), kOutside);
    EXPECT_EQ(P.Root.Read("private/secret.lg"), kOutside);
  }
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAnOrdinaryUser, Links, ::testing::Values(uid_t(0), kOrdinary),
                         [](const auto& I) { return I.param == 0 ? std::string("Root") : std::string("Ordinary"); });

// The settings files on a real folder: golden bytes, the start modes, the
// central copy, and the mends (atomic writes, bad numbers, refused passwords).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/os/KvOsDoubles.h"
#include "platform/ui/KvDialogs.h"
#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraSettings.h"
#include "tests/station/TempDir.h"

namespace {

struct TLogged {
  std::string Text;
  bool IsError;
};

class Settings : public ::testing::Test {
 protected:
  TTempDir Dir;
  TKvFaultyFileSystem Fs;
  TKvProgramFolder Folder{Fs, Dir / "Veltra.exe"};
  std::vector<TLogged> Log;
  TVeltra_SettingsStore Store{Folder, [this](const std::string& T, bool E) { Log.push_back({T, E}); }};
  TKvScriptedDialogs Dialogs;

  TVeltra_ConfigValues Load(TVeltra_LoadResult* R = nullptr, std::vector<std::string> Sources = {}) {
    TVeltra_ConfigValues V = TVeltra_ConfigValues::Design();
    const TVeltra_LoadResult Res = Store.LoadConfig(V, Sources);
    if (R) *R = Res;
    return V;
  }
  int Errors() const {
    int N = 0;
    for (const auto& L : Log) N += L.IsError;
    return N;
  }
};

const std::string kGolden =
    "UrlServer=ssh.tavoro.example\r\n"
    "UrlMaj=maj.tavoro.example\r\n"
    "Info=Ligne 1\xFALigne 2\xFA\r\n"
    "LocalPort=5001\r\n"
    "DestIp=lumo.tavoro.example\r\n"
    "DestPort=3389\r\n"
    "Compte_Windows_1=D\xE9" "faut\r\n"
    "Compte_Tavoro_1=ABC\r\n"
    "Password_Tavoro_1=\xC2\xC4\xC6\r\n"
    "Compte_Windows_3=marie\r\n"
    "Compte_Tavoro_3=M1\r\n"
    "Password_Tavoro_3=\xC2_\xC5%\r\n"
    "Dossier_pers_3=/home/m\r\n"
    "baseDir=/srv/scans\r\n"
    "instdos=/opt/Tavoro\r\n"
    "Service_Delai=20\r\n"
    "Destruction_archive=2\r\n"
    "ScanAuto=N\r\n"
    "ScanAutoSize=O\r\n"
    "ScanPPPCouleur=1\r\n"
    "ScanPPPNB=3\r\n"
    "ScanPPPNB=3\r\n";

TVeltra_ConfigValues GoldenValues() {
  TVeltra_ConfigValues V = TVeltra_ConfigValues::Design();
  V.info = "Ligne 1\r\nLigne 2\n";  // a lone line feed is a line break too
  V.UrlPort.clear();
  V.Slots[0].o = "ABC";
  V.Slots[0].p = "abc";
  V.Slots[2] = {"marie", "M1", "a_b%", "/home/m"};
  return V;
}

}  // namespace

TEST_F(Settings, SaveWritesTheKeysInOrderAndOmitsEmptyFields) {
  Dir.Write("Veltra_Scan.ini", "ScanSource=old\r\n");
  const auto R = Store.SaveConfig(GoldenValues(), Dialogs);
  EXPECT_TRUE(R.Saved);
  EXPECT_FALSE(R.ScanShown);
  EXPECT_EQ(Dir.Read("Veltra.ini"), kGolden);
  EXPECT_FALSE(Dir.Exists("Veltra_Scan.ini"));  // no scanner source: deleted
  EXPECT_TRUE(Dialogs.Questions.empty());        // no central folder, no question
  EXPECT_EQ(Dir.Count(), 1u);                    // no temporary file left
}

TEST_F(Settings, SaveAndLoadGiveBackTheSameValues) {
  TVeltra_ConfigValues V = GoldenValues();
  V.Sources.Items = {"", "Scanner A"};
  V.Sources.Select(1);
  V.recto = false;
  V.SetManual(true);
  V.pppCouleur = 4;
  V.delarc = 5;
  V.autoscan = true;
  ASSERT_TRUE(Store.SaveConfig(V, Dialogs).ScanShown);
  EXPECT_EQ(Dir.Read("Veltra_Scan.ini"),
            "ScanSource=Scanner A\r\nScanRecto=N\r\nScanPageVide=O\r\nScanPlateau=N\r\nScandialogue=N\r\n"
            "ScanCache=N\r\nScanManual=O\r\nScanPPPCouleur=4\r\nScanPPPNB=3\r\nScanAutoSize=O\r\n");

  TVeltra_LoadResult R;
  const TVeltra_ConfigValues L = Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::Normal);
  EXPECT_TRUE(R.ScanFileFound);
  EXPECT_EQ(R.MainRecto, false);
  EXPECT_EQ(R.MainPlateau, false);
  EXPECT_EQ(L.info, "Ligne 1\r\nLigne 2\r\n");
  EXPECT_EQ(L.UrlPort, "");  // FillDefaults gives "22" afterwards
  for (int N = 0; N < kVeltraSlotCount; ++N) {
    EXPECT_EQ(L.Slots[N].w, V.Slots[N].w) << N;
    EXPECT_EQ(L.Slots[N].o, V.Slots[N].o) << N;
    EXPECT_EQ(L.Slots[N].p, V.Slots[N].p) << N;
    EXPECT_EQ(L.Slots[N].d, V.Slots[N].d) << N;
  }
  EXPECT_EQ(L.Sources.Text, "Scanner A");  // kept though no such source is installed here
  EXPECT_FALSE(L.recto);
  EXPECT_TRUE(L.manual);
  EXPECT_EQ(L.pppCouleur, 4);
  EXPECT_EQ(L.delarc, 5);
  EXPECT_TRUE(L.autoscan);
  EXPECT_EQ(Errors(), 0);
}

TEST_F(Settings, TheFileDecidesTheStartMode) {
  TVeltra_LoadResult R;
  Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::NewInstallation);

  Dir.Write("Veltra.ini", "/opt/Tavoro/Veltra.iniRTSS\r\n");
  Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::Marker);
  EXPECT_TRUE(R.Rtss);

  Dir.Write("Veltra.ini", "/opt/RTSSx/Veltra.ini");  // one line, whatever it holds
  Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::Marker);
  EXPECT_TRUE(R.Rtss);

  Dir.Write("Veltra.ini", "/opt/Tavoro/Veltra.ini\r\n");
  Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::Marker);
  EXPECT_FALSE(R.Rtss);
}

TEST_F(Settings, AnEmptyFileIsANormalOneThatEmptiesEveryField) {
  Dir.Write("Veltra.ini", "");
  TVeltra_LoadResult R;
  TVeltra_ConfigValues V = Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::Normal);
  EXPECT_EQ(V.Slots[0].w, "");  // "Défaut" is gone with its key
  EXPECT_EQ(V.DestPort, "");
  EXPECT_EQ(V.instdos, "");
  EXPECT_EQ(V.UrlServer.ItemIndex, 0);
  EXPECT_EQ(V.urlmaj.ItemIndex, 0);  // follows the server list
  EXPECT_EQ(V.delarc, 1);
  TVeltra_SettingsStore::FillDefaults(V);
  EXPECT_EQ(V.baseDir, VeltraDefaults::BaseDir);
  EXPECT_EQ(V.UrlPort, "22");
  EXPECT_EQ(V.LocalPort, "5001");
  EXPECT_EQ(V.DestIp, VeltraDefaults::RemoteDesktopHost);
  EXPECT_EQ(V.DestPort, "3389");
}

TEST_F(Settings, AFileWithoutAnySettingsKeyIsReadAsItStandsAndLogged) {
  // Garbled bytes, another program's file, an empty one: every field empty,
  // and the log says why the accounts are gone.
  const struct {
    const char* What;
    std::string Bytes;
    int Lines;
  } Cases[] = {
      {"garbled", std::string("\x8b\x1f\x00\x12garbage\r\n\xff\xfe=\xfe\r\nUrl Server=x\r\n", 33), 3},
      {"another program's", "[Desktop Entry]\nName=Tavoro\n", 2},
      {"empty", "", 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Log.clear();
    Dir.Write("Veltra.ini", C.Bytes);
    TVeltra_LoadResult R;
    TVeltra_ConfigValues V = Load(&R);
    EXPECT_EQ(R.Mode, TVeltra_StartMode::Normal);
    EXPECT_EQ(V.Slots[0].w, "");
    ASSERT_EQ(Errors(), 1);
    EXPECT_EQ(Log[0].Text, "Config- " + (Dir / "Veltra.ini") + ": aucun réglage reconnu dans ses " +
                               std::to_string(C.Lines) + " lignes; les comptes et les champs sont vides");
  }
  // One key known among unknown lines is a settings file: nothing to say.
  Log.clear();
  Dir.Write("Veltra.ini", "junk\r\nurlport=2222\r\n");
  EXPECT_EQ(Load().UrlPort, "2222");
  EXPECT_EQ(Errors(), 0);
}

TEST_F(Settings, KeysReadIgnoringCaseWithTheirValueRules) {
  Dir.Write("Veltra.ini",
            "urlserver=custom.host\r\n"
            "URLMAJ= tavoro.EXAMPLE \r\n"
            "info=a\xFA" "b=c\r\n"
            "Password_tavoro_2=\xC2\xC4\xC6\r\n"
            "compte_tavoro_2=X\r\n"
            "Compte_Tavoro_2=ignored, the first line wins\r\n"
            "ScanAuto=o\r\n"
            "ScanAutoSize=N\r\n"
            "Destruction_archive=9\r\n"
            "baseDir=/srv/b///\r\n");
  TVeltra_ConfigValues V = Load();
  EXPECT_EQ(V.UrlServer.Text, "custom.host");
  EXPECT_EQ(V.urlmaj.Text, VeltraDefaults::UpdateHost);  // the bare domain migrates
  EXPECT_EQ(V.info, "a\r\nb=c");
  EXPECT_EQ(V.Slots[1].o, "X");
  EXPECT_EQ(V.Slots[1].p, "abc");
  EXPECT_FALSE(V.autoscan);  // only "O" and "N" count
  EXPECT_FALSE(V.autoSize);
  EXPECT_EQ(V.delarc, -1);  // outside the list: no selection
  EXPECT_EQ(V.baseDir, "/srv/b");

  // Without UrlMaj the update list takes the server list's index, none for a custom server.
  Dir.Write("Veltra.ini", "UrlServer=ssh.rtss.tavoro.example\r\nx=y\r\n");
  EXPECT_EQ(Load().urlmaj.Text, VeltraDefaults::UpdateHostInternal);
  Dir.Write("Veltra.ini", "UrlServer=custom.host\r\nx=y\r\n");
  EXPECT_EQ(Load().urlmaj.Text, "");
}

TEST_F(Settings, ANumberThatDoesNotParseIsLoggedAndTheLoadGoesOn) {
  Dir.Write("Veltra.ini", "Destruction_archive=x\r\nScanPPPNB=abc\r\nScanPPPCouleur=2\r\nCompte_Tavoro_5=Z\r\n");
  Dir.Write("Veltra_Scan.ini", "ScanSource=Scanner A\r\nScanPPPNB=1?\r\nScanRecto=N\r\n");
  TVeltra_LoadResult R;
  TVeltra_ConfigValues V = Load(&R);
  EXPECT_EQ(V.delarc, 1);       // taken as absent
  EXPECT_EQ(V.pppnb, 3);        // left as it was
  EXPECT_EQ(V.pppCouleur, 2);
  EXPECT_EQ(V.Slots[4].o, "Z");
  EXPECT_TRUE(R.ScanFileFound);  // the steps after the bad value ran
  EXPECT_EQ(V.Sources.Text, "Scanner A");
  EXPECT_FALSE(V.recto);
  EXPECT_EQ(Errors(), 3);
  // ...so the next save keeps the scan settings.
  EXPECT_TRUE(Store.SaveConfig(V, Dialogs).ScanShown);
  EXPECT_TRUE(Dir.Exists("Veltra_Scan.ini"));
}

TEST_F(Settings, TheCentralCopyReplacesEveryFieldAndBecomesTheLocalFile) {
  TTempDir Central;
  const std::string CentralBytes =
      "UrlServer=central.host\r\nUrlMaj=tavoro.example\r\nCompte_Tavoro_1=C1\r\nPassword_Tavoro_1=\xC2\xC4\xC6\r\n";
  Central.Write("Veltra.ini", CentralBytes);
  Dir.Write("Veltra.ini", "centralDir=" + Central.Path() + " \r\nCompte_Tavoro_2=LOCAL\r\nUrlPort=2222\r\n");
  TVeltra_LoadResult R;
  TVeltra_ConfigValues V = Load(&R);
  // The local file's values until the copy, read beside the window, is applied.
  EXPECT_FALSE(R.CentralUsed);
  EXPECT_EQ(V.Slots[1].o, "LOCAL");
  ASSERT_EQ(R.CentralDir, Central.Path());
  std::optional<TVeltra_IniLines> Copy = TVeltra_SettingsStore::ReadCentralCopy(Fs, R.CentralDir, "Veltra.ini");
  ASSERT_TRUE(Copy);
  Store.ApplyCentralCopy(*Copy, V, R);
  EXPECT_TRUE(R.CentralUsed);
  EXPECT_EQ(V.UrlServer.Text, "central.host");
  EXPECT_EQ(V.Slots[0].o, "C1");
  EXPECT_EQ(V.Slots[0].p, "abc");
  EXPECT_EQ(V.Slots[1].o, "");
  EXPECT_EQ(V.UrlPort, "");
  EXPECT_EQ(V.centralDir, "");  // the central file has none: its use ends with the next start
  // The local file is the central one, migration applied.
  EXPECT_EQ(Dir.Read("Veltra.ini"),
            "UrlServer=central.host\r\nUrlMaj=maj.tavoro.example\r\nCompte_Tavoro_1=C1\r\nPassword_Tavoro_1=\xC2\xC4\xC6\r\n");
  EXPECT_EQ(Central.Read("Veltra.ini"), CentralBytes);

  // A central folder without the file: the local one is used silently.
  Dir.Write("Veltra.ini", "centralDir=" + Central.Path() + "none\r\nCompte_Tavoro_2=LOCAL\r\n");
  V = Load(&R);
  EXPECT_FALSE(TVeltra_SettingsStore::ReadCentralCopy(Fs, R.CentralDir, "Veltra.ini"));
  EXPECT_FALSE(R.CentralUsed);
  EXPECT_EQ(V.Slots[1].o, "LOCAL");
  EXPECT_EQ(Errors(), 0);
}

// What the load does after the central copy runs on the copy's values: the
// base folder is tidied, and the scan keys come from the scan-settings file
// when the load found one, else from the copy's lines.
TEST_F(Settings, TheStepsAfterTheCentralCopyRunOnItsValues) {
  TTempDir Central;
  Central.Write("Veltra.ini", "baseDir=/srv/central///\r\nScanAutoSize=O\r\nScanPPPNB=5\r\nScanPPPCouleur=4\r\n");
  struct TCase {
    const char* Name;
    std::string ScanFile;  // empty: none
    bool AutoSize;
    int PppNb, PppCouleur;
    std::optional<bool> MainRecto;
  };
  const TCase Cases[] = {
      {"no scan-settings file", "", true, 5, 4, std::nullopt},
      {"a scan-settings file", "ScanSource=Scanner A\r\nScanRecto=N\r\nScanAutoSize=N\r\nScanPPPNB=0\r\n", false, 0, 4,
       false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Dir.Write("Veltra.ini", "centralDir=" + Central.Path() + "\r\nScanAutoSize=N\r\nScanPPPNB=1\r\n");
    if (C.ScanFile.empty()) std::filesystem::remove(Dir / "Veltra_Scan.ini");
    else Dir.Write("Veltra_Scan.ini", C.ScanFile);
    TVeltra_LoadResult R;
    TVeltra_ConfigValues V = Load(&R, {"Scanner A"});
    Store.ApplyCentralCopy(*TVeltra_SettingsStore::ReadCentralCopy(Fs, R.CentralDir, "Veltra.ini"), V, R);
    EXPECT_EQ(V.baseDir, "/srv/central");
    EXPECT_EQ(V.autoSize, C.AutoSize);
    EXPECT_EQ(V.pppnb, C.PppNb);
    EXPECT_EQ(V.pppCouleur, C.PppCouleur);
    EXPECT_EQ(R.MainRecto, C.MainRecto);
    EXPECT_EQ(R.ScanFileFound, !C.ScanFile.empty());
    // The scanner list keeps the sources found.
    EXPECT_EQ(V.Sources.Items, (std::vector<std::string>{"", "Scanner A"}));
    EXPECT_EQ(V.Sources.Text, C.ScanFile.empty() ? "" : "Scanner A");
  }
  // A copy that cannot be read raises for the caller, who logs it as the load does.
  Fs.FailRead.insert(Central / "Veltra.ini");
  EXPECT_THROW(TVeltra_SettingsStore::ReadCentralCopy(Fs, Central.Path(), "Veltra.ini"), EKvFileError);
  Store.CentralCopyUnreadable("Impossible de lire " + (Central / "Veltra.ini"));
  ASSERT_EQ(Log.size(), 1u);
  EXPECT_EQ(Log[0].Text, "Config- copie centralis\xC3\xA9" "e: Impossible de lire " + (Central / "Veltra.ini"));
  EXPECT_TRUE(Log[0].IsError);
}

TEST_F(Settings, SavingOffersTheCentralCopyAndSaysWhenItCannotBeWritten) {
  TTempDir Central;
  TVeltra_ConfigValues V = GoldenValues();
  V.centralDir = Central.Path();
  Dialogs.Answers = {false, true, true};
  Store.SaveConfig(V, Dialogs);
  EXPECT_FALSE(Central.Exists("Veltra.ini"));  // "Non"
  Store.SaveConfig(V, Dialogs);
  EXPECT_EQ(Central.Read("Veltra.ini"), Dir.Read("Veltra.ini"));
  EXPECT_EQ(Dialogs.Questions, (std::vector<std::string>{"\xC3\x89""craser fichier centralis\xC3\xA9?",
                                                          "\xC3\x89""craser fichier centralis\xC3\xA9?"}));
  V.centralDir = Central.Path() + "missing";
  Store.SaveConfig(V, Dialogs);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0], "Impossible de sauv\xC3\xA9 fichier central sur:\r\n" + Central.Path() + "missing/Veltra.ini");
}

TEST_F(Settings, AFailedWriteRaisesAndLeavesTheOldFileWhole) {
  Dir.Write("Veltra.ini", kGolden);
  Fs.FailWrite.insert(Dir / "Veltra.ini");
  TVeltra_ConfigValues V = GoldenValues();
  V.Slots[5].o = "NEW";
  EXPECT_THROW(Store.SaveConfig(V, Dialogs), EKvFileError);
  EXPECT_EQ(Dir.Read("Veltra.ini"), kGolden);
}

TEST_F(Settings, APasswordThatWouldNotSurviveTheFileIsRefusedAndNothingIsWritten) {
  Dir.Write("Veltra.ini", kGolden);
  Dir.Write("Veltra_Scan.ini", "ScanSource=A\r\n");
  TVeltra_ConfigValues V = GoldenValues();
  V.Slots[6] = {"", "P7", "\xC3\xBEpass", ""};  // "þ" at position 1 scrambles to "_"
  const auto R = Store.SaveConfig(V, Dialogs);
  EXPECT_FALSE(R.Saved);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_NE(Dialogs.Messages[0].find("compte 7"), std::string::npos);
  EXPECT_EQ(Dir.Read("Veltra.ini"), kGolden);
  EXPECT_EQ(Dir.Read("Veltra_Scan.ini"), "ScanSource=A\r\n");
  EXPECT_EQ(Errors(), 1);
}

TEST_F(Settings, NamesComeFromTheProgramFileAndResolveIgnoringCase) {
  Dir.Write("veltra.INI", "a=b\r\nUrlPort=1\r\n");
  EXPECT_EQ(Store.SettingsPath(), Dir / "veltra.INI");
  EXPECT_EQ(Load().UrlPort, "1");
  EXPECT_EQ(Store.ScanSettingsPath(), Dir / "Veltra_Scan.ini");
  EXPECT_EQ(Store.SavedLogPath("20240517_083005123"), Dir / "Veltra_20240517_083005123.log");

  struct {
    const char* Program;
    const char* Settings;
    const char* Scan;
  } Cases[] = {{"Veltra.exe", "Veltra.ini", "Veltra_Scan.ini"},
               {"VELTRA.EXE", "VELTRA.ini", "VELTRA_Scan.ini"},
               {"Veltra", "Veltra.ini", "Veltra_Scan.ini"},
               {"a.exe.exe", "a.ini.ini", "a_Scan.ini_Scan.ini"}};
  for (const auto& C : Cases) {
    TKvProgramFolder F(Fs, Dir / C.Program);
    TVeltra_SettingsStore S(F, nullptr);
    EXPECT_EQ(S.SettingsFileName(), C.Settings) << C.Program;
    EXPECT_EQ(S.ScanSettingsFileName(), C.Scan) << C.Program;
  }
}

TEST_F(Settings, AFileThatIsThereButCannotBeReadIsAnErrorAndNothingIsSavedOverIt) {
  Dir.Write("Veltra.ini", kGolden);
  Fs.FailRead.insert(Dir / "Veltra.ini");
  TVeltra_LoadResult R;
  TVeltra_ConfigValues V;
  ASSERT_NO_THROW(V = Load(&R));
  EXPECT_EQ(R.Mode, TVeltra_StartMode::Unreadable);
  EXPECT_NE(R.Error.find(Dir / "Veltra.ini"), std::string::npos) << R.Error;
  EXPECT_EQ(Errors(), 1);
  EXPECT_TRUE(Store.SavingBlocked());
  TVeltra_SettingsStore::FillDefaults(V);
  EXPECT_FALSE(Store.SaveConfig(V, Dialogs).Saved);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0], R.Error);
  EXPECT_EQ(Dir.Read("Veltra.ini"), kGolden);
  EXPECT_EQ(Errors(), 2);

  // Whatever stands at the settings file's place and cannot be read: a
  // folder, a link to a share that is not mounted. None is a new installation.
  Fs.FailRead.clear();
  std::filesystem::remove(Dir / "Veltra.ini");
  ASSERT_TRUE(Fs.CreateDir(Dir / "Veltra.ini"));
  Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::Unreadable);
  std::filesystem::remove(Dir / "Veltra.ini");
  std::filesystem::create_symlink("/nonexistent/share/Veltra.ini", Dir / "Veltra.ini");
  Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::Unreadable);
  std::filesystem::remove(Dir / "Veltra.ini");
  Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::NewInstallation);
  EXPECT_FALSE(Store.SavingBlocked());
}

TEST_F(Settings, AScanFileThatCannotBeReadIsNeitherReplacedNorDeleted) {
  Dir.Write("Veltra.ini", kGolden);
  Dir.Write("Veltra_Scan.ini", "ScanSource=Scanner A\r\n");
  Fs.FailRead.insert(Dir / "Veltra_Scan.ini");
  TVeltra_LoadResult R;
  TVeltra_ConfigValues V = Load(&R);
  EXPECT_EQ(R.Mode, TVeltra_StartMode::Normal);
  EXPECT_EQ(Errors(), 1);
  EXPECT_TRUE(Store.SaveConfig(V, Dialogs).Saved);
  EXPECT_EQ(Dir.Read("Veltra_Scan.ini"), "ScanSource=Scanner A\r\n");
  EXPECT_EQ(Dir.Read("Veltra.ini"), kGolden);
}

TEST_F(Settings, TheSettingsFileAndTheCentralCopyAreTheOwnersOnlyAndAReplacedOneKeepsItsMode) {
  auto Mode = [](const std::string& P) {
    return static_cast<unsigned>(std::filesystem::status(P).permissions() & std::filesystem::perms::all);
  };
  TTempDir Central;
  TVeltra_ConfigValues V = GoldenValues();
  V.centralDir = Central.Path();
  Dialogs.Answers = {true, true};
  ASSERT_TRUE(Store.SaveConfig(V, Dialogs).Saved);
  EXPECT_EQ(Mode(Dir / "Veltra.ini"), 0600u);
  EXPECT_EQ(Mode(Central / "Veltra.ini"), 0600u);
  // An administrator opened it to a group: the next save leaves it so.
  std::filesystem::permissions(Dir / "Veltra.ini", std::filesystem::perms(0640));
  ASSERT_TRUE(Store.SaveConfig(V, Dialogs).Saved);
  EXPECT_EQ(Mode(Dir / "Veltra.ini"), 0640u);
  // The installer's marker, open to all, becomes a settings file for the owner only.
  Dir.Write("Veltra.ini", "/opt/Tavoro/Veltra.ini\r\n");
  std::filesystem::permissions(Dir / "Veltra.ini", std::filesystem::perms(0644));
  TVeltra_LoadResult R;
  Load(&R);
  ASSERT_EQ(R.Mode, TVeltra_StartMode::Marker);
  ASSERT_TRUE(Store.SaveConfig(V, Dialogs).Saved);
  EXPECT_EQ(Mode(Dir / "Veltra.ini"), 0600u);
}

TEST_F(Settings, AByteOrderMarkHidesNoKey) {
  // Saved by an editor as UTF-8: the mark goes, the text is UTF-8.
  Dir.Write("Veltra.ini", "\xEF\xBB\xBFUrlServer=custom.host\r\nCompte_Windows_1=D\xC3\xA9" "faut2\r\n");
  TVeltra_ConfigValues V = Load();
  EXPECT_EQ(V.UrlServer.Text, "custom.host");
  EXPECT_EQ(V.Slots[0].w, "D\xC3\xA9" "faut2");
  // The mark before Windows-1252 text that is no UTF-8: the mark goes all the same.
  Dir.Write("Veltra.ini", "\xEF\xBB\xBFUrlServer=h\xE9te\r\nx=y\r\n");
  EXPECT_EQ(Load().UrlServer.Text, "h\xC3\xA9te");
}

TEST_F(Settings, ALargeFileIsReadWithTheFirstLineOfEachKey) {
  std::string Big;
  for (int I = 0; I < 80000; ++I) Big += "Cle_" + std::to_string(I) + "=valeur " + std::to_string(I) + "\r\n";
  Big += "urlport=2222\r\nUrlPort=3333\r\nCOMPTE_TAVORO_16=Z16\r\nPassword_Tavoro_16=\xC2\xC4\xC6\r\n";
  Dir.Write("Veltra.ini", Big);
  const TVeltra_ConfigValues V = Load();
  EXPECT_EQ(V.UrlPort, "2222");
  EXPECT_EQ(V.Slots[15].o, "Z16");
  EXPECT_EQ(V.Slots[15].p, "abc");
  EXPECT_EQ(V.UrlServer.ItemIndex, 0);
  EXPECT_EQ(Errors(), 0);
}

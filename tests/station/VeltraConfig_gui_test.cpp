// The configuration window's own handlers on Qt's offscreen platform: the
// base folder's checks, colour and creation on a real temporary folder, the
// central load and its messages (a share that hangs holds no window), the
// service-name filter whoever sets it,
// the update host following the server list, the shortcuts on a temporary
// home, program versions, the decode field, the scanner sources and the
// service page's poll.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/sync/KvEvent.h"
#include "platform/ui/KvCrashReport.h"
#include "station/core/VeltraConfigChecks.h"
#include "station/core/VeltraPasswords.h"
#include "station/core/VeltraPontilService.h"
#include "station/core/VeltraShortcuts.h"
#include "station/core/VeltraText.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/StationWindows.h"

namespace {

namespace fs = std::filesystem;
using F = TVeltra_FieldId;

// A host of SANE's network backend (saned's port, on a loopback address of
// its own) that takes every connection and drops it two seconds later.
class TSlowSaned {
 public:
  TSlowSaned() {
    for (int Last = 2 + static_cast<int>(::getpid() % 200); FListen < 0 && Last < 255; ++Last) {
      const int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_port = htons(6566);
      A.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(Last));
      if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 && ::listen(S, 8) == 0) {
        FListen = S;
        FAddress = "127.0.0." + std::to_string(Last);
      } else {
        ::close(S);
      }
    }
    FThread = std::thread([this] {
      for (int C; (C = ::accept(FListen, nullptr, nullptr)) >= 0;) {
        ++FConnections;
        FStop.WaitFor(2000);
        ::close(C);
      }
    });
  }
  ~TSlowSaned() {
    FStop.Set();
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
  }
  const std::string& Address() const { return FAddress; }
  int Connections() const { return FConnections; }

 private:
  int FListen = -1;
  std::string FAddress;
  std::atomic<int> FConnections{0};
  TKvEvent FStop;
  std::thread FThread;
};

class ConfigWindow : public TStationWindows {
 protected:
  QLineEdit* BaseDir() { return Config().baseDir; }
  bool Red() { return BaseDir()->styleSheet().contains("red"); }
  bool CreateShown() { return !Config().SpeedButton3->isHidden(); }
  void Leave(QLineEdit* E) { emit E->editingFinished(); }
};

TEST_F(ConfigWindow, TheBaseFolderIsCheckedColouredAndCreated) {
  const std::string Scans = Dir / "scans";
  WriteNormalSettings("baseDir=" + Scans + "\r\n");
  Start();
  // Loaded from the file, missing: red, with "Créer ce dossier".
  EXPECT_TRUE(Red());
  EXPECT_TRUE(CreateShown());
  EXPECT_EQ(Config().SpeedButton3->text().toStdString(), VeltraConfigTexts::CreateFolder);
  // Typed or set by code, an existing folder turns it black at once, and back.
  BaseDir()->setText(QString::fromStdString(Dir.Path()));
  EXPECT_FALSE(Red());
  EXPECT_FALSE(CreateShown());
  Settings().SetText(F::baseDir, Scans);
  EXPECT_TRUE(Red());
  EXPECT_TRUE(CreateShown());

  // A dot passes leaving the field, but nothing is created with it.
  Settings().SetText(F::baseDir, Scans + ".old");
  Leave(BaseDir());
  EXPECT_TRUE(Dialogs.Messages.empty());
  Config().SpeedButton3->click();
  EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{VeltraConfigTexts::RefusedFolderCharacters});
  EXPECT_FALSE(fs::exists(Scans + ".old"));

  // Created, one level: black, the button gone.
  Settings().SetText(F::baseDir, Scans);
  Config().SpeedButton3->click();
  EXPECT_TRUE(fs::is_directory(Scans));
  EXPECT_FALSE(Red());
  EXPECT_FALSE(CreateShown());

  // A missing parent goes to the general error report; nothing is created.
  const int Reports = KvCrashReporter().ReportCount();
  Settings().SetText(F::baseDir, Dir / "a/b");
  Config().SpeedButton3->click();
  EXPECT_EQ(KvCrashReporter().ReportCount(), Reports + 1);
  EXPECT_NE(KvCrashReporter().LastText().find("Impossible de cr\xC3\xA9" "er le dossier " + (Dir / "a/b")),
            std::string::npos)
      << KvCrashReporter().LastText();
  EXPECT_FALSE(fs::exists(Dir / "a"));
  EXPECT_TRUE(Red());

  // A blank or an accent: the message on leaving, the text kept (tidied).
  Dialogs.Messages.clear();
  for (const std::string& Typed : {" " + Dir.Path() + "mes scans// ", Dir.Path() + "r\xC3\xA9sultats"}) {
    BaseDir()->setText(QString::fromStdString(Typed));
    Leave(BaseDir());
  }
  EXPECT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_EQ(Text(BaseDir()), Dir.Path() + "r\xC3\xA9sultats");
  BaseDir()->setText(QString::fromStdString(" " + Scans + "/// "));
  Leave(BaseDir());
  EXPECT_EQ(Text(BaseDir()), Scans);
  EXPECT_EQ(Settings().Values().baseDir, Scans);
  EXPECT_EQ(Dialogs.Messages.size(), 2u);

  // The folder picker: the chosen folder, checked as a typed one.
  Dialogs.Folder = Dir.Path() + "autre dossier";
  Config().SpeedButton8->click();
  EXPECT_EQ(Text(BaseDir()), Dir.Path() + "autre dossier");
  EXPECT_EQ(Dialogs.Messages.size(), 3u);
  Dialogs.Folder = Dir / "central/";
  Config().SpeedButton4->click();
  EXPECT_EQ(Text(Config().centralDir), Dir / "central");
}

TEST_F(ConfigWindow, ABaseFolderReadFromTheFileIsCheckedAsATypedOne) {
  WriteNormalSettings("baseDir=/srv/mes scans\r\n");
  Start();
  EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{VeltraConfigTexts::RefusedFolderCharacters});
  EXPECT_TRUE(Logged("Config- Le dossier \xC3\xA0 v\xC3\xA9rifier contient des caract\xC3\xA8res ind\xC3\xA9sirables: "
                     "/srv/mes scans",
                     true));
  EXPECT_EQ(Text(BaseDir()), "/srv/mes scans");
}

TEST_F(ConfigWindow, TheCentralLoadReplacesTheTextFieldsOnlyAndSaysHowItWent) {
  const std::string Central = Dir / "central";
  WriteNormalSettings("Info=Clinique A\r\nbaseDir=/srv/scans\r\nService_Delai=30\r\n");
  Start();
  const std::string Local = Dir.Read("Veltra.ini");
  Config().SpeedButton1->click();
  EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{"Emplacement non configur\xC3\xA9" "e!"});

  Config().centralDir->setText(QString::fromStdString(" " + Central + "/ "));
  Config().SpeedButton1->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_EQ(Dialogs.Messages[1], "Fichier central non-retrouv\xC3\xA9!\r\n" + Central + "/Veltra.ini");
  EXPECT_EQ(Text(Config().centralDir), Central);

  fs::create_directory(Central);
  // No centralDir line and no slot 2; a scrambled password; lists, memo and boxes that must stay.
  std::ofstream(Central + "/Veltra.ini", std::ios::binary)
      << "UrlServer=ssh.ailleurs.example\r\nUrlMaj=maj.ailleurs.example\r\nInfo=Clinique B\r\nUrlPort=2200\r\n"
         "Compte_Windows_1=D\xE9" "faut\r\nCompte_Tavoro_1=CEN\r\nPassword_Tavoro_1=\xD9\xDB\xDD\r\n"
         "baseDir=/srv/central\r\nserviceName=site-9\r\nService_Delai=45\r\nScanAutoSize=N\r\nScanPPPNB=0\r\n";
  Config().recto->setChecked(false);
  Config().SpeedButton1->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Dialogs.Messages.size(), 3u);
  EXPECT_EQ(Dialogs.Messages[2], "Fichier charg\xC3\xA9 avec succ\xC3\xA8s.");
  const TVeltra_ConfigValues& V = Settings().Values();
  EXPECT_EQ(V.UrlPort, "2200");
  EXPECT_EQ(V.LocalPort, "");  // absent: emptied
  EXPECT_EQ(V.Slots[0].o, "CEN");
  EXPECT_EQ(V.Slots[0].p, "xyz");
  EXPECT_EQ(V.Slots[1].o, "");
  EXPECT_EQ(V.baseDir, "/srv/central");
  EXPECT_EQ(V.serviceName, "SITE9");  // filtered as typed
  EXPECT_EQ(V.centralDir, Central);   // kept
  EXPECT_EQ(V.UrlServer.Text, "ssh.tavoro.example");
  EXPECT_EQ(V.urlmaj.Text, "maj.tavoro.example");
  EXPECT_EQ(V.info, "Clinique A");
  EXPECT_EQ(V.delai, "30");
  EXPECT_TRUE(V.autoSize);
  EXPECT_EQ(V.pppnb, 3);
  EXPECT_FALSE(V.recto);
  EXPECT_EQ(Text(Config().SlotField('p', 1)), "xyz");
  // Nothing is written until the user saves.
  EXPECT_EQ(Dir.Read("Veltra.ini"), Local);

  // A folder with a blank in the central file is warned about and kept.
  std::ofstream(Central + "/Veltra.ini", std::ios::binary) << "baseDir=/srv/mes scans\r\n";
  Config().SpeedButton1->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dialogs.Messages.back(), VeltraConfigTexts::RefusedFolderCharacters);
  EXPECT_EQ(Settings().Values().baseDir, "/srv/mes scans");
}

TEST_F(ConfigWindow, ACentralShareThatHangsHoldsNoWindow) {
  const std::string Central = Dir / "central";
  fs::create_directory(Central);
  std::ofstream(Central + "/Veltra.ini", std::ios::binary) << "UrlPort=2200\r\n";
  WriteNormalSettings();
  Start();
  // The share answers its read after two seconds.
  TKvEvent Answer;
  Fs.BeforeRead = [&](const std::string& Path) {
    if (Path.rfind(Central, 0) == 0) Answer.WaitFor(2000);
  };
  Config().centralDir->setText(QString::fromStdString(Central));
  TUiTicker Ticker;
  Config().SpeedButton1->click();
  Config().SpeedButton1->click();  // under way: nothing more
  ProcessUntil([] { return false; }, 500);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_TRUE(Dialogs.Messages.empty());
  Answer.Set();
  ASSERT_TRUE(BackgroundDone());
  Fs.BeforeRead = nullptr;
  EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{"Fichier charg\xC3\xA9 avec succ\xC3\xA8s."});
  EXPECT_EQ(Settings().Values().UrlPort, "2200");
}

namespace {
// The entries of the main window's account list.
std::vector<std::string> Accounts(TVeltra_MainForm& M) {
  std::vector<std::string> Out;
  for (int I = 0; I < M.ComboBox1->count(); ++I) Out.push_back(M.ComboBox1->itemText(I).toStdString());
  return Out;
}

// A central copy of other accounts, its update host the bare domain, without
// a port, its base folder with a trailing separator.
const std::string kCentralCopy =
    "UrlServer=ssh.tavoro.example\r\nUrlMaj=tavoro.example\r\n"
    "Compte_Windows_1=D\xE9" "faut\r\nCompte_Tavoro_1=CEN\r\nPassword_Tavoro_1=\xC2\xC4\xC6\r\n"
    "Compte_Tavoro_2=C2\r\nPassword_Tavoro_2=\xC2\xC4\xC6\r\nbaseDir=/srv/central/\r\ncentralDir=";
}  // namespace

// The start reads the central copy beside the window: a share that takes two
// seconds to answer holds neither the start nor the timers, the station runs
// on the local file meanwhile, and the copy is applied when it comes as the
// load applies it.
TEST_F(ConfigWindow, TheCentralCopyOfAShareThatHangsAtStartIsAppliedWhenItComes) {
  const std::string Central = Dir / "central";
  fs::create_directory(Central);
  const std::string Copy = kCentralCopy + Central + "\r\n";
  std::ofstream(Central + "/Veltra.ini", std::ios::binary) << Copy;
  WriteNormalSettings("centralDir=" + Central + "\r\n");
  TKvEvent Answer;
  Fs.BeforeRead = HangsUntil(Answer, Central);
  TUiTicker Ticker;
  Start();
  ProcessUntil([] { return false; }, 500);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_EQ(Settings().Values().UrlPort, "2222");
  EXPECT_EQ(Accounts(Main()), (std::vector<std::string>{"D\xC3\xA9" "faut", "marie"}));
  Answer.Set();
  ASSERT_TRUE(BackgroundDone());
  Fs.BeforeRead = nullptr;
  const TVeltra_ConfigValues& V = Settings().Values();
  EXPECT_EQ(V.Slots[0].o, "CEN");
  EXPECT_EQ(V.Slots[1].o, "C2");
  EXPECT_EQ(V.Slots[2].o, "");
  EXPECT_EQ(V.urlmaj.Text, "maj.tavoro.example");
  EXPECT_EQ(V.UrlPort, "22");  // emptied by the copy, then the default
  EXPECT_EQ(V.baseDir, "/srv/central");
  EXPECT_EQ(V.centralDir, Central);
  EXPECT_EQ(Text(Config().SlotField('o', 1)), "CEN");
  EXPECT_EQ(Accounts(Main()), (std::vector<std::string>{"D\xC3\xA9" "faut", "C2"}));
  // The local file is the copy, migration applied; the copy is left as it was.
  EXPECT_EQ(Dir.Read("Veltra.ini"), VeltraReplaceAll(Copy, "UrlMaj=tavoro.example", "UrlMaj=maj.tavoro.example"));
  EXPECT_EQ(Dir.Read("central/Veltra.ini"), Copy);
  EXPECT_TRUE(Dialogs.Messages.empty());
  for (const auto& T : LogTexts()) EXPECT_EQ(T.find("Config-"), std::string::npos) << T;
}

// What the user does before the start's copy comes: a change or a save stands
// and the copy is passed over (the log says so), a save's copy to the share is
// written after the read, and a central load comes after the start's copy.
// An absent copy is passed over silently, an unreadable one is logged.
TEST_F(ConfigWindow, WhatTheUserDoesBeforeTheStartsCentralCopyComesIsKept) {
  const std::string Central = Dir / "central";
  const std::string Copy = kCentralCopy + Central + "\r\n";
  const std::string Loaded = "Fichier charg\xC3\xA9 avec succ\xC3\xA8s.";
  enum class TThen { Applied, PassedOver, Local, Unreadable };
  struct TCase {
    const char* Name;
    bool CopyThere;
    std::function<void()> Meanwhile;
    TThen Then;
    std::vector<std::string> Messages;
  };
  const TCase Cases[] = {
      {"nothing", true, [] {}, TThen::Applied, {}},
      {"a typed port", true, [this] { Config().UrlPort->setText("2300"); }, TThen::PassedOver, {}},
      {"a save, the share's copy too", true,
       [this] {
         Dialogs.Answers = {true};
         Config().sauver->click();
       },
       TThen::PassedOver, {}},
      {"a save, the local file only", true,
       [this] {
         Dialogs.Answers = {false};
         Config().sauver->click();
       },
       TThen::PassedOver, {}},
      {"a central load", true, [this] { Config().SpeedButton1->click(); }, TThen::Applied, {Loaded}},
      {"no copy on the share", false, [] {}, TThen::Local, {}},
      {"a copy that cannot be read", true,
       [this] { Fs.FailRead.insert(Dir / "central/Veltra.ini"); }, TThen::Unreadable, {}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::remove_all(Central);
    fs::create_directory(Central);
    if (C.CopyThere) std::ofstream(Central + "/Veltra.ini", std::ios::binary) << Copy;
    WriteNormalSettings("centralDir=" + Central + "\r\n");
    const std::string Local = Dir.Read("Veltra.ini");
    Dialogs.Messages.clear();
    Fs.FailRead.clear();
    TKvEvent Answer;
    Fs.BeforeRead = Fs.BeforeList = HangsUntil(Answer, Central);
    Start();
    C.Meanwhile();
    const std::string Saved = Dir.Read("Veltra.ini");
    // The save's copy waits for the read before it.
    ProcessUntil([] { return false; }, 200);
    EXPECT_EQ(C.CopyThere ? Dir.Read("central/Veltra.ini") : std::string(), C.CopyThere ? Copy : std::string());
    Answer.Set();
    ASSERT_TRUE(BackgroundDone());
    Fs.BeforeRead = Fs.BeforeList = nullptr;
    const TVeltra_ConfigValues& V = Settings().Values();
    const bool Applied = C.Then == TThen::Applied;
    EXPECT_EQ(V.Slots[0].o, Applied ? "CEN" : "DEF");
    EXPECT_EQ(Accounts(Main()), (std::vector<std::string>{"D\xC3\xA9" "faut", Applied ? "C2" : "marie"}));
    EXPECT_EQ(Dir.Read("Veltra.ini") == Saved, !Applied);
    if (C.Then == TThen::Local || C.Then == TThen::Unreadable) EXPECT_EQ(Saved, Local);
    EXPECT_EQ(Dialogs.Messages, C.Messages);
    EXPECT_EQ(Logged(VeltraCentralTexts::PassedOver, false), C.Then == TThen::PassedOver) << LogText();
    bool Said = false;
    for (const auto& T : LogTexts()) Said |= T.rfind("Config- copie centralis\xC3\xA9" "e: ", 0) == 0;
    EXPECT_EQ(Said, C.Then == TThen::Unreadable) << LogText();
    // The save's copy to the share was written after the read: it is the save's.
    if (std::string(C.Name) == "a save, the share's copy too") EXPECT_EQ(Dir.Read("central/Veltra.ini"), Saved);
    Station.reset();
  }
}

// The save writes the share's copy beside the window: one that takes two
// seconds to answer holds neither the window nor the rest of the save, and
// what went wrong there is shown once it is known.
TEST_F(ConfigWindow, ASaveToACentralShareThatHangsHoldsNoWindow) {
  const std::string Central = Dir / "central";
  fs::create_directory(Central);
  WriteNormalSettings("centralDir=" + Central + "\r\n");
  Start();
  TKvEvent Answer;
  Fs.BeforeWrite = [&](const std::string& Path) {
    if (Path.rfind(Central, 0) == 0) Answer.WaitFor(2000);
  };
  Dialogs.Answers = {true, true};
  Settings().SetText(F::UrlPort, "2200");
  TUiTicker Ticker;
  Config().sauver->click();
  // The local file is written meanwhile.
  EXPECT_NE(Dir.Read("Veltra.ini").find("UrlPort=2200\r\n"), std::string::npos);
  ProcessUntil([] { return false; }, 500);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_FALSE(fs::exists(Central + "/Veltra.ini"));
  Answer.Set();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dir.Read("central/Veltra.ini"), Dir.Read("Veltra.ini"));
  EXPECT_TRUE(Dialogs.Messages.empty());

  // A share that is gone: said once the write has failed.
  Fs.BeforeWrite = nullptr;
  Settings().SetText(F::centralDir, Central + "/gone");
  Config().sauver->click();
  EXPECT_TRUE(Dialogs.Messages.empty());
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dialogs.Messages,
            std::vector<std::string>{"Impossible de sauv\xC3\xA9 fichier central sur:\r\n" + Central + "/gone/Veltra.ini"});
}

TEST_F(ConfigWindow, TheServiceNameIsFilteredWhoeverSetsIt) {
  WriteNormalSettings("serviceName=site-2 \r\n");
  Start();
  EXPECT_EQ(Text(Config().serviceName), "SITE2");
  EXPECT_EQ(Config().ServiceName(), "PONTIL_SITE2");
  // Typed: a refused character disappears at once, also when the rest does not change.
  Config().serviceName->setText("ab c-");
  EXPECT_EQ(Text(Config().serviceName), "ABC");
  Config().serviceName->setCursorPosition(1);
  Config().serviceName->insert("-");
  EXPECT_EQ(Text(Config().serviceName), "ABC");
  EXPECT_EQ(Settings().Values().serviceName, "ABC");
  // By code.
  Settings().SetText(F::serviceName, "x/../y");
  EXPECT_EQ(Text(Config().serviceName), "XY");
  Config().sauver->click();
  EXPECT_NE(Dir.Read("Veltra.ini").find("\r\nserviceName=XY\r\n"), std::string::npos);
  Config().serviceName->clear();
  EXPECT_EQ(Config().ServiceName(), "PONTIL");
}

TEST_F(ConfigWindow, ChoosingTheInternalServerSwitchesTheUpdateHostOnlyWhenTheUserChoosesIt) {
  WriteNormalSettings();
  Start();
  QComboBox* Server = Config().UrlServer;
  // Set by code: the update host stays.
  Settings().SetItemIndex(F::UrlServer, 1);
  EXPECT_EQ(Config().urlmaj->currentIndex(), 0);
  Settings().SetItemIndex(F::UrlServer, 0);
  // Chosen by the user: entry 1 follows; choosing entry 0 afterwards leaves it.
  Server->setCurrentIndex(1);
  emit Server->activated(1);
  EXPECT_EQ(Settings().Values().urlmaj.ItemIndex, 1);
  EXPECT_EQ(Config().urlmaj->currentIndex(), 1);
  Server->setCurrentIndex(0);
  emit Server->activated(0);
  EXPECT_EQ(Settings().Values().urlmaj.ItemIndex, 1);
}

TEST_F(ConfigWindow, ShortcutsAreWrittenToTheXdgFoldersOrNowhere) {
  TTempDir Home, System;
  Env.Set("HOME", Home.Path());
  Env.Set("XDG_CONFIG_HOME", Home / "config");
  Env.Set("XDG_DESKTOP_DIR", std::nullopt);
  fs::create_directories(Home / "config");
  fs::create_directories(Home / "Bureau");
  Home.Write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  fs::create_directories(System / "etc-xdg");
  fs::create_directories(System / "share");
  WriteNormalSettings();
  Start();
  Config().ShortcutEnvironment = [&] {
    TKvXdgEnvironment E = KvXdgEnvironmentOfProcess();
    E.SystemConfigDir = System / "etc-xdg";
    E.SystemApplicationsDir = System / "share/applications";
    return E;
  };
  const std::string Name = "Tavoro - Lumo.desktop";
  const struct {
    QPushButton* Button;
    std::string Where;
  } Cases[] = {
      {Config().SpeedButton5, Home / "Bureau/"},
      {Config().SpeedButton7, Home / "config/autostart/"},
      {Config().SpeedButton6, System / "etc-xdg/autostart/"},
      {Config().SpeedButton2, System / "share/applications/"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Where);
    C.Button->click();
    const std::string Entry = KvReadFile(C.Where + Name);
    EXPECT_NE(Entry.find("\nName=Tavoro - Lumo\n"), std::string::npos) << Entry;
    EXPECT_NE(Entry.find("\nComment=Tavoro-Lumo\n"), std::string::npos) << Entry;
    EXPECT_NE(Entry.find("\nExec=" + (Dir / "Veltra.exe") + "\n"), std::string::npos) << Entry;
    EXPECT_NE(Entry.find("\nPath=" + Dir.Path().substr(0, Dir.Path().size() - 1) + "\n"), std::string::npos) << Entry;
  }
  EXPECT_TRUE(Dialogs.Messages.empty());

  // The desktop folder is gone: no shortcut anywhere, and the message names
  // the folder (running as root, administrator rights are not what lacks).
  fs::remove_all(Home / "Bureau");
  EXPECT_EQ(Config().Makeshortcut(Dir / "Veltra.exe", TKvShortcutScope::CurrentUser, "", {}, "Tavoro-Lumo",
                                  TKvShortcutPlace::Desktop),
            "");
  EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{"Le raccourci n'a pas pu être créé\r\nle dossier " +
                                                        (Home / "Bureau") + " n'existe pas"});
  EXPECT_FALSE(fs::exists(Home / "Bureau"));
  EXPECT_FALSE(fs::exists(Home / Name));
  EXPECT_FALSE(fs::exists("/" + Name));
  // No home at all.
  Home.Write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/\"\n");
  Config().SpeedButton5->click();
  EXPECT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_FALSE(fs::exists("/" + Name));
}

TEST_F(ConfigWindow, VersionsComeFromTheStampOfEachProgramFile) {
  KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Veltra.exe");
  KvStandins::Install(KvStandins::Docara(), Dir.Path(), "Docara.exe");
  Dir.Write("plain.exe", "not a program");
  WriteNormalSettings();
  Start();
  EXPECT_EQ(Main().versio->text(), "v.2.5.0.11");  // the running program file's stamp
  EXPECT_EQ(Config().GetFileVersion("", "%d.%d.%d.%d"), "2.5.0.11");
  EXPECT_EQ(Config().GetFileVersion(Dir / "Docara.exe", "%d.%d.%d.%d"), "3.2.1.7");
  EXPECT_EQ(Config().GetFileVersion(Dir / "Docara.exe", "v%d-%d (%d/%d)"), "v3-2 (1/7)");
  EXPECT_EQ(Config().GetFileVersion(Dir / "plain.exe", "%d.%d.%d.%d"), "");
  EXPECT_EQ(Config().GetFileVersion(Dir / "missing.exe", "%d.%d.%d.%d"), "");
  EXPECT_EQ(Config().GetFileVersion("/bin/true", "%d.%d.%d.%d"), "");  // a program without a stamp
}

TEST_F(ConfigWindow, TheDecodeFieldWorksOnlyWithAdministratorRights) {
  WriteNormalSettings();
  Start();
  const QString Scrambled = QString::fromStdString(encodepass("s3cret"));
  Config().Edit1->setText(Scrambled);
  Config().Button4->click();
  EXPECT_EQ(Config().Edit1->text(), Scrambled);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_NE(Dialogs.Messages[0].find("administrateur"), std::string::npos);
  Shell.Elevated = true;
  Config().Button4->click();
  EXPECT_EQ(Text(Config().Edit1), "s3cret");
  // Never stored.
  Config().sauver->click();
  EXPECT_EQ(Dir.Read("Veltra.ini").find("s3cret"), std::string::npos);
  EXPECT_EQ(Dir.Read("Veltra.ini").find("Edit1"), std::string::npos);
}

TEST_F(ConfigWindow, TheScannerSourcesComeFromSaneEachNameOnce) {
  WriteNormalSettings();
  Dir.Write("Veltra_Scan.ini", "ScanSource=Noname frontend-tester\r\n");
  Start();
  ASSERT_TRUE(BackgroundDone());
  // The test backend's two devices bear one name: one entry, as the name is the setting.
  QComboBox* Sources = Config().Sources;
  ASSERT_EQ(Sources->count(), 2);
  EXPECT_EQ(Sources->itemText(0), "");
  EXPECT_EQ(Sources->itemText(1), "Noname frontend-tester");
  EXPECT_EQ(Sources->currentText(), "Noname frontend-tester");
  // A refresh reads the list again and chooses nothing.
  SaneDir.Write("test.conf", "number_of_devices 4\n");
  Config().SpeedButton11->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Sources->count(), 2);
  EXPECT_EQ(Sources->currentText(), "");
  EXPECT_EQ(Settings().Values().Sources.ItemIndex, -1);
  EXPECT_EQ(Settings().Values().Sources.Text, "");
  EXPECT_EQ(Settings().Values().Sources.Items, (std::vector<std::string>{"", "Noname frontend-tester"}));
  SaneDir.Write("dll.conf", "");
  Config().SpeedButton11->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Settings().Values().Sources.Items, std::vector<std::string>{""});
}

// A network scanner's host that takes two seconds to answer SANE (as the
// network backends of a default configuration wait): neither the window's
// creation nor the refresh button waits for it, a press meanwhile reads
// nothing more, and the list fills when the sources come, its text kept.
TEST_F(ConfigWindow, SanesSlowDiscoveryHoldsNoWindow) {
  TSlowSaned Saned;
  SaneDir.Write("dll.conf", "net\ntest\n");
  SaneDir.Write("net.conf", "connect_timeout = 10\n" + Saned.Address() + "\n");
  WriteNormalSettings();
  Dir.Write("Veltra_Scan.ini", "ScanSource=Noname frontend-tester\r\n");
  const auto T0 = std::chrono::steady_clock::now();
  Start();
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::milliseconds(1500));
  TUiTicker Ticker;
  QComboBox* Sources = Config().Sources;
  EXPECT_EQ(Sources->count(), 1);
  EXPECT_EQ(Sources->currentText(), "Noname frontend-tester");
  EXPECT_FALSE(Config().SpeedButton11->isEnabled());
  ASSERT_TRUE(BackgroundDone());
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_EQ(Sources->count(), 2);
  EXPECT_EQ(Sources->currentIndex(), 1);
  EXPECT_EQ(Settings().Values().Sources.Text, "Noname frontend-tester");

  // The refresh: emptied at once, a second press reads nothing more.
  const int Asked = Saned.Connections();
  Config().SpeedButton11->click();
  EXPECT_EQ(Sources->count(), 1);
  EXPECT_EQ(Settings().Values().Sources.Text, "");
  Config().SpeedButton11Click();
  ProcessUntil([] { return false; }, 500);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Saned.Connections(), Asked + 1);
  EXPECT_EQ(Settings().Values().Sources.Items, (std::vector<std::string>{"", "Noname frontend-tester"}));
  EXPECT_EQ(Settings().Values().Sources.ItemIndex, -1);
  EXPECT_TRUE(Config().SpeedButton11->isEnabled());
}

TEST_F(ConfigWindow, TheServicePagePollsOnlyWhileItIsShown) {
  TKvTempDir Units("kvunits");
  Env.PutFakeSystemctlFirst();
  Env.Set("KV_FAKE_SERVICE_DIR", Units.Path());
  WriteNormalSettings();
  Start();
  EXPECT_EQ(Config().Label12->text(), "Etat du service");
  Config().PageControl1->setCurrentIndex(2);  // hidden window: no poll
  EXPECT_FALSE(Config().Timer3->Enabled());
  Config().PageControl1->setCurrentIndex(0);
  Config().show();
  Config().PageControl1->setCurrentIndex(2);
  EXPECT_TRUE(Config().Timer3->Enabled());
  EXPECT_EQ(Config().Timer3->Interval(), 1000);
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Config().Label12->text().toStdString(), VeltraServiceTexts::NotInstalled);
  EXPECT_TRUE(Config().creer->isEnabled());
  for (QPushButton* B : {Config().start, Config().stop, Config().detruit}) EXPECT_FALSE(B->isEnabled());
  EXPECT_NE(KvReadFile(Units.File("systemctl.calls")).find("show PONTIL.service"), std::string::npos);
  Config().PageControl1->setCurrentIndex(3);
  EXPECT_FALSE(Config().Timer3->Enabled());
  Config().PageControl1->setCurrentIndex(2);
  EXPECT_TRUE(Config().Timer3->Enabled());
  Config().close();
  EXPECT_FALSE(Config().Timer3->Enabled());
  // Shown again on the service page: polled at once.
  fs::remove(Units.File("systemctl.calls"));
  Config().show();
  EXPECT_TRUE(Config().Timer3->Enabled());
  ASSERT_TRUE(BackgroundDone());
  EXPECT_TRUE(fs::exists(Units.File("systemctl.calls")));
}

}  // namespace

// The three windows on Qt's offscreen platform, with the platform doubles:
// the named controls, the start modes, the settings both ways, the activity
// log in the log window, the signal file, the crash reporter, the dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/os/KvOsDoubles.h"
#include "platform/os/KvShell.h"
#include "platform/sync/KvEvent.h"
#include "platform/ui/KvApplication.h"
#include "platform/ui/KvCrashReport.h"
#include "platform/ui/KvQtDispatcher.h"
#include "station/VeltraApp.h"
#include "station/VeltraBinding.h"
#include "station/VeltraTunnelView.h"
#include "station/Veltra_Config.h"
#include "station/veltra_log.h"
#include "station/veltra_main.h"
#include "tests/station/StationWindows.h"

namespace {

namespace fs = std::filesystem;
using F = TVeltra_FieldId;

class Windows : public TStationWindows {};

}  // namespace

TEST_F(Windows, EveryNamedControlExists) {
  Start();
  for (const char* N : {"Panel1", "Image1", "Label1", "versio", "SpeedButton5", "connecter", "Label3", "ComboBox1",
                        "AdvGlassButton1", "Label2", "Label4", "SpeedButton3", "SpeedButton4", "killdocara",
                        "SpeedButton1", "Pnum", "couleur", "recto", "legal", "plateau", "NLumo", "Nmanu", "encours",
                        "Memordp"})
    EXPECT_NE(Find(Main(), N), nullptr) << N;
  for (const char* N : {"Ouvrir1", "DemarrerLumo1", "AficherLog1", "Configuration1", "Fermer1"})
    EXPECT_NE(Main().findChild<QAction*>(N), nullptr) << N;
  // Without a settings file (the installer) the update timer is off.
  struct {
    const char* Name;
    int Interval;
    bool Enabled;
  } Timers[] = {{"Timerstart", 2000, true}, {"Timermaj", 15000, false}, {"Timerlog", 5000, true}, {"Timerscan", 2000, false}};
  for (const auto& T : Timers) {
    auto* Timer = Main().findChild<TKvTimer*>(T.Name);
    ASSERT_NE(Timer, nullptr) << T.Name;
    EXPECT_EQ(Timer->Interval(), T.Interval) << T.Name;
    EXPECT_EQ(Timer->Enabled(), T.Enabled) << T.Name;
  }
  EXPECT_EQ(Main().findChild<QPlainTextEdit*>("Memordp")->toPlainText().count('\n'), 47);

  for (const char* N : {"sauver", "Label18", "cancel", "PageControl1", "UrlServer", "UrlPort", "LocalPort", "DestIp",
                        "DestPort", "urlmaj", "SpeedButton2", "SpeedButton6", "SpeedButton5", "SpeedButton7",
                        "baseDir", "SpeedButton8", "SpeedButton3", "delai", "delarc", "serviceName", "Label11",
                        "Label12", "Label13", "Label19", "Label20", "Label21", "Label22", "start", "stop", "creer",
                        "detruit", "centralDir", "SpeedButton4", "SpeedButton1", "Sources", "SpeedButton11", "recto",
                        "vide", "dialogue", "plateau", "cache", "manual", "autoscan", "autoSize", "pppCouleur", "pppnb",
                        "Button1", "Button2", "Button3", "Progress1", "info", "Edit1", "Button4", "Panel3", "Label15",
                        "Label16", "instdos", "SpeedButton9", "CheckBox1", "SpeedButton10", "Label17", "Memo1",
                        "recupo", "Timer3", "Ii"})
    EXPECT_NE(Config().findChild<QObject*>(N), nullptr) << N;
  for (char K : {'w', 'o', 'p', 'd'})
    for (int N = 1; N <= 16; ++N) {
      const std::string Name = std::string(1, K) + std::to_string(N);
      auto* E = Config().findChild<QLineEdit*>(QString::fromStdString(Name));
      ASSERT_NE(E, nullptr) << Name;
      EXPECT_EQ(E, Config().SlotField(K, N));
      if (K == 'p') {
        EXPECT_EQ(E->echoMode(), QLineEdit::Password);
      }
    }
  EXPECT_TRUE(Config().SlotField('w', 1)->isReadOnly());
  EXPECT_EQ(Config().PageControl1->count(), 7);
  EXPECT_EQ(Config().PageControl1->tabText(4), QStringLiteral("Numérisation"));

  for (const char* N : {"lvConnections", "Panel1", "Button2", "CheckBox1", "SpeedButton1", "cancel", "FileListBox1", "lvLog"})
    EXPECT_NE(Find(Log(), N), nullptr) << N;
  EXPECT_EQ(Log().lvConnections->columnCount(), 7);
  EXPECT_EQ(Log().lvLog->headerItem()->text(1), "Event");
  EXPECT_TRUE(Log().CheckBox1->isChecked());
  EXPECT_EQ(Log().windowTitle(), "Tavoro-Veltra Journalisation");
  EXPECT_EQ(Station->AppWindow().windowTitle(), "Tavoro-Veltra");
}

TEST_F(Windows, WithoutSettingsTheConfigurationWindowOpensAsTheInstaller) {
  Start();
  EXPECT_EQ(Config().StartMode(), TVeltra_StartMode::NewInstallation);
  EXPECT_TRUE(Config().isVisible());
  EXPECT_TRUE(Config().Panel3->isVisible());
  EXPECT_FALSE(Config().PageControl1->isVisible());
  EXPECT_FALSE(Config().sauver->isVisible());
  EXPECT_FALSE(Main().Timermaj->Enabled());
  EXPECT_EQ(Main().ComboBox1->count(), 0);
  EXPECT_EQ(Text(Config().UrlPort), "22");  // the defaults are filled all the same
  EXPECT_FALSE(Dir.Exists("Veltra.ini"));
  EXPECT_EQ(Main().versio->text(), "v.");  // a program file without a version stamp
}

TEST_F(Windows, AMarkerFileBecomesAFullSettingsFile) {
  Dir.Write("Veltra.ini", (Dir / "Veltra.ini") + "RTSS\r\n");
  Start();
  EXPECT_EQ(Config().StartMode(), TVeltra_StartMode::Marker);
  EXPECT_TRUE(Config().isVisible());
  EXPECT_TRUE(Config().Label18->isVisible());
  const std::string Saved = Dir.Read("Veltra.ini");
  EXPECT_EQ(Saved.rfind("UrlServer=ssh.rtss.tavoro.example\r\nUrlMaj=maj.rtss.tavoro.example\r\n", 0), 0u) << Saved;
  EXPECT_NE(Saved.find("Compte_Windows_1=D\xE9" "faut\r\n"), std::string::npos);
  EXPECT_NE(Saved.find("ScanPPPNB=3\r\nScanPPPNB=3\r\n"), std::string::npos);
  EXPECT_TRUE(Main().Timermaj->Enabled());
}

TEST_F(Windows, SettingsReachTheControlsAndTheAccountList) {
  WriteNormalSettings("Destruction_archive=zz\r\n");
  Dir.Write("Veltra_Scan.ini", "ScanSource=Scanner A\r\nScanRecto=N\r\nScanPlateau=O\r\nScanCache=O\r\n");
  Start();
  EXPECT_FALSE(Config().isVisible());
  EXPECT_EQ(Text(Config().UrlPort), "2222");
  EXPECT_EQ(Text(Config().SlotField('p', 2)), "abc");
  EXPECT_EQ(Config().Sources->currentText(), "Scanner A");
  EXPECT_TRUE(Config().cache->isChecked());
  EXPECT_FALSE(Config().manual->isChecked());
  EXPECT_EQ(Config().delarc->currentIndex(), 1);
  // Slot 1 by its Windows cell, the user's slot 2 selected, paul's slot 3 not offered.
  ASSERT_EQ(Main().ComboBox1->count(), 2);
  EXPECT_EQ(Main().ComboBox1->itemText(0), QStringLiteral("Défaut"));
  EXPECT_EQ(Main().ComboBox1->itemData(0).toInt(), 1);
  EXPECT_EQ(Main().ComboBox1->currentText(), "marie");
  EXPECT_EQ(Main().SelectedSlot(), 2);
  // The scan panel: shown, the window 500 high at the bottom right.
  EXPECT_TRUE(Main().Pnum->isVisible());
  EXPECT_EQ(Main().height(), 500);
  const QRect S = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(Main().x(), S.width() - Main().width() - 20);
  EXPECT_EQ(Main().y(), S.height() - 500 - 60);
  EXPECT_FALSE(Main().recto->isChecked());
  EXPECT_TRUE(Main().plateau->isChecked());
  // The load's error was logged before the log window existed, and shows there.
  ASSERT_GE(Log().lvLog->topLevelItemCount(), 1);
  EXPECT_NE(Log().lvLog->topLevelItem(0)->text(1).indexOf("Destruction_archive"), -1);
  EXPECT_EQ(Log().lvLog->topLevelItem(0)->data(0, Qt::UserRole).toInt(), 1);
}

TEST_F(Windows, SavingWritesTheControlsAndRefreshesTheMainWindow) {
  WriteNormalSettings();
  Start();
  Config().SlotField('w', 4)->setText("Marie");
  Config().SlotField('o', 4)->setText("M4");
  Config().SlotField('p', 4)->setText("abc");
  Config().SlotField('d', 4)->setText(" /home/m4/ ");
  emit Config().SlotField('d', 4)->editingFinished();
  EXPECT_EQ(Text(Config().SlotField('d', 4)), "/home/m4");
  Config().UrlPort->clear();
  Config().info->setPlainText("Clinique X\nTel");
  Config().recto->setChecked(false);
  Config().sauver->click();
  const std::string Saved = Dir.Read("Veltra.ini");
  EXPECT_NE(Saved.find("Info=Clinique X\xFATel\r\n"), std::string::npos);
  EXPECT_EQ(Saved.find("UrlPort="), std::string::npos);
  EXPECT_NE(Saved.find("Compte_Tavoro_4=M4\r\nPassword_Tavoro_4=\xC2\xC4\xC6\r\nDossier_pers_4=/home/m4\r\n"),
            std::string::npos);
  EXPECT_FALSE(Dir.Exists("Veltra_Scan.ini"));
  EXPECT_FALSE(Main().Pnum->isVisible());
  EXPECT_FALSE(Main().recto->isChecked());
  ASSERT_EQ(Main().ComboBox1->count(), 3);
  EXPECT_EQ(Main().ComboBox1->currentText(), "Marie");  // the later slot of the user
  EXPECT_EQ(Main().SelectedSlot(), 4);

  // A password the file cannot keep: the message names the slot, nothing is written.
  Config().SlotField('p', 5)->setText(QStringLiteral("þx"));
  Config().SlotField('o', 5)->setText("P5");
  Config().sauver->click();
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_NE(Dialogs.Messages[0].find("compte 5"), std::string::npos);
  EXPECT_EQ(Dir.Read("Veltra.ini"), Saved);
}

TEST_F(Windows, AddLogFillsTheLogWindowAndTheStatusLine) {
  WriteNormalSettings();
  Start();
  Main().AddLog("T\xC3\xA9l\xC3\xA9" "chargement");
  QTreeWidgetItem* Row = Log().lvLog->topLevelItem(Log().lvLog->topLevelItemCount() - 1);
  EXPECT_EQ(Row->text(0), "2024.05.17 08:30:05");
  EXPECT_EQ(Row->text(1), QStringLiteral("Téléchargement"));
  EXPECT_EQ(Row->data(0, Qt::UserRole).toInt(), 0);
  EXPECT_EQ(Main().Label2->text(), QStringLiteral(" 08:30:05 - Téléchargement"));
  EXPECT_NE(Main().Label2->styleSheet().indexOf("white"), -1);
  Main().AddLog("SSH protocol erreur 24577", false);
  EXPECT_NE(Main().Label2->styleSheet().indexOf("red"), -1);
  for (int I = 0; I < 2100; ++I) Main().AddLog("n" + std::to_string(I));
  EXPECT_EQ(Log().lvLog->topLevelItemCount(), 2000);
  EXPECT_EQ(Log().lvLog->topLevelItem(0)->text(1), "n100");

  // Save: one line per row in a file named after the program and the time.
  Log().SpeedButton1->click();
  const std::string Saved = Dir.Read("Veltra_20240517_083005123.log");
  EXPECT_EQ(Saved.rfind("2024.05.17 08:30:05 - n100\r\n", 0), 0u);
  EXPECT_EQ(std::count(Saved.begin(), Saved.end(), '\n'), 2000);
  // The file list shows the log files; the button opens the selected one.
  Log().show();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Log().FileListBox1->count(), 1);
  Log().Button2->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_TRUE(Shell.Calls.empty());  // nothing selected
  Log().FileListBox1->setCurrentRow(0);
  Log().Button2->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Shell.Calls[0].File, Dir / "Veltra_20240517_083005123.log");
  Log().cancel->click();
  EXPECT_FALSE(Log().isVisible());
}

namespace {
// Whether the label's text, laid out as the label lays it out, stays inside it.
bool FitsInside(QLabel* L) {
  const QRect Box = L->contentsRect();
  const QRect R = L->fontMetrics().boundingRect(QRect(0, 0, Box.width(), 100000), Qt::TextWordWrap, L->text());
  return R.width() <= Box.width() && R.height() <= Box.height();
}
QString Plain(QString T) { return T.remove(QChar(0x200B)); }
}  // namespace

TEST_F(Windows, TheStatusAndErrorLinesAndTheColumnHeadingsShowTheirTextsWhole) {
  WriteNormalSettings();
  Start();
  Main().show();
  QCoreApplication::processEvents();
  const std::string Texts[] = {
      "Rapport du poste: POST https://maj.tavoro.example/tavoro/info.php a échoué: délai dépassé",
      "Document scan.pdf copié dans /srv/scans/PDF-M1/archives/2024/mai/documents-de-la-clinique",
      "Impossible de copier /home/marie/Téléchargements/un-nom-de-fichier-très-long-sans-aucun-blanc-"
      "qui-continue-encore-et-encore-jusqu-au-bout-de-la-ligne-et-plus-loin-encore.pdf dans /srv/scans/PDF-M1",
      std::string(300, 'x'),
  };
  for (const std::string& T : Texts) {
    SCOPED_TRACE(T);
    Main().AddLog(T);
    const QString Status = QString::fromStdString(" 08:30:05 - " + T);
    QLabel* L = Main().Label2;
    EXPECT_TRUE(FitsInside(L)) << L->text().toStdString();
    EXPECT_EQ(L->toolTip(), Status);
    // The whole text, or its start cut after a word with "…".
    const QString Shown = Plain(L->text());
    if (Shown != Status) {
      ASSERT_TRUE(Shown.endsWith(QChar(0x2026))) << Shown.toStdString();
      const QString Start = Shown.chopped(1);
      EXPECT_TRUE(Status.startsWith(Start)) << Shown.toStdString();
      EXPECT_GT(Start.size(), 20);
    }
    // The error line, from the tunnel's view, the same way.
    TVeltra_TunnelWindows(Main()).SetErrorLine(T);
    EXPECT_TRUE(FitsInside(Main().Label4)) << Main().Label4->text().toStdString();
    EXPECT_EQ(Main().Label4->toolTip().toStdString(), T);
  }
  // The two texts of the report: whole, on two lines.
  Main().AddLog(Texts[0]);
  EXPECT_EQ(Plain(Main().Label2->text()).toStdString(), " 08:30:05 - " + Texts[0]);
  Main().AddLog(Texts[1]);
  EXPECT_EQ(Plain(Main().Label2->text()).toStdString(), " 08:30:05 - " + Texts[1]);

  // The log window's headings are never cut.
  Log().show();
  QCoreApplication::processEvents();
  for (QTreeWidget* List : {Log().lvConnections, Log().lvLog}) {
    QHeaderView* H = List->header();
    for (int C = 0; C < List->columnCount(); ++C)
      EXPECT_GE(H->sectionSize(C), H->sectionSizeHint(C)) << List->headerItem()->text(C).toStdString();
  }
}

// A crash during a download leaves its hidden file: the next start removes
// what no running process writes, and nothing else.
TEST_F(Windows, TheStartRemovesWhatDownloadsCutShortLeftInTheProgramFolder) {
  WriteNormalSettings();
  const std::string Dead = std::to_string(999999999);  // above any process id
  for (const std::string& Name : {".Docara.exe.part-" + Dead + "-0", ".Veltranew.exe.part-" + Dead + "-12"})
    Dir.Write(Name, "half a program");
  // Kept: a running writer's (init's), other names, a folder and a link of that pattern.
  const std::vector<std::string> Kept = {".Docara.exe.part-1-0", "Docara.exe.part-" + Dead + "-0",
                                          ".Docara.exe.part-" + Dead, ".Docara.exe.part-x-0", ".Veltra.ini.tmp-abc"};
  for (const std::string& Name : Kept) Dir.Write(Name, "kept");
  ASSERT_EQ(::mkdir((Dir / (".d.part-" + Dead + "-0")).c_str(), 0755), 0);
  TTempDir Elsewhere;
  Elsewhere.Write("target", "not the station's to remove");
  ASSERT_EQ(::symlink((Elsewhere / "target").c_str(), (Dir / (".l.part-" + Dead + "-0")).c_str()), 0);
  Start();
  EXPECT_FALSE(Dir.Exists(".Docara.exe.part-" + Dead + "-0"));
  EXPECT_FALSE(Dir.Exists(".Veltranew.exe.part-" + Dead + "-12"));
  for (const std::string& Name : Kept) EXPECT_EQ(Dir.Read(Name), "kept") << Name;
  EXPECT_TRUE(Dir.Exists(".d.part-" + Dead + "-0"));
  EXPECT_TRUE(std::filesystem::is_symlink(Dir / (".l.part-" + Dead + "-0")));
  EXPECT_EQ(Elsewhere.Read("target"), "not the station's to remove");
  EXPECT_TRUE(Logged("T\xC3\xA9l\xC3\xA9" "chargement interrompu supprim\xC3\xA9: .Docara.exe.part-" + Dead + "-0", false));
}

TEST_F(Windows, TheSignalFileShowsTheHiddenMainWindow) {
  WriteNormalSettings();
  Dir.Write("StartLumo.go", "");  // left over from an earlier run
  Start();
  Main().Timerstart->Fire();
  EXPECT_FALSE(Dir.Exists("StartLumo.go"));
  EXPECT_TRUE(Main().isVisible());
  Main().SpeedButton5->click();
  EXPECT_FALSE(Main().isVisible());
  Main().Timerstart->Fire();
  EXPECT_FALSE(Main().isVisible());  // no file, nothing happens
  Dir.Write("StartLumo.go", "");
  Main().Timerstart->Fire();
  EXPECT_TRUE(Main().isVisible());
  EXPECT_FALSE(Dir.Exists("StartLumo.go"));
  EXPECT_TRUE(Main().Timerstart->Enabled());
}

TEST_F(Windows, AStartWithArgumentsShowsTheConfigurationWindow) {
  WriteNormalSettings();
  Args = {"-admin"};
  Start();
  EXPECT_TRUE(Config().isVisible());
}

TEST_F(Windows, QuittingWithOpenConnectionsAsksFirst) {
  WriteNormalSettings();
  Start();
  bool Closed = false;
  Main().OnBeforeEnd = [&] { Closed = true; };
  // A row that the tunnel did not open is no connection: nothing is asked.
  Log().lvConnections->addTopLevelItem(new QTreeWidgetItem(QStringList{"127.0.0.1"}));
  EXPECT_EQ(Main().Tunnel().ConnectionCount(), 0);
  // The tunnel's own connection, as its component reports one.
  TKvSSHLocalPortForwarding& F = Main().Tunnel().Forwarding();
  TKvSSHForwardedConnection Conn(nullptr);
  F.OnConnectionOpen(&F, &Conn);
  EXPECT_EQ(Main().Tunnel().ConnectionCount(), 1);
  Dialogs.Answers = {false};
  Main().SpeedButton1->click();
  EXPECT_EQ(Dialogs.Questions, (std::vector<std::string>{"Des connections sont en cours... Fermer malgr\xC3\xA9 tout?"}));
  EXPECT_FALSE(Closed);
  EXPECT_TRUE(Main().isVisible());
  F.OnConnectionClose(&F, &Conn);
  EXPECT_EQ(Main().Tunnel().ConnectionCount(), 0);
  delete Log().lvConnections->takeTopLevelItem(0);
}

TEST_F(Windows, AnExceptionEscapingAHandlerIsLoggedShownAndTheProgramGoesOn) {
  WriteNormalSettings();
  Start();
  const int Before = KvCrashReporter().ReportCount();
  auto* Boom = new QPushButton("boom", &Main());
  Boom->setGeometry(0, 0, 40, 20);
  QObject::connect(Boom, &QPushButton::clicked, [] { throw std::runtime_error("disque plein"); });
  Boom->show();
  const QPointF At(5, 5);
  QMouseEvent Press(QEvent::MouseButtonPress, At, Boom->mapToGlobal(At), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent Release(QEvent::MouseButtonRelease, At, Boom->mapToGlobal(At), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(Boom, &Press);
  QApplication::sendEvent(Boom, &Release);
  EXPECT_EQ(KvCrashReporter().ReportCount(), Before + 1);
  ASSERT_EQ(Dialogs.Errors.size(), 1u);
  EXPECT_NE(Dialogs.Errors[0].find("disque plein"), std::string::npos);
  QTreeWidgetItem* Row = Log().lvLog->topLevelItem(Log().lvLog->topLevelItemCount() - 1);
  EXPECT_NE(Row->text(1).indexOf("disque plein"), -1);
  EXPECT_EQ(Row->data(0, Qt::UserRole).toInt(), 1);
  // A timer tick that raises is reported the same way.
  Main().Timerlog->OnTimer = [](TKvTimer*) { throw std::runtime_error("tick"); };
  Main().Timerlog->SetInterval(1);
  QEventLoop Loop;
  QTimer::singleShot(200, &Loop, &QEventLoop::quit);
  Loop.exec();
  EXPECT_GT(KvCrashReporter().ReportCount(), Before + 1);
  EXPECT_TRUE(Main().isVisible());
}

TEST_F(Windows, TheDispatcherRunsHandedOverWorkOnTheInterfaceThread) {
  KvOffscreenApp();
  TKvQtDispatcher D;
  EXPECT_TRUE(D.IsUIThread());
  const std::thread::id Ui = std::this_thread::get_id();
  std::atomic<bool> SentDone{false}, RanOnUi{false};
  int Posted = 0;
  std::thread Worker([&] {
    EXPECT_FALSE(D.IsUIThread());
    D.Send([&] { RanOnUi = std::this_thread::get_id() == Ui; });
    D.Send([] { throw std::runtime_error("handler"); });  // reported, the worker still returns
    D.Post([&] { ++Posted; });
    SentDone = true;
  });
  for (int I = 0; I < 500 && !SentDone; ++I) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Worker.join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(SentDone);
  EXPECT_TRUE(RanOnUi);
  EXPECT_EQ(Posted, 1);
}

TEST_F(Windows, TheChosenEntryKeepsItsSlotForTheFolder) {
  WriteNormalSettings("baseDir=/srv/scans\r\nCompte_Windows_4=M1\r\nCompte_Tavoro_4=M1\r\nPassword_Tavoro_4=\xC2\r\n");
  Start();
  // "marie" (slot 2, code M1) and slot 4 whose Windows cell and code are both "M1".
  ASSERT_EQ(Main().ComboBox1->count(), 3);
  Main().ComboBox1->setCurrentIndex(1);
  EXPECT_EQ(Main().ChosenAccountFolder(), "/srv/scans/PDF-M1");
  EXPECT_EQ(Main().ChosenAccountSlot(), 2);
  Main().ComboBox1->setCurrentIndex(2);
  EXPECT_EQ(Main().ChosenAccountSlot(), 4);  // not slot 2, though its code is "M1" too
  Config().SlotField('d', 4)->setText("/home/m4");
  EXPECT_EQ(Main().ChosenAccountFolder(), "/home/m4");
  // An entry that no slot matches: refused, with a status text and a log entry.
  Main().ComboBox1->addItem("inconnu");
  Main().ComboBox1->setCurrentIndex(3);
  EXPECT_EQ(Main().ChosenAccountFolder(), std::nullopt);
  EXPECT_NE(Main().Label2->text().indexOf("inconnu"), -1);
  QTreeWidgetItem* Row = Log().lvLog->topLevelItem(Log().lvLog->topLevelItemCount() - 1);
  EXPECT_EQ(Row->data(0, Qt::UserRole).toInt(), 1);
}

TEST_F(Windows, EveryFieldOfTheTableIsBoundToTheControlOfItsName) {
  Start();
  EXPECT_TRUE(Config().Binder().Unbound().empty());
  for (const auto& D : VeltraFields()) {
    QWidget* W = Config().Binder().Control(D.Id);
    ASSERT_NE(W, nullptr) << D.Name;
    EXPECT_EQ(W->objectName().toStdString(), D.Name);
    switch (D.Kind) {
      case TVeltra_FieldKind::Text:
      case TVeltra_FieldKind::Password: EXPECT_NE(qobject_cast<QLineEdit*>(W), nullptr) << D.Name; break;
      case TVeltra_FieldKind::Memo: EXPECT_NE(qobject_cast<QPlainTextEdit*>(W), nullptr) << D.Name; break;
      case TVeltra_FieldKind::EditList:
      case TVeltra_FieldKind::FixedList: {
        auto* C = qobject_cast<QComboBox*>(W);
        ASSERT_NE(C, nullptr) << D.Name;
        EXPECT_EQ(C->isEditable(), D.Kind == TVeltra_FieldKind::EditList) << D.Name;
        break;
      }
      case TVeltra_FieldKind::Check: EXPECT_NE(qobject_cast<QCheckBox*>(W), nullptr) << D.Name; break;
    }
  }
  // The design values come from the table.
  EXPECT_EQ(Config().delai->currentText(), "20");
  EXPECT_EQ(Config().pppnb->currentText(), "300");
  EXPECT_EQ(Config().delarc->count(), 6);
}

TEST_F(Windows, TheControlsAndTheModelFollowEachOtherAndHandlersRunEitherWay) {
  WriteNormalSettings();
  Start();
  TVeltra_Settings& S = Station->Settings();
  std::vector<std::string> Changed;
  S.Subscribe([&](TVeltra_Settings&, TVeltra_FieldId F) { Changed.push_back(VeltraField(F).Name); });
  // The keyboard (or code on a control) reaches the model.
  Config().LocalPort->setText("6001");
  EXPECT_EQ(S.Values().LocalPort, "6001");
  Config().delarc->setCurrentIndex(4);
  EXPECT_EQ(S.Values().delarc, 4);
  Config().urlmaj->setCurrentIndex(1);
  EXPECT_EQ(S.Values().urlmaj.ItemIndex, 1);
  Config().urlmaj->setEditText("maj.autre.example");
  EXPECT_EQ(S.Values().urlmaj.Text, "maj.autre.example");
  EXPECT_EQ(S.Values().urlmaj.ItemIndex, -1);
  // Code on the model reaches the controls.
  S.SetText(TVeltra_FieldId::DestIp, "10.0.0.9");
  EXPECT_EQ(Text(Config().DestIp), "10.0.0.9");
  S.SetItemIndex(TVeltra_FieldId::UrlServer, 1);
  EXPECT_EQ(Config().UrlServer->currentIndex(), 1);
  S.SetText(VeltraSlotField('o', 7), "Z7");
  EXPECT_EQ(Text(Config().SlotField('o', 7)), "Z7");
  EXPECT_EQ(Changed, (std::vector<std::string>{"LocalPort", "delarc", "urlmaj", "urlmaj", "DestIp", "UrlServer", "o7"}));
  // The two exclusive boxes, from a click and from code.
  Config().cache->setChecked(true);
  Config().manual->click();
  EXPECT_TRUE(Config().manual->isChecked());
  EXPECT_FALSE(Config().cache->isChecked());
  S.SetChecked(TVeltra_FieldId::cache, true);
  EXPECT_TRUE(Config().cache->isChecked());
  EXPECT_FALSE(Config().manual->isChecked());
  EXPECT_FALSE(S.Values().manual);
}

TEST_F(Windows, AValueReadFromTheFileComesBackByteForByteThroughTheWindow) {
  const std::string Long(40000, 'x');
  // A no-break space (0xA0) in the memo and in a field; values past 32,767 characters.
  WriteNormalSettings("Info=Clinique\xA0" "A\xFAT\xE9l.\xA0" "1\r\nDestIp=" + Long + "\r\nDossier_pers_2=/d\xA0" + Long +
                      "\r\nService_Delai=" + Long + "\r\n");
  Start();
  EXPECT_EQ(Config().DestIp->text().size(), 40000);
  EXPECT_EQ(Config().info->document()->toRawText().count(QChar(0xA0)), 2);
  Config().sauver->click();
  const std::string Saved = Dir.Read("Veltra.ini");
  EXPECT_NE(Saved.find("Info=Clinique\xA0" "A\xFAT\xE9l.\xA0" "1\r\n"), std::string::npos);
  EXPECT_NE(Saved.find("DestIp=" + Long + "\r\n"), std::string::npos);
  EXPECT_NE(Saved.find("Dossier_pers_2=/d\xA0" + Long + "\r\n"), std::string::npos);
  EXPECT_NE(Saved.find("Service_Delai=" + Long + "\r\n"), std::string::npos);
  // Typing in the memo keeps the no-break spaces that are there.
  QTextCursor C(Config().info->document());
  C.movePosition(QTextCursor::End);
  C.insertText(" !");
  EXPECT_EQ(Station->Settings().Values().info, "Clinique\xC2\xA0" "A\r\nT\xC3\xA9l.\xC2\xA0" "1 !");
  Config().sauver->click();
  EXPECT_NE(Dir.Read("Veltra.ini").find("Info=Clinique\xA0" "A\xFAT\xE9l.\xA0" "1 !\r\n"), std::string::npos);
}

TEST_F(Windows, AnUnreadableSettingsFileIsShownAndNeverSavedOver) {
  WriteNormalSettings();
  const std::string Before = Dir.Read("Veltra.ini");
  Fs.FailRead.insert(Dir / "Veltra.ini");
  Start();
  EXPECT_EQ(Config().StartMode(), TVeltra_StartMode::Unreadable);
  EXPECT_TRUE(Config().isVisible());
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_NE(Dialogs.Messages[0].find(Dir / "Veltra.ini"), std::string::npos);
  QTreeWidgetItem* Row = Log().lvLog->topLevelItem(0);
  ASSERT_NE(Row, nullptr);
  EXPECT_EQ(Row->data(0, Qt::UserRole).toInt(), 1);
  EXPECT_FALSE(Config().sauverClick());
  EXPECT_EQ(Dialogs.Messages.size(), 2u);
  Fs.FailRead.clear();
  EXPECT_EQ(Dir.Read("Veltra.ini"), Before);
}

TEST_F(Windows, TheMarkerSaveWaitsForTheWindowsAndTheirHooksAndSaysWhetherASaveSucceeded) {
  Dir.Write("Veltra.ini", (Dir / "Veltra.ini") + "\r\n");
  Create();
  // Created, not yet run: the marker is still there.
  EXPECT_EQ(Dir.Read("Veltra.ini"), (Dir / "Veltra.ini") + "\r\n");
  int Reports = 0;
  Config().OnAfterSave = [&] {
    ++Reports;
    EXPECT_NE(Log().lvLog, nullptr);  // the report can log
  };
  Station->ShowMainForm();
  EXPECT_EQ(Reports, 1);
  EXPECT_NE(Dir.Read("Veltra.ini").find("ScanPPPNB=3\r\nScanPPPNB=3\r\n"), std::string::npos);
  EXPECT_TRUE(Config().CompleteStart());  // nothing left to run
  EXPECT_EQ(Reports, 1);

  EXPECT_TRUE(Config().sauverClick());
  // A save that cannot write says so (and the report is not sent).
  Fs.FailWrite.insert(Dir / "Veltra.ini");
  EXPECT_FALSE(Config().sauverClick());
  EXPECT_EQ(Reports, 2);
  Fs.FailWrite.clear();
  Config().SlotField('o', 5)->setText("P5");
  Config().SlotField('p', 5)->setText(QStringLiteral("þx"));
  EXPECT_FALSE(Config().sauverClick());
}

TEST_F(Windows, TheWindowManagersCloseOfTheMainWindowClosesTheTunnelFirst) {
  WriteNormalSettings();
  Start();
  std::vector<std::string> Order;
  Main().OnBeforeEnd = [&] {
    Order.push_back("tunnel");
    EXPECT_TRUE(Log().lvLog != nullptr);
  };
  QCloseEvent Close;
  QApplication::sendEvent(&Main(), &Close);
  EXPECT_EQ(Order, std::vector<std::string>{"tunnel"});
  Main().Fermer1Click();  // a way out afterwards does not close it twice
  EXPECT_EQ(Order.size(), 1u);
}

TEST_F(Windows, AChosenEntryFollowsTheSlotsWhenTheyChange) {
  WriteNormalSettings("baseDir=/srv/scans\r\nCompte_Windows_4=M1\r\nCompte_Tavoro_4=M1\r\nPassword_Tavoro_4=\xC2\r\n");
  Start();
  ASSERT_EQ(Main().ComboBox1->count(), 3);
  Main().ComboBox1->setCurrentIndex(2);  // "M1", offered by slot 4
  ASSERT_EQ(Main().ChosenAccountSlot(), 4);
  // Slot 4 is given to someone else, not yet saved: "M1" is slot 2's now.
  Config().SlotField('w', 4)->setText("paul");
  Config().SlotField('o', 4)->setText("P4");
  EXPECT_EQ(Main().ComboBox1->itemData(2).toInt(), 2);
  EXPECT_EQ(Main().ChosenAccountSlot(), 2);
  EXPECT_EQ(Main().ChosenAccountFolder(), "/srv/scans/PDF-M1");
  Config().SlotField('o', 2)->setText("M2");
  EXPECT_EQ(Main().ChosenAccountSlot(), 0);
  EXPECT_EQ(Main().ChosenAccountFolder(), std::nullopt);
}

TEST_F(Windows, TheConfigurationRestartEndsThisInstanceOnlyWhenTheElevatedStartIsAccepted) {
  WriteNormalSettings();
  Dir.Write("Veltra.exe", "");
  Start();
  bool Ended = false;
  Main().OnBeforeEnd = [&] { Ended = true; };
  for (TKvElevation E : {TKvElevation::Refused, TKvElevation::Failed}) {
    Shell.Elevation = E;
    Main().SpeedButton3->click();
    ASSERT_TRUE(BackgroundDone());
    EXPECT_FALSE(Ended);
    ASSERT_FALSE(Dialogs.Messages.empty());
    EXPECT_NE(Dialogs.Messages.back().find(KvElevationText(E)), std::string::npos);
  }
  Shell.Elevation = TKvElevation::Accepted;
  Main().SpeedButton3->click();
  ASSERT_TRUE(ProcessUntil([&] { return Ended; }, 30000));
  ASSERT_EQ(Shell.Calls.size(), 3u);
  EXPECT_EQ(Shell.Calls[2].Verb, "elevate");
  EXPECT_EQ(Shell.Calls[2].File, Dir / "Veltra.exe");  // "veltra.exe", found ignoring case
  EXPECT_EQ(Shell.Calls[2].Args, std::vector<std::string>{"-admin"});
}

TEST_F(Windows, ALateConsentToTheConfigurationRestartHoldsNoWindow) {
  WriteNormalSettings();
  Dir.Write("Veltra.exe", "#!/bin/sh\nexit 0\n");
  ::chmod((Dir / "Veltra.exe").c_str(), 0755);
  TKvElevationSettings Consent;
  Consent.ConsentTool = std::string(KV_SOURCE_DIR) + "/tests/station/fixtures/fake_consent_tool.py";
  Consent.Administrator = false;
  TKvLocalShell Asking(Consent);
  UseShell = &Asking;
  Env.Set("KV_FAKE_CONSENT", "refuse");
  Env.Set("KV_FAKE_CONSENT_DELAY", "2");  // the person takes two seconds to say no
  Start();
  bool Ended = false;
  Main().OnBeforeEnd = [&] { Ended = true; };
  TUiTicker Ticker;
  Main().SpeedButton3->click();
  Main().SpeedButton3->click();  // asked already: no second question
  ASSERT_TRUE(BackgroundDone());
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_FALSE(Ended);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_NE(Dialogs.Messages[0].find(KvElevationText(TKvElevation::Refused)), std::string::npos);
  Station.reset();  // before the shell it was given
}

TEST_F(Windows, ALogFileIsOpenedAsADocument) {
  WriteNormalSettings();
  Dir.Write("Pontil.log", "x");
  Start();
  Log().show();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Log().FileListBox1->count(), 1);
  Log().FileListBox1->setCurrentRow(0);
  Shell.Result = false;
  Log().Button2->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Shell.Calls[0].Verb, "document");
  EXPECT_EQ(Shell.Calls[0].File, Dir / "Pontil.log");
  // A handler that fails is logged.
  EXPECT_NE(Main().Label2->text().indexOf("Pontil.log"), -1);
}

namespace {
std::vector<std::string> Names(const QListWidget* L) {
  std::vector<std::string> Out;
  for (int I = 0; I < L->count(); ++I) Out.push_back(L->item(I)->text().toStdString());
  return Out;
}
}  // namespace

// The log window lists the central folder, a share, beside the window: one
// that takes two seconds to answer holds neither the window nor the timers,
// on its show, a refresh or a save; the newest listing asked for is the one
// shown, the chosen name stays chosen, and the button opens the file of the
// folder listed.
TEST_F(Windows, TheLogFilesOfAShareThatHangsHoldNoWindow) {
  const std::string Central = Dir / "central";
  fs::create_directories(Central + "/sub.log");
  for (const char* N : {"b.LOG", "a.log", "notes.txt"}) Dir.Write(std::string("central/") + N, "x");
  Dir.Write("Pontil.log", "x");
  WriteNormalSettings("centralDir=" + Central + "\r\n");
  TKvEvent Answer;
  Fs.BeforeList = HangsUntil(Answer, Central);
  TUiTicker Ticker;
  Start();
  Log().show();
  ProcessUntil([] { return false; }, 500);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_EQ(Log().FileListBox1->count(), 0);
  Answer.Set();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Names(Log().FileListBox1), (std::vector<std::string>{"a.log", "b.LOG"}));
  EXPECT_EQ(Log().FileListDir(), Central + "/");

  // Read again on the next show: the choice made meanwhile stays.
  Answer.Reset();
  Log().FileListBox1->setCurrentRow(1);
  Dir.Write("central/c.log", "x");
  Log().hide();
  Log().show();
  ProcessUntil([] { return false; }, 300);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  Answer.Set();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Names(Log().FileListBox1), (std::vector<std::string>{"a.log", "b.LOG", "c.log"}));
  ASSERT_NE(Log().FileListBox1->currentItem(), nullptr);
  EXPECT_EQ(Log().FileListBox1->currentItem()->text(), "b.LOG");
  // The central folder typed away: the button still opens the file of the list shown.
  Settings().SetText(F::centralDir, "");
  Log().Button2->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Shell.Calls[0].File, Central + "/b.LOG");

  // Asked for twice while the share hangs: the newest counts.
  Answer.Reset();
  Settings().SetText(F::centralDir, Central);
  Log().FormShow();
  Settings().SetText(F::centralDir, "");
  Log().FormShow();
  Answer.Set();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Names(Log().FileListBox1), std::vector<std::string>{"Pontil.log"});
  EXPECT_EQ(Log().FileListDir(), Dir.Path());

  // A save points it at the central folder again, beside the window too.
  Answer.Reset();
  Settings().SetText(F::centralDir, Central);
  Dialogs.Answers = {false};
  Config().sauver->click();
  ProcessUntil([] { return false; }, 300);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_EQ(Names(Log().FileListBox1), std::vector<std::string>{"Pontil.log"});
  Answer.Set();
  ASSERT_TRUE(BackgroundDone());
  Fs.BeforeList = nullptr;
  EXPECT_EQ(Names(Log().FileListBox1), (std::vector<std::string>{"a.log", "b.LOG", "c.log"}));
}

// A log file whose name is a link of another account (the installing user
// owns the program folder; anyone may write on the share) is not handed to
// the desktop's handler of a station that runs as root: the log says why.
TEST_F(Windows, ALogFileBehindAnotherAccountsLinkIsNotOpened) {
  ASSERT_EQ(::geteuid(), 0u) << "the link's owner is set as root";
  TTempDir Private;
  Private.Write("secret.log", "not for the handler\n");
  const std::string Central = Dir / "central";
  fs::create_directory(Central);
  for (const std::string& Folder : {std::string(), Central}) {
    SCOPED_TRACE(Folder.empty() ? "program folder" : "central folder");
    const std::string In = Folder.empty() ? Dir.Path() : Folder + "/";
    ASSERT_EQ(::symlink((Private / "secret.log").c_str(), (In + "Pontil.log").c_str()), 0);
    ASSERT_EQ(::lchown((In + "Pontil.log").c_str(), 4242, 4242), 0);
    WriteNormalSettings(Folder.empty() ? std::string() : "centralDir=" + Folder + "\r\n");
    Shell.Calls.clear();
    Start();
    Log().show();
    ASSERT_TRUE(BackgroundDone());
    ASSERT_EQ(Names(Log().FileListBox1), std::vector<std::string>{"Pontil.log"});
    Log().FileListBox1->setCurrentRow(0);
    Log().Button2->click();
    ASSERT_TRUE(BackgroundDone());
    EXPECT_TRUE(Shell.Calls.empty());
    const std::string Why = "le lien " + In + "Pontil.log appartient \xC3\xA0 un autre compte";
    bool Said = false;
    for (const auto& E : Main().ActivityLog().Entries())
      Said |= E.Image == 1 && E.Event.find(Why) != std::string::npos;
    EXPECT_TRUE(Said) << LogText();
    // A link of the station's own account is followed.
    ASSERT_EQ(::lchown((In + "Pontil.log").c_str(), 0, 0), 0);
    Log().Button2->click();
    ASSERT_TRUE(BackgroundDone());
    ASSERT_EQ(Shell.Calls.size(), 1u);
    EXPECT_EQ(Shell.Calls[0].File, In + "Pontil.log");
    fs::remove(In + "Pontil.log");
    Station.reset();
  }
}

TEST_F(Windows, TheTunnelOnTheWindowsAndTheConnectionFilesOfTheSlots) {
  WriteNormalSettings();
  Start();
  // No account: the status line says so and nothing is opened.
  Main().ComboBox1->clear();
  Main().connecter->click();
  EXPECT_EQ(Main().Label2->text(), "Veuillez choisir un compte");
  EXPECT_FALSE(Main().Tunnel().Forwarding().Active());
  EXPECT_TRUE(Shell.Calls.empty());

  // One row per connection, found by the connection it shows.
  TVeltra_TunnelWindows View(Main());
  const auto* A = reinterpret_cast<const TKvSSHForwardedConnection*>(0x1000);
  const auto* B = reinterpret_cast<const TKvSSHForwardedConnection*>(0x2000);
  View.AddConnection(A, {"127.0.0.1", 0, 0, 0, 0, "Ouvert", "Ouverture"});
  View.AddConnection(B, {"127.0.0.1", 1, 1, 1, 1, "Ouvert", "Ouvert"});
  View.RefreshConnection(A, {"127.0.0.1", 5, 6, 7, 8, "Ouvert", "Ouvert"});
  QTreeWidget* L = Log().lvConnections;
  ASSERT_EQ(L->topLevelItemCount(), 2);
  QStringList Texts;
  for (int I = 0; I < 7; ++I) Texts << L->topLevelItem(0)->text(I);
  EXPECT_EQ(Texts, (QStringList{"127.0.0.1", "5", "6", "7", "8", "Ouvert", "Ouvert"}));
  View.RemoveConnection(A);
  ASSERT_EQ(L->topLevelItemCount(), 1);
  EXPECT_EQ(TVeltra_TunnelWindows::RowOf(L, B), L->topLevelItem(0));
  EXPECT_EQ(TVeltra_TunnelWindows::RowOf(L, A), nullptr);
  View.RemoveConnection(B);
  View.SetTrayIcon(0);
  EXPECT_EQ(Main().RxTrayIcon1->property("iconIndex").toInt(), 0);
  View.SetErrorLine("SSH protocol erreur 24577");
  EXPECT_EQ(Main().Label4->text(), "SSH protocol erreur 24577");

  // Typing in a password field removes every slot's connection file; so
  // does the close of the main window.
  for (const char* F : {"DEF.rdp", "M1.rdp", "P1.rdp", "defaut.rdp"}) Dir.Write(F, "x");
  Config().SlotField('p', 3)->setText("nouveau");
  for (const char* F : {"DEF.rdp", "M1.rdp", "P1.rdp"}) EXPECT_FALSE(Dir.Exists(F)) << F;
  EXPECT_TRUE(Dir.Exists("defaut.rdp"));
  Dir.Write("M1.rdp", "x");
  QCloseEvent Close;
  QApplication::sendEvent(&Main(), &Close);
  EXPECT_FALSE(Dir.Exists("M1.rdp"));
}

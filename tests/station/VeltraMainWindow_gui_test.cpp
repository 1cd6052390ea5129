// The main window itself on Qt's offscreen platform: its size, font and
// place, hide and show from its button, the tray's menu and a click on the
// tray icon, "Lumo" pressed again while the SSH session still opens, and PDF
// files dropped on it landing in the chosen account's folder (a real
// temporary folder).
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QUrl>
#include <filesystem>

#include "station/core/VeltraHostKeys.h"
#include "station/core/VeltraTunnel.h"
#include "tests/peers/KvTestKeys.h"
#include "tests/peers/KvTestServers.h"
#include "tests/station/EventLoop.h"
#include "tests/station/StationWindows.h"

namespace {

class MainWindow : public TStationWindows {
 protected:
  TTempDir Scans, Dropped;
  // The account "marie" (slot 2, code M1) scans into Scans/PDF-M1.
  void StartWithFolder() {
    WriteNormalSettings("baseDir=" + Scans.Path().substr(0, Scans.Path().size() - 1) + "\r\n");
    std::filesystem::create_directory(Scans / "PDF-M1");
    // The ASSERT only returns from this helper, not from the calling test, so a wrong entry shows
    // as a failure and the test goes on against whatever is selected.
    Start();
    ASSERT_EQ(Main().ComboBox1->currentText(), "marie");
  }
  std::vector<std::string> FolderFiles() {
    std::vector<std::string> Out;
    // directory_iterator gives no fixed order, so the names are sorted; the byte-wise order puts
    // "B.PDF" before "a.pdf" because uppercase letters sort below lowercase ones.
    for (const auto& E : std::filesystem::directory_iterator(Scans / "PDF-M1")) Out.push_back(E.path().filename());
    std::sort(Out.begin(), Out.end());
    return Out;
  }
  std::vector<std::string> DropFiles() {
    // Two PDFs differing only in the case of their extension, a document of another type, and a
    // name with ".pdf" not at its end; only the first two are expected to be copied, and each
    // file's content names it so a copy can be traced back.
    for (const char* N : {"a.pdf", "B.PDF", "c.docx", "x.pdf.exe"}) Dropped.Write(N, std::string("content of ") + N);
    return {Dropped / "a.pdf", Dropped / "B.PDF", Dropped / "c.docx", Dropped / "x.pdf.exe"};
  }
};

TEST_F(MainWindow, SizeFontAndPlaceAtTheBottomRight) {
  WriteNormalSettings();
  Start();
  // The fixed size below is also what the expected position is computed from.
  EXPECT_EQ(Main().size(), QSize(297, 402));
  EXPECT_TRUE(Main().windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(Main().windowTitle(), QStringLiteral("Connection sécurisé avec Tavoro - Veltra"));
  EXPECT_EQ(Main().font().family(), "Arial");
  EXPECT_EQ(Main().font().pointSize(), 8);
  EXPECT_EQ(Main().Panel1->height(), 311);
  ASSERT_NE(Find(Main(), "Gradient1"), nullptr);
  EXPECT_EQ(Find(Main(), "Gradient1")->parentWidget(), Main().Pnum);
  const QRect S = QGuiApplication::primaryScreen()->geometry();
  // Bottom right with a 20 px right margin and 60 px bottom margin: on an 800x600 screen this
  // would be (800-297-20, 600-402-60) = (483, 138).
  EXPECT_EQ(Main().pos(), QPoint(S.width() - 297 - 20, S.height() - 402 - 60));
  struct {
    QPushButton* Button;
    const char* Text;
    const char* Hint;
  } Buttons[] = {
      {Main().SpeedButton5, "Réduire", "Cacher l'application"},
      {Main().connecter, "Lumo", "Classer avec la Lumo"},
      {Main().AdvGlassButton1, nullptr, "Afficher le dossier des documents"},
      {Main().SpeedButton3, nullptr, "Configuration"},
      {Main().SpeedButton4, nullptr, "Afficher journal"},
      {Main().killdocara, nullptr, "Forcer l'arrêt  de la numérisation"},
      {Main().SpeedButton1, "Quitter", "Fermer l'application"},
      {Main().NLumo, "Numérisation Automatique", "Numériser et savegarde automatique"},
      {Main().Nmanu, "Numérisation Manuelle     .", "Numériser et permettre de gérer manuellement la finalité"},
  };
  // Icon-only buttons have a null Text and only their tooltip is checked; the object name in the
  // failure message tells which row failed.
  for (const auto& B : Buttons) {
    if (B.Text) {
      EXPECT_EQ(B.Button->text(), QString::fromUtf8(B.Text));
    }
    EXPECT_EQ(B.Button->toolTip(), QString::fromUtf8(B.Hint)) << B.Button->objectName().toStdString();
  }
  // The tag tells the automatic scan button (0) from the manual one (1) when both share a handler.
  EXPECT_EQ(Main().NLumo->property("tag").toInt(), 0);
  EXPECT_EQ(Main().Nmanu->property("tag").toInt(), 1);
  EXPECT_EQ(Main().Label3->text(), QStringLiteral("Veuillez sélectionner un compte "));
  EXPECT_EQ(Main().encours->text(), QStringLiteral("Numérisation en cours..."));
  EXPECT_TRUE(Main().encours->isHidden());
  EXPECT_FALSE(Main().ComboBox1->isEditable());
  EXPECT_TRUE(Main().acceptDrops());
}

TEST_F(MainWindow, HiddenByItsButtonShownByTheTrayAndTheTimersKeepRunning) {
  WriteNormalSettings();
  Start();
  // Hiding must stop neither the start, update nor log timers, which keep working from the tray.
  Main().SpeedButton5->click();
  EXPECT_FALSE(Main().isVisible());
  EXPECT_FALSE(Station->AppWindow().isVisible());
  for (TKvTimer* T : {Main().Timerstart, Main().Timermaj, Main().Timerlog}) EXPECT_TRUE(T->Enabled());
  Main().Ouvrir1->trigger();
  EXPECT_TRUE(Main().isVisible());
  Main().SpeedButton5->click();
  // A Context activation (the menu's button) must leave the window hidden; only Trigger, a plain
  // click, shows it again.
  emit Main().RxTrayIcon1->activated(QSystemTrayIcon::Context);  // the menu's button shows nothing
  EXPECT_FALSE(Main().isVisible());
  emit Main().RxTrayIcon1->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(Main().isVisible());
  // Focus reaches the window through the event loop, so up to 50 rounds of 10 ms are spent before
  // checking it.
  for (int I = 0; I < 50 && QGuiApplication::focusWindow() != Main().windowHandle(); ++I)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(QGuiApplication::focusWindow(), Main().windowHandle());
}

TEST_F(MainWindow, TheTrayMenuReachesTheSameActions) {
  WriteNormalSettings();
  Start();
  QStringList Entries;
  // Separators are recorded as "-" so the comparison also checks where they fall between the
  // actions.
  for (QAction* A : Main().PopupMenu1->actions()) Entries << (A->isSeparator() ? "-" : A->text());
  EXPECT_EQ(Entries, (QStringList{"Ouvrir", "-", "Demarrer Lumo ", "-", QStringLiteral("Afficher état"),
                                  "Configuration", "-", "Fermer"}));
  EXPECT_EQ(Main().RxTrayIcon1->contextMenu(), Main().PopupMenu1);
  Main().AficherLog1->trigger();
  EXPECT_TRUE(Log().isVisible());
  Log().hide();
  Main().SpeedButton4->click();
  EXPECT_TRUE(Log().isVisible());
  Main().Configuration1->trigger();
  EXPECT_TRUE(Config().isVisible());  // in this instance: nothing elevated
  EXPECT_TRUE(Shell.Calls.empty());
  // With no entry in the list, starting from the tray menu must only ask for an account.
  Main().ComboBox1->clear();
  Main().DemarrerLumo1->trigger();
  EXPECT_EQ(Main().Label2->text(), "Veuillez choisir un compte");
}

// A server that accepts and never says a word: the session stays in its
// opening, which the status line says, and the presses meanwhile neither
// start another one nor write or open a connection file; the login deadline
// ends it with its error.
TEST_F(MainWindow, APressWhileTheSessionStillOpensOnlySaysSo) {
  TKvDripServer Silent("", 1000);
  Silent.Start();
  WriteNormalSettings();
  Dir.Write(VeltraHostKeyFileName, KvFirstLine(KvOpenSSHHostKey(TKvHostKeyType::ECDSA256) + ".pub") + "\n");
  Start();
  Settings().SetText(TVeltra_FieldId::UrlServer, Silent.Host());
  Settings().SetText(TVeltra_FieldId::UrlPort, std::to_string(Silent.Port()));
  ASSERT_EQ(Main().ComboBox1->currentText(), "marie");
  // A 2000 ms login deadline is what the final message reports as "le délai de 2 s".
  Main().Tunnel().Forwarding().SetLoginDeadline(2000);
  Main().connecter->click();
  const std::string UnderWay = "Connection SSH en cours vers " + Silent.Host() + ":" + std::to_string(Silent.Port()) + "...";
  EXPECT_TRUE(Logged(UnderWay, false));
  EXPECT_EQ(Main().Label2->text().toStdString(), " 08:30:05 - " + UnderWay);
  // Waiting for the one connection makes the next press land while the session is still opening
  // rather than before it starts.
  ASSERT_TRUE(ProcessUntil([&] { return Silent.ConnectionCount() == 1; }, 5000));
  const std::string Opening = "Connection SSH en cours...";
  // The first press logs only the "vers host:port" line; the short "en cours..." line comes from a
  // press made during the opening.
  EXPECT_FALSE(Logged(Opening, false));
  Main().connecter->click();
  EXPECT_TRUE(Logged(Opening, false));
  Main().DemarrerLumo1->trigger();
  const auto Texts = LogTexts();
  // Exactly two: one from the button press and one from the tray action, with neither starting a
  // session.
  EXPECT_EQ(std::count(Texts.begin(), Texts.end(), Opening), 2) << ::testing::PrintToString(Texts);
  // Events run for 300 ms with no stop condition, giving any second connection time to show up on
  // the server.
  ProcessUntil([] { return false; }, 300);
  EXPECT_EQ(Silent.ConnectionCount(), 1u);
  EXPECT_TRUE(Main().Tunnel().Forwarding().Active());
  EXPECT_FALSE(Main().Tunnel().TunnelOpen());
  EXPECT_FALSE(Dir.Exists("M1.rdp"));
  for (const auto& C : Shell.Calls) EXPECT_NE(C.Verb, "document") << C.File;
  for (const std::string& T : Texts) EXPECT_EQ(T.find("Connection SSH \xC3\xA9tablie"), std::string::npos) << T;
  EXPECT_EQ(Main().Label4->text(), "");

  // Forwarding stays active until the login deadline ends it; 10 s leaves room beyond the 2 s
  // deadline.
  ASSERT_TRUE(ProcessUntil([&] { return !Main().Tunnel().Forwarding().Active(); }, 10000)) << ::testing::PrintToString(LogTexts());
  EXPECT_TRUE(Logged("SSH protocol erreur 24579", true));
  EXPECT_TRUE(Logged("Le serveur SSH " + Silent.Host() + ":" + std::to_string(Silent.Port()) +
                         " n'a pas terminé la connexion dans le délai de 2 s",
                     true))
      << ::testing::PrintToString(LogTexts());
  EXPECT_EQ(Main().Label4->text(), "SSH protocol erreur 24579");
}

TEST_F(MainWindow, DroppedPdfFilesLandInTheAccountFolder) {
  StartWithFolder();
  // An older file of the same name shows that a drop replaces rather than keeps what is there.
  Scans.Write("PDF-M1/a.pdf", "older");
  Main().WMDropFiles(DropFiles());
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"B.PDF", "a.pdf"}));
  EXPECT_EQ(Scans.Read("PDF-M1/a.pdf"), "content of a.pdf");  // replaced
  EXPECT_EQ(Scans.Read("PDF-M1/B.PDF"), "content of B.PDF");
  const std::string Folder = Scans / "PDF-M1";
  EXPECT_TRUE(Logged("Document a.pdf copi\xC3\xA9 dans " + Folder, false));
  EXPECT_TRUE(Logged("Document B.PDF copi\xC3\xA9 dans " + Folder, false));
  // A file that cannot be read is logged as such; the others are copied all the same.
  std::filesystem::remove_all(Scans / "PDF-M1");
  std::filesystem::create_directory(Scans / "PDF-M1");
  // gone.pdf was never written in Dropped, so its copy fails while B.PDF after it is still copied.
  Main().WMDropFiles({Dropped / "gone.pdf", Dropped / "B.PDF"});
  EXPECT_TRUE(Logged("Impossible de copier " + (Dropped / "gone.pdf") + " dans " + Folder, true));
  EXPECT_EQ(FolderFiles(), std::vector<std::string>{"B.PDF"});
  // No folder there: each copy fails and says so.
  std::filesystem::remove_all(Scans / "PDF-M1");
  // With PDF-M1 removed, each PDF's copy fails and is logged, and the folder is not created by the
  // drop.
  Main().WMDropFiles(DropFiles());
  EXPECT_TRUE(Logged("Impossible de copier " + (Dropped / "a.pdf") + " dans " + Folder, true));
  EXPECT_TRUE(Logged("Impossible de copier " + (Dropped / "B.PDF") + " dans " + Folder, true));
  EXPECT_FALSE(std::filesystem::exists(Scans / "PDF-M1"));
}

TEST_F(MainWindow, ADropFromTheDesktopGoesThroughTheSameRoad) {
  StartWithFolder();
  QMimeData Data;
  QList<QUrl> Urls;
  for (const auto& F : DropFiles()) Urls << QUrl::fromLocalFile(QString::fromStdString(F));
  // The remote URL rides along with the local files and must not turn into a file in the folder.
  Urls << QUrl("https://example.test/remote.pdf");  // not a local file: never fetched
  Data.setUrls(Urls);
  // The enter event has to be accepted for a real drag to reach the drop; both are sent directly
  // here.
  QDragEnterEvent Enter(QPoint(10, 10), Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&Main(), &Enter);
  EXPECT_TRUE(Enter.isAccepted());
  // The result must match WMDropFiles: the same two PDFs and nothing else.
  QDropEvent Drop(QPointF(10, 10), Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&Main(), &Drop);
  EXPECT_TRUE(Drop.isAccepted());
  EXPECT_EQ(FolderFiles(), (std::vector<std::string>{"B.PDF", "a.pdf"}));
}

TEST_F(MainWindow, WithoutASlotForTheChosenEntryADropIsRefused) {
  StartWithFolder();
  // "inconnu" has no slot in the settings, so there is no account folder for it.
  Main().ComboBox1->addItem("inconnu");
  Main().ComboBox1->setCurrentIndex(Main().ComboBox1->count() - 1);
  Main().WMDropFiles(DropFiles());
  EXPECT_TRUE(FolderFiles().empty());
  EXPECT_NE(Main().Label2->text().indexOf("inconnu"), -1);
  // The refusal adds a row to the activity log, the last one, with image index 1.
  EXPECT_EQ(Main().ActivityLog().Entries().back().Image, 1);
  // Nothing but other files: nothing to refuse.
  const size_t Rows = Main().ActivityLog().Entries().size();
  // A drop of only non-PDF files adds no row, since there is nothing to refuse.
  Main().WMDropFiles({Dropped / "c.docx"});
  EXPECT_EQ(Main().ActivityLog().Entries().size(), Rows);
  Main().ComboBox1->clear();
  Main().WMDropFiles({Dropped / "a.pdf"});
  // substr(12) skips the time prefix of the status line: " 08:30:05 - " is 1 + 8 + 3 = 12
  // characters.
  EXPECT_EQ(Main().Label2->text().toStdString().substr(12), "Veuillez choisir un compte");
}

}  // namespace

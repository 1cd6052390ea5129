// The tray for real: Xvfb with a system tray host (trayer), the station on
// Qt's X11 platform. The icon docks in the tray, its pictures follow the
// tunnel (the design icon, then icon 0 once the tunnel through a real sshd
// is open, icon 1 once it is closed), a right click opens its menu with its
// entries and a left click brings the hidden main window back. Pictures of
// the main window at the bottom right and of the tray with its menu are
// saved in tests/screenshots/ of the build folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <filesystem>

#include "tests/station/StationTunnel.h"
#include "tests/station/XvfbDisplay.h"

namespace {

// One X server with a tray host for the program, set up before the Qt
// application (the windows' fixture makes it) and left after the last test.
class TTrayDesktop : public ::testing::Environment {
 public:
  static TTrayDesktop* Self;
  std::unique_ptr<TXvfbDisplay> Xvfb;
  pid_t Trayer = -1;
  std::string Display;

  TTrayDesktop() {
    // Before any test's fixture creates the Qt application: its platform is X11 on this display.
    Xvfb = std::make_unique<TXvfbDisplay>(std::string());
    Display = Xvfb->Display();
    if (Display.empty()) return;
    ::setenv("DISPLAY", Display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the X11 tray, not a desktop bus's
    Trayer = Spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--heighttype",
                    "pixel", "--height", "32", "--transparent", "false", "--tint", "0xdddddd", "--SetDockType",
                    "false", "--SetPartialStrut", "false"},
                   Display);
    // The host owns the tray's selection once its window exists.
    WaitFor([&] { return KvRunAndCapture({"xdotool", "search", "--class", "trayer"}, 2000).Output.size() > 0; }, 10000);
  }
  ~TTrayDesktop() override { Stop(Trayer); }
};
TTrayDesktop* TTrayDesktop::Self = static_cast<TTrayDesktop*>(::testing::AddGlobalTestEnvironment(new TTrayDesktop));

std::string ShotPath(const std::string& Name) {
  const std::string Dir = std::string(KV_BINARY_DIR) + "/tests/screenshots";
  std::filesystem::create_directories(Dir);
  return Dir + "/" + Name;
}

// A part of the screen as it is shown.
QImage Grab(const QRect& R) { return QGuiApplication::primaryScreen()->grabWindow(0, R.x(), R.y(), R.width(), R.height()).toImage(); }

bool Near(QRgb A, uint32_t B, int Tolerance = 12) {
  return std::abs(qRed(A) - int((B >> 16) & 0xFF)) <= Tolerance && std::abs(qGreen(A) - int((B >> 8) & 0xFF)) <= Tolerance &&
         std::abs(qBlue(A) - int(B & 0xFF)) <= Tolerance;
}

class Tray : public TStationTunnel {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TTrayDesktop::Self->Display.empty()) << "Xvfb did not start";
    TStationTunnel::SetUp();
  }
  QRect IconRect() { return Main().RxTrayIcon1->geometry(); }
  // The colour in the middle of the icon as the tray shows it.
  QRgb IconCentre() {
    const QRect R = IconRect();
    QApplication::processEvents();
    return Grab(R).pixel(R.width() / 2, R.height() / 2);
  }
  bool ShowsColour(uint32_t Colour) {
    return ProcessUntil([&] { return Near(IconCentre(), Colour); }, 5000);
  }
  void Click(const QRect& R, int Button) {
    const QPoint C = R.center();
    KvRunAndCapture({"xdotool", "mousemove", std::to_string(C.x()), std::to_string(C.y()), "click",
                     std::to_string(Button)},
                    5000);
  }
};

TEST_F(Tray, TheIconDocksFollowsTheTunnelAndItsMenuAndClicksWork) {
  Dir.Write("Veltra_Scan.ini", "ScanSource=Scanner A\r\nScanRecto=O\r\n");  // the scan panel shown too
  StartAndConnect();
  ASSERT_EQ(Main().height(), 500);
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  ASSERT_TRUE(Main().RxTrayIcon1->isVisible());
  ASSERT_TRUE(ProcessUntil([&] { return IconRect().width() > 0 && IconRect().height() > 0; }, 10000));
  const QRect Screen = QGuiApplication::primaryScreen()->geometry();
  // In the tray host at the bottom right of the screen.
  EXPECT_GT(IconRect().x(), Screen.width() / 2);
  EXPECT_GT(IconRect().y(), Screen.height() - 60);
  // Open: icon 0, the green one.
  EXPECT_EQ(Main().RxTrayIcon1->property("iconIndex").toInt(), 0);
  EXPECT_TRUE(ShowsColour(0x27ae60)) << std::hex << IconCentre();

  // The main window at the bottom right, and the tray under it.
  ASSERT_TRUE(ProcessUntil([&] { return Main().isVisible(); }, 2000));
  EXPECT_EQ(Main().pos(), QPoint(Screen.width() - Main().width() - 20, Screen.height() - Main().height() - 60));
  QApplication::processEvents();
  EXPECT_TRUE(Grab(Main().frameGeometry()).save(QString::fromStdString(ShotPath("main-window.png"))));

  // A right click opens the menu with its entries.
  Click(IconRect(), 3);
  ASSERT_TRUE(ProcessUntil([&] { return Main().PopupMenu1->isVisible(); }, 5000));
  QStringList Entries;
  for (QAction* A : Main().PopupMenu1->actions())
    if (!A->isSeparator()) Entries << A->text();
  EXPECT_EQ(Entries, (QStringList{"Ouvrir", "Demarrer Lumo ", QStringLiteral("Afficher état"), "Configuration", "Fermer"}));
  ProcessUntil([] { return false; }, 300);  // painted
  const QRect Menu = Main().PopupMenu1->geometry();
  const QRect Around = Menu.united(IconRect()).united(Main().frameGeometry()).adjusted(-20, -20, 20, 20) & Screen;
  EXPECT_TRUE(Grab(Around).save(QString::fromStdString(ShotPath("tray-menu.png"))));
  // "Afficher état" from the menu itself.
  Click(Main().PopupMenu1->actionGeometry(Main().AficherLog1).translated(Menu.topLeft()), 1);
  EXPECT_TRUE(ProcessUntil([&] { return Log().isVisible(); }, 5000));
  EXPECT_FALSE(Main().PopupMenu1->isVisible());
  Log().hide();

  // "Réduire", then a left click on the icon brings the window back in front.
  Main().SpeedButton5->click();
  ASSERT_TRUE(ProcessUntil([&] { return !Main().isVisible(); }, 2000));
  Click(IconRect(), 1);
  EXPECT_TRUE(ProcessUntil([&] { return Main().isVisible(); }, 5000));

  // Closed: icon 1, the red one.
  Main().Tunnel().Close();
  EXPECT_TRUE(Has(VeltraTunnelTexts::Closed));
  EXPECT_EQ(Main().RxTrayIcon1->property("iconIndex").toInt(), 1);
  EXPECT_TRUE(ShowsColour(0xc0392b)) << std::hex << IconCentre();
  const QRect TrayArea = IconRect().adjusted(-120, -16, 16, 16) & Screen;
  EXPECT_TRUE(Grab(TrayArea).save(QString::fromStdString(ShotPath("tray-closed.png"))));
  std::printf("screenshots: %s, %s, %s\n", ShotPath("main-window.png").c_str(), ShotPath("tray-menu.png").c_str(),
              ShotPath("tray-closed.png").c_str());
}

TEST_F(Tray, BeforeTheFirstTunnelTheTrayShowsTheDesignIcon) {
  WriteNormalSettings();
  Start();
  ASSERT_TRUE(ProcessUntil([&] { return IconRect().width() > 0; }, 10000));
  EXPECT_FALSE(Main().RxTrayIcon1->property("iconIndex").isValid());
  EXPECT_TRUE(ShowsColour(0x7f8c8d)) << std::hex << IconCentre();
}

}  // namespace

// Pictures on a real X server (Xvfb), taken with tools/kvscreenshot as a
// person would take them: the real message boxes opened over the main window
// (the quit question, an error report, a message) and the scan panel with its
// boxes ticked, in build/tests/screenshots/. Every button's caption and every
// tick must stand out from what it is drawn on: the main window's own look
// (white captions) stays on its own controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTimer>
#include <functional>

#include "platform/ui/KvQtDialogs.h"
#include "tests/station/EventLoop.h"
#include "tests/station/StationOnXvfb.h"

namespace {

// How far the pixel farthest from the region's commonest colour (what the
// caption or the tick is drawn on) stands from it, in grey levels 0-255.
int Contrast(const QImage& Image, const QRect& Region) {
  std::map<QRgb, int> Count;
  const QRect R = Region.intersected(Image.rect());
  for (int Y = R.top(); Y <= R.bottom(); ++Y)
    for (int X = R.left(); X <= R.right(); ++X) ++Count[Image.pixel(X, Y)];
  if (Count.empty()) return 0;
  const QRgb Ground =
      std::max_element(Count.begin(), Count.end(), [](const auto& A, const auto& B) { return A.second < B.second; })
          ->first;
  int Best = 0;
  for (const auto& [Colour, N] : Count) Best = std::max(Best, std::abs(qGray(Colour) - qGray(Ground)));
  return Best;
}

class Boxes : public TStationOnXvfb {};

// The event loop for Ms (painting, the X server's answers).
void Settle(int Ms) { ProcessUntil([] { return false; }, Ms); }

}  // namespace

TEST_F(Boxes, TheBoxesOverTheMainWindowAndTheScanPanelsTicksAreReadable) {
  Dir.Write("Veltra_Scan.ini", "ScanSource=Noname frontend-tester\r\n");
  WriteNormalSettings();
  Start();
  Main().show();
  Main().raise();
  QApplication::setActiveWindow(&Main());
  Settle(300);
  ASSERT_EQ(QApplication::activeWindow(), &Main());

  TKvQtDialogs Real;
  const struct {
    const char* Name;
    const char* Title;
    std::function<void()> Open;
  } Cases[] = {
      {"box-quit-question", "Confirmation",
       [&] { Real.ConfirmYesNo("Des connections sont en cours... Fermer malgré tout?", "Confirmation"); }},
      {"box-error-report", "Tavoro-Veltra", [&] { Real.ShowError("Tavoro-Veltra", "Erreur: fichier introuvable"); }},
      {"box-message", "Tavoro-Veltra", [&] { Real.ShowMessage("Fichier chargé avec succès."); }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    int Buttons = 0;
    QTimer::singleShot(0, [&] {
      Settle(400);
      auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!Box) {
        ADD_FAILURE() << "no box";
        return;
      }
      // Opened over the main window, which is what could pass its look on.
      EXPECT_EQ(Box->parentWidget(), &Main());
      const QImage Shot = Picture(C.Title, std::string("main-") + C.Name);
      EXPECT_EQ(Shot.size(), Box->size());
      for (QPushButton* B : Box->findChildren<QPushButton*>()) {
        ++Buttons;
        // Inside the button's frame, where its caption is drawn.
        const QRect Inner = QRect(B->mapTo(Box, QPoint(0, 0)), B->size()).adjusted(4, 4, -4, -4);
        EXPECT_GE(Contrast(Shot, Inner), 120) << B->text().toStdString();
      }
      Box->done(0);
    });
    // The X server without a window manager gives the focus to no one: the
    // main window is made the active one, as a click on it would.
    QApplication::setActiveWindow(&Main());
    C.Open();
    EXPECT_GE(Buttons, 1);
  }

  // The scan panel with every box ticked: the ticks stand out from their boxes.
  ASSERT_TRUE(Main().Pnum->isVisible());
  for (QCheckBox* B : {Main().couleur, Main().recto, Main().legal, Main().plateau}) B->setChecked(true);
  Settle(300);
  const QImage Shot = Picture("Connection sécurisé avec Tavoro - Veltra", "main-scan-panel");
  ASSERT_EQ(Shot.size(), Main().size());
  for (QCheckBox* B : {Main().couleur, Main().recto, Main().legal, Main().plateau}) {
    QStyleOptionButton O;
    O.initFrom(B);
    const QRect Indicator = B->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &O, B);
    const QRect Inside = QRect(B->mapTo(&Main(), Indicator.topLeft()), Indicator.size()).adjusted(3, 3, -3, -3);
    EXPECT_GE(Contrast(Shot, Inside), 120) << B->objectName().toStdString();
  }
}

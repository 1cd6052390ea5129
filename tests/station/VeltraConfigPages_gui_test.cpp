// A picture of each of the configuration window's seven pages on a real X
// server (Xvfb), taken with tools/kvscreenshot as a person would take one:
// build/tests/screenshots/config-page-<index>.png. Each picture must be the
// window's size and show more than a blank page.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <filesystem>
#include <set>

#include "tests/peers/KvTestProcess.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/StationOnXvfb.h"

namespace {

namespace fs = std::filesystem;

void Settle(int Ms) {
  QElapsedTimer T;
  T.start();
  while (T.elapsed() < Ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class ConfigPages : public TStationOnXvfb {
 protected:
  TKvTempDir Units{"kvunits"};

  void SetUp() override {
    TStationOnXvfb::SetUp();
    // The service page shows a running service.
    Env.PutFakeSystemctlFirst();
    Env.Set("KV_FAKE_SERVICE_DIR", Units.Path());
    KvWriteFile(Units.File("PONTIL_SITE2.service"), "[Service]\nExecStart=/bin/true\n");
    KvWriteFile(Units.File("PONTIL_SITE2.service.state"), "active\n");
  }
};

TEST_F(ConfigPages, OnePictureOfEachPage) {
  fs::create_directories(Dir / "scans");
  KvStandins::Install(KvStandins::Pontil(), Dir.Path(), "Pontil.exe");
  Dir.Write("Veltra_Scan.ini", "ScanSource=Noname frontend-tester\r\nScanRecto=O\r\nScanPageVide=O\r\nScanCache=O\r\n");
  WriteNormalSettings("LocalPort=5001\r\nDestIp=lumo.tavoro.example\r\nDestPort=3389\r\nbaseDir=" + (Dir / "scans") +
                      "\r\nserviceName=SITE2\r\ncentralDir=/srv/partage/tavoro\r\nService_Delai=20\r\n"
                      "Info=Nom de la clinique: Clinique du Lac\xFA\xFANom d'une personne contact: Marie\xFA"
                      "# de t\xE9l\xE9phone: 555-0100\r\n");
  Start();
  Config().show();
  Config().raise();
  for (int Page = 0; Page < Config().PageControl1->count(); ++Page) {
    SCOPED_TRACE(Page);
    Config().PageControl1->setCurrentIndex(Page);
    Settle(400);
    QImage Shot = Picture("Veltra Configuration", "config-page-" + std::to_string(Page));
    ASSERT_FALSE(Shot.isNull());
    EXPECT_EQ(Shot.width(), Config().width());
    EXPECT_EQ(Shot.height(), Config().height());
    std::set<QRgb> Colours;
    for (int Y = 0; Y < Shot.height(); Y += 3)
      for (int X = 0; X < Shot.width(); X += 3) Colours.insert(Shot.pixel(X, Y));
    EXPECT_GT(Colours.size(), 8u) << "a blank picture";
  }
}

}  // namespace

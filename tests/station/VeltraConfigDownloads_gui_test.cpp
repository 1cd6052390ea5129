// The beta downloads of the configuration window against the local HTTPS
// update host, which checks the basic credentials read from the
// administrator's file; the progress bar follows each download and is left
// still after a failed one, a beta file is never run, and a host that
// trickles holds neither the window, a second press nor the way out.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <filesystem>

#include "platform/ui/KvCrashReport.h"
#include "station/core/VeltraConfigDownloads.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/StationWindows.h"

namespace {

namespace fs = std::filesystem;

class BetaDownloads : public TStationWindows {
 protected:
  TKvHttpsUpdatePeer Server;
  std::vector<std::pair<int, int>> Progress;  // maximum, value

  void SetUp() override {
    TStationWindows::SetUp();
    Server.Start();
    Server.RequireBasicAuth("poste", "s3cret");
    WriteNormalSettings();
    Start();
    Server.Configure(Config().ht);
    Config().CredentialsFile = Dir / "veltra-credentials.conf";
    Settings().SetText(TVeltra_FieldId::urlmaj, Server.HostPort());
    QObject::connect(Config().Progress1, &QProgressBar::valueChanged, [this](int V) {
      Progress.emplace_back(Config().Progress1->maximum(), V);
    });
  }
  void Credentials(const std::string& User, const std::string& Password) {
    // As the administrator installs it: readable by its owner only.
    KvWriteFile(Dir / "veltra-credentials.conf", "UpdateUser=" + User + "\nUpdatePassword=" + Password + "\n", 0600);
  }
};

TEST_F(BetaDownloads, EachBetaFileLandsUnderItsNameWithTheCredentialsAndIsNeverRun) {
  Credentials("poste", "s3cret");
  std::string Big(3 << 20, '\0');
  for (size_t I = 0; I < Big.size(); ++I) Big[I] = static_cast<char>(I * 7919 >> 3);
  Server.PutFile("/tavoro/Veltra_beta.exe", Big);
  // Over a second, so that the bar is seen to move however busy the machine.
  Server.AddSlowBody(TKvHttpsUpdatePeer::TFault::Trickle, "/tavoro/Veltra_beta.exe", 2 << 20);
  Server.PutFile("/tavoro/Docara_beta.exe", KvReadFile(KvStandins::Docara()));
  Server.PutFile("/tavoro/Pontil_beta.exe", KvReadFile(KvStandins::Pontil()));

  Config().Button1->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dir.Read("Veltra_beta.exe"), Big);
  // The bar went up with the transfer and ended full.
  ASSERT_GE(Progress.size(), 2u);
  for (size_t I = 1; I < Progress.size(); ++I) EXPECT_LE(Progress[I - 1].second, Progress[I].second);
  EXPECT_EQ(Progress.back(), (std::pair<int, int>{static_cast<int>(Big.size()), static_cast<int>(Big.size())}));

  Config().Button2->click();
  ASSERT_TRUE(BackgroundDone());
  Config().Button3->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dir.Read("Docara_beta.exe"), KvReadFile(KvStandins::Docara()));
  EXPECT_EQ(Dir.Read("Pontil_beta.exe"), KvReadFile(KvStandins::Pontil()));
  for (const char* Name : {"Veltra_beta.exe", "Docara_beta.exe", "Pontil_beta.exe"})
    EXPECT_EQ(fs::status(Dir / Name).permissions() & fs::perms::owner_exec, fs::perms::none) << Name;
  EXPECT_FALSE(Dir.Exists("Docara.record"));
  EXPECT_FALSE(Dir.Exists("Pontil.record"));
  EXPECT_TRUE(Dialogs.Messages.empty());  // no message follows

  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 3u);
  const char* Paths[] = {"/tavoro/Veltra_beta.exe", "/tavoro/Docara_beta.exe", "/tavoro/Pontil_beta.exe"};
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(Requests[I].Method, "GET");
    EXPECT_EQ(Requests[I].Path, Paths[I]);
    EXPECT_EQ(Requests[I].Authorization, "Basic cG9zdGU6czNjcmV0");
  }
}

TEST_F(BetaDownloads, RefusedCredentialsOrAFailedDownloadLeaveTheEarlierFileAndAreReported) {
  Server.PutFile("/tavoro/Docara_beta.exe", "new beta");
  Dir.Write("Docara_beta.exe", "earlier beta");
  const struct {
    const char* Name;
    std::function<void()> Arrange;
    const char* Said;
  } Cases[] = {
      {"no credentials file", [&] { fs::remove(Dir / "veltra-credentials.conf"); }, "401"},
      {"another password", [&] { Credentials("poste", "autre"); }, "401"},
      {"not on the host", [&] {
         Credentials("poste", "s3cret");
         Server.RemoveFile("/tavoro/Docara_beta.exe");
       },
       "404"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Arrange();
    const int Reports = KvCrashReporter().ReportCount();
    Config().Button2->click();
    ASSERT_TRUE(BackgroundDone());
    EXPECT_EQ(KvCrashReporter().ReportCount(), Reports + 1);
    EXPECT_NE(KvCrashReporter().LastText().find(C.Said), std::string::npos) << KvCrashReporter().LastText();
    EXPECT_EQ(Dir.Read("Docara_beta.exe"), "earlier beta");
  }
  EXPECT_EQ(Server.Requests().front().Authorization, "");
  // The file's credentials are read at each download: fixed, it works.
  Server.PutFile("/tavoro/Docara_beta.exe", "new beta");
  Config().Button2->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Dir.Read("Docara_beta.exe"), "new beta");
}

TEST_F(BetaDownloads, AHostThatTricklesHoldsNeitherTheWindowNorASecondPressNorTheWayOut) {
  Credentials("poste", "s3cret");
  Server.PutFile("/tavoro/Veltra_beta.exe", std::string(64 << 10, 'b'));
  Server.AddSlowBody(TKvHttpsUpdatePeer::TFault::Trickle, "/tavoro/Veltra_beta.exe", 1024);
  Dir.Write("Veltra_beta.exe", "earlier beta");
  Config().ht.SetSocketTimeout(3000);  // a byte a second is no stall
  TUiTicker Ticker;
  Config().Button1->click();
  ASSERT_TRUE(ProcessUntil([&] { return Config().Progress1->value() > 0; }, 10000));
  Config().Button1->click();  // under way: said, not started again
  ProcessUntil([] { return false; }, 1500);
  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_TRUE(Logged("Config- Veltra_beta.exe: un t\xC3\xA9l\xC3\xA9" "chargement est d\xC3\xA9j\xC3\xA0 en cours", false));
  EXPECT_EQ(Server.Requests().size(), 1u);
  // The way out cancels the transfer: it is not waited for to its end.
  const int Reports = KvCrashReporter().ReportCount();
  const auto T0 = std::chrono::steady_clock::now();
  Config().cancel->click();
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(4));
  ProcessUntil([] { return false; }, 300);
  EXPECT_EQ(KvCrashReporter().ReportCount(), Reports);  // nothing landed after it
  EXPECT_EQ(Dir.Read("Veltra_beta.exe"), "earlier beta");
  for (const auto& E : fs::directory_iterator(Dir.Path()))
    EXPECT_EQ(E.path().filename().string().find(".part"), std::string::npos) << E.path();
}

TEST_F(BetaDownloads, AFailedDownloadLeavesTheBarStill) {
  Credentials("poste", "s3cret");
  Config().ht.SetSocketTimeout(1000);
  const struct {
    const char* Name;
    std::function<void()> Arrange;
  } Cases[] = {
      {"no answer", [&] { Server.AddFault(TKvHttpsUpdatePeer::TFault::Stall, "GET"); }},
      {"no TLS answer", [&] { Server.AddFault(TKvHttpsUpdatePeer::TFault::StallHandshake); }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearFaults();
    C.Arrange();
    Config().Button2->click();
    ASSERT_TRUE(BackgroundDone());
    // A bar without a maximum is Qt's busy bar.
    EXPECT_GT(Config().Progress1->maximum(), 0);
  }
}

}  // namespace

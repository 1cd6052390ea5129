// The beta downloads of the configuration window against the local HTTPS
// update host, which checks the basic credentials read from the
// administrator's file; the progress bar follows each download, and a beta
// file is never run.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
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

}  // namespace

// The workstation report sent by the station itself to the local HTTPS
// update host: after every save of the settings, after the marker-mode first
// start that writes the full settings file, and each failure logged as an
// error, "info.dat" then left as it was.
#include <gtest/gtest.h>

#include <QPushButton>

#include "platform/os/KvWin1252.h"
#include "station/core/VeltraReport.h"
#include "station/core/VeltraUpdate.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/station/StationWindows.h"

namespace {

class ReportAfterSave : public TStationWindows {
 protected:
  TKvHttpsUpdatePeer Server;

  void SetUp() override {
    TStationWindows::SetUp();
    SendReports = true;
    Server.Start();
  }
  // The windows, their report pointed at the test server.
  void CreateStation() {
    Create();
    Server.Configure(Main().h1);
    Main().h1.SetSocketTimeout(1000);
  }
  std::string ReportPath() { return "/tavoro/" + VeltraPercentEncode(Main().UpdateCheck().Report().ComputerName()) + ".inf"; }
  std::vector<TKvHttpsUpdatePeer::TRequest> Posts() {
    std::vector<TKvHttpsUpdatePeer::TRequest> Out;
    for (const auto& Q : Server.Requests())
      if (Q.Method == "POST") Out.push_back(Q);
    return Out;
  }
  bool LoggedStart(const std::string& Start, bool IsError) {
    for (const auto& E : Main().ActivityLog().Entries())
      if (E.Event.rfind(Start, 0) == 0 && (E.Image == 1) == IsError) return true;
    return false;
  }
};

TEST_F(ReportAfterSave, EverySaveSendsTheReportOfTheFileJustWritten) {
  Dir.Write("Veltra.ini", "UrlServer=ssh.tavoro.example\r\nUrlMaj=" + Server.HostPort() +
                              "\r\nCompte_Tavoro_1=DEF\r\nPassword_Tavoro_1=\xC2\xC4\xC6\r\n");
  CreateStation();
  Station->ShowMainForm();
  EXPECT_TRUE(Posts().empty());  // a normal start sends nothing

  Config().SlotField('o', 3)->setText("Zoé");
  Config().SlotField('p', 3)->setText("abc");
  Config().sauver->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_EQ(Posts().size(), 1u);
  const auto Q = Posts()[0];
  EXPECT_EQ(Q.Path, ReportPath());
  EXPECT_EQ(Q.ContentType, "text/plain; charset=utf-8");
  const std::string Saved = Dir.Read("Veltra.ini");
  const std::string Report = Dir.Read("info.dat");
  EXPECT_EQ(StringOf(Q.Body), KvWin1252ToUtf8(Report));
  EXPECT_EQ(Report.rfind("User=DEF\r\n", 0), 0u) << Report;
  EXPECT_NE(Report.find("Users=DEF, Zo\xE9, \r\n"), std::string::npos) << Report;
  EXPECT_NE(Report.find("\r\n\r\n[config]\r\n" + Saved), std::string::npos) << Report;

  // Refused by the host: an error in the log, the copy as it was.
  Server.SetPostStatus(500);
  Config().sauver->click();
  ASSERT_TRUE(BackgroundDone());
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_TRUE(LoggedStart("Impossible de transmettre configuration: le serveur a répondu 500", true));
  EXPECT_EQ(Dir.Read("info.dat"), Report);

  // No settings file to send: an error too, and nothing sent.
  std::filesystem::remove(Dir / "Veltra.ini");
  const auto S = VeltraUpdateSettings(Settings().Values());
  EXPECT_FALSE(Main().UpdateCheck().Report().Send(S.UserCodes, S.UpdateHost).Sent());
  EXPECT_TRUE(LoggedStart("Impossible de transmettre configuration: ", true));
  EXPECT_EQ(Posts().size(), 2u);
}

TEST_F(ReportAfterSave, TheMarkerModeStartWritesTheFullSettingsFileAndSendsIt) {
  Dir.Write("Veltra.ini", (Dir / "Veltra.ini") + "RTSS\r\n");
  CreateStation();
  EXPECT_EQ(Settings().ItemIndex(TVeltra_FieldId::urlmaj), 1);
  // This workstation's update host inside the health network is the test server.
  Settings().SetText(TVeltra_FieldId::urlmaj, Server.HostPort());
  EXPECT_TRUE(Posts().empty());
  Station->ShowMainForm();
  ASSERT_TRUE(BackgroundDone());

  const std::string Saved = Dir.Read("Veltra.ini");
  EXPECT_NE(Saved.find("UrlServer=ssh.rtss.tavoro.example\r\n"), std::string::npos) << Saved;
  EXPECT_NE(Saved.find("ScanPPPNB=3\r\nScanPPPNB=3\r\n"), std::string::npos) << Saved;
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Posts()[0].Path, ReportPath());
  const std::string Body = StringOf(Posts()[0].Body);
  EXPECT_NE(Body.find("[config]\r\n" + KvWin1252ToUtf8(Saved)), std::string::npos) << Body;
  EXPECT_EQ(KvWin1252ToUtf8(Dir.Read("info.dat")), Body);
}

}  // namespace

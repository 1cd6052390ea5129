// Every way out of the station with its tunnel open through a real sshd:
// each closes the forwarding component first, while the windows exist, so
// "Connection SSH fermée" reaches the log window; the quit button and the
// tray's "Fermer" then close the main window, which removes the connection
// files, while the configuration restart and the configuration window's
// quit leave them. The quit button asks only when connection rows exist.
// Ctrl+C, SIGTERM and a logout's SIGHUP take the tray's "Fermer" way.
#include <gtest/gtest.h>
#include <signal.h>

#include <QAction>
#include <QSystemTrayIcon>

#include "platform/ui/KvQuitSignals.h"
#include "tests/station/StationTunnel.h"

namespace {

class WaysOut : public TStationTunnel {
 protected:
  // The tunnel closed by the way out, its row in the log window.
  void ExpectTunnelClosed() {
    EXPECT_FALSE(Main().Tunnel().Forwarding().Active());
    EXPECT_TRUE(InLogWindow(VeltraTunnelTexts::Closed)) << LogText();
    EXPECT_EQ(Main().RxTrayIcon1->property("iconIndex").toInt(), 1);
  }
};

TEST_F(WaysOut, TheQuitButtonWithoutConnectionsAsksNothingAndRemovesTheConnectionFiles) {
  StartAndConnect();
  Main().SpeedButton1->click();
  EXPECT_TRUE(Dialogs.Questions.empty());
  ExpectTunnelClosed();
  EXPECT_FALSE(Main().isVisible());
  EXPECT_FALSE(Dir.Exists(RdpFile()));
  EXPECT_TRUE(Dir.Exists("defaut.rdp"));
}

TEST_F(WaysOut, WithAConnectionRowTheQuitButtonAsksAndNoKeepsEverything) {
  StartAndConnect();
  TKvSocket Client;
  AddConnectionRow(Client);
  Dialogs.Answers = {false, true};
  Main().SpeedButton1->click();
  EXPECT_EQ(Dialogs.Questions, (std::vector<std::string>{"Des connections sont en cours... Fermer malgr\xC3\xA9 tout?"}));
  EXPECT_TRUE(Main().Tunnel().Forwarding().Active());
  EXPECT_FALSE(Has(VeltraTunnelTexts::Closed));
  EXPECT_EQ(Log().lvConnections->topLevelItemCount(), 1);
  EXPECT_TRUE(Main().isVisible());
  EXPECT_TRUE(Dir.Exists(RdpFile()));
  // "&Oui": the connection's close, then the tunnel's, then the files.
  Main().SpeedButton1->click();
  EXPECT_EQ(Dialogs.Questions.size(), 2u);
  ExpectTunnelClosed();
  EXPECT_TRUE(InLogWindow("Canal s\xC3\xA9" "curis\xC3\xA9 ferm\xC3\xA9")) << LogText();
  EXPECT_EQ(Log().lvConnections->topLevelItemCount(), 0);
  EXPECT_FALSE(Dir.Exists(RdpFile()));
}

TEST_F(WaysOut, TheTraysCloseAsksNothingEvenWithConnections) {
  StartAndConnect();
  TKvSocket Client;
  AddConnectionRow(Client);
  Main().Fermer1->trigger();
  EXPECT_TRUE(Dialogs.Questions.empty());
  ExpectTunnelClosed();
  EXPECT_FALSE(Main().isVisible());
  EXPECT_FALSE(Dir.Exists(RdpFile()));
}

TEST_F(WaysOut, TheConfigurationRestartEndsThisInstanceOnceAcceptedAndLeavesTheFiles) {
  StartAndConnect();
  Shell.Elevation = TKvElevation::Accepted;
  Main().SpeedButton3->click();
  ASSERT_TRUE(BackgroundDone());
  ASSERT_FALSE(Shell.Calls.empty());
  EXPECT_EQ(Shell.Calls.back().Verb, "elevate");
  EXPECT_EQ(Shell.Calls.back().Args, std::vector<std::string>{"-admin"});
  EXPECT_TRUE(Has("Red\xC3\xA9marrage en tant qu'administrateur pour la configuration"));
  ExpectTunnelClosed();
  EXPECT_TRUE(Dir.Exists(RdpFile()));  // the main window is not closed
}

TEST_F(WaysOut, ARefusedOrFailedRestartKeepsTheStationAndItsTunnel) {
  StartAndConnect();
  for (TKvElevation E : {TKvElevation::Refused, TKvElevation::Failed}) {
    Shell.Elevation = E;
    Main().SpeedButton3->click();
    ASSERT_TRUE(BackgroundDone());
    ASSERT_FALSE(Dialogs.Messages.empty());
    EXPECT_NE(Dialogs.Messages.back().find(KvElevationText(E)), std::string::npos);
    EXPECT_EQ(Main().ActivityLog().Entries().back().Image, 1);
    EXPECT_TRUE(Main().Tunnel().Forwarding().Active());
    EXPECT_FALSE(Has(VeltraTunnelTexts::Closed));
    EXPECT_TRUE(Dir.Exists(RdpFile()));
  }
  // Still working: a client goes through the tunnel.
  TKvSocket Client;
  AddConnectionRow(Client);
}

TEST_F(WaysOut, TheConfigurationWindowsQuitClosesTheTunnelFirstAndLeavesTheFiles) {
  StartAndConnect();
  Config().show();
  Config().cancel->click();
  EXPECT_TRUE(Dialogs.Questions.empty());
  ExpectTunnelClosed();
  EXPECT_FALSE(Config().isVisible());
  EXPECT_TRUE(Dir.Exists(RdpFile()));
}

class WaysOutOnSignal : public WaysOut, public ::testing::WithParamInterface<int> {};

TEST_P(WaysOutOnSignal, ASignalFromOutsideClosesTheTunnelAndTheMainWindowWhichRemovesTheConnectionFiles) {
  StartAndConnect();
  TKvSocket Client;
  AddConnectionRow(Client);
  Station->EndOnSignals();
  ASSERT_EQ(::raise(GetParam()), 0);
  ASSERT_TRUE(ProcessUntil([&] { return !Main().isVisible(); }, 10000)) << LogText();
  EXPECT_TRUE(Dialogs.Questions.empty());
  ExpectTunnelClosed();
  EXPECT_TRUE(InLogWindow(std::string(TKvQuitSignals::Name(GetParam())) + " re\xC3\xA7u: fin du programme"))
      << LogText();
  EXPECT_FALSE(Dir.Exists(RdpFile()));
  // The handler is the system's again once the station is gone.
  Station.reset();
  struct sigaction Now;
  ASSERT_EQ(::sigaction(GetParam(), nullptr, &Now), 0);
  EXPECT_EQ(Now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(CtrlCKillAndLogout, WaysOutOnSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& I) { return std::string(TKvQuitSignals::Name(I.param)).substr(3); });

}  // namespace

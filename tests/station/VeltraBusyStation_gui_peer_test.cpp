// The station at its busiest, its tunnel open through a real sshd to an echo
// server: while the update host trickles its new version, the transfer
// service's manager takes seconds for each command, a consent comes late and
// the desktop is slow to open the connection file, the user-interface timer
// keeps ticking and data keeps flowing through the tunnel; the way out then
// cancels what still runs and waits for none of it.
#include <gtest/gtest.h>

#include <QAction>
#include <QPushButton>
#include <QTabWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os/KvShell.h"
#include "platform/sync/KvEvent.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/station/StationTunnel.h"

namespace {

using TClock = std::chrono::steady_clock;

// Round trips through the tunnel on a thread of their own.
class TEchoTraffic {
 public:
  explicit TEchoTraffic(TKvSocket& S) : FSocket(S), FThread([this] { Run(); }) {}
  ~TEchoTraffic() { Stop(); }
  void Stop() {
    FStop.Set();
    if (FThread.joinable()) FThread.join();
  }
  int RoundTrips() const { return FRoundTrips; }
  int64_t LongestMs() const { return FLongest; }
  bool Failed() const { return FFailed; }

 private:
  void Run() {
    ByteArray Out(4096), In(4096);
    for (size_t I = 0; I < Out.size(); ++I) Out[I] = static_cast<uint8_t>(I * 31);
    while (!FStop.IsSet()) {
      const auto T0 = TClock::now();
      size_t Got = 0;
      if (FSocket.SendAll(Out, 10000, &FStop) != 0 || FSocket.ReceiveAll(In.data(), In.size(), Got, 10000, &FStop) != 0 ||
          In != Out) {
        if (!FStop.IsSet()) FFailed = true;
        return;
      }
      FLongest = std::max<int64_t>(FLongest, std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - T0).count());
      ++FRoundTrips;
      FStop.WaitFor(50);
    }
  }
  TKvSocket& FSocket;
  TKvEvent FStop;
  std::atomic<int> FRoundTrips{0};
  std::atomic<int64_t> FLongest{0};
  std::atomic<bool> FFailed{false};
  std::thread FThread;
};

class BusyStation : public TStationTunnel {
 protected:
  TTempDir Bin;
  TKvHttpsUpdatePeer Server;
  std::unique_ptr<TKvLocalShell> Slow;

  void SetUp() override {
    TStationTunnel::SetUp();
    // The desktop takes two seconds to open a document.
    Bin.Write("slow-opener", "#!/bin/sh\nsleep 2\n");
    ::chmod((Bin / "slow-opener").c_str(), 0755);
    TKvElevationSettings E;
    E.ConsentTool = std::string(KV_SOURCE_DIR) + "/tests/station/fixtures/fake_consent_tool.py";
    E.Administrator = false;
    Slow = std::make_unique<TKvLocalShell>(E, Bin / "slow-opener");
    UseShell = Slow.get();
    Env.PutFakeSystemctlFirst();
    Env.Set("KV_FAKE_SERVICE_DIR", Bin.Path());
    Env.Set("KV_FAKE_SYSTEMCTL_DELAY", "2");
    Env.Set("KV_FAKE_CONSENT", "accept");
    Server.Start();
  }
  void TearDown() override {
    Station.reset();
    TStationTunnel::TearDown();
  }
};

TEST_F(BusyStation, TheWindowsAndTheTunnelKeepGoingWhateverWaits) {
  StartAndConnect();
  TKvSocket Client;
  AddConnectionRow(Client);
  TEchoTraffic Traffic(Client);
  // A newer station on a host that sends a kilobyte a second.
  Settings().SetText(TVeltra_FieldId::urlmaj, Server.HostPort());
  Server.Configure(Main().h1);
  Main().h1.SetSocketTimeout(3000);
  Dir.Write("Veltra.exe", "v1");
  Server.PutFile("/tavoro/Veltra.exe", std::string(256 << 10, 'v'));
  Server.SetUpdate("/tavoro/Veltra.exe", "2099.01.01 00:00:00");
  Server.AddSlowBody(TKvHttpsUpdatePeer::TFault::Trickle, "/tavoro/Veltra.exe", 1024);

  TUiTicker Ticker;
  Main().Timermaj->Fire();
  // The person answers the consent two seconds late; each command takes two more.
  Env.Set("KV_FAKE_CONSENT_DELAY", "2");
  Config().stop->setEnabled(true);
  Config().stop->click();
  // Lumo again, over the open tunnel: the file is written and opened slowly.
  Main().connecter->click();
  ProcessUntil([] { return false; }, 4000);

  EXPECT_LT(Ticker.LongestGapMs(), 1000);
  EXPECT_GE(Traffic.RoundTrips(), 10);
  EXPECT_LT(Traffic.LongestMs(), 2000);
  EXPECT_FALSE(Traffic.Failed());
  EXPECT_FALSE(Main().Worker().Idle());  // the transfer still trickles
  Traffic.Stop();

  // The way out: nothing of it is waited for to its end.
  const auto T0 = TClock::now();
  Main().Fermer1->trigger();
  EXPECT_LT(TClock::now() - T0, std::chrono::seconds(8));
  EXPECT_FALSE(Main().Tunnel().Forwarding().Active());
  EXPECT_TRUE(InLogWindow(VeltraTunnelTexts::Closed)) << LogText();
  EXPECT_FALSE(Dir.Exists("Veltranew.exe"));
}

}  // namespace

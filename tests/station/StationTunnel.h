#pragma once
// The station's windows (TStationWindows) with a real tunnel: sshd on
// 127.0.0.1 for the test account, an echo server behind it standing for the
// Remote Desktop server, the server's host keys trusted, the password
// helper's stand-in signed, and slot 1 holding the server's account. The
// servers are shared by the tests of one program.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "platform/crypto/KvAppendedSignature.h"
#include "station/core/VeltraHostKeys.h"
#include "station/core/VeltraTunnel.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvTestProcess.h"
#include "tests/peers/KvTestServers.h"
#include "tests/ssh_client/KvSSHForwardingTestUtil.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/EventLoop.h"
#include "tests/station/StationWindows.h"

namespace VeltraTunnelTexts {
inline const std::string Opened = "Connection SSH \xC3\xA9tablie";
inline const std::string Closed = "Connection SSH ferm\xC3\xA9" "e";
}  // namespace VeltraTunnelTexts

class TStationTunnel : public TStationWindows {
 protected:
  static TKvSshdPeer& Sshd() {
    static TKvSshdPeer S;
    static const bool Started = (S.Start(), true);
    (void)Started;
    return S;
  }
  static TKvEchoServer& Echo() {
    static TKvEchoServer E;
    static const bool Started = (E.Start(), true);
    (void)Started;
    return E;
  }
  int LocalPort = 0;
  std::string Pem;
  ByteArray Pub;

  std::string User() const { return Sshd().Account().User; }
  std::string RdpFile() const { return User() + ".rdp"; }

  // The program folder for the tunnel, the windows started, "Lumo" pressed;
  // returns once the tunnel is open.
  void StartAndConnect() {
    LocalPort = KvFreePort();
    Dir.Write("Veltra.ini", "UrlServer=127.0.0.1\r\nUrlMaj=maj.tavoro.example\r\nUrlPort=" +
                                std::to_string(Sshd().Port()) + "\r\nLocalPort=" + std::to_string(LocalPort) +
                                "\r\nDestIp=" + Echo().Host() + "\r\nDestPort=" + std::to_string(Echo().Port()) +
                                "\r\nCompte_Windows_1=D\xE9" "faut\r\n");
    Dir.Write(VeltraHostKeyFileName, Sshd().HostKeyPublicLine(TKvHostKeyType::ECDSA256) + "\n" +
                                         Sshd().HostKeyPublicLine(TKvHostKeyType::RSA) + "\n");
    KvEd25519GenerateKey(Pem, Pub);
    KvStandins::Install(KvStandins::PwsealScript("prints"), Dir.Path(), "Pwseal.exe", Pem);
    Start();
    Main().Tunnel().SetPwsealVerifier(TVeltra_ProgramVerifier(Pub));
    Config().SlotField('o', 1)->setText(QString::fromStdString(User()));
    Config().SlotField('p', 1)->setText(QString::fromStdString(Sshd().Account().Password));
    Config().FillAccountList();
    ASSERT_EQ(Main().ComboBox1->count(), 1);
    Main().connecter->click();
    ASSERT_TRUE(ProcessUntil([&] { return Has(VeltraTunnelTexts::Opened) || Has(VeltraTunnelTexts::Closed); }, 60000))
        << LogText();
    ASSERT_TRUE(Has(VeltraTunnelTexts::Opened)) << LogText();
    ASSERT_TRUE(Main().Tunnel().Forwarding().Active());
    // The connection file is made and opened beside the windows.
    ASSERT_TRUE(BackgroundDone()) << LogText();
    ASSERT_TRUE(Dir.Exists(RdpFile()));
  }
  // A client of the local port: a row in the log window's connection list.
  void AddConnectionRow(TKvSocket& Client) {
    ASSERT_EQ(kvfwdtest::ConnectLocal(Client, LocalPort), 0);
    ASSERT_TRUE(ProcessUntil([&] { return Log().lvConnections->topLevelItemCount() > 0; }, 10000)) << LogText();
  }
  bool Has(const std::string& Text) {
    for (const auto& E : Main().ActivityLog().Entries())
      if (E.Event == Text) return true;
    return false;
  }
  // The log window's own list holds the row (it was written while the windows existed).
  bool InLogWindow(const std::string& Text) {
    QTreeWidget* L = Log().lvLog;
    for (int I = 0; I < L->topLevelItemCount(); ++I)
      if (L->topLevelItem(I)->text(1).toStdString() == Text) return true;
    return false;
  }
};

#pragma once
// The station's side of the SSH tunnel. The main window's forwarding
// component is set from the settings for the chosen account and opened; its
// events go to the activity log, the error line, the tray icon and the log
// window's connection list; once the tunnel is open the account's Remote
// Desktop connection file is written and opened with the desktop's handler,
// which starts the Remote Desktop client through the tunnel.
//
// Everything here runs on the user-interface thread: the component hands
// its events over through the dispatcher. The windows plug their controls
// in through TVeltra_TunnelView. With a worker, the connection file is made
// (the password helper fetched and waited for) and opened beside it, so
// that neither the windows nor the tunnel's data wait for them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvShell.h"
#include "platform/ui/KvUIDispatcher.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraHostKeys.h"
#include "station/core/VeltraRdpFile.h"
#include "station/core/VeltraSettingsModel.h"
#include "station/core/VeltraWorker.h"

// Defaults of the tunnel's settings when a field holds no port.
inline constexpr int VeltraDefaultSshPort = 22;
inline constexpr int VeltraDefaultLocalPort = 5001;
inline constexpr int VeltraDefaultDestPort = 5001;
// The forwarded port listens on the loopback address only.
inline constexpr const char* VeltraTunnelListenHost = "127.0.0.1";

// A port of the settings: a whole number 1-65535 (blanks around allowed),
// else Default.
int VeltraPortOr(const std::string& Text, int Default);

// Where the tunnel goes, from the settings.
struct TVeltra_TunnelEndpoints {
  std::string Address;
  int Port = VeltraDefaultSshPort;
  int LocalPort = VeltraDefaultLocalPort;
  std::string DestHost;
  int DestPort = VeltraDefaultDestPort;
};
TVeltra_TunnelEndpoints VeltraTunnelEndpoints(const TVeltra_ConfigValues& V);

// "Ouverture", "Ouvert", "Fermeture", "Fermé"; "" for another value.
std::string VeltraConnectionStateText(int State);

// One row of the log window's connection list.
struct TVeltra_ConnectionRow {
  std::string Host;  // the local client's address, "N/A" without a socket
  int64_t ReceivedFromSocket = 0, SentToSocket = 0, ReceivedFromChannel = 0, SentToChannel = 0;
  std::string SocketState, ChannelState;
  // The seven columns, caption first.
  std::vector<std::string> Columns() const;
  bool operator==(const TVeltra_ConnectionRow&) const = default;
};
TVeltra_ConnectionRow VeltraConnectionRow(const TKvSSHForwardedConnection& Conn);

// Text from the server as the station shows it: no control characters (nor
// line separators or bidirectional overrides), malformed UTF-8 as U+FFFD,
// and "|" as "¦" so that it cannot pose as the time of a log entry.
std::string VeltraShownServerText(const std::string& Raw);

// What the tunnel shows on the windows.
class TVeltra_TunnelView {
 public:
  virtual ~TVeltra_TunnelView() = default;
  virtual void SetStatusLine(const std::string& Text) = 0;  // the main window's status line
  virtual void SetErrorLine(const std::string& Text) = 0;   // the main window's error line
  // The tray icon: 0 tunnel open, 1 tunnel closed.
  virtual void SetTrayIcon(int Index) = 0;
  // The connection list; Conn identifies the row (valid until its removal).
  virtual void AddConnection(const TKvSSHForwardedConnection* Conn, const TVeltra_ConnectionRow& Row) = 0;
  virtual void RefreshConnection(const TKvSSHForwardedConnection* Conn, const TVeltra_ConnectionRow& Row) = 0;
  virtual void RemoveConnection(const TKvSSHForwardedConnection* Conn) = 0;
};

struct TVeltra_TunnelServices {
  const TKvProgramFolder& Folder;
  const TVeltra_Settings& Settings;
  TKvShell& Shell;
  TVeltra_TunnelView& View;
  std::function<void(const std::string& Text, bool IsError)> AddLog;
  // Where the component's events go (the user-interface thread's).
  TKvUIDispatcher* Dispatcher = nullptr;
  // Where the connection file is made and opened; none: at once.
  TVeltra_Worker* Worker = nullptr;
};

class TVeltra_Tunnel {
 public:
  explicit TVeltra_Tunnel(TVeltra_TunnelServices Services);
  // Closes the component without telling the windows any more.
  ~TVeltra_Tunnel();
  TVeltra_Tunnel(const TVeltra_Tunnel&) = delete;
  TVeltra_Tunnel& operator=(const TVeltra_Tunnel&) = delete;

  // The trusted host keys, from the file of the program folder; the lines
  // left out are logged.
  void LoadHostKeys();
  const TVeltra_HostKeyFile& HostKeyFile() const { return FHostKeyFile; }

  // Connect for the account of Slot (1..16; 0: none chosen): the component
  // is opened for it, or, when the tunnel is already open, the account's
  // connection file is written and opened over it.
  void connecterClick(int Slot);
  // The tunnel is open: writes and opens the connection file.
  void ForwardingOpen();
  // Writes the connection file of CurrentUser; the result says whether it
  // was written and why not.
  TVeltra_RdpFile makerdp();
  // A password changed: every slot's connection file goes.
  void p16Change();
  // The same when the main window closes.
  void DeleteConnectionFiles();
  // Closes the component (waits for its close events).
  void Close();

  TKvSSHLocalPortForwarding& Forwarding() { return *FForwarding; }
  TKvSSHMemoryKeyStorage& KeyStorage() { return FKeyStorage; }
  const std::string& CurrentUser() const { return FCurrentUser; }
  // True from the tunnel's opening to its close.
  bool TunnelOpen() const { return FTunnelOpen; }
  // The forwarded connections open now (those the connection list shows).
  int ConnectionCount() const { return FConnections; }

  // Who signs the password helper (the provider's key of this build by
  // default) and how long it may run.
  void SetPwsealVerifier(const TVeltra_ProgramVerifier& V) { FVerifier = V; }
  void SetPwsealTimeoutMs(int Ms) { FPwsealTimeoutMs = Ms; }
  // Prepares the client of the helper's download (trust anchors of a test
  // host, for example).
  std::function<void(TKvHTTPSClient&)> OnPrepareDownload;

 private:
  void SetDesignValues();
  void BindEvents();
  void Open();
  void AskForTrustedKeyKinds();
  void Log(const std::string& Text, bool IsError = false);
  // The connection file of CurrentUser, as it stands now.
  std::shared_ptr<struct TVeltra_RdpRequest> RdpRequest() const;

  TVeltra_TunnelServices FServices;
  TKvSSHMemoryKeyStorage FKeyStorage;
  std::unique_ptr<TKvSSHLocalPortForwarding> FForwarding;
  TVeltra_HostKeyFile FHostKeyFile;
  TVeltra_ProgramVerifier FVerifier;
  int FPwsealTimeoutMs;
  std::string FCurrentUser, FCurrentPassword;
  bool FTunnelOpen = false;
  bool FListenFailed = false;
  bool FEnded = false;  // the windows hear nothing more
  int FConnections = 0;
};

namespace VeltraTunnelLanes {
inline constexpr const char* ConnectionFile = "connection-file";
}

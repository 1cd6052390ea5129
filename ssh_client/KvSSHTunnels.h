#pragma once
// Tunnels: what kind of channel the client opens on a user's behalf, and
// who hears of its open, close and failure. A TKvSSHTunnelList groups the
// tunnels of one client (TKvSSHClient::SetTunnelList).
//   TKvLocalPortForwardSSHTunnel  one "direct-tcpip" channel per Open
//   TKvShellSSHTunnel             a "session" channel with a shell and an
//                                 optional terminal
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/KvComponent.h"
#include "ssh_client/KvSSHChannel.h"
#include "ssh_client/KvSSHTerm.h"

class TKvSSHClient;
class TKvSSHTunnelList;

// Tunnel error codes (1 to 4 are the server's reasons for refusing a channel).
enum : int {
  SSH_TUNNEL_ADMINISTRATIVELY_PROHIBITED = 1,
  SSH_TUNNEL_CONNECT_FAILED = 2,
  SSH_TUNNEL_UNKNOWN_CHANNEL_TYPE = 3,
  SSH_TUNNEL_RESOURCE_SHORTAGE = 4,
  SSH_TUNNEL_ERROR_NO_CLIENT = 701,        // no tunnel list, or the list has no client
  SSH_TUNNEL_ERROR_NOT_CONNECTED = 702,    // the client is not connected and authenticated
  SSH_TUNNEL_ERROR_NO_SSH1_CHANNEL = 703,  // no SSH-1 channel for this kind of tunnel
  SSH_TUNNEL_ERROR_NO_SSH2_CHANNEL = 704,  // no SSH-2 channel for this kind of tunnel
  SSH_TUNNEL_ERROR_SHELL_REFUSED = 705,    // the server refused the shell
};

using TTunnelEvent = std::function<void(TKvCustomSSHTunnel* Sender, TKvSSHTunnelConnection* TunnelConnection)>;
using TTunnelErrorEvent = std::function<void(TKvCustomSSHTunnel* Sender, int Error, void* Data)>;

// Parameters of one open request.
class TKvCustomSSHTunnelParams {
 public:
  virtual ~TKvCustomSSHTunnelParams() = default;
};

class TKvLocalPortForwardSSHTunnelParams : public TKvCustomSSHTunnelParams {
 public:
  // Reported to the server as the originator of the "direct-tcpip" channel.
  std::string OriginatorAddress;
  int OriginatorPort = 0;
};

class TKvCustomSSHTunnel : public TKvComponent {
 public:
  explicit TKvCustomSSHTunnel(TKvComponent* AOwner = nullptr);
  // Leaves the list. A channel still open is closed (the server is told)
  // and left to the client, which frees it when the server's CLOSE comes.
  ~TKvCustomSSHTunnel() override;

  bool AutoOpen() const { return FAutoOpen; }
  void SetAutoOpen(bool Value) { FAutoOpen = Value; }
  TKvSSHTunnelList* TunnelList() const { return FTunnelList; }
  void SetTunnelList(TKvSSHTunnelList* Value);

  // Asks the list's client to open a channel for this tunnel; Data comes
  // back with the channel (TKvSSHTunnelConnection::Data) and with OnError.
  // No list or client: OnError 701; client not active: OnError 702.
  void Open(void* Data = nullptr);

  // Raised by the client's channel code, on the thread that runs the client.
  void DoOpen(TKvSSHTunnelConnection* Connection);
  void DoClose(TKvSSHTunnelConnection* Connection);
  void DoError(int Error, void* Data);

  void AddConnection(TKvSSHTunnelConnection* Connection);
  void RemoveConnection(TKvSSHTunnelConnection* Connection);
  // nullptr for an index outside the list.
  TKvSSHTunnelConnection* Connections(int Index) const;
  int ConnectionCount() const { return int(FConnections.size()); }

  TTunnelEvent OnOpen;
  TTunnelEvent OnClose;
  TTunnelErrorEvent OnError;

 protected:
  void Notification(TKvComponent* AComponent, TOperation Operation) override;
  // The open request proper, under the client lock.
  virtual void RequestConnection(void* Data, TKvCustomSSHTunnelParams* Params);
  // Open with parameters: the checks (701, 702), then RequestConnection.
  void OpenWith(void* Data, TKvCustomSSHTunnelParams* Params);

 protected:
  std::vector<TKvSSHTunnelConnection*> FConnections;

 private:
  friend class TKvSSHTunnelList;
  bool FAutoOpen = true;
  TKvSSHTunnelList* FTunnelList = nullptr;
};

class TKvSSHTunnelList : public TKvComponent {
 public:
  explicit TKvSSHTunnelList(TKvComponent* AOwner = nullptr);
  ~TKvSSHTunnelList() override;

  // nullptr for an index outside the list.
  TKvCustomSSHTunnel* Tunnels(int Index) const;
  int Count() const { return int(FTunnels.size()); }
  // -1 when the tunnel is listed already, else its index.
  int Add(TKvCustomSSHTunnel* Tunnel);
  void Remove(TKvCustomSSHTunnel* Tunnel);

  // The client this list is attached to; set by TKvSSHClient::SetTunnelList.
  TKvSSHClient* Client() const { return FClient; }

 protected:
  void Notification(TKvComponent* AComponent, TOperation Operation) override;

 private:
  friend class TKvSSHClient;
  std::vector<TKvCustomSSHTunnel*> FTunnels;
  TKvSSHClient* FClient = nullptr;
};

class TKvLocalPortForwardSSHTunnel : public TKvCustomSSHTunnel {
 public:
  explicit TKvLocalPortForwardSSHTunnel(TKvComponent* AOwner = nullptr) : TKvCustomSSHTunnel(AOwner) {}

  // The local side (informative).
  int Port() const { return FPort; }
  void SetPort(int Value) { FPort = Value; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& Value) { FHost = Value; }
  // What the server connects to; the host goes out as its bytes.
  const std::string& ToHost() const { return FToHost; }
  void SetToHost(const std::string& Value) { FToHost = Value; }
  int ToPort() const { return FToPort; }
  void SetToPort(int Value) { FToPort = Value; }

  // Open with the originator the server is told (plain Open: "0.0.0.0", 0).
  void OpenWithOriginator(void* Data, const std::string& OriginatorAddress, int OriginatorPort);

 private:
  int FPort = 0;
  std::string FHost;
  std::string FToHost;
  int FToPort = 0;
};

class TKvShellSSHTunnel : public TKvCustomSSHTunnel {
 public:
  explicit TKvShellSSHTunnel(TKvComponent* AOwner = nullptr) : TKvCustomSSHTunnel(AOwner) {}
  ~TKvShellSSHTunnel() override;

  // Not owned; none again once the terminal info is destroyed.
  TKvTerminalInfo* TerminalInfo() const { return FTerminalInfo; }
  void SetTerminalInfo(TKvTerminalInfo* Value);
  // Lines "name=value", each sent as one "env" request before the shell.
  std::vector<std::string>& Environment() { return FEnvironment; }
  const std::vector<std::string>& Environment() const { return FEnvironment; }
  bool RequestTerminal() const { return FRequestTerminal; }
  void SetRequestTerminal(bool Value) { FRequestTerminal = Value; }

  // The terminal info changed: one "window-change" per channel, in order.
  void TerminalChanged(TKvTerminalInfo* Info);

 protected:
  void Notification(TKvComponent* AComponent, TOperation Operation) override;

 private:
  TKvTerminalInfo* FTerminalInfo = nullptr;
  std::vector<std::string> FEnvironment;
  bool FRequestTerminal = true;
};

#pragma once
// The local port-forwarding worker: one tunnel state and listening thread
// per tunnel, one forwarded connection with its "direct-tcpip" channel per
// accepted local socket.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ssh_client/forwarding/KvSSHForwardingSession.h"

class TKvSSHLocalForwardedConnection;
class TKvSSHLocalTunnelState;
class TKvSSHLPFListeningThread;
class TKvSSHTunnelConnection;

class TKvSSHLocalPortForwardingSession : public TKvSSHForwardingSession {
 public:
  using TKvSSHForwardingSession::TKvSSHForwardingSession;

  // A tunnel state and its listening thread; OnTunnelOpen once it listens,
  // OnError 24578 when listening fails (the session goes on).
  bool OpenTunnel(TKvSSHForwardingTunnel* Tunnel) override;

  // Called by a listening thread once its socket listens: false when the
  // worker has given it up meanwhile (it must not accept anything then).
  virtual bool ListeningStarted(TKvSSHLPFListeningThread* Thread);
  void ListeningStopped(TKvSSHLPFListeningThread* Thread);
  // OnAccept (and the intercept) may reject the socket; else it becomes a
  // connection with its channel.
  void SocketAccepted(TKvSSHLPFListeningThread* Thread, std::unique_ptr<TKvSocket> Socket);
  void ConnectionAccepted(TKvSSHLPFListeningThread* Thread, std::unique_ptr<TKvSocket> Socket);
  // The system refused a connection to the port (no descriptor left for
  // it): reported as a connection that opened, failed with 4 (resource
  // shortage) and closed.
  void AcceptFailed(TKvSSHLPFListeningThread* Thread);

 protected:
  bool OpenTunnels() override;
  void CloseAll() override;
  void TunnelClosed(TKvSSHTunnelState* State) override;
  // Every tunnel state has been closed and freed by the closing sequence.
  void BeforeDestroy() override;

  // Starts the state's listening thread and waits until it listens, fails,
  // SocketTimeout passes or the session stops; true when it listens.
  // Raises EKvSSHForwardingError "Listen error" when listening failed;
  // after the time-out the thread is stopped and OnTunnelOpen is still
  // raised.
  bool StartListening(TKvSSHLocalTunnelState* State);
  // Ends the state's listening thread (serving the hand-off when called on
  // the user-interface thread).
  void StopListening(TKvSSHLocalTunnelState* State);
  // OnTunnelOpen (Opened) or OnTunnelClose for the state's tunnel.
  void RaiseTunnelEvent(TKvSSHLocalTunnelState* State, bool Opened);
  // Frees the states of a closed session (client lock held): no connection
  // may reach their SSH tunnels afterwards.
  void FreeStates(std::vector<std::unique_ptr<TKvSSHTunnelState>>& States);
  // The state's SSH tunnel joins the client's tunnel list, its events
  // reach the connections (under the tunnel-state lock).
  void AttachTunnelState(TKvSSHLocalTunnelState* State);
  // Closes every channel of the state's SSH tunnel at once (under the
  // client lock).
  void CloseTunnelChannels(TKvSSHLocalTunnelState* State);
  friend class TKvSSHLocalForwardedConnection;
  // The object of a new connection (suspended).
  TKvSSHForwardedConnection* CreateConnection();
  // Reports Conn, which never runs, as opened, failed and closed, then lets
  // go of it.
  void ReportRefused(TKvSSHForwardedConnection* Conn);
  // Asks the server for the connection's channel (under the client lock).
  void OpenChannel(TKvSSHForwardedConnection* Conn, TKvSSHLocalTunnelState* State);
  // Dynamic forwarding: the channel to the destination the local client
  // asked for in its SOCKS request (under the client lock).
  void OpenDynamicChannel(TKvSSHForwardedConnection* Conn, const std::string& Host, int Port);
  // The SOCKS events of the component, relayed like the client's.
  void DoSocksAuthMethodChoose(TKvSSHForwardedConnection* Conn, unsigned Methods, TKvSocksAuthentication& Method,
                               bool& Cancel);
  void DoSocksAuthPassword(TKvSSHForwardedConnection* Conn, const std::string& User, const std::string& Password,
                           bool& Accept);
  void DoSocksConnect(TKvSSHForwardedConnection* Conn, const std::string& Host, int Port, bool& Allow);
  // The SSH tunnel's events, on the thread that runs the client (under the
  // client lock). The connection is the channel's data.
  void TunnelConnectionOpened(TKvSSHTunnelConnection* Channel);
  void TunnelConnectionClosed(TKvSSHTunnelConnection* Channel);
  void TunnelConnectionError(int ErrorCode, void* Data);
  // After the closing sequence no channel event can come any more: a
  // connection still waiting for one counts its channel closed.
  void AfterClose() override;
  // Channel data of a pass is written to the local sockets at its end, from
  // this thread, when nothing waits before it (one write for many packets,
  // no hand-over to the pump); the pump writes what the socket does not
  // take.
  void AfterServerData() override;
  void FlushLater(TKvSSHLocalForwardedConnection* Conn);
  void FlushNow(TKvSSHForwardedConnection* Conn);

 private:
  std::vector<TKvSSHLocalForwardedConnection*> FToFlush;  // under the client lock
  // Cleared when the closing sequence starts: what the listening threads
  // accept from then on is refused.
  std::atomic<bool> FAccepting{true};
};

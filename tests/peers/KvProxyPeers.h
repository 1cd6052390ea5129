#pragma once
// Real proxies for the socket layer's tests, each on 127.0.0.1:
//   TKvSshSocksPeer    SOCKS 4, 4a and 5 without authentication: the OpenSSH
//                      client's dynamic forwarding (ssh -D) through a TKvSshdPeer
//   TKvMicrosocksPeer  SOCKS 5, optionally with user name and password
//   TKvTinyproxyPeer   HTTP CONNECT, optionally with Basic authentication
//   TKvSquidPeer       HTTP CONNECT, optionally with Basic (basic_ncsa_auth),
//                      Digest (digest_file_auth) or NTLM (ntlm_fake_auth)
#include <string>
#include <vector>

#include "platform/net/KvSocket.h"

#include "tests/peers/KvPeerServer.h"
#include "tests/peers/KvSshPeers.h"

class TKvSshSocksPeer : public TKvPeerServer {
 public:
  // Sshd must be running while this proxy is used.
  explicit TKvSshSocksPeer(TKvSshdPeer& Sshd) : TKvPeerServer("ssh-socks"), FSshd(Sshd) {}
  void Start(int TimeoutMs = 15000);

 private:
  TKvSshdPeer& FSshd;
};

class TKvMicrosocksPeer : public TKvPeerServer {
 public:
  TKvMicrosocksPeer() : TKvPeerServer("microsocks") {}
  TKvMicrosocksPeer& SetCredentials(const std::string& User, const std::string& Password);
  void Start(int TimeoutMs = 10000);

 private:
  std::string FUser, FPassword;
};

class TKvTinyproxyPeer : public TKvPeerServer {
 public:
  TKvTinyproxyPeer() : TKvPeerServer("tinyproxy") {}
  TKvTinyproxyPeer& SetBasicAuth(const std::string& User, const std::string& Password);
  void Start(int TimeoutMs = 10000);

 private:
  std::string FUser, FPassword;
};

// Squid in the foreground with a configuration of its own in its temporary
// folder: no system configuration, no disk cache, no PID file, a service
// name of its own, so that it neither needs nor disturbs a system squid.
class TKvSquidPeer : public TKvPeerServer {
 public:
  TKvSquidPeer() : TKvPeerServer("squid") {}
  ~TKvSquidPeer() override;
  // The one scheme the proxy offers and the one account it admits; a
  // client without it gets a 407. ntlm_fake_auth takes any password: the
  // proxy admits User by name (an ACL) and answers any other user with a 407
  // after the whole exchange. Whoever is admitted, a CONNECT to port 9 gets
  // a 403.
  TKvSquidPeer& SetAuth(TKvWebTunnelAuthentication Scheme, const std::string& User, const std::string& Password);
  // Off: the proxy closes the connection after every answer, its challenges
  // included, so that a client answers a challenge on a new connection.
  TKvSquidPeer& SetPersistentConnections(bool On);
  void Start(int TimeoutMs = 15000);
  // The lines of the access log that match Regex, one per request:
  // "result/status method target user X-Kv-Test client-port", "-" for what
  // is missing, e.g. "TCP_TUNNEL/200 CONNECT 127.0.0.1:22 clinic - 40022".
  // A tunnel's line comes when the tunnel has ended.
  std::vector<std::string> AccessLog(const std::string& Regex = ".") const;
  // Waits until a line of the access log matches Regex.
  bool WaitForAccess(const std::string& Regex, int TimeoutMs = 10000);

 private:
  TKvWebTunnelAuthentication FScheme = wtaNoAuthentication;
  std::string FUser, FPassword;
  bool FPersistent = true;
  std::string FService;
};

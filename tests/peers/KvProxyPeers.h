#pragma once
// Real proxies for the socket layer's tests, each on 127.0.0.1:
//   TKvSshSocksPeer    SOCKS 4, 4a and 5 without authentication: the OpenSSH
//                      client's dynamic forwarding (ssh -D) through a TKvSshdPeer
//   TKvMicrosocksPeer  SOCKS 5, optionally with user name and password
//   TKvTinyproxyPeer   HTTP CONNECT, optionally with Basic authentication
#include <string>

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

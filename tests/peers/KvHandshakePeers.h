#pragma once
// Peers for the two protocols no packaged server speaks, each a small
// Python program on 127.0.0.1 (run by /usr/bin/python3 with
// python3-cryptography), independent of the client's code:
//
//   TKvSSH1ScriptedPeer      an SSH-1.5 server (tests/peers/ssh1_server.py):
//                            its own host and server keys, the
//                            authentication methods, a shell that echoes,
//                            port forwarding to real TCP ports
//   TKvObfuscationRelayPeer  the server side of the obfuscated handshake in
//                            front of a real SSH server
//                            (tests/peers/obfuscation_relay.py)
//
//   TKvSSH1ScriptedPeer ssh1;
//   ssh1.SetCiphers({3, 6}).SetAuths({"password"});
//   ssh1.Start();
//   ... connect to ssh1.Port(), log in as ssh1.User() / ssh1.Password() ...
//   ssh1.WaitForLog("AUTHENTICATED 1");
//
//   TKvSshdPeer sshd; sshd.Start();
//   TKvObfuscationRelayPeer relay(sshd.Port());
//   relay.SetPassword("secret").Start();
//   ... an obfuscating client connects to relay.Port() ...
#include <string>
#include <vector>

#include "tests/peers/KvPeerServer.h"

class TKvRSAKeyMaterial;

// An SSH-1 RSA key file made by "puttygen -t rsa1" (no passphrase), cached
// per machine like the other test keys; Name tells them apart.
std::string KvSSH1KeyFile(const std::string& Name, int Bits);
// Reads such a file (unencrypted SSH-1 private key format) into Key; false
// when it is not one.
bool KvLoadSSH1KeyFile(const std::string& Path, TKvRSAKeyMaterial& Key);

// A peer that is one Python program taking a JSON configuration and
// printing "LISTENING <port>" when it listens.
class TKvPythonPeer : public TKvPeerServer {
 public:
  using TKvPeerServer::TKvPeerServer;

 protected:
  void StartScript(const std::string& Script, const std::string& ConfigJson, int TimeoutMs);
};

class TKvSSH1ScriptedPeer : public TKvPythonPeer {
 public:
  TKvSSH1ScriptedPeer();
  // Cipher numbers offered (default 3DES, Blowfish, IDEA, DES).
  TKvSSH1ScriptedPeer& SetCiphers(const std::vector<int>& Numbers);
  // Methods offered: "rhosts", "rsa", "password", "rhosts_rsa" (default
  // "password").
  TKvSSH1ScriptedPeer& SetAuths(const std::vector<std::string>& Methods);
  TKvSSH1ScriptedPeer& SetNoAuth(bool Value);  // SUCCESS to the user message
  // Client user names that rhosts and rhosts-RSA accept.
  TKvSSH1ScriptedPeer& SetRhostsUser(const std::string& User);
  // SSH-1 key files whose public keys the server accepts.
  TKvSSH1ScriptedPeer& SetAuthorizedKeys(const std::vector<std::string>& Files);
  TKvSSH1ScriptedPeer& SetClientHostKeys(const std::vector<std::string>& Files);
  TKvSSH1ScriptedPeer& SetCompression(bool Accept);
  TKvSSH1ScriptedPeer& SetPty(bool Accept);
  void Start(int TimeoutMs = 20000);

  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  std::string HostKeyFile() const { return FHostKey; }
  std::string ServerKeyFile() const { return FServerKey; }

 private:
  std::string ConfigJson() const;
  std::string FHostKey, FServerKey;
  std::vector<int> FCiphers{3, 6, 1, 2};
  std::vector<std::string> FAuths{"password"};
  std::string FUser = "kvtest", FPassword;
  bool FNoAuth = false, FCompression = true, FPty = true;
  std::string FRhostsUser;
  std::vector<std::string> FAuthorizedKeys, FClientHostKeys;
};

class TKvObfuscationRelayPeer : public TKvPythonPeer {
 public:
  explicit TKvObfuscationRelayPeer(int TargetPort);
  TKvObfuscationRelayPeer& SetPassword(const std::string& Password);
  // The server's identification line one byte per TCP segment.
  TKvObfuscationRelayPeer& SetIdentBytewise(bool Value);
  // The server's identification line and its first packet in one segment.
  TKvObfuscationRelayPeer& SetCoalesceFirst(bool Value);
  void Start(int TimeoutMs = 20000);

 private:
  int FTarget;
  std::string FPassword;
  bool FBytewise = false, FCoalesce = false;
};

// Runs the independent obfuscating client (tests/peers/obfuscated_ssh_client.py,
// paramiko) through a relay: logs in with Password and runs Command.
struct TKvCommandResult;
TKvCommandResult KvRunObfuscatedClient(int Port, const std::string& User, const std::string& Password,
                                       const std::string& ObfuscationPassword, const std::string& Command);

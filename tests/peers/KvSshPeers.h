#pragma once
// Real SSH servers for the tests, each on 127.0.0.1 on a free port:
//   TKvSshdPeer      OpenSSH sshd (as root, own config, PAM, -E log)
//   TKvDropbearPeer  dropbear (-F -E)
//   TKvAsyncsshPeer  a small asyncssh server (tests/peers/asyncssh_server.py)
//
//   TKvSshdPeer sshd;
//   sshd.Set("Ciphers", "aes128-ctr").Set("HostKeyAlgorithms", "+ssh-rsa");
//   sshd.Start();
//   ... connect to sshd.Host():sshd.Port() as sshd.Account().User ...
//   auto choices = sshd.KexChoices();   // what the server chose, from its log
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/KvPeerServer.h"
#include "tests/peers/KvTestKeys.h"

// One key exchange as a server's log reports it (fields it does not log stay empty).
struct TKvKexChoice {
  std::string Kex, HostKey;
  std::string CipherCS, MacCS, CompressionCS;  // client to server
  std::string CipherSC, MacSC, CompressionSC;  // server to client
};

class TKvSshdPeer : public TKvPeerServer {
 public:
  TKvSshdPeer();
  // An sshd_config option; a later Set of the same key (any case) replaces the
  // value, so each test states only what it changes. OpenSSH 9.2 leaves the
  // SHA-1 exchanges, ssh-rsa and ssh-dss off: "+name" adds one to the default.
  TKvSshdPeer& Set(const std::string& Key, const std::string& Value);
  // Raw lines written after the options (for Match blocks).
  TKvSshdPeer& AddLine(const std::string& Line);
  TKvSshdPeer& SetLogLevel(const std::string& Level) { return Set("LogLevel", Level); }
  // A public key line authorized for Account() beside ClientKeyFile()'s.
  TKvSshdPeer& AddAuthorizedKey(const std::string& Line);
  // Environment entries "NAME=value" added for sshd (a Kerberos realm's files).
  TKvSshdPeer& AddEnv(const std::vector<std::string>& Env);
  // The host keys loaded (default: all six). A DSA key is offered only with
  // Set("HostKeyAlgorithms", "+ssh-dss").
  TKvSshdPeer& SetHostKeys(const std::vector<TKvHostKeyType>& Types);
  // Checks the config (sshd -t), starts sshd and waits until it listens.
  void Start(int TimeoutMs = 15000);

  std::string HostKeyFile(TKvHostKeyType Type) const { return KvOpenSSHHostKey(Type); }
  std::string HostKeyPublicLine(TKvHostKeyType Type) const { return KvFirstLine(KvOpenSSHHostKey(Type) + ".pub"); }
  const TKvTestAccount& Account() const { return KvTestAccount(); }
  // A client key that this server accepts for Account().
  std::string ClientKeyFile() const { return KvClientKeyFile(); }
  std::string ConfigFile() const { return FDir.File("sshd_config"); }
  std::string ConfigText() const;
  // From the DEBUG1 "kex: ..." lines, one entry per key exchange.
  std::vector<TKvKexChoice> KexChoices() const;

 private:
  std::vector<std::pair<std::string, std::string>> FOptions;
  std::vector<std::string> FLines;
  std::vector<std::string> FEnv;
  std::vector<TKvHostKeyType> FHostKeys;
  std::string FAuthorizedKeys;
};

class TKvDropbearPeer : public TKvPeerServer {
 public:
  TKvDropbearPeer();
  // Default: RSA, DSA, ECDSA P-256 and Ed25519 (dropbear takes one key per kind).
  TKvDropbearPeer& SetHostKeys(const std::vector<TKvHostKeyType>& Types);
  TKvDropbearPeer& SetReceiveWindow(int Bytes);  // -W
  TKvDropbearPeer& SetBanner(const std::string& Text);  // -b
  TKvDropbearPeer& AddArgs(const std::vector<std::string>& Args);
  void Start(int TimeoutMs = 15000);

  std::string HostKeyFile(TKvHostKeyType Type) const { return KvDropbearHostKey(Type); }
  std::string HostKeyPublicLine(TKvHostKeyType Type) const { return KvDropbearPublicLine(Type); }
  // Password and KvClientKeyFile() logins work for this account.
  const TKvTestAccount& Account() const { return KvTestAccount(); }

 private:
  std::vector<TKvHostKeyType> FHostKeys;
  std::vector<std::string> FArgs;
};

struct TKvKbdIntPrompt {
  std::string Prompt;
  bool Echo = false;
  std::string Answer;  // what the server expects
};

class TKvAsyncsshPeer : public TKvPeerServer {
 public:
  TKvAsyncsshPeer();
  // Algorithm lists offered, in order; empty: asyncssh's defaults (which
  // leave out e.g. arcfour, blowfish-cbc, cast128-cbc, diffie-hellman-group1-sha1).
  TKvAsyncsshPeer& SetKexAlgorithms(const std::vector<std::string>& Names);
  TKvAsyncsshPeer& SetHostKeyAlgorithms(const std::vector<std::string>& Names);
  TKvAsyncsshPeer& SetCiphers(const std::vector<std::string>& Names);
  TKvAsyncsshPeer& SetMacs(const std::vector<std::string>& Names);
  TKvAsyncsshPeer& SetCompressions(const std::vector<std::string>& Names);
  // Default: RSA, ECDSA P-256, Ed25519.
  TKvAsyncsshPeer& SetHostKeys(const std::vector<TKvHostKeyType>& Types);
  // The account this server knows (its own, not the system's). Default:
  // user "kvtest" with a random password.
  TKvAsyncsshPeer& SetUser(const std::string& User, const std::string& Password);
  TKvAsyncsshPeer& SetPasswordAuth(bool Enabled);
  // Keyboard-interactive with these prompts; empty: not offered.
  TKvAsyncsshPeer& SetKbdInt(const std::vector<TKvKbdIntPrompt>& Prompts, const std::string& Name = "",
                             const std::string& Instructions = "");
  // The first password login with the right password is answered with a
  // password-change request carrying Prompt; the change is accepted.
  TKvAsyncsshPeer& RequirePasswordChange(const std::string& Prompt);
  TKvAsyncsshPeer& SetBanner(const std::string& Text);
  // The software name of its identification line ("SSH-2.0-" + Name).
  TKvAsyncsshPeer& SetServerVersion(const std::string& Name);
  TKvAsyncsshPeer& SetAllowDirectTcpip(bool Allowed);
  // A server that ignores the client's window: each "direct-tcpip" channel
  // gets Bytes of data at once, whatever window the client announced.
  TKvAsyncsshPeer& SetFloodDirectTcpip(uint64_t Bytes);
  // asyncssh's debug level (1-3); 2 and up log the choices KexChoices reads.
  TKvAsyncsshPeer& SetDebugLevel(int Level);
  // The GSS-API key exchanges (no GSS-API authentication) as host/<Host>,
  // with Env for the library (a Kerberos realm's acceptor environment). The
  // server sends its host key in them.
  TKvAsyncsshPeer& SetGSSKex(const std::string& Host, const std::vector<std::string>& Env);
  void Start(int TimeoutMs = 20000);

  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  std::string HostKeyFile(TKvHostKeyType Type) const { return KvOpenSSHHostKey(Type); }
  std::string HostKeyPublicLine(TKvHostKeyType Type) const { return KvFirstLine(KvOpenSSHHostKey(Type) + ".pub"); }
  std::vector<TKvKexChoice> KexChoices() const;
  static std::string ScriptPath();

 private:
  std::string ConfigJson() const;
  std::vector<std::string> FKex, FHostKeyAlgs, FCiphers, FMacs, FCompressions;
  std::vector<TKvHostKeyType> FHostKeys;
  std::string FUser, FPassword;
  bool FPasswordAuth = true;
  std::vector<TKvKbdIntPrompt> FKbdInt;
  std::string FKbdIntName, FKbdIntInstructions;
  std::string FPasswordChangePrompt;
  bool FPasswordChange = false;
  std::string FBanner;
  std::string FServerVersion;
  bool FAllowDirectTcpip = true;
  uint64_t FFloodDirectTcpip = 0;
  int FDebugLevel = 2;
  std::string FGSSHost;
  std::vector<std::string> FEnv;
};

// Builds the usual command line of the system ssh client for one of these
// servers: no known-hosts file, no agent, the given port; Extra goes before
// the destination.
std::vector<std::string> KvSshCommand(int Port, const std::string& User, const std::vector<std::string>& Extra,
                                      const std::vector<std::string>& Remote = {});
// Environment that makes the system ssh client answer password and
// keyboard-interactive prompts from Answers (a prompt containing the first
// text gets the second), without a terminal. Uses a script in Dir.
std::vector<std::string> KvSshAskPassEnv(const TKvTempDir& Dir,
                                         const std::vector<std::pair<std::string, std::string>>& Answers);

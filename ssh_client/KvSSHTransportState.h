#pragma once
// The state of one connection that the client's layers share: what the
// identification chose, what was negotiated and whether keys are in force,
// which requests of ours wait for their answer. The dispatch table
// (KvSSHDispatch.h) decides by it; Open resets it.
#include <cstdint>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "ssh_client/KvSSHConstants.h"

// Server properties derived from its software name (every flag is set on
// every parse of an identification line).
struct TKvSSHServerQuirks {
  bool TectiaFamily = false;  // "SSH Secure Shell" or "SSH Tectia Server"
  bool TectiaServer = false;  // "SSH Tectia Server"
  bool WeOnlyDo = false;
  bool FreSSH = false;
  bool Toolkit = false;       // "SSH Secure Shell Toolkit"
  bool OpenSSH = false;
  bool GlobalScape = false;
  bool Mikrotik = false;      // "Mikrotik_v2.9"
  bool WSFTP = false;         // "WS_FTP"
  bool ModSftp = false;       // "mod_sftp/0.9"
  bool ZFTPServer = false;    // sends its KEXINIT only after the client's
  bool F7u12 = false;
};

// The protocol the identification exchange chose.
enum class TKvSSHProtocol : uint8_t { SSH1, SSH2 };

// Where the identification exchange stands.
enum class TKvSSHIdentification : uint8_t { WaitingForServer, Sent };

// The algorithms the last negotiation chose (indexes into the tables, -1
// before any).
struct TKvSSHNegotiated {
  int Kex = -1;
  int HostKey = -1;  // SSH_HOSTKEY_NULL for "null"
  int CipherC2S = -1, CipherS2C = -1;
  int MacC2S = -1, MacS2C = -1;
  int CompressionC2S = -1, CompressionS2C = -1;
  TKvHashAlgorithm ExchangeHash = TKvHashAlgorithm::Unknown;
};

struct TKvSSHTransportState {
  // ---- Identification ----
  // Kept by Open: a new connection starts from the version last chosen
  // until its server's line says otherwise.
  TKvSSHProtocol Protocol = TKvSSHProtocol::SSH1;
  TKvSSHIdentification Identification = TKvSSHIdentification::WaitingForServer;
  TKvSSHServerQuirks Quirks;
  // The maximum packet the client announces for a session channel.
  int ServerMaxPacket = 262144;

  // ---- Keys (where the key exchange stands is its driver's,
  // KvSSHKexDriver.h) ----
  // Packets are protected both ways: set when the server's first NEWKEYS
  // (SSH-1: the session key) put keys in force; tells a re-key from the
  // first exchange.
  bool EncryptionActive = false;
  TKvSSHNegotiated Negotiated;

  // ---- Requests of ours that wait for their answer ----
  bool ServiceRequestOutstanding = false;
  bool ServiceAccepted = false;
  // A USERAUTH_REQUEST went out and neither FAILURE nor SUCCESS answered it.
  bool UserAuthRequestOutstanding = false;
  // The method of that request, -1 for "none".
  int CurrentAuthType = -1;
  bool Authenticated = false;

  bool IsSSH2() const { return Protocol == TKvSSHProtocol::SSH2; }
};

#pragma once
// What the client's SSH-1 branch (KvSSH1Session) sees of the client: the
// settings, the tunnel list, the way out for its packets and failures, and
// the events and state changes the branch brings about. Its channels it
// keeps in the client's channel table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/KvTypes.h"

class TKvCustomSSHTunnel;
class TKvSSHTunnelList;
class TKvSSHKey;
struct TKvSSHClientSettings;

// What the SSH-1 branch asks of the client.
class TKvSSH1Context {
 public:
  virtual ~TKvSSH1Context() = default;
  virtual const TKvSSHClientSettings& SSH1Settings() const = 0;
  virtual TKvSSHTunnelList* SSH1Tunnels() const = 0;
  // The connection takes and sends packets.
  virtual bool SSH1Running() const = 0;
  // A protocol failure: the error code, and the connection ends.
  virtual void FailSSH1(int Code, const std::string& Text) = 0;
  // A whole packet, its length field included, to the server.
  virtual void SSH1PacketOut(uint8_t* Packet, size_t Size) = 0;
  // The trusted keys or OnKeyValidate; may raise.
  virtual void SSH1ValidateHostKey(const TKvSSHKey& Key, bool& Accepted) = 0;
  // SESSION_KEY has gone out: the cipher of that table index is in force
  // both ways, the handshake is no longer obfuscated.
  virtual void SSH1EncryptionStarted(int CipherIndex) = 0;
  virtual void SSH1AuthenticationAttempt(int Method) = 0;
  virtual void SSH1AuthenticationFailed(int Method) = 0;
  virtual void SSH1Authenticated() = 0;
  // The connection is established (Active).
  virtual void SSH1ConnectionOpen() = 0;
  virtual void SSH1DebugData(const ByteArray& Text) = 0;
  virtual void SSH1TunnelError(TKvCustomSSHTunnel* Tunnel, int ErrorCode, void* Data) = 0;
  // The text of the server's DISCONNECT.
  virtual void SSH1ServerText(const ByteArray& Text) = 0;
  // The server has ended the connection: nothing is sent back.
  virtual void SSH1ServerGone() = 0;
};

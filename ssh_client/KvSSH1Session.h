#pragma once
// The client's SSH-1.5 branch: after an identification that chose SSH-1,
// the client's framing hands every packet to this object, which opens it
// (KvSSH1Packet), carries out the host and session key exchange, the
// authentication methods, the terminal and shell requests, the exit status
// and the port channels, and sends what the client's channel operations ask
// for in their SSH-1 form.
//
// Every SUCCESS and FAILURE answers the last message the client sent, so
// the branch never sends a second request before the answer to the first.
// Its channels are listed in the client's channel table, and the branch is
// their host: SSH-1 has no windows (a channel's window stays open), no
// channel EOF, and a close is a CLOSE answered by a CLOSE_CONFIRMATION in
// each direction. Whatever else it needs of the client it asks through its
// context (TKvSSH1Context).
//
// Threads: as the client; everything runs under the client lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "platform/KvTypes.h"
#include "ssh_client/KvSSH1Context.h"
#include "ssh_client/KvSSH1Messages.h"
#include "ssh_client/KvSSH1Packet.h"
#include "ssh_client/KvSSHChannel.h"

class TKvCustomSSHTunnel;
class TKvShellSSHTunnel;
class TKvSSHChannelTable;

class TKvSSH1Session final : private TKvSSHChannelHost {
 public:
  TKvSSH1Session(TKvSSH1Context& Context, TKvSSHChannelTable& Channels);
  ~TKvSSH1Session() override;

  // One packet behind its length field L (padding, type, data and CRC),
  // decrypted in place.
  void ProcessPacket(uint32_t Length, uint8_t* Body, size_t Size);

  // The client's operations in their SSH-1 form.
  void SendChannelData(uint32_t Remote, const uint8_t* Buffer, size_t Size);
  void CloseChannel(TKvSSHTunnelConnection* Channel, bool Flush);
  void OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data);
  void SendWindowChange(int Cols, int Rows, int Width, int Height);
  // EOF, then DISCONNECT with the text.
  void SendDisconnect(const std::string& Text);

  // State for tests and tools.
  int LastSentType() const { return FLayer.LastSentType(); }
  int RemainingMethods() const { return FRemaining; }
  int CipherNumber() const { return FLayer.CipherNumber(); }
  bool CompressionOn() const { return FLayer.CompressionOn(); }
  const ByteArray& SessionIdentifier() const { return FSessionId; }

 private:
  void Send(const ByteArray& Payload);
  void Fail(int Code, const std::string& Text);
  bool Running() const;

  void OnPublicKey(const uint8_t* Data, size_t Size);
  void OnSuccess();
  void OnFailure();
  void OnRSAChallenge(const uint8_t* Data, size_t Size);
  void NextMethod();
  // The next RSA key of the key storage from FKeyIndex for the current
  // method; false when they ran out.
  bool NextKey();
  TKvSSHKey* KeyAt(int Index) const;
  void Authenticated();
  void RequestPty();
  void StartShell();

  void OnStdout(const uint8_t* Data, size_t Size, bool Extended);
  void OnExitStatus(const uint8_t* Data, size_t Size);
  void OnOpenConfirmation(const uint8_t* Data, size_t Size);
  void OnOpenFailure(const uint8_t* Data, size_t Size);
  void OnChannelData(const uint8_t* Data, size_t Size);
  void OnChannelClose(const uint8_t* Data, size_t Size);
  void OnCloseConfirmation(const uint8_t* Data, size_t Size);
  void OnServerOpen(uint8_t Type, const uint8_t* Data, size_t Size);
  void OnDisconnect(const uint8_t* Data, size_t Size);
  TKvSSHTunnelConnection* SessionChannel() const;
  // Out of the table and the tunnel, freed (or freed by its last user).
  void Drop(TKvSSHTunnelConnection* Channel);

  // TKvSSHChannelHost.
  void ChannelSendData(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) override;
  // SSH-1 has no channel EOF: the end of the client's data is its CLOSE.
  void ChannelSendEOF(uint32_t RemoteChannel) override { ChannelSendClose(RemoteChannel); }
  void ChannelSendClose(uint32_t RemoteChannel) override;
  void ChannelSendWindowAdjust(uint32_t, uint32_t) override {}
  bool ChannelSendHeld() const override { return false; }
  int ChannelMinWindowSize() const override { return 0; }
  int ChannelDefaultWindowSize() const override { return 0; }
  // The session channel ends with the connection.
  void ChannelClose(TKvSSHTunnelConnection* Channel, bool Flush) override;

  TKvSSH1Context& FContext;
  TKvSSHChannelTable& FChannels;
  TKvSSH1PacketLayer FLayer;
  TSSH1PublicKeyMessage FKeys;
  ByteArray FSessionId;
  int FRemaining = 0;
  int FMethod = 0;     // SSH1_AUTH_RSA or SSH1_AUTH_RHOSTS_RSA while keys are tried
  int FKeyIndex = -1;
  TKvShellSSHTunnel* FSessionTunnel = nullptr;
  // The server's channels our CLOSE has gone to (once each).
  std::set<uint32_t> FClosesSent;
};

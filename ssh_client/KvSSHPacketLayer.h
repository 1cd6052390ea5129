#pragma once
// SSH-2 binary packets (RFC 4253, 6): the receiving side (first block, rest,
// checks, the payload handed to the dispatch), the sending side (padding,
// protection, the queue while a key exchange holds what is not part of it)
// and the protection in force for each direction. When to hold, when to
// release and which keys go in force is the key-exchange driver's decision.
//
// A packet is assembled in place at the start of the client's receive
// buffer, first block included, so that checking it is one pass over
// contiguous bytes; it is built in place, its payload at offset 5, in the
// client's send buffer or, where the host offers room, right where it is
// sent from.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHUtils.h"

// KvSSHPacketProtection.h
class TKvSSHPacketCipher;
enum class TSSHDirection;

// Cuts what follows the identification lines into packets: the SSH-2
// binary packets below, or the SSH-1 branch's own.
class TKvSSHFraming {
 public:
  virtual ~TKvSSHFraming() = default;
  // Takes the bytes that arrived, however the stream was cut: each packet
  // they complete is handled before the next byte is looked at, and the
  // start of a packet waits in the receive buffer for its rest (at most one
  // packet is held). Bytes behind a failure that ended the connection are
  // dropped.
  virtual void Feed(const uint8_t* Data, size_t Size) = 0;
};

// What the SSH-1 branch's framing asks of the connection.
struct TKvSSH1FramingHooks {
  // One packet behind its length field (padding and CRC included).
  std::function<void(uint32_t Length, uint8_t* Packet, size_t Size)> OnPacket;
  std::function<void(int Code, const std::string& Text)> OnFailure;
  // False once the connection has ended.
  std::function<bool()> Running;
  // Bytes as they are taken, once each, before anything looks at them (the
  // obfuscated handshake's filter; a no-op once it has stopped).
  std::function<void(uint8_t* Data, size_t Size)> ClearIn;
};

// The SSH-1 branch's framing (KvSSHClientSSH1.cpp): a 4-byte length, 1 to 8
// bytes of padding, the packet and its CRC, the packet assembled at the
// start of ReceiveBuffer.
std::unique_ptr<TKvSSHFraming> SSHCreateSSH1Framing(TKvSSH1FramingHooks Hooks, ByteArray& ReceiveBuffer);

// One direction's framing values, read from the protection in force.
struct TKvSSHPacketDirection {
  int Cipher = SSH_EA_NONE;
  int Mac = SSH_MA_NONE;
  int Compression = SSH_CA_NONE;
  int BlockSize = 0;         // the cipher's block size; 0 while no keys are in force
  bool Encrypted = false;    // keys in force in this direction
  bool Compressing = false;  // its zlib stream runs (zlib at activation, zlib@openssh.com after authentication)
  uint32_t Sequence = 0;     // packets so far, wraps at 2^32
  bool AEAD() const { return Cipher >= SSH_EA_AES128_GCM && Cipher <= SSH_EA_CHACHA20_POLY1305_OPENSSH; }
  size_t MacLength() const;
};

// What the packet layer asks of the connection.
class TKvSSHPacketHost {
 public:
  virtual ~TKvSSHPacketHost() = default;
  // Bytes for the server (OnSend).
  virtual void PacketBytesOut(const uint8_t* Data, int Size) = 0;
  // Room for a packet of Size bytes where the host sends from (nullptr:
  // none); a packet built there comes back to PacketBytesOut in its place.
  virtual uint8_t* PacketPlace(size_t Size) { return nullptr; }
  // A failure that ends the connection with a DISCONNECT (Fail).
  virtual void PacketFailed(int Code, const std::string& Text) = 0;
  // A failure after which nothing protected can go out, not even a
  // DISCONNECT: the code only, and a silent close.
  virtual void PacketLayerBroken(int Code) = 0;
  virtual bool PacketsRunning() const = 0;
  // A whole payload (message number first) came in.
  virtual void PacketIn(const uint8_t* Payload, size_t Length) = 0;
  // A message left that changes where the connection stands: KEXINIT,
  // NEWKEYS, SERVICE_REQUEST, USERAUTH_REQUEST.
  virtual void PacketSent(uint8_t Message) = 0;
  // A packet about to leave unprotected (the handshake may filter it).
  virtual void PacketClearOut(uint8_t* Packet, size_t Size) = 0;
  // Bytes taken while no keys protect the receiving side, once each, before
  // anything looks at them (the handshake may filter them).
  virtual void PacketClearIn(uint8_t* Data, size_t Size) = 0;
};

class TKvSSHPacketLayer final : public TKvSSHFraming {
 public:
  // The largest payload a sender may hand to SendPacket.
  static constexpr size_t MaxSendPayload = SSH_SEND_BUFFER_SIZE - 88;

  TKvSSHPacketLayer(TKvSSHPacketHost& Host, ByteArray& ReceiveBuffer, ByteArray& SendBuffer);
  ~TKvSSHPacketLayer() override;
  TKvSSHPacketLayer(const TKvSSHPacketLayer&) = delete;
  TKvSSHPacketLayer& operator=(const TKvSSHPacketLayer&) = delete;

  // A fresh connection: no keys, sequence numbers 0, nothing queued.
  void Reset();

  // ---- Receiving (TKvSSHFraming) ----
  void Feed(const uint8_t* Data, size_t Size) override;
  // Size of the first block of the next packet: 8 before keys, else
  // max(8, block size); 4 with an AEAD receive cipher. Taken when the
  // packet's first byte comes, so keys put in force between two packets
  // count for the next.
  size_t FirstPieceSize() const;
  // The packet being handled is a strict NEWKEYS: the one after it is
  // number 0.
  void RestartReceiveSequence() { FResetReceiveSequence = true; }
  // The next packet sent is number 0 (a strict NEWKEYS has left).
  void RestartSendSequence() { FSend.Sequence = 0; }

  // ---- Sending ----
  // Where a sender builds a payload in place (message number first).
  uint8_t* PayloadBuffer() {
    FPlace = nullptr;
    return FSendBuffer.data() + 5;
  }
  // The same for a payload of at most MaxPayload bytes, built where its
  // packet leaves from when the host has room for it (so that neither the
  // payload nor the packet is copied again), else in the send buffer.
  uint8_t* PayloadPlace(size_t MaxPayload);
  // Room for Count packets of PayloadLength bytes each, one right behind
  // the other where they leave from (PacketSize(PayloadLength) apart; the
  // last may carry less): the payload place of the first, or nullptr when
  // the host has no such room or packets are not built in place now.
  uint8_t* PayloadPlaces(size_t PayloadLength, size_t Count);
  // What a protected packet with a payload of Length bytes takes on the
  // wire, as SendPacket frames it uncompressed.
  size_t PacketSize(size_t Length) const { return 5 + Length + Padding(Length) + FSend.MacLength(); }
  // Sends the Length payload bytes at Payload, one of the places
  // PayloadPlaces gave, taken in their order.
  void SendPacketAt(uint8_t* Payload, size_t Length);
  // Frames, protects and sends the Length payload bytes at the place the
  // last PayloadBuffer or PayloadPlace returned.
  // While held, a message that is not part of a key exchange is queued
  // instead, and a second KEXINIT dropped.
  void SendPacket(size_t Length);
  // Copies a payload into the send buffer and sends it; one that does not
  // fit is refused with error 200.
  void SendMessage(const ByteArray& Payload);
  void SendMessage(const TKvSSHWriter& Writer) { SendMessage(Writer.Data()); }
  // From our KEXINIT until our NEWKEYS only the exchange's messages go out
  // (RFC 4253, 7.1): Hold when the KEXINIT has left, Release once the
  // NEWKEYS has and the new keys are in force, which sends what waited, in
  // order, under them.
  void Hold() { FHeld = true; }
  void Release();
  bool Held() const { return FHeld; }
  // Drops what waits for the new keys (the connection has ended).
  void DropQueue();

  // ---- Protection ----
  // Puts Cipher in force for one direction. False (and nothing changed)
  // when there is none, or when its MAC length or first block is not what
  // framing reads for its entries.
  bool InstallSend(std::unique_ptr<TKvSSHPacketCipher> Cipher);
  bool InstallReceive(std::unique_ptr<TKvSSHPacketCipher> Cipher);
  // At authentication success: "zlib@openssh.com" starts in each direction
  // in force that negotiated it.
  void StartDelayedCompression(int Level);
  // Every protection object goes (the connection ended).
  void ReleaseProtection();

  const TKvSSHPacketDirection& Send() const { return FSend; }
  const TKvSSHPacketDirection& Receive() const { return FReceive; }
  // New keys went in force in a direction (for tools that trace it).
  std::function<void(TSSHDirection)> OnKeysInForce;

 private:
  // The piece asked for is complete at the start of the receive buffer.
  void ProcessFirstBlock();
  void ProcessRest();
  // Payload starts with the message number. Advances the receive sequence
  // number.
  void ProcessPayload(const uint8_t* Payload, ptrdiff_t Length);
  bool Install(TSSHDirection Direction, std::unique_ptr<TKvSSHPacketCipher> Cipher);
  // Packets are built where the host sends from.
  bool InPlace(size_t Length) const {
    return FSend.Encrypted && !FSend.Compressing && !FHeld && Length <= MaxSendPayload;
  }
  // Padding of a packet with a payload of Length bytes (after compression).
  size_t Padding(size_t Length) const;

  TKvSSHPacketHost& FHost;
  ByteArray& FReceiveBuffer;
  ByteArray& FSendBuffer;
  // Where the packet being sent is built, and its room (none: the send
  // buffer).
  uint8_t* FPlace = nullptr;
  size_t FPlaceSize = 0;
  // The room of each packet of the places PayloadPlaces gave.
  size_t FPlaceStride = 0;
  TKvSSHPacketDirection FSend, FReceive;
  std::unique_ptr<TKvSSHPacketCipher> FSendCipher, FReceiveCipher;
  // Where the packet being received stands: FReceived bytes of it at the
  // start of the receive buffer, FWanted more complete the piece read now.
  enum class TReceiving : uint8_t { Nothing, FirstBlock, Rest };
  TReceiving FReceiving = TReceiving::Nothing;
  size_t FReceived = 0, FWanted = 0;
  bool FResetReceiveSequence = false;
  // Random bytes for the padding of protected packets, used once each.
  static constexpr size_t kPaddingPoolSize = 4096;
  ByteArray FPaddingPool;
  size_t FPaddingPoolPos = 0;
  bool FHeld = false;
  std::vector<ByteArray> FSendQueue;
  size_t FSendQueueBytes = 0;
  static constexpr size_t MaxSendQueueBytes = 4u << 20;
  static constexpr size_t MaxSendQueueEntries = 8192;
};

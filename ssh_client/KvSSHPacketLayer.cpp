#include "ssh_client/KvSSHPacketLayer.h"

#include <algorithm>
#include <cstring>

#include "platform/KvExceptionFilter.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHExceptions.h"
#include "ssh_client/KvSSHPacketProtection.h"

namespace {

bool IsZlib(int Compression) { return Compression == SSH_CA_ZLIB || Compression == SSH_CA_ZLIB_OPENSSH; }

// RFC 4253, 7.1: what may go out between the own KEXINIT and the own
// NEWKEYS: the generic transport messages but the service ones, and the
// exchange's own. KEXINIT itself is never sent twice.
bool AllowedDuringKex(uint8_t Msg) {
  if (Msg == SSH_MSG_SERVICE_REQUEST || Msg == SSH_MSG_SERVICE_ACCEPT || Msg == SSH_MSG_KEXINIT) return false;
  return Msg >= 1 && Msg <= 49;
}

}  // namespace

size_t TKvSSHPacketDirection::MacLength() const {
  if (Mac < 0 || Mac >= SSH_MAC_COUNT) return 0;
  return size_t(SSHMacs[Mac].MacBytes);
}

TKvSSHPacketLayer::TKvSSHPacketLayer(TKvSSHPacketHost& Host, ByteArray& ReceiveBuffer, ByteArray& SendBuffer)
    : FHost(Host), FReceiveBuffer(ReceiveBuffer), FSendBuffer(SendBuffer) {}

TKvSSHPacketLayer::~TKvSSHPacketLayer() = default;

void TKvSSHPacketLayer::Reset() {
  ReleaseProtection();
  FSend = TKvSSHPacketDirection();
  FReceive = TKvSSHPacketDirection();
  FReceiving = TReceiving::Nothing;
  FReceived = FWanted = 0;
  FResetReceiveSequence = false;
  FHeld = false;
  DropQueue();
}

void TKvSSHPacketLayer::DropQueue() {
  FSendQueue.clear();
  FSendQueueBytes = 0;
}

// ---- Protection ----

bool TKvSSHPacketLayer::Install(TSSHDirection Direction, std::unique_ptr<TKvSSHPacketCipher> Cipher) {
  if (!Cipher) return false;
  TKvSSHPacketDirection& direction = Direction == TSSHDirection::ClientToServer ? FSend : FReceive;
  TKvSSHPacketDirection d = direction;
  d.Cipher = Cipher->CipherIndex();
  d.Mac = Cipher->MacIndex();
  d.Compression = Cipher->CompressionIndex();
  d.BlockSize = Cipher->BlockSize();
  d.Encrypted = true;
  d.Compressing = Cipher->CompressionActive();
  if (d.MacLength() != Cipher->MACLength() || size_t(d.AEAD() ? 4 : d.BlockSize) != size_t(Cipher->FirstBlockSize()))
    return false;
  direction = d;  // the sequence number runs on
  (Direction == TSSHDirection::ClientToServer ? FSendCipher : FReceiveCipher) = std::move(Cipher);
  if (OnKeysInForce) OnKeysInForce(Direction);
  return true;
}

bool TKvSSHPacketLayer::InstallSend(std::unique_ptr<TKvSSHPacketCipher> Cipher) {
  return Install(TSSHDirection::ClientToServer, std::move(Cipher));
}

bool TKvSSHPacketLayer::InstallReceive(std::unique_ptr<TKvSSHPacketCipher> Cipher) {
  return Install(TSSHDirection::ServerToClient, std::move(Cipher));
}

void TKvSSHPacketLayer::StartDelayedCompression(int Level) {
  for (TKvSSHPacketCipher* p : {FSendCipher.get(), FReceiveCipher.get()})
    if (p) p->StartDelayedCompression(Level);
  FSend.Compressing = FSendCipher && FSendCipher->CompressionActive();
  FReceive.Compressing = FReceiveCipher && FReceiveCipher->CompressionActive();
}

void TKvSSHPacketLayer::ReleaseProtection() {
  FSendCipher.reset();
  FReceiveCipher.reset();
}

// ---- Receiving ----

size_t TKvSSHPacketLayer::FirstPieceSize() const {
  if (!FReceive.Encrypted) return 8;
  if (FReceive.AEAD()) return 4;
  return size_t(std::max(8, FReceive.BlockSize));
}

void TKvSSHPacketLayer::Feed(const uint8_t* Data, size_t Size) {
  while (Size > 0 && FHost.PacketsRunning()) {
    if (FReceiving == TReceiving::Nothing) {
      FReceiving = TReceiving::FirstBlock;
      FReceived = 0;
      FWanted = FirstPieceSize();
    }
    const size_t n = std::min(Size, FWanted);
    uint8_t* at = FReceiveBuffer.data() + FReceived;
    std::memcpy(at, Data, n);
    if (!FReceive.Encrypted) FHost.PacketClearIn(at, n);
    FReceived += n;
    FWanted -= n;
    Data += n;
    Size -= n;
    if (FWanted > 0) return;
    if (FReceiving == TReceiving::FirstBlock)
      ProcessFirstBlock();
    else
      ProcessRest();
  }
}

void TKvSSHPacketLayer::ProcessFirstBlock() {
  FReceiving = TReceiving::Rest;
  uint8_t* block = FReceiveBuffer.data();
  const size_t size = FReceived;
  // With no keys in force every check fails and nothing is taken.
  if (FReceive.Encrypted && !(FReceiveCipher && FReceiveCipher->DecryptFirstBlock(block, size, FReceive.Sequence))) {
    FHost.PacketFailed(SSH_ERROR_MAC_ERROR, SSHErrorText::InvalidMAC);
    return;
  }
  const uint64_t packetLength = LoadBE32(block);
  // The packet must hold its padding-length byte and what the first block
  // already brought, and stay within the buffer.
  if (packetLength < 1 || packetLength + 4 < size) {
    FHost.PacketFailed(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
    return;
  }
  uint64_t wanted = packetLength + 4 - size;
  if (FReceive.Encrypted) wanted += FReceive.MacLength();
  if (wanted >= SSH_RECEIVE_BUFFER_SIZE) {
    FHost.PacketFailed(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
    return;
  }
  // RFC 4253, 6: whole blocks of the cipher (at least 8 bytes), also in
  // the clear and with stream ciphers; an AEAD cipher leaves the length
  // field out of the count.
  const uint64_t blockSize = uint64_t(std::max(8, FReceive.Encrypted ? FReceive.BlockSize : 0));
  if ((FReceive.Encrypted && FReceive.AEAD() ? packetLength : packetLength + 4) % blockSize != 0) {
    FHost.PacketFailed(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
    return;
  }
  // The packet stays in one piece behind its first block, MAC included.
  const size_t need = size + size_t(wanted);
  if (FReceiveBuffer.size() < need) {
    if (need >= SSH_RECEIVE_BUFFER_LIMIT) {
      FHost.PacketFailed(SSH_ERROR_MAC_ERROR, SSHErrorText::InvalidMAC);
      return;
    }
    FReceiveBuffer.resize(need);
  }
  FWanted = size_t(wanted);
  // The whole packet came in the first block: no second piece.
  if (FWanted == 0) ProcessRest();
}

void TKvSSHPacketLayer::ProcessRest() {
  uint8_t* buf = FReceiveBuffer.data();
  const size_t received = FReceived;
  size_t clear = received;  // length field, padding length, payload, padding
  if (FReceive.Encrypted) {
    const size_t mac = FReceive.MacLength();
    if (received < mac + 5 || !(FReceiveCipher && FReceiveCipher->DecryptAndVerifyPacket(buf, received, FReceive.Sequence))) {
      FHost.PacketFailed(SSH_ERROR_MAC_ERROR, SSHErrorText::InvalidMAC);
      return;
    }
    clear = received - mac;
  }
  if (clear < 5) {
    FHost.PacketFailed(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  const size_t padding = buf[4];
  // At least four bytes of padding (RFC 4253, 6).
  if (padding < 4 || padding + 5 > clear) {
    FHost.PacketFailed(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  // The next byte starts the next packet, under the keys in force once this
  // one has been handled.
  FReceiving = TReceiving::Nothing;
  ProcessPayload(buf + 5, ptrdiff_t(clear - 5 - padding));
}

void TKvSSHPacketLayer::ProcessPayload(const uint8_t* Payload, ptrdiff_t Length) {
  if (Length < 0) {
    FHost.PacketFailed(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  const uint8_t* p = Payload;
  size_t n = size_t(Length);
  if (IsZlib(FReceive.Compression) && FReceive.Encrypted && FReceive.Compressing) {
    const ByteArray* inflated = nullptr;
    const bool ok = KvGuard(
        [&] {
          if (!FReceiveCipher) throw EKvSSHError(SSHErrorText::CompressionUnavailable);
          inflated = &FReceiveCipher->DecompressPayload(p, n);
        },
                            [&](const std::exception* E) {
                              FHost.PacketFailed(SSH_ERROR_COMPRESSION_ERROR, E ? E->what() : "");
                            });
    if (!ok) return;
    if (inflated->size() > SSH_RECEIVE_BUFFER_SIZE) {
      FHost.PacketFailed(SSH_ERROR_COMPRESSION_ERROR, SSHErrorText::DecompressedTooLarge);
      return;
    }
    p = inflated->data();
    n = inflated->size();
  }
  if (n < 1) {
    FHost.PacketFailed(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  FHost.PacketIn(p, n);
  // A strict key exchange numbers the packets afresh after each NEWKEYS.
  if (FResetReceiveSequence) {
    FResetReceiveSequence = false;
    FReceive.Sequence = 0;
  } else {
    ++FReceive.Sequence;
  }
}

// ---- Sending ----

void TKvSSHPacketLayer::SendMessage(const ByteArray& Payload) {
  if (Payload.empty() || Payload.size() > MaxSendPayload) {
    FHost.PacketFailed(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
    return;
  }
  std::memcpy(PayloadBuffer(), Payload.data(), Payload.size());
  SendPacket(Payload.size());
}

uint8_t* TKvSSHPacketLayer::PayloadPlace(size_t MaxPayload) {
  if (uint8_t* p = PayloadPlaces(MaxPayload, 1)) return p;
  return PayloadBuffer();
}

uint8_t* TKvSSHPacketLayer::PayloadPlaces(size_t PayloadLength, size_t Count) {
  // Protected packets of a known size only: one in the clear may be
  // filtered by the handshake, one compressed may grow, and one queued
  // during a key exchange is copied anyway.
  if (Count == 0 || !InPlace(PayloadLength)) return nullptr;
  const size_t stride = PacketSize(PayloadLength);
  uint8_t* place = FHost.PacketPlace(stride * Count);
  if (!place) return nullptr;
  FPlace = place;
  FPlaceSize = FPlaceStride = stride;
  return place + 5;
}

void TKvSSHPacketLayer::SendPacketAt(uint8_t* Payload, size_t Length) {
  FPlace = Payload - 5;
  FPlaceSize = FPlaceStride;
  SendPacket(Length);
}

size_t TKvSSHPacketLayer::Padding(size_t Length) const {
  const size_t block = size_t(std::max(8, FSend.BlockSize));
  // An AEAD cipher leaves the length field out of its blocks.
  size_t padding = (FSend.Encrypted && FSend.AEAD()) ? block - ((Length + 1) % block) : block - ((Length + 5) % block);
  if (padding < 4) padding += block;
  return padding;
}

void TKvSSHPacketLayer::SendPacket(size_t Length) {
  uint8_t* buf = FPlace ? FPlace : FSendBuffer.data();
  const size_t room = FPlace ? FPlaceSize : FSendBuffer.size();
  // The next packet is built in the send buffer unless its sender asks
  // for another place.
  FPlace = nullptr;
  // Nothing goes out on a connection that has ended (the DISCONNECT of
  // the closing itself excepted).
  if (!FHost.PacketsRunning()) return;
  if (Length < 1 || Length + 5 > room || Length > MaxSendPayload) {
    FHost.PacketFailed(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
    return;
  }
  const uint8_t msg = buf[5];
  if (FHeld) {
    if (msg == SSH_MSG_KEXINIT) return;  // one KEXINIT per exchange
    if (!AllowedDuringKex(msg)) {
      // Sent after the NEWKEYS, in order, under the new keys. A server that
      // keeps asking during the exchange cannot grow it without end.
      if (FSendQueueBytes + Length > MaxSendQueueBytes || FSendQueue.size() >= MaxSendQueueEntries) {
        FHost.PacketFailed(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
        return;
      }
      FSendQueue.emplace_back(buf + 5, buf + 5 + Length);
      FSendQueueBytes += Length;
      return;
    }
  }
  size_t length = Length;
  if (IsZlib(FSend.Compression) && FSend.Encrypted && FSend.Compressing) {
    size_t compressed = 0;
    // The packet is built in the send buffer: never past what it frames.
    const bool ok = KvGuard(
        [&] {
          if (!FSendCipher) throw EKvSSHError(SSHErrorText::CompressionUnavailable);
          compressed = FSendCipher->CompressPayload(buf + 5, length, MaxSendPayload);
        },
                            [&](const std::exception* E) {
                              FHost.PacketFailed(SSH_ERROR_COMPRESSION_ERROR, E ? E->what() : "");
                            });
    if (!ok) return;
    if (compressed == 0 || compressed > MaxSendPayload) {
      FHost.PacketFailed(SSH_ERROR_COMPRESSION_ERROR, SSHErrorText::CompressedTooLarge);
      return;
    }
    length = compressed;
  }
  const size_t padding = Padding(length);
  const size_t total = 5 + length + padding;
  StoreBE32(buf, uint32_t(length + padding + 1));
  buf[4] = uint8_t(padding);
  size_t sendSize = total;
  if (FSend.Encrypted) {
    // Random padding from a pool drawn in large pieces: one generator call
    // per packet would cost more than framing itself.
    if (FPaddingPoolPos + padding > FPaddingPool.size()) {
      FPaddingPool.resize(kPaddingPoolSize);
      KvRandomBytes(FPaddingPool.data(), FPaddingPool.size());
      FPaddingPoolPos = 0;
    }
    std::memcpy(buf + 5 + length, FPaddingPool.data() + FPaddingPoolPos, padding);
    FPaddingPoolPos += padding;
    // The MAC or tag goes right behind the packet (the buffer keeps room
    // for the largest).
    if (total + FSend.MacLength() > room) {
      FHost.PacketFailed(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
      return;
    }
    size_t mac = 0;
    // Without keys in force nothing protected can go out, not even a
    // DISCONNECT.
    const bool ok = FSendCipher && KvGuard([&] { mac = FSendCipher->EncryptPacket(buf, total, FSend.Sequence, buf + total); });
    if (!ok) {
      FHost.PacketLayerBroken(SSH_ERROR_INTERNAL_ERROR);
      return;
    }
    sendSize += mac;
  } else {
    std::memset(buf + 5 + length, 0, padding);
    FHost.PacketClearOut(buf, total);
  }
  ++FSend.Sequence;
  FHost.PacketBytesOut(buf, int(sendSize));

  switch (msg) {
    case SSH_MSG_KEXINIT:
    case SSH_MSG_NEWKEYS:
    case SSH_MSG_SERVICE_REQUEST:
    case SSH_MSG_USERAUTH_REQUEST:
      FHost.PacketSent(msg);
      break;
    default:
      break;
  }
}

void TKvSSHPacketLayer::Release() {
  FHeld = false;
  if (!FHost.PacketsRunning()) return;
  std::vector<ByteArray> queue = std::move(FSendQueue);
  DropQueue();
  for (const auto& payload : queue) {
    if (!FHost.PacketsRunning()) break;
    SendMessage(payload);
  }
}

#pragma once
// Protection of SSH-2 binary packets for one direction: the cipher (with the
// length-field cipher of ChaCha20-Poly1305), the MAC, the AES-GCM invocation
// counter and the zlib context. The client holds one object per direction
// and replaces both at key activation.
//
// A packet here is the binary packet without its MAC: uint32 packet length,
// byte padding length, payload, padding. Every operation works in place on
// the caller's buffer; the sequence number is the caller's (framing counts).
//
// Receiving, as framing calls it:
//   DecryptFirstBlock(block, FirstBlockSize(), seq)   -> learn the length
// then, with the packet kept whole behind its first block,
//   DecryptAndVerifyPacket(packet, whole size, seq)   -> false: bad tag / MAC
// or, with the header bytes kept apart from the rest,
//   DecryptPacket(rest, rest, n, seq)                 -> false: bad tag
//   VerifyMAC(header, 5, rest, n, mac, MACLength(), seq)   (non-AEAD only)
// For the AEAD ciphers the first block is the 4 length bytes, n counts the
// 16-byte tag at the end of the rest, and the plaintext written by
// DecryptPacket starts with the padding-length byte.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvZlib.h"

class TKvSymmetricCrypto;
class TKvHashFunction;

// Largest payload a received packet may inflate to: what the receive buffer
// holds for an uncompressed packet.
constexpr size_t SSH_MAX_INFLATED_PAYLOAD = 263168;

// Key activation could not make or key an object of the negotiated
// algorithms (cipher, length-field cipher, MAC, hash). Fatal for the
// connection: a direction is never left without the protection it
// negotiated.
class EKvSSHProtectionError : public std::runtime_error {
 public:
  explicit EKvSSHProtectionError(const std::string& Message) : std::runtime_error(Message) {}
};

enum class TSSHDirection {
  ClientToServer,  // we encrypt and compute MACs
  ServerToClient,  // we decrypt and verify
};

// What framing asks of the protection in force for one direction. The
// client puts a TKvSSHPacketProtection there; a test or a tool may put any
// other that keeps the same contract.
class TKvSSHPacketCipher {
 public:
  virtual ~TKvSSHPacketCipher() = default;
  virtual int CipherIndex() const = 0;
  virtual int MacIndex() const = 0;
  virtual int CompressionIndex() const = 0;
  virtual int BlockSize() const = 0;
  virtual int FirstBlockSize() const = 0;
  virtual size_t MACLength() const = 0;
  virtual bool CompressionActive() const = 0;
  virtual bool DecryptFirstBlock(uint8_t* Block, size_t Size, uint32_t Seq) = 0;
  virtual bool DecryptAndVerifyPacket(uint8_t* Packet, size_t Size, uint32_t Seq) = 0;
  virtual size_t EncryptPacket(uint8_t* Packet, size_t Size, uint32_t Seq, uint8_t* Mac) = 0;
  virtual size_t CompressPayload(uint8_t* Payload, size_t Size, size_t Capacity) = 0;
  virtual const ByteArray& DecompressPayload(const uint8_t* Payload, size_t Size) = 0;
  virtual void StartDelayedCompression(int Level) = 0;
};

class TKvSSHPacketProtection final : public TKvSSHPacketCipher {
 public:
  // The state before keys: cipher and MAC "none", no compression. Packets
  // pass unchanged, the MAC is empty.
  TKvSSHPacketProtection();
  ~TKvSSHPacketProtection() override;
  TKvSSHPacketProtection(const TKvSSHPacketProtection&) = delete;
  TKvSSHPacketProtection& operator=(const TKvSSHPacketProtection&) = delete;

  // A keyed direction. Key holds at least the cipher's key size (64 bytes
  // for ChaCha20-Poly1305: main key, then length-field key), IV at least the
  // block size (GCM: 12 bytes, the fixed IV), MacKey the MAC's key. With an
  // AEAD cipher the tag replaces the MAC and MacIndex must be the tag entry
  // negotiation coupled to it (or any, it is not used); a tag entry with a
  // non-AEAD cipher is refused. Raises EKvSSHProtectionError when an object
  // cannot be made or keyed.
  // The bytes are copied only into the wiping key objects of the platform.
  static std::unique_ptr<TKvSSHPacketProtection> Create(TSSHDirection Direction, int CipherIndex, int MacIndex,
                                                        int CompressionIndex, std::span<const uint8_t> Key,
                                                        std::span<const uint8_t> IV, std::span<const uint8_t> MacKey,
                                                        const TKvCryptoProviderManager* Manager = nullptr);

  TSSHDirection Direction() const { return FDirection; }
  int CipherIndex() const override { return FCipher; }
  int MacIndex() const override { return FMac; }
  int CompressionIndex() const override { return FCompression; }
  // GCM or ChaCha20-Poly1305: the length stays out of the padded block and
  // the tag is the MAC.
  bool IsAEAD() const { return FKind == TKind::GCM || FKind == TKind::ChaCha || FKind == TKind::ChaChaOpenSSH; }
  // Framing's block: max(8, the cipher's block size).
  int BlockSize() const override { return FBlockSize; }
  // Bytes framing reads before it knows the length: 4 for AEAD, else the
  // block.
  int FirstBlockSize() const override { return IsAEAD() ? 4 : FBlockSize; }
  // Bytes behind each packet: the MAC length of the table (truncated MACs
  // included), the 16-byte tag for AEAD, 0 for "none".
  size_t MACLength() const override { return FMacLength; }

  // ---- Sending ----
  // MAC over uint32 Seq, Data1 and Data2 (UMAC: Seq is the nonce), cut to
  // MACLength() bytes written to Out; returns that length (0 for "none" and
  // for AEAD directions). Raises EKvCryptoError when the library fails.
  size_t ComputeMAC(const uint8_t* Data1, size_t Size1, const uint8_t* Data2, size_t Size2, uint32_t Seq,
                    uint8_t* Out);
  // Encrypts the packet in place and writes the MACLength() bytes to append
  // to Mac (which may be Packet + Size); returns MACLength(). Size is the
  // whole packet, length field included (framing's padding makes it fit the
  // cipher). Raises EKvCryptoError when the library fails.
  size_t EncryptPacket(uint8_t* Packet, size_t Size, uint32_t Seq, uint8_t* Mac) override;

  // ---- Receiving ----
  // First block, in place. Block ciphers: Size bytes in the running stream.
  // GCM: the 4 length bytes stay as they are. ChaCha20-Poly1305: the 4
  // length bytes are decrypted with the length-field cipher under Seq. In
  // every AEAD case the bytes as received are kept as the body's associated
  // data. False when the library fails.
  bool DecryptFirstBlock(uint8_t* Block, size_t Size, uint32_t Seq) override;
  // The rest of the packet. Block ciphers: Size bytes decrypted from In to
  // Out in the running stream (the MAC is not part of it). AEAD: In holds
  // the ciphertext followed by the 16-byte tag (Size counts both), the
  // Size - 16 bytes of plaintext (padding length first) go to Out; false
  // when the tag does not match, and then Out holds no plaintext. Out may be
  // In.
  bool DecryptPacket(const uint8_t* In, uint8_t* Out, size_t Size, uint32_t Seq);
  // Checks the received MAC over Seq, Data1 and Data2 in constant time.
  // True for MAC "none" and for AEAD directions (their tag was checked by
  // DecryptPacket); false when fewer than MACLength() bytes were received or
  // the MAC cannot be computed.
  bool VerifyMAC(const uint8_t* Data1, size_t Size1, const uint8_t* Data2, size_t Size2, const uint8_t* ReceivedMAC,
                 size_t ReceivedSize, uint32_t Seq);
  // The rest and the check in one call, for a packet kept whole in one
  // buffer: Packet holds the first block as DecryptFirstBlock left it, the
  // rest, then MACLength() bytes of MAC or tag; Size counts all of it. On
  // true Packet[0 .. Size - MACLength()) is the clear packet (length field,
  // padding length, payload, padding). The fastest form: each MAC or tag is
  // one pass over contiguous bytes.
  bool DecryptAndVerifyPacket(uint8_t* Packet, size_t Size, uint32_t Seq) override;

  // ---- Compression ----
  // (Re)starts this direction's zlib stream (deflate when sending, inflate
  // when receiving), dropping a running one: "zlib" at key activation,
  // "zlib@openssh.com" after authentication and again at each activation
  // that follows. Level is zlib's -1 to 9. No effect for compression "none".
  void StartCompression(int Level);
  // Starts the stream when this direction negotiated "zlib", or
  // "zlib@openssh.com" and Authenticated is true: what activation does.
  void StartCompressionIfDue(int Level, bool Authenticated);
  // At authentication success: starts a "zlib@openssh.com" stream that is
  // not running yet; a running stream (and "zlib") is left alone.
  void StartDelayedCompression(int Level) override;
  void StopCompression();
  // Packets of this direction are compressed now.
  bool CompressionActive() const override { return FDeflate.Active() || FInflate.Active(); }
  // Deflates the payload (from its message number on) in place with a
  // partial flush and returns the new size; raises EKvCompressionError when
  // zlib fails or the result would pass Capacity bytes.
  size_t CompressPayload(uint8_t* Payload, size_t Size, size_t Capacity) override;
  // Inflates a received payload into the object's buffer and returns it
  // (valid until the next call); raises EKvCompressionError when zlib fails
  // or the payload inflates beyond SSH_MAX_INFLATED_PAYLOAD.
  const ByteArray& DecompressPayload(const uint8_t* Payload, size_t Size) override;

 private:
  enum class TKind { None, Block, GCM, ChaCha, ChaChaOpenSSH };
  void SetupCipher(std::span<const uint8_t> Key, std::span<const uint8_t> IV, const TKvCryptoProviderManager* Manager);
  void SetupMAC(std::span<const uint8_t> MacKey, const TKvCryptoProviderManager* Manager);
  void GCMNonce(uint8_t* Nonce);
  void StartChaCha(const uint8_t* Nonce, uint8_t* PolyKey);
  void Poly1305Tag(uint8_t* PolyKey, const uint8_t* Data1, size_t Size1, const uint8_t* Data2, size_t Size2,
                   uint8_t* Tag);
  bool DecryptAEADBody(const uint8_t* In, uint8_t* Out, size_t Size, uint32_t Seq, bool Contiguous);
  static void ChaChaNonce(uint32_t Seq, uint8_t* Nonce);

  TSSHDirection FDirection = TSSHDirection::ClientToServer;
  int FCipher;
  int FMac;
  int FCompression = 0;
  TKind FKind = TKind::None;
  int FBlockSize = 8;
  size_t FMacLength = 0;

  std::unique_ptr<TKvSymmetricCrypto> FCrypto;
  std::unique_ptr<TKvSymmetricCrypto> FLengthCrypto;  // ChaCha20-Poly1305 length field
  std::unique_ptr<TKvHashFunction> FMacFunction;      // keyed once
  std::unique_ptr<TKvHashFunction> FPoly1305;         // chacha20-poly1305@openssh.com, keyed per packet
  ByteArray FPolyKey;
  TKvHMACKeyMaterial FPolyMaterial;
  bool FUMAC = false;

  // AES-GCM: the 4 fixed bytes of the IV and the 64-bit invocation counter.
  uint8_t FFixedIV[4] = {0};
  uint64_t FInvocation = 0;
  // AEAD: the 4 length bytes of the packet being received, as received.
  uint8_t FLengthField[4] = {0};
  bool FHaveLength = false;

  TKvDeflateContext FDeflate;
  TKvInflateContext FInflate;
  ByteArray FZlibBuffer;
};

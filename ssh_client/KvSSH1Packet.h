#pragma once
// The SSH-1.5 binary packet layer:
//
//   uint32 L (type, data and checksum), 8 - (L mod 8) bytes of padding,
//   byte type, data, uint32 checksum (over padding, type and data)
//
// Everything behind the length field is encrypted once the session key is
// in force; type and data are compressed once compression is on. Padding is
// zero before encryption and random afterwards.
//
// Sending:    BuildPacket(payload) -> the bytes for the socket
// Receiving:  read 4 bytes, BodySize(L) -> read that many, OpenPacket(L, body)
//             (TKvSSH1PacketReader does both for a byte stream)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvZlib.h"

// The protocol's CRC-32: the reflected polynomial 0xEDB88320 (zlib's table)
// starting from 0 and without the final inversion.
uint32_t SSH1CRC32(const uint8_t* Data, size_t Size);

// SSH-1 cipher numbers.
enum : int {
  SSH1_CIPHER_NONE = 0,
  SSH1_CIPHER_IDEA = 1,
  SSH1_CIPHER_DES = 2,
  SSH1_CIPHER_3DES = 3,
  SSH1_CIPHER_RC4 = 5,
  SSH1_CIPHER_BLOWFISH = 6,
};
constexpr size_t SSH1_SESSION_KEY_LENGTH = 32;
// Padding and L together stay below this (the receive buffer).
constexpr size_t SSH1_MAX_PACKET_BODY = 263168;

// The SSH-2 cipher table's entry of an SSH-1 cipher number (what enables
// it and the name it is reported by); -1 for numbers without one.
int SSH1CipherTableIndex(int CipherNumber);

// One direction of an SSH-1 cipher, keyed from the session key, every IV
// zero, running on across packets.
class TKvSSH1Cipher {
 public:
  virtual ~TKvSSH1Cipher() = default;
  // In place; Size is a multiple of 8.
  virtual void Process(uint8_t* Data, size_t Size) = 0;
};

// IDEA (CFB, key bytes 0-15), DES (CBC, 0-7), 3DES (three single-DES CBC
// layers with keys 0-7, 8-15, 16-23: encrypt, decrypt, encrypt; the reverse
// to decrypt) and Blowfish (CBC, 0-31, every 32-bit word byte-reversed
// before and after the cipher). nullptr for "none", for RC4 (one keystream
// would serve both directions), for unknown numbers and for ciphers the
// provider lacks. Raises EKvCryptoError when keying fails.
std::unique_ptr<TKvSSH1Cipher> CreateSSH1Cipher(int CipherNumber, const ByteArray& SessionKey, bool Encrypt,
                                                const TKvCryptoProviderManager* Manager = nullptr);

// A received packet: its type and the data behind it (valid until the next
// OpenPacket, and while the body buffer lives).
struct TSSH1Packet {
  uint8_t Type = 0;
  const uint8_t* Data = nullptr;
  size_t Size = 0;
};

class TKvSSH1PacketLayer {
 public:
  explicit TKvSSH1PacketLayer(const TKvCryptoProviderManager* Manager = nullptr);
  ~TKvSSH1PacketLayer();
  TKvSSH1PacketLayer(const TKvSSH1PacketLayer&) = delete;
  TKvSSH1PacketLayer& operator=(const TKvSSH1PacketLayer&) = delete;

  // Both directions from the session key message on. False when the cipher
  // cannot be made: the caller reports 7 "Unsupported cipher".
  bool StartEncryption(int CipherNumber, const ByteArray& SessionKey);
  bool EncryptionOn() const { return FEncryptionOn; }
  int CipherNumber() const { return FCipherNumber; }
  // Both directions, zlib's level -1 to 9.
  void StartCompression(int Level);
  void StopCompression();
  bool CompressionOn() const { return FDeflate.Active(); }

  // ---- Sending ----
  // Payload: the type byte, then the data. Appends the packet to Out.
  // Raises EKvCompressionError when deflate fails (the caller reports 106)
  // and EKvSSHError when the packet would pass SSH1_MAX_PACKET_BODY.
  void BuildPacket(const uint8_t* Payload, size_t Size, ByteArray& Out);
  ByteArray BuildPacket(const ByteArray& Payload);
  // The type of the last packet built, -1 before the first (the server's
  // SUCCESS and FAILURE answer it).
  int LastSentType() const { return FLastSent; }

  // ---- Receiving ----
  // The bytes behind a length field L: padding and L. False when that
  // reaches SSH1_MAX_PACKET_BODY (error 11 "Invalid packet size").
  static bool BodySize(uint32_t Length, size_t& Size);
  // Decrypts Body (BodySize(Length) bytes: padding, type, data, checksum) in
  // place, checks the checksum and inflates. 0 with Packet set, or the
  // error code with its text: 4 "Invalid CRC checksum", 5 "Invalid packet
  // type" (no type byte), 106 the inflate error (also for a packet that
  // inflates beyond SSH1_MAX_PACKET_BODY).
  int OpenPacket(uint32_t Length, uint8_t* Body, size_t Size, TSSH1Packet& Packet, std::string& ErrorText);
  int LastReceivedType() const { return FLastReceived; }

 private:
  const TKvCryptoProviderManager* FManager;
  bool FEncryptionOn = false;
  int FCipherNumber = SSH1_CIPHER_NONE;
  std::unique_ptr<TKvSSH1Cipher> FEncrypt, FDecrypt;
  TKvDeflateContext FDeflate;
  TKvInflateContext FInflate;
  ByteArray FCompressed, FInflated;
  int FLastSent = -1;
  int FLastReceived = -1;
};

// Cuts a byte stream into SSH-1 packets and opens them; holds one packet at
// most.
class TKvSSH1PacketReader {
 public:
  explicit TKvSSH1PacketReader(TKvSSH1PacketLayer& Layer) : FLayer(Layer) {}
  enum class TResult { NeedMore, Packet, Error };
  // Takes bytes from Data (advancing it and Size) until a packet is
  // complete or the bytes run out. After Error (ErrorCode: 11 or a code of
  // OpenPacket, with ErrorText) the reader takes nothing more.
  TResult Read(const uint8_t*& Data, size_t& Size, TSSH1Packet& Packet);
  int ErrorCode() const { return FErrorCode; }
  const std::string& ErrorText() const { return FErrorText; }
  // Bytes still needed for the piece being read (length field or body).
  size_t Wanted() const { return FWanted - FHave; }

 private:
  TKvSSH1PacketLayer& FLayer;
  ByteArray FBuffer;
  bool FInBody = false;
  uint32_t FLength = 0;
  size_t FWanted = 4, FHave = 0;
  int FErrorCode = 0;
  std::string FErrorText;
  uint8_t FLengthBytes[4] = {};
};

/*
 * Frames, checks and unframes SSH-1.5 packets, and builds the ciphers that encrypt them.
 * CreateSSH1Cipher keys one cipher object per direction (three chained single-DES objects for
 * 3DES) through Keyed. StartEncryption installs both directions together, so the layer never has
 * only one of them keyed. BuildPacket compresses, pads, checksums and encrypts, in that order.
 * OpenPacket undoes these steps in reverse: decrypt, check the CRC, inflate. TKvSSH1PacketReader
 * feeds OpenPacket from a byte stream, switching between a 4-byte length field and a body buffer
 * sized by BodySize; since the cipher and zlib contexts keep state between packets, packets must
 * be built and opened in wire order.
 */
#include "ssh_client/KvSSH1Packet.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHUtils.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHExceptions.h"

namespace {

// The result is always 1 to 8, never 0. L=12 gives 4, and L=16 gives a full 8, so L plus padding
// is always a multiple of the 8-byte cipher block.
size_t PaddingFor(uint32_t Length) { return 8 - Length % 8; }

// A keyed cipher object of the provider, or nullptr when it has none.
std::unique_ptr<TKvSymmetricCrypto> Keyed(TKvSymAlgorithm Alg, TKvSymMode Mode, const uint8_t* Key, size_t KeySize,
                                          bool Encrypt, const TKvCryptoProviderManager* Manager) {
  auto c = KvCreateSymmetricCrypto(Manager, Alg, Mode);
  if (!c) return nullptr;
  TKvSymmetricKeyMaterial m;
  m.SetKey(ByteArray(Key, Key + KeySize));
  // The IV is eight zero bytes for every cipher here; DES, IDEA and Blowfish all use 8-byte
  // blocks.
  m.SetIV(ByteArray(8, 0));
  c->SetKeyMaterial(m);
  // The direction is fixed at creation, and the Process methods call Encrypt or Decrypt to match
  // it.
  if (Encrypt) c->InitEncrypt();
  else c->InitDecrypt();
  return c;
}

// Reverses the bytes of each whole 4-byte word in place, for example 01 02 03 04 becomes 04 03 02
// 01. Bytes past the last whole word stay as they are.
void SwapWords(uint8_t* Data, size_t Size) {
  for (size_t i = 0; i + 4 <= Size; i += 4) {
    std::swap(Data[i], Data[i + 3]);
    std::swap(Data[i + 1], Data[i + 2]);
  }
}

// One cipher object; Blowfish's words are byte-reversed around it.
class TSSH1SingleCipher final : public TKvSSH1Cipher {
 public:
  TSSH1SingleCipher(std::unique_ptr<TKvSymmetricCrypto> C, bool Encrypt, bool Swap)
      : FCipher(std::move(C)), FEncrypt(Encrypt), FSwap(Swap) {}
  void Process(uint8_t* Data, size_t Size) override {
    // The swap before the cipher and the swap after it cancel on the wire side, so only the cipher
    // sees the words in reversed byte order.
    if (FSwap) SwapWords(Data, Size);
    if (FEncrypt) FCipher->Encrypt(Data, Data, Size);
    else FCipher->Decrypt(Data, Data, Size);
    if (FSwap) SwapWords(Data, Size);
  }

 private:
  std::unique_ptr<TKvSymmetricCrypto> FCipher;
  bool FEncrypt, FSwap;
};

// Three single-DES layers, each with its own CBC chain (not the EDE3 mode
// with one outer chain).
class TSSH1TripleDES final : public TKvSSH1Cipher {
 public:
  struct TLayer {
    std::unique_ptr<TKvSymmetricCrypto> Cipher;
    bool Encrypt;
  };
  explicit TSSH1TripleDES(TLayer L1, TLayer L2, TLayer L3) {
    FLayers[0] = std::move(L1);
    FLayers[1] = std::move(L2);
    FLayers[2] = std::move(L3);
  }
  // The layers always run in array order. CreateTripleDES has already placed the k3 layer first
  // for decryption, so this method does not need to know the direction.
  void Process(uint8_t* Data, size_t Size) override {
    for (auto& l : FLayers) {
      if (l.Encrypt) l.Cipher->Encrypt(Data, Data, Size);
      else l.Cipher->Decrypt(Data, Data, Size);
    }
  }

 private:
  TLayer FLayers[3];
};

std::unique_ptr<TKvSSH1Cipher> CreateTripleDES(const uint8_t* Key, bool Encrypt, const TKvCryptoProviderManager* M) {
  // Encryption: E(k1), D(k2), E(k3); decryption: D(k3), E(k2), D(k1).
  const uint8_t* k1 = Key;
  const uint8_t* k2 = Key + 8;
  const uint8_t* k3 = Key + 16;
  const uint8_t* first = Encrypt ? k1 : k3;
  const uint8_t* last = Encrypt ? k3 : k1;
  auto a = Keyed(TKvSymAlgorithm::DES, TKvSymMode::CBC, first, 8, Encrypt, M);
  // The middle layer always uses k2 and runs opposite to the outer two, for both directions.
  auto b = Keyed(TKvSymAlgorithm::DES, TKvSymMode::CBC, k2, 8, !Encrypt, M);
  auto c = Keyed(TKvSymAlgorithm::DES, TKvSymMode::CBC, last, 8, Encrypt, M);
  // If the provider lacks DES for any layer, no cipher is built at all; the layers already made
  // are released by their unique_ptr.
  if (!a || !b || !c) return nullptr;
  return std::make_unique<TSSH1TripleDES>(TSSH1TripleDES::TLayer{std::move(a), Encrypt},
                                          TSSH1TripleDES::TLayer{std::move(b), !Encrypt},
                                          TSSH1TripleDES::TLayer{std::move(c), Encrypt});
}

}  // namespace

uint32_t SSH1CRC32(const uint8_t* Data, size_t Size) {
  // zlib inverts on the way in and out; starting from all ones and
  // inverting its result gives the plain register from 0.
  return uint32_t(crc32_z(0xFFFFFFFFul, Data, Size)) ^ 0xFFFFFFFFu;
}

int SSH1CipherTableIndex(int CipherNumber) {
  switch (CipherNumber) {
    case SSH1_CIPHER_NONE: return SSH_EA_NONE;
    case SSH1_CIPHER_IDEA: return SSH_EA_IDEA_CBC;
    case SSH1_CIPHER_DES: return SSH_EA_DES_CBC;
    case SSH1_CIPHER_3DES: return SSH_EA_3DES_CBC;
    case SSH1_CIPHER_RC4: return SSH_EA_ARCFOUR;
    case SSH1_CIPHER_BLOWFISH: return SSH_EA_BLOWFISH_CBC;
    default: return -1;
  }
}

std::unique_ptr<TKvSSH1Cipher> CreateSSH1Cipher(int CipherNumber, const ByteArray& SessionKey, bool Encrypt,
                                                const TKvCryptoProviderManager* Manager) {
  // A shorter session key gives nullptr. A longer one is cut down: 3DES reads 24 bytes, DES 8,
  // IDEA 16 and Blowfish all 32.
  if (SessionKey.size() < SSH1_SESSION_KEY_LENGTH) return nullptr;
  const uint8_t* k = SessionKey.data();
  std::unique_ptr<TKvSymmetricCrypto> c;
  switch (CipherNumber) {
    case SSH1_CIPHER_3DES: return CreateTripleDES(k, Encrypt, Manager);
    case SSH1_CIPHER_DES: c = Keyed(TKvSymAlgorithm::DES, TKvSymMode::CBC, k, 8, Encrypt, Manager); break;
    case SSH1_CIPHER_IDEA: c = Keyed(TKvSymAlgorithm::IDEA, TKvSymMode::CFB, k, 16, Encrypt, Manager); break;
    case SSH1_CIPHER_BLOWFISH: c = Keyed(TKvSymAlgorithm::Blowfish, TKvSymMode::CBC, k, 32, Encrypt, Manager); break;
    default: return nullptr;
  }
  if (!c) return nullptr;
  // Only Blowfish gets the word swap.
  return std::make_unique<TSSH1SingleCipher>(std::move(c), Encrypt, CipherNumber == SSH1_CIPHER_BLOWFISH);
}

// ---------------- TKvSSH1PacketLayer ----------------

TKvSSH1PacketLayer::TKvSSH1PacketLayer(const TKvCryptoProviderManager* Manager) : FManager(Manager) {}
TKvSSH1PacketLayer::~TKvSSH1PacketLayer() = default;

bool TKvSSH1PacketLayer::StartEncryption(int CipherNumber, const ByteArray& SessionKey) {
  std::unique_ptr<TKvSSH1Cipher> enc, dec;
  try {
    // Both objects are built before any member changes, so on failure the layer keeps its earlier
    // state. Only EKvCryptoError is turned into false; other exceptions propagate.
    enc = CreateSSH1Cipher(CipherNumber, SessionKey, true, FManager);
    dec = CreateSSH1Cipher(CipherNumber, SessionKey, false, FManager);
  } catch (const EKvCryptoError&) {
    return false;
  }
  if (!enc || !dec) return false;
  FEncrypt = std::move(enc);
  FDecrypt = std::move(dec);
  FCipherNumber = CipherNumber;
  // This is set only after both ciphers exist, because from now on BuildPacket and OpenPacket call
  // them unconditionally.
  FEncryptionOn = true;
  return true;
}

void TKvSSH1PacketLayer::StartCompression(int Level) {
  FDeflate.Init(Level);
  FInflate.Init();
}

void TKvSSH1PacketLayer::StopCompression() {
  FDeflate.Finish();
  FInflate.Finish();
}

void TKvSSH1PacketLayer::BuildPacket(const uint8_t* Payload, size_t Size, ByteArray& Out) {
  // An empty payload has no type byte to record or send.
  if (Size == 0) throw EKvSSHError("Invalid size");
  // The type is recorded before compression, so LastSentType always holds the uncompressed type.
  FLastSent = Payload[0];
  if (FDeflate.Active()) {
    // FCompressed is reused for every packet. If deflate raises, nothing has been appended to Out
    // yet.
    FDeflate.Deflate(Payload, Size, FCompressed);
    Payload = FCompressed.data();
    Size = FCompressed.size();
  }
  // Length (Size + 4) plus at most 8 bytes of padding stays below the body limit. For example,
  // Size 263156 gives 263168 and is refused.
  if (Size + 4 + 8 >= SSH1_MAX_PACKET_BODY) throw EKvSSHError("Invalid size");
  uint32_t length = uint32_t(Size + 4);
  size_t padding = PaddingFor(length);
  // The packet is appended behind what Out already holds, so several packets can be collected in
  // one buffer.
  size_t at = Out.size();
  Out.resize(at + 4 + padding + length);
  uint8_t* p = Out.data() + at;
  StoreBE32(p, length);
  uint8_t* body = p + 4;
  if (FEncryptionOn) KvRandomBytes(body, padding);
  else memset(body, 0, padding);
  memcpy(body + padding, Payload, Size);
  // The CRC covers padding, type and data, but not the length field, and is stored big-endian in
  // the last 4 bytes.
  StoreBE32(body + padding + Size, SSH1CRC32(body, padding + Size));
  // padding + length is a multiple of 8, as the cipher requires. Everything behind the length
  // field is encrypted.
  if (FEncryptionOn) FEncrypt->Process(body, padding + length);
}

ByteArray TKvSSH1PacketLayer::BuildPacket(const ByteArray& Payload) {
  ByteArray out;
  BuildPacket(Payload.data(), Payload.size(), out);
  return out;
}

bool TKvSSH1PacketLayer::BodySize(uint32_t Length, size_t& Size) {
  // For example, Length 5 gives 5 + 3 = 8. Length 263160 gives 263168, which reaches the limit and
  // returns false.
  Size = size_t(Length) + PaddingFor(Length);
  return Size < SSH1_MAX_PACKET_BODY;
}

int TKvSSH1PacketLayer::OpenPacket(uint32_t Length, uint8_t* Body, size_t Size, TSSH1Packet& Packet,
                                   std::string& ErrorText) {
  size_t expected = 0;
  // The size is checked before decrypting, so a wrong length never advances the cipher chain.
  if (!BodySize(Length, expected) || Size != expected) {
    ErrorText = SSHErrorText::InvalidPacketSize;
    return SSH_ERROR_INVALID_PACKET_SIZE;
  }
  if (FEncryptionOn) FDecrypt->Process(Body, Size);
  size_t padding = PaddingFor(Length);
  // A Length below 4 leaves no room for a checksum and is refused before the CRC is computed.
  if (Length < 4 || SSH1CRC32(Body, Size - 4) != LoadBE32(Body + Size - 4)) {
    ErrorText = SSHErrorText::InvalidCRC;
    return SSH_ERROR_INVALID_CRC;
  }
  // Type and data: what is left between padding and checksum. Checked
  // before inflating, so a short packet never reaches zlib.
  const uint8_t* payload = Body + padding;
  // This is type plus data. Length 4 leaves 0 bytes, which is reported as error 5.
  size_t size = Length - 4;
  if (size < 1) {
    ErrorText = SSHErrorText::InvalidPacketType;
    return SSH_ERROR_INVALID_PACKET_TYPE;
  }
  if (FInflate.Active()) {
    FInflated.clear();
    try {
      // FInflated is cleared first so it holds only this packet's output, which is capped at
      // SSH1_MAX_PACKET_BODY.
      FInflate.Inflate(payload, size, FInflated, SSH1_MAX_PACKET_BODY);
    } catch (const EKvCompressionError& e) {
      ErrorText = e.what();
      return SSH_ERROR_COMPRESSION_ERROR;
    }
    if (FInflated.empty()) {
      ErrorText = SSHErrorText::InvalidPacketType;
      return SSH_ERROR_INVALID_PACKET_TYPE;
    }
    payload = FInflated.data();
    size = FInflated.size();
  }
  // Packet points into Body or into FInflated, so it is valid only until the next OpenPacket.
  Packet.Type = payload[0];
  Packet.Data = payload + 1;
  Packet.Size = size - 1;
  FLastReceived = Packet.Type;
  return 0;
}

// ---------------- TKvSSH1PacketReader ----------------

TKvSSH1PacketReader::TResult TKvSSH1PacketReader::Read(const uint8_t*& Data, size_t& Size, TSSH1Packet& Packet) {
  // Once an error code is set, the loop never runs again, and every later call returns Error
  // without taking any bytes.
  while (FErrorCode == 0) {
    // Only what the current piece still lacks is taken. For example, with 10 bytes arriving and 4
    // length bytes wanted, 4 are taken, and the remaining 6 go toward the body on the next pass.
    size_t n = std::min(Size, FWanted - FHave);
    uint8_t* into = FInBody ? FBuffer.data() + FHave : FLengthBytes + FHave;
    if (n) memcpy(into, Data, n);
    Data += n;
    Size -= n;
    FHave += n;
    // The part of the piece read so far stays in FHave for the next call.
    if (FHave < FWanted) return TResult::NeedMore;
    FHave = 0;
    if (!FInBody) {
      FLength = LoadBE32(FLengthBytes);
      size_t body = 0;
      // The length is checked before FBuffer is resized, so an oversized length never allocates.
      if (!TKvSSH1PacketLayer::BodySize(FLength, body)) {
        FErrorCode = SSH_ERROR_INVALID_PACKET_SIZE;
        FErrorText = SSHErrorText::InvalidPacketSize;
        break;
      }
      FBuffer.resize(body);
      FWanted = body;
      FInBody = true;
      continue;
    }
    // The reader resets to the length state before opening the packet, so the next call starts on
    // a new packet. Packet's data may point into FBuffer, which is overwritten by the next body.
    FInBody = false;
    FWanted = 4;
    FErrorCode = FLayer.OpenPacket(FLength, FBuffer.data(), FBuffer.size(), Packet, FErrorText);
    if (FErrorCode == 0) return TResult::Packet;
  }
  return TResult::Error;
}

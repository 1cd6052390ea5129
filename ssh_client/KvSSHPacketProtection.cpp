/*
 * Holds one direction's packet protection: a cipher kind fixed by Create (none, block or stream,
 * GCM, or ChaCha20-Poly1305 in two builds), a MAC, and a zlib stream. Create checks the indices,
 * then runs SetupCipher before SetupMAC, which reads the FKind and FCrypto that SetupCipher
 * leaves. On receiving, DecryptFirstBlock must run for a packet before DecryptAndVerifyPacket; for
 * the AEAD kinds it stores the length field in FLengthField and sets FHaveLength, and the body
 * step consumes both. On sending, one EncryptPacket call per packet protects it in place and
 * writes the MAC or tag behind it.
 */
#include "ssh_client/KvSSHPacketProtection.h"

#include <cstring>
#include <string.h>  // explicit_bzero

#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHCommon.h"
#include "ssh_client/KvSSHConstants.h"

// The packet layer refuses an inflated payload larger than SSH_RECEIVE_BUFFER_SIZE, so the inflate
// limit must match it.
static_assert(SSH_MAX_INFLATED_PAYLOAD == SSH_RECEIVE_BUFFER_SIZE,
              "a payload may not inflate beyond what an uncompressed packet may carry");

namespace {

// MAC entries that stand for an AEAD cipher's tag; SetupMAC accepts them only when the cipher
// itself is AEAD.
bool IsTagMac(int MacIndex) {
  return MacIndex == SSH_MA_AES128_GCM || MacIndex == SSH_MA_AES256_GCM || MacIndex == SSH_MA_CHACHA20_POLY1305;
}

// GCM and Poly1305 tags are both 16 bytes.
constexpr size_t kTagSize = 16;
// Sizes the stack buffers in ComputeMAC and VerifyMAC; SetupMAC refuses any MAC longer than this.
constexpr size_t kMaxMac = 64;

}  // namespace

TKvSSHPacketProtection::TKvSSHPacketProtection() : FCipher(SSH_EA_NONE), FMac(SSH_MA_NONE) {}

// Wipes the fixed GCM IV and the last copied Poly1305 key before the memory is freed.
TKvSSHPacketProtection::~TKvSSHPacketProtection() {
  explicit_bzero(FFixedIV, sizeof FFixedIV);
  if (!FPolyKey.empty()) explicit_bzero(FPolyKey.data(), FPolyKey.size());
}

std::unique_ptr<TKvSSHPacketProtection> TKvSSHPacketProtection::Create(TSSHDirection Direction, int CipherIndex,
                                                                       int MacIndex, int CompressionIndex,
                                                                       std::span<const uint8_t> Key,
                                                                       std::span<const uint8_t> IV,
                                                                       std::span<const uint8_t> MacKey,
                                                                       const TKvCryptoProviderManager* Manager) {
  // The indices go straight into SSHCiphers and SSHMacs in the setup steps, so they are
  // range-checked first.
  if (CipherIndex < 0 || CipherIndex >= SSH_CIPHER_COUNT) throw EKvSSHProtectionError("Unknown cipher index");
  if (MacIndex < 0 || MacIndex >= SSH_MAC_COUNT) throw EKvSSHProtectionError("Unknown MAC index");
  if (CompressionIndex < 0 || CompressionIndex >= SSH_COMPRESSION_COUNT)
    throw EKvSSHProtectionError("Unknown compression index");
  std::unique_ptr<TKvSSHPacketProtection> p(new TKvSSHPacketProtection);
  p->FDirection = Direction;
  p->FCipher = CipherIndex;
  p->FMac = MacIndex;
  p->FCompression = CompressionIndex;
  p->FBlockSize = SSHCipherBlockSize(CipherIndex);
  // Block sizes under 8 become 8, the same floor the packet layer applies when it frames and
  // checks lengths.
  if (p->FBlockSize < 8) p->FBlockSize = 8;
  // SetupMAC relies on FKind and FCrypto, so the cipher has to be set up first.
  p->SetupCipher(Key, IV, Manager);
  p->SetupMAC(MacKey, Manager);
  return p;
}

void TKvSSHPacketProtection::SetupCipher(std::span<const uint8_t> Key, std::span<const uint8_t> IV,
                                         const TKvCryptoProviderManager* Manager) {
  const TSSHCipherInfo& info = SSHCiphers[FCipher];
  // No crypto object is created; EncryptPacket and the decrypt calls only add or check the MAC.
  if (FCipher == SSH_EA_NONE) {
    FKind = TKind::None;
    return;
  }
  const size_t keyBytes = static_cast<size_t>(info.KeyBytes);
  if (Key.size() < keyBytes) throw EKvSSHProtectionError(std::string("Key too short for cipher ") + info.Name);
  FCrypto = CreateCipher(FCipher, Manager);
  if (!FCrypto) throw EKvSSHProtectionError(std::string("Cannot create cipher ") + info.Name);

  TKvSymmetricKeyMaterial material;
  try {
    switch (info.Mode) {
      case TKvSymMode::GCM: {
        FKind = TKind::GCM;
        // The first 4 IV bytes are the fixed nonce part; with the OpenSSH names, IV bytes 4 to 11
        // seed the 64-bit invocation counter.
        if (IV.size() < 12) throw EKvSSHProtectionError(std::string("IV too short for cipher ") + info.Name);
        material.SetKey(Key.first(keyBytes));
        memcpy(FFixedIV, IV.data(), 4);
        // The RFC 5647-style names count from 0; the OpenSSH names take the
        // counter from the IV.
        FInvocation = 0;
        // Reads IV bytes 4 to 11 big-endian: bytes 00 00 00 00 00 00 00 07 make FInvocation 7.
        if (FCipher == SSH_EA_AES128_GCM_OPENSSH || FCipher == SSH_EA_AES256_GCM_OPENSSH)
          for (int i = 4; i < 12; ++i) FInvocation = FInvocation << 8 | IV[static_cast<size_t>(i)];
        break;
      }
      case TKvSymMode::ChaCha20Poly1305: {
        // The key splits in halves: with 64 key bytes, bytes 0 to 31 key the body cipher and bytes
        // 32 to 63 key the length cipher.
        const size_t half = keyBytes / 2;
        material.SetKey(Key.first(half));
        if (FCipher == SSH_EA_CHACHA20_POLY1305_OPENSSH) {
          // Built here from the ChaCha20 stream and Poly1305 so that the tag
          // can be one Poly1305 update over the encrypted length and body as
          // they lie in the packet: fed in two pieces, the library leaves
          // its fastest code path (a quarter slower on AVX-512 machines).
          FKind = TKind::ChaChaOpenSSH;
          // Replaces the cipher made by CreateCipher with a plain ChaCha20 stream, whose first 64
          // keystream bytes supply the Poly1305 key.
          FCrypto = CreateChaChaCipher(Manager);
          FPoly1305 = KvCreateHashFunction(Manager, TKvHashAlgorithm::Poly1305);
          if (!FCrypto || !FPoly1305) throw EKvSSHProtectionError(std::string("Cannot create cipher ") + info.Name);
        } else {
          FKind = TKind::ChaCha;
          FCrypto->SetConstruction(TKvChaChaConstruction::RFC8439);
        }
        // A second ChaCha20 instance encrypts the 4-byte length field under its own key, with the
        // same nonce as the body.
        FLengthCrypto = CreateChaChaCipher(Manager);
        if (!FLengthCrypto) throw EKvSSHProtectionError(std::string("Cannot create the length cipher of ") + info.Name);
        TKvSymmetricKeyMaterial lengthMaterial;
        lengthMaterial.SetKey(Key.subspan(half, keyBytes - half));
        FLengthCrypto->SetKeyMaterial(lengthMaterial);
        if (FDirection == TSSHDirection::ClientToServer) FLengthCrypto->InitEncrypt();
        else FLengthCrypto->InitDecrypt();
        break;
      }
      default: {
        FKind = TKind::Block;
        material.SetKey(Key.first(keyBytes));
        // RC4 has no IV; the block ciphers take one block.
        if (info.Mode != TKvSymMode::Stream) {
          const size_t ivBytes = static_cast<size_t>(info.BlockBytes);
          if (IV.size() < ivBytes) throw EKvSSHProtectionError(std::string("IV too short for cipher ") + info.Name);
          material.SetIV(IV.first(ivBytes));
        }
        break;
      }
    }
    // The key material set in the chosen branch goes into FCrypto, initialised for this direction
    // only.
    FCrypto->SetKeyMaterial(material);
    if (FDirection == TSSHDirection::ClientToServer) FCrypto->InitEncrypt();
    else FCrypto->InitDecrypt();
  } catch (const EKvCryptoError& e) {
    // Crypto library errors reach callers as protection errors that name the cipher.
    throw EKvSSHProtectionError(std::string("Cannot key cipher ") + info.Name + ": " + e.what());
  }
}

void TKvSSHPacketProtection::SetupMAC(std::span<const uint8_t> MacKey, const TKvCryptoProviderManager* Manager) {
  const TSSHMacInfo& info = SSHMacs[FMac];
  // For an AEAD cipher the MAC index is ignored and the 16-byte tag is the MAC.
  if (IsAEAD()) {
    // The tag is the MAC, whatever the other direction negotiated.
    FMacLength = kTagSize;
    // ChaChaOpenSSH computes its own tag through FPoly1305, so only the library AEAD modes are
    // asked for their tag size.
    if (FKind != TKind::ChaChaOpenSSH && size_t(FCrypto->TagSize()) != kTagSize)
      throw EKvSSHProtectionError(std::string("Unexpected tag size of ") + SSHCiphers[FCipher].Name);
    return;
  }
  // A tag MAC paired with a non-AEAD cipher has no tag to produce, so it is refused.
  if (IsTagMac(FMac))
    throw EKvSSHProtectionError(std::string("MAC ") + info.Name + " goes only with its cipher");
  if (FMac == SSH_MA_NONE) {
    FMacLength = 0;
    return;
  }
  const TKvHashAlgorithm alg = MACHashAlgorithm(FMac);
  if (MacKey.size() < static_cast<size_t>(info.KeyBytes))
    throw EKvSSHProtectionError(std::string("Key too short for MAC ") + info.Name);
  FMacFunction = KvCreateHashFunction(Manager, alg);
  if (!FMacFunction || !FMacFunction->IsKeyed()) throw EKvSSHProtectionError(std::string("Cannot create MAC ") + info.Name);
  try {
    FMacFunction->SetKeyMaterial(TKvHMACKeyMaterial(MacKey.first(size_t(info.KeyBytes))));
  } catch (const EKvCryptoError& e) {
    throw EKvSSHProtectionError(std::string("Cannot key MAC ") + info.Name + ": " + e.what());
  }
  // UMAC takes the sequence number as its nonce instead of as leading message bytes; see
  // ComputeMAC.
  FUMAC = alg == TKvHashAlgorithm::UMAC32 || alg == TKvHashAlgorithm::UMAC64 || alg == TKvHashAlgorithm::UMAC96 ||
          alg == TKvHashAlgorithm::UMAC128;
  FMacLength = static_cast<size_t>(info.MacBytes);
  // A MacBytes below HashSize means a truncated MAC; ComputeMAC cuts the output to length.
  if (FMacLength > FMacFunction->HashSize() || FMacLength > kMaxMac)
    throw EKvSSHProtectionError(std::string("Unexpected size of MAC ") + info.Name);
}

// ---- MAC ----

size_t TKvSSHPacketProtection::ComputeMAC(const uint8_t* Data1, size_t Size1, const uint8_t* Data2, size_t Size2,
                                          uint32_t Seq, uint8_t* Out) {
  // With no MAC function nothing is written and 0 bytes are reported.
  if (!FMacFunction) return 0;
  // Sequence 5 gives bytes 00 00 00 00 00 00 00 05: UMAC takes all eight as its nonce, while HMAC
  // hashes only the last four ahead of the packet.
  uint8_t seq[8] = {0};
  StoreBE32(seq + 4, Seq);
  try {
    if (FUMAC) {
      FMacFunction->SetNonce(seq, 8);
    } else {
      FMacFunction->Update(seq + 4, 4);
    }
    if (Size1) FMacFunction->Update(Data1, Size1);
    if (Size2) FMacFunction->Update(Data2, Size2);
    // A full-length MAC goes straight to Out; a truncated one is finished into a full-size buffer
    // and its prefix copied, so Out never gets more than FMacLength bytes.
    if (FMacLength == FMacFunction->HashSize()) {
      FMacFunction->Finish(Out);
    } else {
      uint8_t full[kMaxMac];
      FMacFunction->Finish(full);
      memcpy(Out, full, FMacLength);
    }
  } catch (const EKvCryptoError&) {
    // A half-fed message must not run into the next packet's MAC.
    try {
      FMacFunction->Reset();
    } catch (const EKvCryptoError&) {
    }
    // After the reset the error still reaches the caller, which treats the packet as failed.
    throw;
  }
  return FMacLength;
}

bool TKvSSHPacketProtection::VerifyMAC(const uint8_t* Data1, size_t Size1, const uint8_t* Data2, size_t Size2,
                                       const uint8_t* ReceivedMAC, size_t ReceivedSize, uint32_t Seq) {
  // AEAD tags are checked during decryption, and with no MAC there is nothing to check.
  if (IsAEAD() || FMac == SSH_MA_NONE) return true;
  if (!FMacFunction || ReceivedSize < FMacLength) return false;
  uint8_t mac[kMaxMac];
  try {
    if (ComputeMAC(Data1, Size1, Data2, Size2, Seq, mac) != FMacLength) return false;
  } catch (const EKvCryptoError&) {
    return false;
  }
  // Compares in constant time, so timing does not reveal how many leading bytes matched.
  return KvConstantTimeEqual(mac, ReceivedMAC, FMacLength);
}

// ---- Sending ----

void TKvSSHPacketProtection::GCMNonce(uint8_t* Nonce) {
  // Builds the 12-byte nonce as the 4 fixed bytes plus the counter big-endian: counter
  // 0x0000000100000002 gives 00 00 00 01 00 00 00 02.
  memcpy(Nonce, FFixedIV, 4);
  const uint64_t c = FInvocation;
  StoreBE32(Nonce + 4, uint32_t(c >> 32));
  StoreBE32(Nonce + 8, uint32_t(c));
  ++FInvocation;  // carries into the high half, wraps at 2^64
}

// Builds 12 bytes: 8 zeros, then the sequence number big-endian; the length and body ciphers share
// this nonce but use different keys.
void TKvSSHPacketProtection::ChaChaNonce(uint32_t Seq, uint8_t* Nonce) {
  memset(Nonce, 0, 8);
  StoreBE32(Nonce + 8, Seq);
}

// Encrypts Packet in place and returns how many MAC or tag bytes were written at Mac.
size_t TKvSSHPacketProtection::EncryptPacket(uint8_t* Packet, size_t Size, uint32_t Seq, uint8_t* Mac) {
  switch (FKind) {
    case TKind::None:
      return ComputeMAC(Packet, Size, nullptr, 0, Seq, Mac);
    case TKind::Block: {
      // The MAC covers the plaintext, so it has to be computed before the in-place encryption
      // overwrites it.
      size_t n = ComputeMAC(Packet, Size, nullptr, 0, Seq, Mac);
      FCrypto->Encrypt(Packet, Packet, Size);
      return n;
    }
    case TKind::GCM: {
      if (Size < 4) throw EKvCryptoError("packet shorter than its length field");
      uint8_t nonce[12];
      GCMNonce(nonce);
      FCrypto->SetNonce(nonce, sizeof nonce);
      // The length field stays in the clear as associated data; only the bytes after it are
      // encrypted, and the tag goes to Mac.
      FCrypto->SetAssociatedData(Packet, 4);
      FCrypto->EncryptAEAD(Packet + 4, Packet + 4, Size - 4, Mac);
      return kTagSize;
    }
    case TKind::ChaCha:
    case TKind::ChaChaOpenSSH: {
      if (Size < 4) throw EKvCryptoError("packet shorter than its length field");
      uint8_t nonce[12];
      ChaChaNonce(Seq, nonce);
      FLengthCrypto->SetNonce(nonce, sizeof nonce);
      // The length field is encrypted first, so the tag in both ChaCha forms covers the encrypted
      // length.
      FLengthCrypto->Encrypt(Packet, Packet, 4);
      if (FKind == TKind::ChaChaOpenSSH) {
        uint8_t polyKey[64];
        // StartChaCha uses up keystream block 0, so the body encryption that follows starts at
        // block 1.
        StartChaCha(nonce, polyKey);
        FCrypto->Encrypt(Packet + 4, Packet + 4, Size - 4);
        Poly1305Tag(polyKey, Packet, Size, nullptr, 0, Mac);
      } else {
        FCrypto->SetNonce(nonce, sizeof nonce);
        FCrypto->SetAssociatedData(Packet, 4);
        FCrypto->EncryptAEAD(Packet + 4, Packet + 4, Size - 4, Mac);
      }
      return kTagSize;
    }
  }
  // Every TKind value returns inside the switch.
  return 0;
}

// Encrypting 64 zero bytes yields keystream block 0; Poly1305Tag uses its first 32 bytes as the
// one-time key.
void TKvSSHPacketProtection::StartChaCha(const uint8_t* Nonce, uint8_t* PolyKey) {
  // Keystream block 0 keys Poly1305; the body starts at block 1.
  FCrypto->SetNonce(Nonce, 12);
  memset(PolyKey, 0, 64);
  FCrypto->Encrypt(PolyKey, PolyKey, 64);
}

void TKvSSHPacketProtection::Poly1305Tag(uint8_t* PolyKey, const uint8_t* Data1, size_t Size1, const uint8_t* Data2,
                                         size_t Size2, uint8_t* Tag) {
  try {
    // Reused buffers: no allocation per packet, and no copy of the one-time
    // key left unwiped in freed memory.
    FPolyKey.resize(32);
    // Only the 32 key bytes are kept, and the whole 64-byte stack block is wiped right away; on
    // any exception the catch wipes it too before rethrowing.
    memcpy(FPolyKey.data(), PolyKey, 32);
    explicit_bzero(PolyKey, 64);
    FPolyMaterial.SetKey(FPolyKey);
    FPoly1305->SetKeyMaterial(FPolyMaterial);
    if (Size1) FPoly1305->Update(Data1, Size1);
    if (Size2) FPoly1305->Update(Data2, Size2);
    FPoly1305->Finish(Tag);
  } catch (...) {
    explicit_bzero(PolyKey, 64);
    throw;
  }
}

// ---- Receiving ----

bool TKvSSHPacketProtection::DecryptFirstBlock(uint8_t* Block, size_t Size, uint32_t Seq) {
  try {
    switch (FKind) {
      // With no cipher, the first block is already clear.
      case TKind::None:
        return true;
      case TKind::Block:
        // Decrypts the first block in place so that the packet layer can read the length; the rest
        // continues from offset FirstBlockSize in DecryptAndVerifyPacket.
        FCrypto->Decrypt(Block, Block, Size);
        return true;
      case TKind::GCM:
        if (Size < 4) return false;
        // GCM leaves the length in the clear; a copy is kept here as associated data for the body.
        memcpy(FLengthField, Block, 4);
        FHaveLength = true;
        return true;
      case TKind::ChaCha:
      case TKind::ChaChaOpenSSH: {
        if (Size < 4) return false;
        // The length is saved as received, since the tag covers the encrypted bytes, and then
        // decrypted in place for the packet layer.
        memcpy(FLengthField, Block, 4);
        FHaveLength = true;
        uint8_t nonce[12];
        ChaChaNonce(Seq, nonce);
        FLengthCrypto->SetNonce(nonce, sizeof nonce);
        FLengthCrypto->Decrypt(Block, Block, 4);
        return true;
      }
    }
  } catch (const EKvCryptoError&) {
  }
  return false;
}

// Same as DecryptAndVerifyPacket, but with separate input and output, so the AEAD body is tagged
// from FLengthField rather than from the bytes before In.
bool TKvSSHPacketProtection::DecryptPacket(const uint8_t* In, uint8_t* Out, size_t Size, uint32_t Seq) {
  try {
    switch (FKind) {
      case TKind::None:
        if (In != Out && Size) memmove(Out, In, Size);
        return true;
      case TKind::Block:
        FCrypto->Decrypt(In, Out, Size);
        return true;
      case TKind::GCM:
      case TKind::ChaCha:
      case TKind::ChaChaOpenSSH:
        return DecryptAEADBody(In, Out, Size, Seq, false);
    }
  } catch (const EKvCryptoError&) {
  }
  return false;
}

// The body of an AEAD packet (ciphertext, then tag). Contiguous: In - 4
// holds the packet's length field as DecryptFirstBlock left it.
bool TKvSSHPacketProtection::DecryptAEADBody(const uint8_t* In, uint8_t* Out, size_t Size, uint32_t Seq,
                                             bool Contiguous) {
  // Without the length bytes of this packet there is nothing to
  // authenticate against.
  const bool haveLength = FHaveLength;
  // Cleared up front, so each saved length serves exactly one packet body.
  FHaveLength = false;
  uint8_t nonce[12];
  // Takes the GCM counter before any check, so every call moves it on by exactly one.
  if (FKind == TKind::GCM) GCMNonce(nonce);  // one invocation per packet, good or bad
  else ChaChaNonce(Seq, nonce);
  // A body shorter than the 16-byte tag cannot be checked, so it is refused.
  if (!haveLength || Size < kTagSize) return false;
  const size_t body = Size - kTagSize;
  if (FKind == TKind::ChaChaOpenSSH) {
    uint8_t polyKey[64];
    StartChaCha(nonce, polyKey);
    uint8_t tag[kTagSize];
    if (Contiguous) {
      // One pass over the length as received and the body.
      uint8_t* length = const_cast<uint8_t*>(In) - 4;
      uint8_t clear[4];
      memcpy(clear, length, 4);
      memcpy(length, FLengthField, 4);
      Poly1305Tag(polyKey, length, 4 + body, nullptr, 0, tag);
      memcpy(length, clear, 4);
    } else {
      Poly1305Tag(polyKey, FLengthField, 4, In, body, tag);
    }
    // Nothing is decrypted before the tag is known good.
    if (!KvConstantTimeEqual(tag, In + body, kTagSize)) return false;
    FCrypto->Decrypt(In, Out, body);
    return true;
  }
  FCrypto->SetNonce(nonce, sizeof nonce);
  FCrypto->SetAssociatedData(FLengthField, 4);
  if (!FCrypto->DecryptAEAD(In, Out, body, In + body)) {
    // On a failed tag the output is wiped, so no unverified plaintext stays in the buffer.
    if (body) explicit_bzero(Out, body);
    return false;
  }
  return true;
}

bool TKvSSHPacketProtection::DecryptAndVerifyPacket(uint8_t* Packet, size_t Size, uint32_t Seq) {
  // For a block cipher the first block is already decrypted. With a 16-byte first block, a 20-byte
  // MAC and Size 84: bytes 16 to 63 are decrypted, and the MAC over bytes 0 to 63 is checked
  // against bytes 64 to 83.
  const size_t first = size_t(FirstBlockSize());
  if (Size < first + FMacLength) return false;
  try {
    switch (FKind) {
      case TKind::None:
        return VerifyMAC(Packet, Size - FMacLength, nullptr, 0, Packet + Size - FMacLength, FMacLength, Seq);
      case TKind::Block: {
        const size_t n = Size - FMacLength;
        FCrypto->Decrypt(Packet + first, Packet + first, n - first);
        return VerifyMAC(Packet, n, nullptr, 0, Packet + n, FMacLength, Seq);
      }
      case TKind::GCM:
      case TKind::ChaCha:
      case TKind::ChaChaOpenSSH:
        // The body starts behind the 4-byte length field, and Size - 4 includes the 16-byte tag.
        return DecryptAEADBody(Packet + 4, Packet + 4, Size - 4, Seq, true);
    }
  } catch (const EKvCryptoError&) {
  }
  return false;
}

// ---- Compression ----

void TKvSSHPacketProtection::StartCompression(int Level) {
  if (FCompression == SSH_CA_NONE) return;
  // Deflate is set up in the sending direction and inflate in the receiving one; with no
  // compression nothing starts.
  if (FDirection == TSSHDirection::ClientToServer) FDeflate.Init(Level);
  else FInflate.Init();
}

void TKvSSHPacketProtection::StartCompressionIfDue(int Level, bool Authenticated) {
  if (FCompression == SSH_CA_ZLIB || (FCompression == SSH_CA_ZLIB_OPENSSH && Authenticated)) StartCompression(Level);
}

void TKvSSHPacketProtection::StartDelayedCompression(int Level) {
  // CompressionActive keeps an already running stream from being set up again.
  if (FCompression == SSH_CA_ZLIB_OPENSSH && !CompressionActive()) StartCompression(Level);
}

void TKvSSHPacketProtection::StopCompression() {
  FDeflate.Finish();
  FInflate.Finish();
}

size_t TKvSSHPacketProtection::CompressPayload(uint8_t* Payload, size_t Size, size_t Capacity) {
  // Compresses into FZlibBuffer and copies the result back over the payload; an oversized result
  // throws, which the packet layer's KvGuard reports as a compression error.
  FDeflate.Deflate(Payload, Size, FZlibBuffer);
  if (FZlibBuffer.size() > Capacity)
    throw EKvCompressionError("Compression failed, the compressed payload does not fit the packet", 0);
  memcpy(Payload, FZlibBuffer.data(), FZlibBuffer.size());
  return FZlibBuffer.size();
}

const ByteArray& TKvSSHPacketProtection::DecompressPayload(const uint8_t* Payload, size_t Size) {
  // The returned reference points at FZlibBuffer, which the next compress or decompress call on
  // this object overwrites; inflation stops at SSH_MAX_INFLATED_PAYLOAD.
  FZlibBuffer.clear();
  FInflate.Inflate(Payload, Size, FZlibBuffer, SSH_MAX_INFLATED_PAYLOAD);
  return FZlibBuffer;
}

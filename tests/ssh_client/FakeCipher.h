#pragma once
// A stand-in for the packet protection of one direction, for the tests that
// frame protected packets without a key exchange: the packet layer takes it
// as the protection in force. Its "cipher" XORs every byte with Xor (0
// leaves them), its MAC or tag is what Mac makes of the sequence number (no
// Mac: zeros on the way out, anything accepted on the way in), and its
// compression is what Compress says.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHPacketProtection.h"

class TFakeCipher : public TKvSSHPacketCipher {
 public:
  int Cipher = SSH_EA_AES128_CTR;
  int Mac = SSH_MA_HMAC_SHA1;
  int Compression = SSH_CA_NONE;
  int Block = 16;
  bool Compressing = false;
  uint8_t Xor = 0;
  // The MAC bytes of a packet under a sequence number.
  std::function<ByteArray(uint32_t Seq, size_t Size)> MakeMac;
  // Whether a received MAC is good (default: equal to MakeMac's, or any
  // without MakeMac).
  std::function<bool(uint32_t Seq, const uint8_t* Mac, size_t Size)> CheckMac;
  std::function<size_t(uint8_t* Payload, size_t Size, size_t Capacity)> Compress;

  TFakeCipher(int ACipher, int AMac, int ABlock = 16, uint8_t AXor = 0)
      : Cipher(ACipher), Mac(AMac), Block(ABlock), Xor(AXor) {}

  bool AEAD() const { return Cipher >= SSH_EA_AES128_GCM && Cipher <= SSH_EA_CHACHA20_POLY1305_OPENSSH; }
  int CipherIndex() const override { return Cipher; }
  int MacIndex() const override { return Mac; }
  int CompressionIndex() const override { return Compression; }
  int BlockSize() const override { return Block; }
  int FirstBlockSize() const override { return AEAD() ? 4 : std::max(8, Block); }
  size_t MACLength() const override { return Mac >= 0 && Mac < SSH_MAC_COUNT ? size_t(SSHMacs[Mac].MacBytes) : 0; }
  bool CompressionActive() const override { return Compressing; }
  bool DecryptFirstBlock(uint8_t* Data, size_t Size, uint32_t) override {
    for (size_t i = 0; i < Size; ++i) Data[i] ^= Xor;
    return true;
  }
  // The packet as framing assembled it: the first block already clear, then
  // the rest and the MAC or tag.
  bool DecryptAndVerifyPacket(uint8_t* Packet, size_t Size, uint32_t Seq) override {
    const size_t tag = MACLength(), first = size_t(FirstBlockSize());
    if (Size < first + tag) return false;
    const size_t body = Size - tag;
    if (CheckMac && !CheckMac(Seq, Packet + body, tag)) return false;
    if (!CheckMac && MakeMac && ByteArray(Packet + body, Packet + Size) != MakeMac(Seq, tag)) return false;
    for (size_t i = first; i < body; ++i) Packet[i] ^= Xor;
    return true;
  }
  size_t EncryptPacket(uint8_t* Data, size_t Size, uint32_t Seq, uint8_t* MacOut) override {
    for (size_t i = 0; i < Size; ++i) Data[i] ^= Xor;
    const size_t tag = MACLength();
    ByteArray m = MakeMac ? MakeMac(Seq, tag) : ByteArray(tag, 0);
    std::copy(m.begin(), m.end(), MacOut);
    return m.size();
  }
  size_t CompressPayload(uint8_t* Payload, size_t Size, size_t Capacity) override {
    if (!Compress) throw std::runtime_error("Compression failed");
    return Compress(Payload, Size, Capacity);
  }
  const ByteArray& DecompressPayload(const uint8_t* Payload, size_t Size) override {
    FInflated.assign(Payload, Payload + Size);
    return FInflated;
  }
  void StartDelayedCompression(int) override {}

 private:
  ByteArray FInflated;
};

// A fake cipher for a direction, made from its parameters.
inline std::unique_ptr<TFakeCipher> FakeCipher(int Cipher, int Mac, int Block = 16, uint8_t Xor = 0) {
  return std::make_unique<TFakeCipher>(Cipher, Mac, Block, Xor);
}

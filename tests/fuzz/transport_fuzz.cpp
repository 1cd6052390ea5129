// Arbitrary server bytes into the client's receive pump (no network).
// The first input byte picks the read size and the state the dispatch
// starts in; with keys "in force" a transparent cipher lets the framing of
// protected packets run on arbitrary lengths.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ssh_client/KvSSHClient.h"

namespace {

class TAllAvailable : public TKvCryptoProviderManager {
 public:
  bool IsSymmetricSupported(TKvSymAlgorithm, TKvSymMode) const override { return true; }
  bool IsHashSupported(TKvHashAlgorithm) const override { return true; }
  bool IsPublicKeySupported(TKvPublicKeyAlgorithm) const override { return true; }
  bool IsCurveSupported(TKvCurve) const override { return true; }
};

class TFuzzClient : public TKvSSHClient {
 public:
  bool KeepExchange = false;
  bool Transparent = false;
  void Preset(uint8_t Mode) {
    KeepExchange = Mode & 0x08;
    if (Mode & 0x02) FEncryptionActive = true;
    if (Mode & 0x04) {
      FEncryptionActive = true;
      FUserAuthRequestOutstanding = true;
      FCurrentAuthType = (Mode & 0x40) ? 16 : 4;
    }
    if (Mode & 0x80) FAuthenticated = true;
  }
  void ProtectReceive(bool AEAD) {
    Transparent = true;
    FReceive.Encrypted = true;
    FReceive.BlockSize = 16;
    FReceive.Cipher = AEAD ? SSH_EA_AES128_GCM_OPENSSH : SSH_EA_AES128_CBC;
    FReceive.Mac = AEAD ? SSH_MA_AES128_GCM : SSH_MA_HMAC_SHA1;
    FWanted = AEAD ? 4 : 16;
  }
  bool Identified() const { return FIdentificationState == 2; }

 protected:
  void StartKeyExchange() override {
    if (!KeepExchange) TKvSSHClient::StartKeyExchange();
  }
  bool DecryptPacket(uint8_t* Data, size_t Size) override {
    return Transparent ? true : TKvSSHClient::DecryptPacket(Data, Size);
  }
  // A MAC or tag whose first byte is 0xFF fails.
  bool DecryptAndVerifyPacket(uint8_t* Packet, size_t Size) override {
    if (!Transparent) return TKvSSHClient::DecryptAndVerifyPacket(Packet, Size);
    size_t mac = FReceive.MacLength();
    return Size >= mac && (mac == 0 || Packet[Size - mac] != 0xFF);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  static TAllAvailable available;
  const uint8_t mode = Data[0];
  ++Data;
  --Size;
  TFuzzClient c;
  c.SetCryptoProviderManager(&available);
  size_t pos = 0;
  const size_t readSize = (mode & 0x01) ? 1 : 4096;
  size_t sent = 0;
  c.OnReceive = [&](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    size_t n = std::min({size_t(MaxSize > 0 ? MaxSize : 0), Size - pos, readSize});
    if (n) std::memcpy(Buffer, Data + pos, n);
    pos += n;
    Written = int(n);
  };
  c.OnSend = [&](TKvSSHClass*, const uint8_t*, int Count) { sent += size_t(Count); };
  c.Open();
  c.Preset(mode);
  bool protectedSet = false;
  // Every call either takes bytes or ends the loop: a client that asks for
  // nothing with bytes left must not spin.
  for (int calls = 0; pos < Size && calls < 200000; ++calls) {
    size_t before = pos;
    if (!protectedSet && (mode & 0x10) && c.Identified()) {
      c.ProtectReceive(mode & 0x20);
      protectedSet = true;
    }
    c.DataAvailable();
    if (pos == before && c.PendingBytes().empty()) break;
  }
  c.Close(false);
  return 0;
}

// Arbitrary server bytes into the client's receive pump (no network).
// The first input byte picks the read size and the state the dispatch
// starts in; with keys "in force" a transparent cipher lets the framing of
// protected packets run on arbitrary lengths.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ssh_client/KvSSHClientLayers.h"
#include "tests/ssh_client/AllAvailable.h"
#include "tests/ssh_client/FakeCipher.h"

namespace {

class TFuzzClient : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  void Preset(uint8_t Mode) {
    // The exchange does nothing, so the preset state stays what the
    // dispatch starts from.
    if (Mode & 0x08) L.KexFactory = [](int) { return std::make_unique<TNoKex>(); };
    if (Mode & 0x02) L.State.EncryptionActive = true;
    if (Mode & 0x04) {
      L.State.EncryptionActive = true;
      L.State.UserAuthRequestOutstanding = true;
      L.State.CurrentAuthType = (Mode & 0x40) ? 16 : 4;
    }
    if (Mode & 0x80) L.State.Authenticated = true;
  }
  // A transparent cipher; a MAC or tag whose first byte is 0xFF fails.
  void ProtectReceive(bool AEAD) {
    auto c = FakeCipher(AEAD ? SSH_EA_AES128_GCM_OPENSSH : SSH_EA_AES128_CBC,
                        AEAD ? SSH_MA_AES128_GCM : SSH_MA_HMAC_SHA1, 16);
    c->CheckMac = [](uint32_t, const uint8_t* Mac, size_t Size) { return Size == 0 || Mac[0] != 0xFF; };
    L.Packets.InstallReceive(std::move(c));
    L.Cursor.Wanted = L.Packets.FirstPieceSize();
  }
  bool Identified() const { return L.Framing != nullptr; }

 private:
  class TNoKex : public TKvSSHKexAlgorithm {
    void Start(::TKvSSHKexContext&) override {}
    void Handle(TKvSSHKexStep, const uint8_t*, size_t, ::TKvSSHKexContext&) override {}
  };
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

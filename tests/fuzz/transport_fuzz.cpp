// Arbitrary server bytes into the client's receive pump (no network).
// The first input byte picks how the stream is cut and the state the
// dispatch starts in: fed in pieces of a pattern the second byte picks, or
// read through DataAvailable in reads of up to 4096 bytes. With keys "in
// force" a transparent cipher lets the framing of protected packets run on
// arbitrary lengths.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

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
  if (Size < 2) return 0;
  static TAllAvailable available;
  // Piece sizes that cut length fields, first blocks and MACs anywhere.
  static constexpr size_t kCuts[] = {1, 2, 3, 4, 5, 7, 11, 16, 23, 64, 257, 4096};
  const uint8_t mode = Data[0], cut = Data[1];
  Data += 2;
  Size -= 2;
  TFuzzClient c;
  c.SetCryptoProviderManager(&available);
  size_t pos = 0;
  size_t sent = 0;
  c.OnReceive = [&](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    size_t n = std::min({size_t(MaxSize > 0 ? MaxSize : 0), Size - pos, size_t(4096)});
    if (n) std::memcpy(Buffer, Data + pos, n);
    pos += n;
    Written = int(n);
  };
  c.OnSend = [&](TKvSSHClass*, const uint8_t*, int Count) { sent += size_t(Count); };
  c.Open();
  c.Preset(mode);
  bool protectedSet = false;
  // Every call takes bytes or ends the loop: a client that takes nothing
  // with bytes left must not spin.
  for (size_t piece = 0; pos < Size; ++piece) {
    if (!protectedSet && (mode & 0x10) && c.Identified()) {
      c.ProtectReceive(mode & 0x20);
      protectedSet = true;
    }
    const size_t before = pos;
    if (mode & 0x01) {
      const size_t n = std::min(Size - pos, kCuts[(cut + piece) % std::size(kCuts)]);
      c.Feed(Data + pos, n);
      pos += n;
    } else {
      c.DataAvailable();
    }
    if (pos == before) break;
  }
  c.Close(false);
  return 0;
}

// Bad input for the private key readers and the agent answers. The first
// byte picks the reader: private key files without and with a passphrase,
// the public import (which reads unencrypted SSH2 private blocks), and an
// agent whose every answer is the input. A key that imports must hold
// together: it signs what it verifies, and every form it is written in reads
// back as the same key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSHKeyStorage.h"

static void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

static void Exercise(TKvSSHKey& Key) {
  Check(Key.IsPrivate() && Key.KeyMaterial() && Key.KeyMaterial()->IsSecret());
  const ByteArray data{1, 2, 3};
  ByteArray sig;
  if (Key.SignData(Key.Algorithm() == SSH_KEY_RSA ? "rsa-sha2-256" : Key.KeyTypeName(), data, sig) == 0)
    Check(Key.VerifyData(data, sig));
  for (auto fmt : {kffOpenSSH, kffRawDER, kffPuTTY, kffSSH2, kffSSH1}) {
    auto copy = Key.Clone();
    copy->SetKeyFormat(fmt);
    TKvSecretBytes text;
    if (copy->ExportPrivateKey(text, TKvPassphrase::None()) != 0) continue;
    TKvSSHKey back;
    Check(back.ImportPrivateKey(text.data(), text.size(), "") == 0);
    Check(back.PublicKeyBlob() == Key.PublicKeyBlob());
  }
}

// Pageant as seen through its view: every answer is the fuzz input.
class TFuzzPageant : public TKvPageantTransport {
 public:
  TFuzzPageant(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  bool FindPageantWindow() override { return true; }
  uint8_t* MapSharedMemory(const std::string&, size_t Size) override {
    FView.assign(Size, 0);
    return FView.data();
  }
  void UnmapSharedMemory() override {}
  intptr_t SendCopyData(uint32_t, const ByteArray&) override {
    std::memcpy(FView.data(), FData, std::min(FSize, FView.size()));
    return 1;
  }

 private:
  const uint8_t* FData;
  size_t FSize;
  ByteArray FView;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 65536) return 0;
  const uint8_t* p = Data + 1;
  size_t n = Size - 1;
  switch (Data[0] % 4) {
    case 0:
    case 1: {
      TKvSSHKey k;
      if (k.ImportPrivateKey(p, n, Data[0] % 4 ? "fuzz" : "") == 0) Exercise(k);
      break;
    }
    case 2: {
      TKvSSHKey k;
      if (k.ImportPublicKey(p, n) == 0 && k.IsPrivate()) Exercise(k);
      break;
    }
    case 3: {
      TKvPageantAuthAgent agent(std::make_unique<TFuzzPageant>(p, n));
      for (int i = 0; i < agent.KeyCount() && i < 4; ++i) {
        TKvSSHAgentKey key = agent.Keys(i);
        ByteArray sig = agent.SignData(i, ByteArray{1}, StringOf(key.AlgorithmName));
        Check(sig.empty() || sig.size() <= n);
      }
      break;
    }
  }
  return 0;
}

// Bad input for the public key importers: a server's host key blob, key
// lines and RFC 4716 blocks, storage files and certificates. The first byte
// picks the importer; what imports is written again and must read back as
// the same key.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "platform/crypto/KvX509.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHKeyStorage.h"

static void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

// Every export form of an imported key reads back with the same digests
// (when the provider accepts the key at all).
static void RoundTrip(TKvSSHKey& Key) {
  ByteArray md5 = Key.PublicKeyDigestMD5();
  for (auto fmt : {kffOpenSSH, kffSSH2, kffSSH1}) {
    Key.SetKeyFormat(fmt);
    ByteArray text;
    int r = Key.ExportPublicKey(text, SSH_LINE_END_CRLF);
    if (r != 0) continue;
    TKvSSHKey back;
    if (back.ImportPublicKey(text.data(), text.size()) == 0) Check(back.PublicKeyDigestMD5() == md5);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 65536) return 0;
  uint8_t mode = Data[0] % 5;
  const uint8_t* p = Data + 1;
  size_t n = Size - 1;
  switch (mode) {
    case 0: {
      TKvSSHKey k;
      if (k.ImportPublicKey(p, n) == 0) {
        Check(!k.PublicKeyBlob().empty() && k.KeyMaterial() != nullptr);
        RoundTrip(k);
      }
      break;
    }
    case 1: {
      TKvSSHKey k;
      if (k.ImportPublicKeyBlob("", p, n) == 0) {
        Check(k.Algorithm() != SSH_KEY_NONE);
        k.UpdateKeyMaterial();
        RoundTrip(k);
      }
      break;
    }
    case 2: {
      if (n < 1) break;
      // The host-key names of the table, as the key exchange passes them.
      int idx = p[0] % SSH_HOSTKEY_COUNT;
      TKvSSHKey k;
      if (k.ImportPublicKeyBlob(SSHHostKeys[idx].Name, p + 1, n - 1) == 0) {
        k.UpdateKeyMaterial();
        RoundTrip(k);
      }
      break;
    }
    case 3: {
      TKvSSHMemoryKeyStorage s;
      std::istringstream in(std::string(reinterpret_cast<const char*>(p), n));
      s.LoadFromStream(in);
      std::ostringstream out;
      if (s.SaveToStream(out) == 0) {
        TKvSSHMemoryKeyStorage again;
        std::istringstream back(out.str());
        Check(again.LoadFromStream(back) == 0 && again.Count() == s.Count());
        for (int i = 0; i < s.Count(); ++i) Check(again.IndexOf(*s.Keys(i)) >= 0);
      }
      break;
    }
    case 4: {
      TKvX509Certificate cert;
      if (cert.LoadFromBuffer(p, n)) {
        TKvSSHKey k;
        k.SetCertificate(cert);
        k.UpdateKeyMaterial();
        (void)k.PublicKeyDigestSHA1();
      }
      break;
    }
  }
  return 0;
}

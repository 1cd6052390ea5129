// Signatures of TKvSSHKey as user and host authentication send them: the
// signature blob is string algorithm name, string signature.
#include "platform/KvExceptionFilter.h"
#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHHostKeyVerify.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// The hash a signature of this name is made over, when the name fits the key.
bool HashOfSignature(const TKvSSHKey& Key, const std::string& Name, TKvHashAlgorithm& Hash) {
  // Each case checks the name against the key's own algorithm, so "rsa-sha2-256" on a DSA key
  // returns false and leaves Hash unset; for RSA, "ssh-rsa" and "x509v3-sign-rsa" both mean SHA-1.
  switch (Key.Algorithm()) {
    case SSH_KEY_RSA:
      if (Name == "ssh-rsa" || Name == "x509v3-sign-rsa") Hash = TKvHashAlgorithm::SHA1;
      else if (Name == "rsa-sha2-256") Hash = TKvHashAlgorithm::SHA256;
      else if (Name == "rsa-sha2-512") Hash = TKvHashAlgorithm::SHA512;
      else return false;
      return true;
    case SSH_KEY_DSA:
      if (Name != "ssh-dss" && Name != "x509v3-sign-dss") return false;
      Hash = TKvHashAlgorithm::SHA1;
      return true;
    case SSH_KEY_EC:
      // An EC key accepts only its own type name, and the hash follows the curve; the empty check
      // keeps a key with no type name from matching an empty name.
      if (Name.empty() || Name != Key.KeyTypeName()) return false;
      Hash = SSHECDSAHashAlgorithm(Key.Curve());
      return true;
    default:
      return false;
  }
}

// Length without leading zero bytes: {0x00, 0x00, 0x81, 0x05} gives 2, and an empty or all-zero
// value gives 0.
size_t MagnitudeSize(const ByteArray& V) {
  size_t i = 0;
  while (i < V.size() && V[i] == 0) ++i;
  return V.size() - i;
}

// Bytes of r and of s in a DSA signature: those of q, 20 for the classic
// 160-bit q.
size_t DSAValueSize(const TKvSSHKey& Key) {
  size_t q = MagnitudeSize(Key.DSAQ());
  // A q of 32 bytes gives 32; a shorter or empty q still gives 20.
  return q > 20 ? q : 20;
}

// A value left-padded to Size bytes; false when it is longer.
bool PadLeft(ByteArray& V, size_t Size) {
  size_t m = MagnitudeSize(V);
  if (m > Size) return false;
  // Strips the leading zeros, then fills with zeros up to Size: {0x00, 0xAB} with Size 3 becomes
  // {0x00, 0x00, 0xAB}.
  V.erase(V.begin(), V.end() - ptrdiff_t(m));
  V.insert(V.begin(), Size - m, 0);
  return true;
}

}  // namespace

int TKvSSHKey::SignData(const std::string& AlgorithmName, const uint8_t* Data, size_t Size,
                        ByteArray& SignatureBlob) const {
  const TKvPublicKeyMaterial* m = FKeyMaterial.get();
  // A public-only key fails here, before the name is checked.
  if (!m || !m->IsSecret()) return SSH_KEY_ERROR_NO_PRIVATE_KEY;
  TKvHashAlgorithm hash;
  if (!HashOfSignature(*this, AlgorithmName, hash)) return SSH_KEY_ERROR_UNSUPPORTED;
  return KvGuardValue(int(SSH_KEY_ERROR_ENCODING), [&]() -> int {
    ByteArray sig = m->Sign(hash, Data, Size), inner;
    switch (FAlgorithm) {
      case SSH_KEY_RSA:
        // Strict verifiers take only signatures of the modulus length.
        if (!PadLeft(sig, size_t(m->Bits() + 7) / 8)) return SSH_KEY_ERROR_ENCODING;
        inner = std::move(sig);
        break;
      // The DER signature from Sign is split into r and s. Each is padded to the q size and the
      // two are joined, giving 40 bytes for a 160-bit q.
      case SSH_KEY_DSA: {
        ByteArray r, s;
        size_t n = DSAValueSize(*this);
        if (!KvDSADecodeSignature(sig, r, s) || !PadLeft(r, n) || !PadLeft(s, n)) return SSH_KEY_ERROR_ENCODING;
        inner = r;
        inner.insert(inner.end(), s.begin(), s.end());
        break;
      }
      // EC signatures carry r and s as two mpints inside the signature string.
      default: {
        ByteArray r, s;
        if (!KvDSADecodeSignature(sig, r, s)) return SSH_KEY_ERROR_ENCODING;
        inner = WriteMPInt(r);
        AppendBytes(inner, WriteMPInt(s));
        break;
      }
    }
    TKvSSHWriter w;
    w.String(AlgorithmName).String(inner);
    SignatureBlob = w.Take();
    return 0;
  });
}

bool TKvSSHKey::VerifyData(const uint8_t* Data, size_t Size, const ByteArray& SignatureBlob) const {
  const TKvPublicKeyMaterial* m = FKeyMaterial.get();
  if (!m) return false;
  return KvGuardValue(false, [&]() -> bool {
    TKvSSHReader r(SignatureBlob);
    std::string name = r.Text();
    ByteArray sig = r.String();
    TKvHashAlgorithm hash;
    // Extra bytes after the two strings, or a name that does not fit this key, reject the blob.
    if (!r.AtEnd() || !HashOfSignature(*this, name, hash)) return false;
    ByteArray data(Data, Data + Size);
    switch (FAlgorithm) {
      case SSH_KEY_RSA:
        // Padding accepts a signature shorter than the modulus; one whose magnitude is longer
        // fails.
        return PadLeft(sig, size_t(m->Bits() + 7) / 8) && m->Verify(hash, data, sig);
      case SSH_KEY_DSA: {
        size_t n = DSAValueSize(*this);
        // Only exactly 2n bytes are accepted; the first n are r and the rest are s.
        if (sig.size() != 2 * n) return false;
        return KvVerifyRS(*m, hash, data, ByteArray(sig.begin(), sig.begin() + ptrdiff_t(n)),
                          ByteArray(sig.begin() + ptrdiff_t(n), sig.end()));
      }
      default: {
        TKvSSHReader rs(sig);
        ByteArray rr = rs.MPInt(), ss = rs.MPInt();
        // Nothing may follow the two mpints.
        return rs.AtEnd() && KvVerifyRS(*m, hash, data, rr, ss);
      }
    }
  });
}

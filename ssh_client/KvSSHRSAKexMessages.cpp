/*
 * Handles the client's side of the RSA key exchange. A kex index is first turned into a minimum
 * transient modulus size and a hash. The server's KEXRSA_PUBKEY then gives the host key and a
 * transient key, and the transient key is checked and loaded. A random secret K is sized to fit
 * that key, encoded as an mpint and RSAES-OAEP encrypted, and the ciphertext goes out in
 * KEXRSA_SECRET. The reply KEXRSA_DONE carries a signature blob, which is split into its name and
 * bytes, and for DSS into r and s.
 */
#include "ssh_client/KvSSHRSAKexMessages.h"

#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvRSAOAEP.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHKexHash.h"
#include "ssh_client/KvSSHMessageReader.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// r and s of a DSS signature are 20 bytes each, so the whole signature must be 40 bytes.
constexpr size_t kDSSHalf = 20;

}  // namespace

bool SSHKexRSAParams(int KexIndex, TKvKexRSAParams& Params) {
  switch (KexIndex) {
    case SSH_KEX_RSA1024_SHA1:
      Params = {1024, TKvHashAlgorithm::SHA1, 160};
      return true;
    case SSH_KEX_RSA2048_SHA256:
      Params = {2048, TKvHashAlgorithm::SHA256, 256};
      return true;
    default:
      Params = {};
      return false;
  }
}

TKvKexRSAPubKey SSHReadKexRSAPubKey(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_KEXRSA_PUBKEY);
  TKvKexRSAPubKey m;
  m.HostKey = r.String();
  m.TransientKey = r.String();
  return m;
}

bool SSHLoadTransientRSAKey(const ByteArray& Blob, int MinModulusBits, TKvRSAKeyMaterial& Key) {
  // Key starts cleared. The too-small path below clears it again, so a key that parsed but is too
  // short is not left loaded.
  Key.Clear();
  ByteArray e, n;
  try {
    TKvSSHReader r(Blob);
    // The blob's first string must be the name "ssh-rsa"; any other name is rejected before e and
    // n are read.
    if (r.String() != BytesOf("ssh-rsa")) return false;
    if (!SSHReadUnsignedMPInt(r, e) || !SSHReadUnsignedMPInt(r, n)) return false;
  } catch (const EKvSSHError&) {
    return false;
  }
  // e = 1 would send the secret as it is (OAEP has no key of its own); an
  // even e or n is no RSA key at all.
  const bool odd = !e.empty() && !n.empty() && (e.back() & 1) && (n.back() & 1);
  // back() is the low byte because mpints are big-endian, so its bit 0 is the number's parity. A
  // single-byte e below 3 (that is, 1) is refused even though it is odd.
  if (!odd || (e.size() == 1 && e[0] < 3) || !Key.SetPublic(n, e)) return false;
  if (Key.Bits() < MinModulusBits) {
    Key.Clear();
    return false;
  }
  return true;
}

size_t SSHKexRSASecretBytes(int ModulusBits, int HashBits) {
  // Signed arithmetic keeps a small key from wrapping around. For example, 1024 bits with SHA-1
  // gives (1024 - 320 - 49) / 8 - 1 = 81 - 1 = 80 bytes, and 2048 bits with SHA-256 gives 185 - 1
  // = 184 bytes.
  long room = (long(ModulusBits) - 2L * HashBits - 49) / 8 - 1;
  return room > 0 ? size_t(room) : 0;
}

bool SSHMakeKexRSASecret(const TKvRSAKeyMaterial& TransientKey, const TKvKexRSAParams& Params,
                         TKvKexRSASecret& Secret) {
  // All three outputs are emptied first, so a false return never leaves a secret from an earlier
  // call behind.
  Secret.K.Wipe();
  Secret.MPIntK.Wipe();
  Secret.Encrypted.clear();
  // An invalid key counts as zero room and ends with false.
  size_t bytes = TransientKey.Valid() ? SSHKexRSASecretBytes(TransientKey.Bits(), Params.HashBits) : 0;
  if (bytes == 0) return false;
  Secret.K.resize(bytes);
  KvRandomBytes(Secret.K.data(), Secret.K.size());
  // K as a number: the canonical mpint both sides hash.
  size_t zeros = 0;
  while (zeros < Secret.K.size() && Secret.K[zeros] == 0) ++zeros;
  // Leading zero bytes are dropped so K is its minimal magnitude. If every byte was zero, K ends
  // up empty (the value zero).
  Secret.K.erase(Secret.K.begin(), Secret.K.begin() + ptrdiff_t(zeros));
  Secret.MPIntK = SSHEncodeSharedSecret(Secret.K);
  // What gets encrypted is the mpint form, the same bytes the exchange hash uses, not the raw K.
  return KvRSAEncryptOAEP(TransientKey, Params.Hash, Secret.MPIntK, Secret.Encrypted);
}

ByteArray SSHWriteKexRSASecret(const ByteArray& EncryptedSecret) {
  return TKvSSHWriter(SSH_MSG_KEXRSA_SECRET).String(EncryptedSecret).Take();
}

ByteArray SSHReadKexRSADone(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_KEXRSA_DONE);
  return r.String();
}

void SSHReadSignatureBlob(const ByteArray& Blob, ByteArray& Name, ByteArray& Signature) {
  TKvSSHReader r(Blob);
  Name = r.String();
  Signature = r.String();
}

void SSHSplitDSSSignature(const ByteArray& Signature, ByteArray& R, ByteArray& S) {
  // Any signature that is not exactly 40 bytes is rejected before it is split.
  if (Signature.size() != 2 * kDSSHalf) throw EKvSSHError("Invalid size");
  R.assign(Signature.begin(), Signature.begin() + kDSSHalf);
  S.assign(Signature.begin() + kDSSHalf, Signature.end());
}

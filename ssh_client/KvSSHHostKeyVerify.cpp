#include "ssh_client/KvSSHHostKeyVerify.h"

#include <cstring>
#include <string_view>

#include "platform/KvExceptionFilter.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvX509.h"
#include "ssh_client/KvSSHCommon.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

std::string_view View(const ByteArray& B) { return {reinterpret_cast<const char*>(B.data()), B.size()}; }

bool IsECDSAIndex(int Index) { return Index >= SSH_PK_ECDSA_FIRST && Index <= SSH_PK_ECDSA_LAST; }

const char* NegotiatedName(int Index) {
  return Index >= 0 && Index < SSH_HOSTKEY_COUNT ? SSHHostKeys[Index].Name : "";
}

TKvSSHHostKeyCheck Fail(int Code, const char* Text) { return {Code, Text}; }
TKvSSHHostKeyCheck InvalidPacket() { return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket); }
TKvSSHHostKeyCheck KexFailed() { return Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed); }
TKvSSHHostKeyCheck NotVerifiable() {
  return Fail(SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, SSHErrorText::HostKeyNotVerifiable);
}

// The public values of the kind, in a key built for validation. False for a
// blob or certificate that does not give a usable key.
bool BuildKey(int Kind, int Negotiated, const ByteArray& KeyBlob, const ByteArray& Certificate, TKvSSHKey& Key) {
  const TKvCryptoProviderManager* mgr = Key.CryptoProviderManager();
  switch (Kind) {
    case SSH_HOSTKEY_KIND_RSA:
    case SSH_HOSTKEY_KIND_DSS:
      if (Key.ImportPublicKeyBlob(NegotiatedName(Negotiated), KeyBlob) != 0) return false;
      Key.BuildPublicKeyBlob();  // the raw public form the key material is made from
      break;
    case SSH_HOSTKEY_KIND_ECDSA: {
      // The curve is the negotiated algorithm's; the blob's curve identifier
      // must name it. The name string in front is not compared (the table's
      // 571-bit entry is not named after its curve), so the blob is read
      // under the curve's own name.
      int curve = SSHHostKeys[Negotiated].Curve;
      std::string name = std::string("ecdsa-sha2-") + SSHCurves[curve].Name;
      TKvSSHReader r(KeyBlob);
      r.String();
      ByteArray blob = WriteString(BytesOf(name));
      blob.insert(blob.end(), r.Current(), r.Current() + r.Remaining());
      if (Key.ImportPublicKeyBlob(name, blob) != 0) return false;
      break;
    }
    case SSH_HOSTKEY_KIND_X509_RSA:
    case SSH_HOSTKEY_KIND_X509_DSS: {
      // The certificate only carries the key; trust is decided by validation.
      TKvX509Certificate cert(mgr);
      TKvPublicKeyAlgorithm alg;
      if (!cert.LoadFromBuffer(Certificate) || !cert.PublicKeyAlgorithm(alg)) return false;
      ByteArray a, b, c, d;
      if (Kind == SSH_HOSTKEY_KIND_X509_RSA) {
        if (alg != TKvPublicKeyAlgorithm::RSA || !cert.GetRSAParams(a, b) || a.empty() || b.empty()) return false;
      } else if (alg != TKvPublicKeyAlgorithm::DSA || !cert.GetDSSParams(a, b, c, d) || a.empty() || b.empty() ||
                 c.empty() || d.empty()) {
        return false;
      }
      Key.SetCertificate(cert);
      Key.UpdatePublicKeyBlob();
      break;
    }
    default:
      return false;
  }
  Key.UpdateKeyMaterial();
  return Key.KeyMaterial() != nullptr;
}

// r and s of a DSS signature blob, recognised by its length and first bytes;
// Name is the algorithm the blob names ("" for bare r and s).
bool ReadDSSSignature(const ByteArray& Sig, ByteArray& R, ByteArray& S, std::string& Name) {
  struct TLayout {
    size_t Length;
    const char* Name;  // the leading string, nullptr for bare r || s
    size_t Offset;
  };
  static const TLayout kLayouts[] = {
      {55, "ssh-dss", 15}, {63, "x509v3-sign-dss", 23}, {40, nullptr, 0}, {81, "pgp-sign-dss", 41}};
  for (const auto& l : kLayouts) {
    if (Sig.size() != l.Length) continue;
    if (l.Name) {
      size_t n = std::strlen(l.Name);
      if (Sig[0] != 0 || Sig[1] != 0 || Sig[2] != 0 || Sig[3] != n ||
          std::memcmp(Sig.data() + 4, l.Name, n) != 0)
        continue;
    }
    Name = l.Name ? l.Name : "";
    R.assign(Sig.begin() + ptrdiff_t(l.Offset), Sig.begin() + ptrdiff_t(l.Offset + 20));
    S.assign(Sig.begin() + ptrdiff_t(l.Offset + 20), Sig.begin() + ptrdiff_t(l.Offset + 40));
    return true;
  }
  return false;
}

// The signature check of a validated key: 103 for a signature that names
// another algorithm than the key's, 6 for one that cannot be read, 109 for
// one that does not verify.
TKvSSHHostKeyCheck CheckSignature(int Kind, int Negotiated, const TKvSSHKey& Key, const ByteArray& Signature,
                                  const ByteArray& H) {
  const TKvPublicKeyMaterial& m = *Key.KeyMaterial();
  bool ok = false;
  switch (Kind) {
    case SSH_HOSTKEY_KIND_RSA:
    case SSH_HOSTKEY_KIND_X509_RSA: {
      TKvSSHReader r(Signature);
      if (View(r.String()) != NegotiatedName(Negotiated)) return KexFailed();
      ByteArray sig = r.String();
      // Some servers drop the leading zero bytes of the signature value.
      size_t modBytes = size_t(m.Bits() + 7) / 8;
      if (!sig.empty() && sig.size() < modBytes) sig.insert(sig.begin(), modBytes - sig.size(), 0);
      ok = m.Verify(TKvHashAlgorithm::SHA1, H, sig);
      break;
    }
    case SSH_HOSTKEY_KIND_DSS:
    case SSH_HOSTKEY_KIND_X509_DSS: {
      ByteArray rr, ss;
      std::string name;
      if (!ReadDSSSignature(Signature, rr, ss, name)) return InvalidPacket();
      if (!name.empty() && name != NegotiatedName(Negotiated)) return KexFailed();
      ok = KvVerifyRS(m, TKvHashAlgorithm::SHA1, H, rr, ss);
      break;
    }
    case SSH_HOSTKEY_KIND_ECDSA: {
      TKvSSHReader r(Signature);
      ByteArray name = r.String();
      if ((name.size() != 19 && name.size() != 21) || !View(name).starts_with("ecdsa-sha2-")) return InvalidPacket();
      // The key's own algorithm: a signature named after another curve
      // is not one of this key's.
      if (View(name) != NegotiatedName(Negotiated)) return KexFailed();
      ByteArray inner = r.String();
      TKvSSHReader rs(inner);
      ByteArray rr = rs.MPInt(), ss = rs.MPInt();
      ok = KvVerifyRS(m, SSHECDSAHashAlgorithm(Key.Curve()), H, rr, ss);
      break;
    }
    default:
      break;
  }
  return ok ? TKvSSHHostKeyCheck{} : NotVerifiable();
}

TKvSSHHostKeyCheck VerifySignature(int Kind, int Negotiated, const TKvSSHKey& Key, const ByteArray& Signature,
                                   const ByteArray& H) {
  TKvSSHHostKeyCheck result;
  KvGuard([&] { result = CheckSignature(Kind, Negotiated, Key, Signature, H); },
          [&](const std::exception* E) {
            // A field that cannot be read, or a verifier that raised.
            result = dynamic_cast<const EKvSSHError*>(E) ? InvalidPacket() : NotVerifiable();
          });
  return result;
}

// The key of a kind refused by nothing yet: 6 when the blob gives none;
// with Validate, 109 unless the trusted keys or OnKeyValidate accept it.
TKvSSHHostKeyCheck LoadKey(TKvSSHClass& Client, int Kind, int Negotiated, const ByteArray& KeyBlob,
                           const ByteArray& Certificate, bool Validate, TKvSSHKey& Key) {
  Key.SetCryptoProviderManager(Client.CryptoProviderManager());
  bool built = false;
  try {
    built = BuildKey(Kind, Negotiated, KeyBlob, Certificate, Key);
  } catch (const EKvSSHError&) {
    built = false;  // a blob field that cannot be read
  }
  if (!built) return InvalidPacket();
  if (!Validate) return {};

  // No trusted keys and no handler, or a handler that failed: a key is
  // never taken without an explicit yes.
  bool accepted = false;
  if (!KvGuard([&] { Client.DoKeyValidate(Key, accepted); })) accepted = false;
  return accepted ? TKvSSHHostKeyCheck{} : NotVerifiable();
}

}  // namespace

int SSHHostKeyKind(const ByteArray& AlgorithmName, int NegotiatedHostKey) {
  std::string_view name = View(AlgorithmName);
  switch (NegotiatedHostKey) {
    case SSH_PK_RSA: return name == "ssh-rsa" ? SSH_HOSTKEY_KIND_RSA : SSH_HOSTKEY_KIND_NONE;
    case SSH_PK_DSS: return name == "ssh-dss" ? SSH_HOSTKEY_KIND_DSS : SSH_HOSTKEY_KIND_NONE;
    case SSH_PK_X509_RSA: return name == "x509v3-sign-rsa" ? SSH_HOSTKEY_KIND_X509_RSA : SSH_HOSTKEY_KIND_NONE;
    case SSH_PK_X509_DSS: return name == "x509v3-sign-dss" ? SSH_HOSTKEY_KIND_X509_DSS : SSH_HOSTKEY_KIND_NONE;
    default:
      if (IsECDSAIndex(NegotiatedHostKey) && name.starts_with("ecdsa-sha2-")) return SSH_HOSTKEY_KIND_ECDSA;
      return SSH_HOSTKEY_KIND_NONE;
  }
}

bool SSHSplitHostKeyBlob(int NegotiatedHostKey, const ByteArray& KeyBlob, ByteArray& AlgorithmName,
                         ByteArray& Certificate) {
  bool x509 = NegotiatedHostKey == SSH_PK_X509_RSA || NegotiatedHostKey == SSH_PK_X509_DSS;
  AlgorithmName.clear();
  Certificate.clear();
  try {
    TKvSSHReader r(KeyBlob);
    AlgorithmName = r.String();
    if (x509) Certificate.assign(r.Current(), r.Current() + r.Remaining());
    return true;
  } catch (const EKvSSHError&) {
    if (!x509) return false;
    // A bare certificate: DER and PEM both begin with bytes that read as a
    // string length far beyond the blob.
    AlgorithmName = BytesOf(NegotiatedName(NegotiatedHostKey));
    Certificate = KeyBlob;
    return true;
  }
}

TKvHashAlgorithm SSHECDSAHashAlgorithm(int CurveIndex) {
  if (CurveIndex < 0 || CurveIndex >= SSH_CURVE_COUNT) return TKvHashAlgorithm::SHA256;
  switch (SSHCurves[CurveIndex].Curve) {
    case TKvCurve::NistP384:
    case TKvCurve::NistK283:
      return TKvHashAlgorithm::SHA384;
    case TKvCurve::NistP521:
    case TKvCurve::NistK409:
    case TKvCurve::NistB409:
    case TKvCurve::NistK571:
      return TKvHashAlgorithm::SHA512;
    default:
      return TKvHashAlgorithm::SHA256;
  }
}

bool SSHVerifyDSSSignature(const ByteArray& H, const ByteArray& P, const ByteArray& Q, const ByteArray& G,
                           const ByteArray& Y, const ByteArray& R, const ByteArray& S,
                           const TKvCryptoProviderManager* Manager) {
  TKvDSAKeyMaterial key(Manager);
  return key.SetPublic(P, Q, G, Y) && KvVerifyRS(key, TKvHashAlgorithm::SHA1, H, R, S);
}

bool SSHVerifyECDSASignature(const ByteArray& H, const ByteArray& X, const ByteArray& Y, int CurveIndex,
                             const ByteArray& R, const ByteArray& S, const TKvCryptoProviderManager* Manager) {
  if (CurveIndex < 0 || CurveIndex >= SSH_CURVE_COUNT) return false;
  TKvECKeyMaterial key(Manager);
  return key.SetCurve(SSHCurves[CurveIndex].Curve) && key.SetPublicPoint(X, Y) &&
         key.VerifyRS(SSHECDSAHashAlgorithm(CurveIndex), H, R, S);
}

TKvSSHHostKeyCheck SSHCheckServerHostKey(TKvSSHClass& Client, int NegotiatedHostKey, const ByteArray& AlgorithmName,
                                         const ByteArray& KeyBlob, const ByteArray& Certificate,
                                         const ByteArray& Signature, const ByteArray& ExchangeHash,
                                         TKvHashAlgorithm HashAlgorithm) {
  // Registered handlers first: the first that knows the name gives the kind,
  // the first that takes the check decides it.
  int handlers = Client.HostKeyHandlerCount();
  int kind = SSH_HOSTKEY_KIND_NONE;
  for (int i = 0; i < handlers && kind < 0; ++i)
    if (auto* h = Client.GetHostKeyHandler(i)) kind = h->HostKeyKind(AlgorithmName);
  if (kind < 0) kind = SSHHostKeyKind(AlgorithmName, NegotiatedHostKey);
  if (kind < 0) return KexFailed();
  for (int i = 0; i < handlers; ++i) {
    auto* h = Client.GetHostKeyHandler(i);
    int code = 0;
    std::string text;
    if (h && h->CheckHostKey(kind, KeyBlob, HashAlgorithm, ExchangeHash, Signature, code, text)) {
      if (code == 0) return {};
      if (text.empty()) text = SSHDisconnectText(code);
      return {code, text};
    }
  }

  // The built-in check. A handler's kind does not lift the rule that the key
  // must be of the negotiated algorithm.
  kind = SSHHostKeyKind(AlgorithmName, NegotiatedHostKey);
  if (kind < 0) return KexFailed();
  TKvSSHKey key;
  if (TKvSSHHostKeyCheck loaded = LoadKey(Client, kind, NegotiatedHostKey, KeyBlob, Certificate, true, key); !loaded)
    return loaded;

  return VerifySignature(kind, NegotiatedHostKey, key, Signature, ExchangeHash);
}

TKvSSHHostKeyCheck SSHLoadServerHostKey(TKvSSHClass& Client, int NegotiatedHostKey, const ByteArray& KeyBlob,
                                        bool Validate, TKvSSHKey& Key, int& Kind) {
  ByteArray name, certificate;
  if (!SSHSplitHostKeyBlob(NegotiatedHostKey, KeyBlob, name, certificate)) return InvalidPacket();
  // The "null" host key of a GSS-API exchange names no algorithm: a key the
  // server sends all the same is taken under the algorithm its blob names.
  if (NegotiatedHostKey == SSH_HOSTKEY_NULL) {
    NegotiatedHostKey = FindHostKeyIndex(View(name));
    if (NegotiatedHostKey >= 0 && !SSHSplitHostKeyBlob(NegotiatedHostKey, KeyBlob, name, certificate))
      return InvalidPacket();
  }
  Kind = SSHHostKeyKind(name, NegotiatedHostKey);
  if (Kind < 0) return KexFailed();
  return LoadKey(Client, Kind, NegotiatedHostKey, KeyBlob, certificate, Validate, Key);
}

TKvSSHHostKeyCheck SSHVerifyHostKeySignature(int Kind, int NegotiatedHostKey, const TKvSSHKey& Key,
                                             const ByteArray& Signature, const ByteArray& H) {
  if (!Key.KeyMaterial()) return InvalidPacket();
  return VerifySignature(Kind, NegotiatedHostKey, Key, Signature, H);
}

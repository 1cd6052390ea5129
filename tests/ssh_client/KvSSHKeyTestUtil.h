/*
 * Builds test keys in-process and turns keys into text. RSA and EC public keys are filled field by
 * field from freshly generated provider material, and then the blob and the key material are
 * updated. Private keys come from the provider's secret DER, read back through ImportPrivateKey
 * with an empty passphrase. The export helpers first set the key's format, so the key passed in
 * keeps that format afterwards.
 */
#pragma once
// Keys made in-process for the key tests.
#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHKeyStorage.h"

inline std::unique_ptr<TKvSSHKey> MakeRSAKey(int Bits = 1024, bool Private = false) {
  TKvRSAKeyMaterial m;
  m.Generate(Bits);
  auto k = std::make_unique<TKvSSHKey>();
  ByteArray n, e;
  m.GetPublic(n, e);
  k->SetAlgorithm(SSH_KEY_RSA);
  k->SetRSAModulus(TKvSSHKey::NormalizeMPInt(n));
  k->SetRSAExponent(TKvSSHKey::NormalizeMPInt(e));
  // Only d and the provider's DER go into the key; p, q, dP, dQ and qInv are read out but not set
  // on it.
  if (Private) {
    TKvSecretBytes d, p, q, dp, dq, qi;
    m.GetPrivate(d, p, q, dp, dq, qi);
    k->SetRSAPrivateExponent(TKvSSHKey::NormalizeMPInt(d));
    k->SetPrivateKeyDER(m.SaveSecret());
    k->SetIsPrivate(true);
  }
  k->UpdatePublicKeyBlob();
  k->UpdateKeyMaterial();
  return k;
}

inline std::unique_ptr<TKvSSHKey> MakeECKey(int CurveIndex = 0) {
  TKvECKeyMaterial m;
  // CurveIndex selects an entry of SSHCurves, and the same index is stored with SetCurve so the
  // key and the material agree.
  m.SetCurve(SSHCurves[CurveIndex].Curve);
  m.Generate();
  auto k = std::make_unique<TKvSSHKey>();
  ByteArray x, y;
  m.GetPublicPoint(x, y);
  k->SetAlgorithm(SSH_KEY_EC);
  k->SetCurve(CurveIndex);
  k->SetECQX(x);
  k->SetECQY(y);
  k->UpdatePublicKeyBlob();
  k->UpdateKeyMaterial();
  return k;
}

inline std::string ExportText(TKvSSHKey& K, TSSHKeyFileFormat Format, uint8_t LineEnding = SSH_LINE_END_LF) {
  K.SetKeyFormat(Format);
  ByteArray out;
  // A failed export yields an empty string, not an error.
  if (K.ExportPublicKey(out, LineEnding) != 0) return {};
  return StringOf(out);
}

// A private key made by the provider and read in through its DER, as a key
// file would give it.
inline std::unique_ptr<TKvSSHKey> MakePrivateKey(TKvPublicKeyAlgorithm Algorithm, int BitsOrCurve = 0) {
  // BitsOrCurve is the RSA size (0 means 1024) or the EC curve index; DSA always uses 1024 and
  // 160. A failed import gives nullptr.
  std::unique_ptr<TKvPublicKeyMaterial> m;
  if (Algorithm == TKvPublicKeyAlgorithm::RSA) {
    auto rsa = std::make_unique<TKvRSAKeyMaterial>();
    rsa->Generate(BitsOrCurve ? BitsOrCurve : 1024);
    m = std::move(rsa);
  } else if (Algorithm == TKvPublicKeyAlgorithm::DSA) {
    auto dsa = std::make_unique<TKvDSAKeyMaterial>();
    dsa->Generate(1024, 160);
    m = std::move(dsa);
  } else {
    auto ec = std::make_unique<TKvECKeyMaterial>();
    ec->SetCurve(SSHCurves[BitsOrCurve].Curve);
    ec->Generate();
    m = std::move(ec);
  }
  auto k = std::make_unique<TKvSSHKey>();
  TKvSecretBytes der = m->SaveSecret();
  if (k->ImportPrivateKey(der.data(), der.size(), "") != 0) return nullptr;
  return k;
}

inline std::string ExportPrivateText(TKvSSHKey& K, TSSHKeyFileFormat Format, const TKvPassphrase& Passphrase,
                                     int* Result = nullptr) {
  K.SetKeyFormat(Format);
  TKvSecretBytes out;
  int r = K.ExportPrivateKey(out, Passphrase);
  // Result, when given, receives the export's return code; any nonzero code gives an empty string.
  if (Result) *Result = r;
  return r == 0 ? std::string(out.begin(), out.end()) : std::string();
}

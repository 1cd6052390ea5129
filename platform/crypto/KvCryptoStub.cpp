// Placeholder until the library-backed provider lands: reports nothing available.
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSymmetric.h"

#include <openssl/crypto.h>

// Wipes the key before its storage is released.
TKvSymmetricKeyMaterial::~TKvSymmetricKeyMaterial() {
  if (!FKey.empty()) OPENSSL_cleanse(FKey.data(), FKey.size());
}
// Every availability question answers false, so a caller sees no algorithm at all.
bool TKvCryptoProviderManager::IsSymmetricSupported(TKvSymAlgorithm, TKvSymMode) const { return false; }
bool TKvCryptoProviderManager::IsHashSupported(TKvHashAlgorithm) const { return false; }
bool TKvCryptoProviderManager::IsPublicKeySupported(TKvPublicKeyAlgorithm) const { return false; }
bool TKvCryptoProviderManager::IsCurveSupported(TKvCurve) const { return false; }
TKvCryptoProviderManager& TKvCryptoProviderManager::Default() {
  static TKvCryptoProviderManager m;
  return m;
}
// Always nullptr, matching the managers' answers.
std::unique_ptr<TKvSymmetricCrypto> KvCreateSymmetricCrypto(const TKvCryptoProviderManager*, TKvSymAlgorithm,
                                                            TKvSymMode, int, int) {
  return nullptr;
}

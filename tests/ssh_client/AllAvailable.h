#pragma once
// Says every algorithm is available, as the crypto provider does for all
// but the tag-only MAC entries (which the tables mark as never available).
#include "ssh_client/KvSSHCommon.h"

class TAllAvailable : public TKvCryptoProviderManager {
 public:
  bool IsSymmetricSupported(TKvSymAlgorithm, TKvSymMode) const override { return true; }
  bool IsHashSupported(TKvHashAlgorithm) const override { return true; }
  bool IsPublicKeySupported(TKvPublicKeyAlgorithm) const override { return true; }
  bool IsCurveSupported(TKvCurve) const override { return true; }
};

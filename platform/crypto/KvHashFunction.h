#pragma once
// Hash functions and MACs of the crypto provider layer.
//
// A keyed object (HMAC, UMAC, Poly1305) is keyed once and then reused for
// every message: Finish() leaves it in its keyed start state, so a packet
// costs feed + finish and no re-keying. UMAC takes its per-message nonce
// through SetNonce().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"

// Key of a MAC and, for UMAC, its first nonce (1 to 16 bytes; SSH uses 8).
class TKvHMACKeyMaterial {
 public:
  TKvHMACKeyMaterial() = default;
  explicit TKvHMACKeyMaterial(std::span<const uint8_t> Key, const ByteArray& Nonce = {})
      : FKey(Key.begin(), Key.end()), FNonce(Nonce) {}
  TKvHMACKeyMaterial(const TKvHMACKeyMaterial&) = default;
  TKvHMACKeyMaterial& operator=(const TKvHMACKeyMaterial&) = default;
  ~TKvHMACKeyMaterial();  // wipes the key

  void SetKey(const ByteArray& Key) { FKey = Key; }
  void SetNonce(const ByteArray& Nonce) { FNonce = Nonce; }
  const ByteArray& Key() const { return FKey; }
  const ByteArray& Nonce() const { return FNonce; }

 private:
  ByteArray FKey, FNonce;
};

class TKvHashFunction {
 public:
  virtual ~TKvHashFunction() = default;

  virtual TKvHashAlgorithm Algorithm() const = 0;
  // Bytes that Finish writes.
  virtual size_t HashSize() const = 0;
  // True for the MACs, which need SetKeyMaterial before use.
  virtual bool IsKeyed() const = 0;

  // Keys the MAC (raises EKvCryptoError for a plain hash or a bad key size).
  virtual void SetKeyMaterial(const TKvHMACKeyMaterial& Material);
  // UMAC: the nonce of the next message. Raises for every other algorithm.
  virtual void SetNonce(const uint8_t* Nonce, size_t Size);
  void SetNonce(const ByteArray& Nonce) { SetNonce(Nonce.data(), Nonce.size()); }

  // Drops a message begun and returns to the (keyed) start state.
  virtual void Reset() = 0;
  virtual void Update(const uint8_t* Data, size_t Size) = 0;
  void Update(const ByteArray& Data) { Update(Data.data(), Data.size()); }
  // Writes HashSize() bytes and returns to the (keyed) start state.
  virtual void Finish(uint8_t* Out) = 0;
  ByteArray Finish();
};

// A new hash or MAC object; nullptr when the manager (nullptr: the default)
// does not support the algorithm or it is Unknown. The second form keys it.
std::unique_ptr<TKvHashFunction> KvCreateHashFunction(const TKvCryptoProviderManager* Manager, TKvHashAlgorithm Alg);
std::unique_ptr<TKvHashFunction> KvCreateHashFunction(const TKvCryptoProviderManager* Manager, TKvHashAlgorithm Alg,
                                                      const TKvHMACKeyMaterial& Material);

// Output size of a hash or MAC algorithm (0 for Unknown).
size_t KvHashSize(TKvHashAlgorithm Alg);

// One-shot MAC of Data under Key (UMAC: Nonce as well).
ByteArray KvMAC(TKvHashAlgorithm Alg, std::span<const uint8_t> Key, const uint8_t* Data, size_t Size,
                const ByteArray& Nonce = {});

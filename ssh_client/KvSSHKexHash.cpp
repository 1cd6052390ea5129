/*
 * Builds the SSH exchange hash H by passing each field straight to a hash function through
 * THashFeed, which writes strings and uint32 values big-endian behind a four-byte length and turns
 * bare magnitudes into mpints. Each builder makes one THashFeed and returns an empty array when it
 * is not ready. Otherwise it writes the five common strings through Start, then its own fields in
 * wire order, and finishes. The order of the calls is the order of H, so moving one field gives a
 * different digest. The encoded shared secret, the session identifier rule and the group-exchange
 * size sit here too.
 */
#include "ssh_client/KvSSHKexHash.h"

#include <algorithm>

#include "platform/crypto/KvHashFunction.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// A magnitude without its leading zero bytes.
std::span<const uint8_t> Canonical(std::span<const uint8_t> Magnitude) {
  // An empty or all-zero magnitude gives an empty span, which MPInt hashes as length zero, the
  // mpint of 0; {00 00 80 01} gives {80 01}.
  size_t i = 0;
  while (i < Magnitude.size() && Magnitude[i] == 0) ++i;
  return Magnitude.subspan(i);
}

// Feeds the hash field by field, so that the secret K is never copied into
// one long buffer.
class THashFeed {
 public:
  THashFeed(TKvHashAlgorithm Hash, const TKvCryptoProviderManager* Manager)
      : FHash(KvCreateHashFunction(Manager, Hash)) {}
  // A null function from the manager is not ready, and neither is a keyed one, since a keyed hash
  // would not give the plain digest H.
  bool Ready() const { return FHash && !FHash->IsKeyed(); }

  void String(const ByteArray& Data) {
    uint8_t len[4] = {uint8_t(Data.size() >> 24), uint8_t(Data.size() >> 16), uint8_t(Data.size() >> 8),
                      uint8_t(Data.size())};
    FHash->Update(len, 4);
    FHash->Update(Data);
  }
  void UInt32(uint32_t V) {
    uint8_t b[4] = {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)};
    FHash->Update(b, 4);
  }
  // The length and the zero byte mpint puts in front, then the magnitude
  // where it lies.
  void MPInt(std::span<const uint8_t> Magnitude) {
    // Example: {00 80 01} becomes m = {80 01}; the top bit is set, so n = 3 and the hash gets 00
    // 00 00 03 00 80 01. {7F} gives 00 00 00 01 7F.
    std::span<const uint8_t> m = Canonical(Magnitude);
    const bool pad = !m.empty() && (m[0] & 0x80);
    const size_t n = m.size() + (pad ? 1 : 0);
    const uint8_t head[5] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
    // Without a pad the fifth, zero byte of head is left out.
    FHash->Update(head, pad ? 5 : 4);
    if (!m.empty()) FHash->Update(m.data(), m.size());
  }
  // Must come before any field of the exchange itself.
  void Start(const TKvSSHKexHashInput& In) {
    String(In.ClientVersion);
    String(In.ServerVersion);
    String(In.ClientKexInit);
    String(In.ServerKexInit);
    String(In.HostKeyBlob);
  }
  ByteArray Finish() { return FHash->Finish(); }

 private:
  std::unique_ptr<TKvHashFunction> FHash;
};

}  // namespace

ByteArray SSHExchangeHashDH(TKvHashAlgorithm Hash, const TKvSSHKexHashInput& In, const ByteArray& E,
                            const ByteArray& F, std::span<const uint8_t> K, const TKvCryptoProviderManager* Manager) {
  THashFeed h(Hash, Manager);
  // Callers test the result with empty() to see whether hashing failed.
  if (!h.Ready()) return {};
  h.Start(In);
  h.MPInt(E);
  h.MPInt(F);
  h.MPInt(K);
  return h.Finish();
}

ByteArray SSHExchangeHashDHGex(TKvHashAlgorithm Hash, const TKvSSHKexHashInput& In, const TKvSSHDHGexRequest& Request,
                               const ByteArray& P, const ByteArray& G, const ByteArray& E, const ByteArray& F,
                               std::span<const uint8_t> K, const TKvCryptoProviderManager* Manager) {
  THashFeed h(Hash, Manager);
  if (!h.Ready()) return {};
  h.Start(In);
  // The request as it was sent, with the raised Preferred, because the server hashes the values it
  // received.
  h.UInt32(Request.Min);
  h.UInt32(Request.Preferred);
  h.UInt32(Request.Max);
  h.MPInt(P);
  h.MPInt(G);
  h.MPInt(E);
  h.MPInt(F);
  h.MPInt(K);
  return h.Finish();
}

ByteArray SSHExchangeHashECDH(TKvHashAlgorithm Hash, const TKvSSHKexHashInput& In, const ByteArray& QC,
                              const ByteArray& QS, std::span<const uint8_t> K, const TKvCryptoProviderManager* Manager) {
  THashFeed h(Hash, Manager);
  if (!h.Ready()) return {};
  h.Start(In);
  h.String(QC);
  h.String(QS);
  h.MPInt(K);
  return h.Finish();
}

ByteArray SSHExchangeHashCurve25519(const TKvSSHKexHashInput& In, const ByteArray& QC, const ByteArray& QS,
                                    std::span<const uint8_t> K, const TKvCryptoProviderManager* Manager) {
  return SSHExchangeHashECDH(TKvHashAlgorithm::SHA256, In, QC, QS, K, Manager);
}

ByteArray SSHExchangeHashRSA(TKvHashAlgorithm Hash, const TKvSSHKexHashInput& In, const ByteArray& TransientKey,
                             const ByteArray& EncryptedSecret, std::span<const uint8_t> K,
                             const TKvCryptoProviderManager* Manager) {
  // The same fields as ECDH: two strings and mpint K after K_S.
  return SSHExchangeHashECDH(Hash, In, TransientKey, EncryptedSecret, K, Manager);
}

// The same bytes MPInt hashes, but stored: K = {00 FF} gives 00 00 00 02 00 FF, and K = 0 gives 00
// 00 00 00.
TKvSecretBytes SSHEncodeSharedSecret(std::span<const uint8_t> K) {
  std::span<const uint8_t> m = Canonical(K);
  const bool pad = !m.empty() && (m[0] & 0x80);
  const size_t n = m.size() + (pad ? 1 : 0);
  TKvSecretBytes r;
  r.reserve(4 + n);
  for (int shift : {24, 16, 8, 0}) r.push_back(uint8_t(n >> shift));
  if (pad) r.push_back(0);
  r.Append(m);
  return r;
}

bool SSHSetSessionIdentifier(ByteArray& SessionIdentifier, const ByteArray& H) {
  // Refuses when an identifier is already set, as on a re-key, and when H is empty, so a failed
  // hash never becomes the identifier.
  if (!SessionIdentifier.empty() || H.empty()) return false;
  SessionIdentifier = H;
  return true;
}

uint32_t SSHDHGexPreferredBits(int CipherC2S, int CipherS2C, int MacC2S, int MacS2C) {
  int largest = 0;
  // Indexes outside the tables are skipped, so unknown algorithms count as size 0.
  for (int c : {CipherC2S, CipherS2C})
    if (c >= 0 && c < SSH_CIPHER_COUNT)
      largest = std::max({largest, SSHCiphers[c].KeyBytes, SSHCiphers[c].BlockBytes});
  for (int m : {MacC2S, MacS2C})
    if (m >= 0 && m < SSH_MAC_COUNT) largest = std::max(largest, SSHMacs[m].KeyBytes);
  // Example: a 32-byte cipher key, a 16-byte block and a 64-byte MAC key give largest 64; 16 * 64
  // = 1024 is not below 1024, so the answer is 2048. A largest of 63 gives 1008, so 1024.
  return 16 * largest < 1024 ? 1024 : 2048;
}

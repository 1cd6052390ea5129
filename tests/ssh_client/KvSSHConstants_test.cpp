// The algorithm tables: lookups, ranks, the objects made from entries, what
// the installed libraries make available, and the terminal-mode encoder.
#include "ssh_client/KvSSHConstants.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHTerm.h"

namespace {

template <typename T, int N>
std::vector<std::string> Names(const T (&table)[N]) {
  std::vector<std::string> r;
  for (const auto& e : table) r.push_back(e.Name);
  return r;
}

template <typename T, int N>
std::vector<int> Ranks(const T (&table)[N]) {
  std::vector<int> r;
  for (const auto& e : table) r.push_back(e.Rank);
  return r;
}

struct TTable {
  const char* Table;
  std::vector<std::string> Names;
  std::vector<int> Ranks;
  int (*Find)(std::string_view);
};

std::vector<TTable> Tables() {
  return {
      {"kex", Names(SSHKexes), Ranks(SSHKexes), FindKexIndex},
      {"host key", Names(SSHHostKeys), Ranks(SSHHostKeys), FindHostKeyIndex},
      {"cipher", Names(SSHCiphers), Ranks(SSHCiphers), FindCipherIndex},
      {"mac", Names(SSHMacs), Ranks(SSHMacs), FindMacIndex},
      {"compression", Names(SSHCompressions), Ranks(SSHCompressions), FindCompressionIndex},
  };
}

// Negotiation goes by name: a duplicate name would make one entry
// unreachable, and a rank that is no permutation would make the default
// order ambiguous.
TEST(AlgorithmTables, NamesAreUniqueAndRanksArePermutations) {
  for (const auto& t : Tables()) {
    std::set<std::string> unique(t.Names.begin(), t.Names.end());
    EXPECT_EQ(unique.size(), t.Names.size()) << t.Table;
    for (size_t i = 0; i < t.Names.size(); ++i) EXPECT_EQ(t.Find(t.Names[i]), static_cast<int>(i)) << t.Names[i];
    std::vector<int> ranks = t.Ranks, expect(t.Ranks.size());
    std::sort(ranks.begin(), ranks.end());
    for (size_t i = 0; i < expect.size(); ++i) expect[i] = static_cast<int>(i) + 1;
    EXPECT_EQ(ranks, expect) << t.Table;
  }
  EXPECT_EQ(Names(SSHKexes).size(), 23u);
  EXPECT_EQ(Names(SSHHostKeys).size(), 21u);
  EXPECT_EQ(Names(SSHCiphers).size(), 37u);
  EXPECT_EQ(Names(SSHMacs).size(), 19u);
}

TEST(AlgorithmTables, LookupsAreExactAndCaseSensitive) {
  struct {
    int (*Find)(std::string_view);
    const char* Name;
    int Index;
  } cases[] = {
      {FindCipherIndex, "aes128-ctr", 16},
      {FindCipherIndex, "AES128-CTR", -1},
      {FindCipherIndex, "aes128-ctr ", -1},
      {FindCipherIndex, "", -1},
      {FindCipherIndex, "chacha20-poly1305@openssh.com", SSH_EA_CHACHA20_POLY1305_OPENSSH},
      {FindMacIndex, "hmac-sha256@ssh.com", SSH_MA_HMAC_SHA256_SSHCOM},
      {FindMacIndex, "hmac-sha256-96@ssh.com", SSH_MA_HMAC_SHA256_96_SSHCOM},
      {FindMacIndex, "user@example.com", -1},
      {FindHostKeyIndex, "ecdsa-sha2-nistt571", 19},
      {FindHostKeyIndex, "ecdsa-sha2-nistk571", -1},
      {FindKexIndex, "ecdh-sha2-nistt571", 17},
      {FindKexIndex, "gss-gex-sha1-", SSH_KEX_GSS_GEX_SHA1},
      {FindCompressionIndex, "zlib@openssh.com", SSH_CA_ZLIB_OPENSSH},
      {FindCurveIndex, "nistk571", 11},
      {FindCurveIndex, "nistt571", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Find(c.Name), c.Index) << c.Name;
}

TEST(AlgorithmTables, CurvesOfKexAndHostKeys) {
  // Key exchange 6 + i and host key 8 + i use curve i; K-571's wire names
  // say "nistt571" while the curve table says "nistk571".
  for (int i = 0; i < SSH_CURVE_COUNT; ++i) {
    EXPECT_EQ(SSHKexes[SSH_KEX_ECDH_FIRST + i].Curve, i);
    EXPECT_EQ(SSHHostKeys[SSH_PK_ECDSA_FIRST + i].Curve, i);
    EXPECT_EQ(static_cast<int>(SSHCurves[i].Curve), i);
  }
  EXPECT_EQ(SSHHostKeys[19].Curve, 11);
  EXPECT_STREQ(SSHCurves[11].Name, "nistk571");
  EXPECT_EQ(SSHCurves[11].Curve, TKvCurve::NistK571);
}

TEST(AlgorithmTables, CreateCipherEdges) {
  EXPECT_EQ(CreateCipher(SSH_EA_NONE), nullptr);
  EXPECT_EQ(CreateCipher(-1), nullptr);
  EXPECT_EQ(CreateCipher(SSH_CIPHER_COUNT), nullptr);
  // arcfour128 is arcfour with the first 1536 keystream bytes dropped.
  ByteArray key(16);
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 13);
  TKvSymmetricKeyMaterial m;
  m.SetKey(key);
  auto skip = CreateCipher(SSH_EA_ARCFOUR128), plain = CreateCipher(SSH_EA_ARCFOUR);
  ASSERT_TRUE(skip && plain);
  EXPECT_EQ(skip->Algorithm(), TKvSymAlgorithm::RC4);
  EXPECT_EQ(skip->Mode(), TKvSymMode::Stream);
  skip->SetKeyMaterial(m);
  plain->SetKeyMaterial(m);
  skip->InitEncrypt();
  plain->InitEncrypt();
  ByteArray a(1536 + 64, 0), b(64, 0);
  plain->Encrypt(a.data(), a.data(), a.size());
  skip->Encrypt(b.data(), b.data(), b.size());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin() + 1536));
  // Every other entry's object is what the table names.
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i) {
    if (i == SSH_EA_NONE) continue;
    auto c = CreateCipher(i);
    ASSERT_TRUE(c) << SSHCiphers[i].Name;
    EXPECT_EQ(c->Algorithm(), SSHCiphers[i].Algorithm) << SSHCiphers[i].Name;
    EXPECT_EQ(c->Mode(), SSHCiphers[i].Mode) << SSHCiphers[i].Name;
    EXPECT_EQ(c->TagSize(), SSHCiphers[i].TagSize) << SSHCiphers[i].Name;
  }
  auto len = CreateChaChaCipher();
  ASSERT_TRUE(len);
  EXPECT_EQ(len->Mode(), TKvSymMode::Stream);
  EXPECT_EQ(len->Algorithm(), TKvSymAlgorithm::ChaCha20);
}

TEST(AlgorithmTables, MacAlgorithms) {
  EXPECT_EQ(MACHashAlgorithm(SSH_MA_NONE), TKvHashAlgorithm::Unknown);
  EXPECT_EQ(MACHashAlgorithm(16), TKvHashAlgorithm::Unknown);
  EXPECT_EQ(MACHashAlgorithm(17), TKvHashAlgorithm::Unknown);
  EXPECT_EQ(MACHashAlgorithm(18), TKvHashAlgorithm::Poly1305);
  EXPECT_EQ(MACHashAlgorithm(-1), TKvHashAlgorithm::Unknown);
  EXPECT_EQ(MACHashAlgorithm(SSH_MAC_COUNT), TKvHashAlgorithm::Unknown);
  EXPECT_EQ(SSHMacs[SSH_MA_HMAC_SHA256_SSHCOM].MacBytes, 32);
  EXPECT_EQ(SSHMacs[SSH_MA_HMAC_SHA256_SSHCOM].KeyBytes, 16) << "as every server keys it";
  EXPECT_EQ(SSHMacs[SSH_MA_HMAC_SHA256_96_SSHCOM].MacBytes, 12);
}

// What the installed libraries provide, entry by entry: everything but the
// two GCM tag entries of the MAC table, curve25519 in Weierstrass form
// (ECDSA and ECDH) included.
TEST(AlgorithmTables, AvailabilityOnTheDefaultManager) {
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i) EXPECT_TRUE(IsCipherAvailable(i)) << SSHCiphers[i].Name;
  for (int i = 0; i < SSH_MAC_COUNT; ++i)
    EXPECT_EQ(IsMacAvailable(i), i != SSH_MA_AES128_GCM && i != SSH_MA_AES256_GCM) << SSHMacs[i].Name;
  for (int i = 0; i < SSH_HOSTKEY_COUNT; ++i) EXPECT_TRUE(IsHostKeyAvailable(i)) << SSHHostKeys[i].Name;
  for (int i = 0; i < SSH_KEX_COUNT; ++i) EXPECT_TRUE(IsKexAvailable(i)) << SSHKexes[i].Name;
  EXPECT_FALSE(IsCipherAvailable(-1));
  EXPECT_FALSE(IsMacAvailable(SSH_MAC_COUNT));

  const auto& mgr = TKvCryptoProviderManager::Default();
  for (auto p : {TKvPublicKeyAlgorithm::RSA, TKvPublicKeyAlgorithm::DSA, TKvPublicKeyAlgorithm::ECDSA,
                 TKvPublicKeyAlgorithm::DH, TKvPublicKeyAlgorithm::ECDH, TKvPublicKeyAlgorithm::X25519})
    EXPECT_TRUE(mgr.IsPublicKeySupported(p)) << static_cast<int>(p);
  for (int i = 0; i < SSH_CURVE_COUNT; ++i)
    EXPECT_TRUE(mgr.IsCurveSupported(SSHCurves[i].Curve)) << SSHCurves[i].Name;
  EXPECT_FALSE(mgr.IsHashSupported(TKvHashAlgorithm::Unknown));
}

ByteArray Mode(uint8_t op, uint32_t v) {
  return {op, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

TEST(TerminalModes, DefaultsDescriptionAndUnsetModes) {
  ByteArray def = EncodeTerminalModes(nullptr);
  ASSERT_EQ(def.size(), 246u);  // 47 modes, two speeds, the end byte
  EXPECT_EQ(ByteArray(def.begin(), def.begin() + 5), Mode(1, 3));
  ByteArray tail = Mode(128, 38400), ospeed = Mode(129, 38400);
  tail.insert(tail.end(), ospeed.begin(), ospeed.end());
  tail.push_back(0);
  EXPECT_EQ(ByteArray(def.end() - 11, def.end()), tail);

  // A fresh description holds the defaults and encodes the same way.
  TKvTerminalInfo info;
  EXPECT_EQ(EncodeTerminalModes(&info), def);
  // An unset mode is left out; a mode set beyond the defaults goes in
  // opcode order.
  info.SetMode(1, TKvTerminalInfo::ModeNotSent);
  info.SetMode(159, 7);
  ByteArray enc = EncodeTerminalModes(&info);
  ASSERT_EQ(enc.size(), 246u);
  EXPECT_EQ(ByteArray(enc.begin(), enc.begin() + 5), Mode(2, 28));
  EXPECT_EQ(ByteArray(enc.end() - 16, enc.end() - 11), Mode(159, 7));
}

// The group-exchange primes. The size groups follow each other through
// the whole table, and no prime comes twice.
struct TPrimeGroup {
  int Bits;
  int Count;
};
void PrintTo(const TPrimeGroup& G, std::ostream* Os) { *Os << G.Count << " of " << G.Bits << " bits"; }
const TPrimeGroup kPrimeGroups[] = {{1024, 41}, {1536, 35}, {2048, 37}, {3072, 41},
                                    {4096, 30}, {6144, 14}, {7680, 15}, {8192, 15}};

TEST(GroupExchangePrimeTable, GroupsFillTheTableWithDistinctPrimes) {
  int end = 0;
  for (const auto& g : kPrimeGroups) end += g.Count;
  EXPECT_EQ(end, SSH_GEX_PRIME_COUNT);
  std::set<std::string> seen;
  for (const char* p : SSHGroupExchangePrimes) {
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(seen.insert(p).second) << p;
  }
}

// 2^(N-1) = 1 mod N, one exponentiation.
bool FermatBase2(const BIGNUM* N, BN_CTX* Ctx) {
  BIGNUM* r = BN_new();
  BIGNUM* two = BN_new();
  BIGNUM* nm1 = BN_dup(N);
  bool ok = r && two && nm1 && BN_set_word(two, 2) && BN_sub_word(nm1, 1) && BN_mod_exp(r, two, nm1, N, Ctx) &&
            BN_is_one(r);
  BN_free(r);
  BN_free(two);
  BN_free(nm1);
  return ok;
}

// p is a safe prime when q = (p - 1) / 2 is prime and p is prime. With q
// prime, p is prime when 2^(p-1) = 1 mod p and 3 does not divide p
// (Pocklington's criterion, q being larger than the root of p). q gets
// BN_check_prime up to 2048 bits; above, its 128 Miller-Rabin rounds take
// seconds per prime and the whole table half an hour, so q gets the base-2
// Fermat test, which a composite of this size passes with a chance far below
// any bound that matters here.
bool IsSafePrime(const BIGNUM* P, BN_CTX* Ctx) {
  BIGNUM* q = BN_dup(P);
  bool ok = q && BN_is_odd(P) && BN_rshift1(q, q) &&
            (BN_num_bits(P) <= 2048 ? BN_check_prime(q, Ctx, nullptr) == 1 : FermatBase2(q, Ctx)) &&
            BN_mod_word(P, 3) != 0 && FermatBase2(P, Ctx);
  BN_free(q);
  return ok;
}

// One size group per case: its primes' digits and exact size, and each a
// safe prime.
class GroupExchangePrimes : public testing::TestWithParam<TPrimeGroup> {};

TEST_P(GroupExchangePrimes, SafePrimesOfTheirSize) {
  const TPrimeGroup group = GetParam();
  int first = 0;
  for (const auto& g : kPrimeGroups) {
    if (g.Bits == group.Bits) break;
    first += g.Count;
  }
  BN_CTX* ctx = BN_CTX_new();
  for (int i = first; i < first + group.Count; ++i) {
    SCOPED_TRACE(i);
    const char* hex = SSHGroupExchangePrimes[i];
    ASSERT_NE(hex, nullptr);
    EXPECT_EQ(std::strspn(hex, "0123456789ABCDEF"), std::strlen(hex)) << "upper-case digits only";
    BIGNUM* p = nullptr;
    ASSERT_EQ(BN_hex2bn(&p, hex), int(std::strlen(hex)));
    EXPECT_EQ(BN_num_bits(p), group.Bits);
    EXPECT_TRUE(IsSafePrime(p, ctx));
    BN_free(p);
  }
  BN_CTX_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(BySize, GroupExchangePrimes, testing::ValuesIn(kPrimeGroups),
                         [](const testing::TestParamInfo<TPrimeGroup>& I) { return std::to_string(I.param.Bits); });

}  // namespace

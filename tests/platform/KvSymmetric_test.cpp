// Behaviour of the symmetric objects beyond their vectors: streams that run
// on across calls, the SSH counter, key checks, and what the factory refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHConstants.h"

namespace {

// Fills n bytes with seed, seed+7, seed+14 and so on, cut to 8 bits, so different seeds give
// different keys and IVs; for example Pattern(3, 1) is {1, 8, 15}, and at i = 37 the byte is 1 +
// 259 = 260, which wraps to 4.
ByteArray Pattern(size_t n, uint8_t seed) {
  ByteArray r(n);
  for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(seed + i * 7);
  return r;
}

// Hands back the factory's null unchanged when the entry is unavailable, so callers must check the
// result. Key material is set before InitEncrypt or InitDecrypt, and bad key lengths surface as
// throws from that init call.
std::unique_ptr<TKvSymmetricCrypto> Keyed(int Index, const ByteArray& Key, const ByteArray& IV, bool Encrypt) {
  auto c = CreateCipher(Index);
  if (!c) return c;
  TKvSymmetricKeyMaterial m;
  m.SetKey(Key);
  m.SetIV(IV);
  c->SetKeyMaterial(m);
  if (Encrypt) c->InitEncrypt();
  else c->InitDecrypt();
  return c;
}

// Keys an SSHCiphers entry with its own key length and, for non-stream modes, a one-block IV;
// stream entries get an empty IV. The IV seed is offset by 100 so that key and IV bytes differ.
std::unique_ptr<TKvSymmetricCrypto> KeyedForEntry(int Index, bool Encrypt, uint8_t Seed = 1) {
  const auto& e = SSHCiphers[Index];
  int ivSize = e.Mode == TKvSymMode::Stream ? 0 : e.BlockBytes;
  return Keyed(Index, Pattern(e.KeyBytes, Seed), Pattern(ivSize, Seed + 100), Encrypt);
}

// Picks the modes whose Encrypt runs as a plain byte stream across calls; GCM objects refuse plain
// Encrypt, as the AEAD test below checks.
bool IsStreaming(int Index) {
  auto m = SSHCiphers[Index].Mode;
  return m == TKvSymMode::CBC || m == TKvSymMode::CTR || m == TKvSymMode::Stream;
}

class StreamingEntry : public ::testing::TestWithParam<int> {};

// A packet is decrypted in two calls (first block, then the rest) and the
// next packet continues the stream: any split must give the one-call result,
// in place or not, and decrypt back.
TEST_P(StreamingEntry, RunsOnAcrossCallsAndInPlace) {
  int index = GetParam();
  const auto& e = SSHCiphers[index];
  int bs = SSHCipherBlockSize(index);
  // Nine blocks keep all three pieces below non-empty; with a 16-byte CBC block the pieces are 16,
  // 48 and 80 bytes.
  ByteArray plain = Pattern(static_cast<size_t>(bs) * 9, 3);

  auto one = KeyedForEntry(index, true);
  ASSERT_TRUE(one) << e.Name;
  ByteArray whole(plain.size());
  one->Encrypt(plain.data(), whole.data(), plain.size());

  // CBC needs whole blocks; CTR and RC4 take any split.
  size_t first = e.Mode == TKvSymMode::CBC ? static_cast<size_t>(bs) : 5;
  // For CTR and RC4 the cuts fall at 5 and 3·bs+6, in the middle of a block, so the object must
  // carry leftover keystream between calls; with bs 16 the pieces are 5, 49 and 90 bytes.
  size_t second = e.Mode == TKvSymMode::CBC ? static_cast<size_t>(bs) * 3 : static_cast<size_t>(bs) * 3 + 1;
  auto split = KeyedForEntry(index, true);
  // Encrypting the copy with the same input and output pointer also checks that aliased buffers
  // work.
  ByteArray parts = plain;  // in place
  split->Encrypt(parts.data(), parts.data(), first);
  split->Encrypt(parts.data() + first, parts.data() + first, second);
  split->Encrypt(parts.data() + first + second, parts.data() + first + second, plain.size() - first - second);
  EXPECT_EQ(parts, whole) << e.Name;
  // Rules out an entry that passes input through unchanged, which would make the split comparison
  // pass trivially.
  EXPECT_NE(whole, plain) << e.Name;

  auto dec = KeyedForEntry(index, false);
  ByteArray back(whole.size());
  // Decryption is cut differently from encryption (first piece, then all the rest), so the result
  // must not depend on how the other side split its calls.
  dec->Decrypt(whole.data(), back.data(), first);
  dec->Decrypt(whole.data() + first, back.data() + first, whole.size() - first);
  EXPECT_EQ(back, plain) << e.Name;
}

TEST_P(StreamingEntry, RefusesAKeyOfTheWrongLength) {
  int index = GetParam();
  const auto& e = SSHCiphers[index];
  auto c = CreateCipher(index);
  ASSERT_TRUE(c);
  int ivSize = e.Mode == TKvSymMode::Stream ? 0 : e.BlockBytes;
  TKvSymmetricKeyMaterial m;
  m.SetIV(Pattern(ivSize, 1));
  // RC4, Blowfish and CAST-128 take a range of key sizes; none takes 257 or 0.
  bool variable = e.Algorithm == TKvSymAlgorithm::RC4 || e.Algorithm == TKvSymAlgorithm::Blowfish ||
                  e.Algorithm == TKvSymAlgorithm::CAST128;
  m.SetKey(Pattern(variable ? 257 : e.KeyBytes + 1, 1));
  c->SetKeyMaterial(m);
  EXPECT_THROW(c->InitEncrypt(), EKvCryptoError) << e.Name;
  // The same object is reused: SetKeyMaterial replaces the earlier material, and an empty key must
  // also fail at InitEncrypt.
  m.SetKey(ByteArray{});
  c->SetKeyMaterial(m);
  EXPECT_THROW(c->InitEncrypt(), EKvCryptoError) << e.Name;
  // Stream entries take no IV, so the short-IV check runs only for block modes; a valid key is
  // restored first, so only the IV length can cause the throw.
  if (ivSize > 0) {
    m.SetKey(Pattern(e.KeyBytes, 1));
    m.SetIV(Pattern(ivSize - 1, 1));
    c->SetKeyMaterial(m);
    EXPECT_THROW(c->InitEncrypt(), EKvCryptoError) << e.Name;
  }
}

// Each index returned becomes one instance of the StreamingEntry suite.
std::vector<int> StreamingIndexes() {
  std::vector<int> r;
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i)
    if (IsStreaming(i)) r.push_back(i);
  return r;
}

INSTANTIATE_TEST_SUITE_P(CipherTable, StreamingEntry, ::testing::ValuesIn(StreamingIndexes()));

// The CBC entry of the same algorithm, used as the raw block function
// (CBC with IV 0 over one block is the block cipher itself).
int CbcOf(TKvSymAlgorithm Alg) {
  // Returns the first CBC entry for the algorithm, or -1 when the table has none.
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i)
    if (SSHCiphers[i].Algorithm == Alg && SSHCiphers[i].Mode == TKvSymMode::CBC) return i;
  return -1;
}

class CtrEntry : public ::testing::TestWithParam<int> {};

// SSH CTR counts with the whole block as one big-endian number, wrapping at
// 2^(8*block): FF..FE, FF..FF, 00..00, 00..01.
TEST_P(CtrEntry, CounterCarriesThroughTheWholeBlockAndWraps) {
  int index = GetParam();
  const auto& e = SSHCiphers[index];
  size_t bs = static_cast<size_t>(e.BlockBytes);
  ByteArray key = Pattern(e.KeyBytes, 9);
  // Starting the IV at FF..FE makes the four counters pass the all-ones value and wrap to zero; a
  // counter that carried only within the low 8 bytes of a 16-byte block would give FF×8 then 00×8
  // for the third block instead of all zeros.
  ByteArray iv(bs, 0xFF);
  iv[bs - 1] = 0xFE;
  auto ctr = Keyed(index, key, iv, true);
  ASSERT_TRUE(ctr) << e.Name;
  // Encrypting zeros leaves the raw keystream, that is, the block cipher applied to each counter
  // value.
  ByteArray stream(bs * 4, 0);
  ctr->Encrypt(stream.data(), stream.data(), stream.size());

  ByteArray counters;
  ByteArray c1 = iv, c2(bs, 0xFF), c3(bs, 0), c4(bs, 0);
  c4[bs - 1] = 1;
  for (auto* c : {&c1, &c2, &c3, &c4}) counters.insert(counters.end(), c->begin(), c->end());
  ByteArray expect(counters.size());
  for (size_t b = 0; b < 4; ++b) {
    // A fresh zero-IV CBC object per block makes each call one raw block encryption; reusing one
    // object would chain the previous ciphertext into the next block.
    auto block = Keyed(CbcOf(e.Algorithm), key, ByteArray(bs, 0), true);
    block->Encrypt(counters.data() + b * bs, expect.data() + b * bs, bs);
  }
  EXPECT_EQ(stream, expect) << e.Name;
}

std::vector<int> CtrIndexes() {
  std::vector<int> r;
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i)
    if (SSHCiphers[i].Mode == TKvSymMode::CTR) r.push_back(i);
  return r;
}

INSTANTIATE_TEST_SUITE_P(CipherTable, CtrEntry, ::testing::ValuesIn(CtrIndexes()));

TEST(Symmetric, CbcRefusesPartialBlocksAndTheWrongDirection) {
  auto enc = KeyedForEntry(SSH_EA_AES128_CBC, true);
  ByteArray buf(20);
  // 20 bytes is not a multiple of AES's 16-byte block, and the next line calls Decrypt on an
  // object set up to encrypt, which must throw even with a whole block.
  EXPECT_THROW(enc->Encrypt(buf.data(), buf.data(), 20), EKvCryptoError);
  EXPECT_THROW(enc->Decrypt(buf.data(), buf.data(), 16), EKvCryptoError);
  auto idea = KeyedForEntry(SSH_EA_IDEA_CBC, true);
  // IDEA has an 8-byte block, so 12 bytes is a partial block.
  EXPECT_THROW(idea->Encrypt(buf.data(), buf.data(), 12), EKvCryptoError);
}

TEST(Symmetric, RekeyingRestartsTheStream) {
  auto c = KeyedForEntry(SSH_EA_AES128_CTR, true);
  ByteArray a(32, 0), b(32, 0);
  c->Encrypt(a.data(), a.data(), a.size());
  // Calling InitEncrypt again with the same material puts the CTR counter back at the IV, so both
  // 32-byte keystreams match.
  c->InitEncrypt();
  c->Encrypt(b.data(), b.data(), b.size());
  EXPECT_EQ(a, b);
}

TEST(Symmetric, AeadObjectsNeedANonceAndStreamingObjectsRefuseAead) {
  auto gcm = KeyedForEntry(SSH_EA_AES128_GCM, true);
  ByteArray buf(16), tag(16);
  // No SetNonce has run yet, so sealing throws; below, an 8-byte nonce is refused, while the next
  // test accepts 12 bytes.
  EXPECT_THROW(gcm->EncryptAEAD(buf.data(), buf.data(), buf.size(), tag.data()), EKvCryptoError);
  EXPECT_THROW(gcm->Encrypt(buf.data(), buf.data(), buf.size()), EKvCryptoError);
  ByteArray shortNonce(8);
  EXPECT_THROW(gcm->SetNonce(shortNonce.data(), shortNonce.size()), EKvCryptoError);
  // The client splits the entry's 64 key bytes; the object takes the 32-byte main key.
  auto chacha = Keyed(SSH_EA_CHACHA20_POLY1305_OPENSSH, Pattern(32, 1), {}, true);
  // The throw comes from the helper's InitEncrypt, because the entry's full key length is not what
  // the object takes.
  EXPECT_THROW(KeyedForEntry(SSH_EA_CHACHA20_POLY1305_OPENSSH, true), EKvCryptoError);
  EXPECT_THROW(chacha->EncryptAEAD(buf.data(), buf.data(), buf.size(), tag.data()), EKvCryptoError);
  auto cbc = KeyedForEntry(SSH_EA_AES128_CBC, true);
  EXPECT_THROW(cbc->EncryptAEAD(buf.data(), buf.data(), buf.size(), tag.data()), EKvCryptoError);
  // 12 bytes is accepted as a GCM nonce, so this throw comes from CBC refusing nonces at all, not
  // from the length.
  EXPECT_THROW(cbc->SetNonce(buf.data(), 12), EKvCryptoError);
}

TEST(Symmetric, GcmObjectIsKeyedOnceAndTakesANonceEachPacket) {
  // Two packets on one object equal two fresh objects with the same nonces.
  ByteArray key = Pattern(16, 4), aad = {0, 0, 0, 28};
  ByteArray n1 = Pattern(12, 1), n2 = n1;
  // n2 differs from n1 only in the low bit of its last byte.
  n2[11] ^= 1;
  ByteArray p = Pattern(28, 7);
  auto seal = [&](TKvSymmetricCrypto& c, const ByteArray& n) {
    c.SetNonce(n.data(), n.size());
    c.SetAssociatedData(aad.data(), aad.size());
    ByteArray out(p.size() + 16);
    c.EncryptAEAD(p.data(), out.data(), p.size(), out.data() + p.size());
    return out;
  };
  auto reused = Keyed(SSH_EA_AES128_GCM_OPENSSH, key, {}, true);
  // a2 comes from an object that has already sealed one packet, so equality with the fresh
  // object's b2 shows nothing carried over from the first packet.
  ByteArray a1 = seal(*reused, n1), a2 = seal(*reused, n2);
  ByteArray b2 = seal(*Keyed(SSH_EA_AES128_GCM_OPENSSH, key, {}, true), n2);
  EXPECT_EQ(a2, b2);
  EXPECT_NE(a1, a2);
}

TEST(Symmetric, ChaChaConstructionsShareTheCiphertextButNotTheTag) {
  ByteArray key = Pattern(32, 2), nonce = Pattern(12, 0), aad = Pattern(4, 5), p = Pattern(44, 8);
  // Every call builds a fresh object with the same key, nonce and AAD, so the only difference
  // between c1/t1 and c2/t2 is SetConstruction.
  auto seal = [&](TKvChaChaConstruction k, ByteArray& tag) {
    auto c = Keyed(SSH_EA_CHACHA20_POLY1305, key, {}, true);
    c->SetConstruction(k);
    c->SetNonce(nonce.data(), nonce.size());
    c->SetAssociatedData(aad.data(), aad.size());
    ByteArray out(p.size());
    tag.assign(16, 0);
    c->EncryptAEAD(p.data(), out.data(), p.size(), tag.data());
    return out;
  };
  ByteArray t1, t2;
  ByteArray c1 = seal(TKvChaChaConstruction::OpenSSH, t1), c2 = seal(TKvChaChaConstruction::RFC8439, t2);
  EXPECT_EQ(c1, c2);
  EXPECT_NE(t1, t2);
  // A tag of one construction does not open under the other.
  auto d = Keyed(SSH_EA_CHACHA20_POLY1305, key, {}, false);
  d->SetConstruction(TKvChaChaConstruction::RFC8439);
  d->SetNonce(nonce.data(), nonce.size());
  d->SetAssociatedData(aad.data(), aad.size());
  ByteArray back(c1.size());
  // A wrong tag is reported by DecryptAEAD returning false, not by a throw, and the same object
  // still opens the matching tag afterwards.
  EXPECT_FALSE(d->DecryptAEAD(c1.data(), back.data(), c1.size(), t1.data()));
  EXPECT_TRUE(d->DecryptAEAD(c1.data(), back.data(), c1.size(), t2.data()));
  EXPECT_EQ(back, p);
}

TEST(Symmetric, IdentityCipherCopies) {
  // The Identity cipher with mode None comes from a null manager and needs no key material before
  // InitEncrypt.
  auto c = KvCreateSymmetricCrypto(nullptr, TKvSymAlgorithm::Identity, TKvSymMode::None);
  ASSERT_TRUE(c);
  ByteArray in = Pattern(10, 1), out(10);
  c->InitEncrypt();
  c->Encrypt(in.data(), out.data(), in.size());
  EXPECT_EQ(in, out);
}

TEST(Symmetric, FactoryGivesNothingForPairsNoLibraryHas) {
  using A = TKvSymAlgorithm;
  using M = TKvSymMode;
  // Each pair puts an algorithm with a mode it lacks; both the default manager's check and the
  // factory must refuse it.
  const std::pair<A, M> none[] = {{A::Twofish128, M::GCM}, {A::DES, M::CTR}, {A::RC4, M::CBC},
                                  {A::AES128, M::ChaCha20Poly1305}, {A::ChaCha20, M::CBC}, {A::Identity, M::CBC},
                                  {A::IDEA, M::Stream}};
  for (auto [a, m] : none) {
    EXPECT_FALSE(TKvCryptoProviderManager::Default().IsSymmetricSupported(a, m));
    EXPECT_EQ(KvCreateSymmetricCrypto(nullptr, a, m), nullptr);
  }
}

// An application's manager that narrows the set (here: no AES) and one that
// claims a pair no library has.
class TNoAES : public TKvCryptoProviderManager {
 public:
  bool IsSymmetricSupported(TKvSymAlgorithm Alg, TKvSymMode Mode) const override {
    // AES is refused in every mode before the base manager is asked.
    if (Alg == TKvSymAlgorithm::AES128 || Alg == TKvSymAlgorithm::AES192 || Alg == TKvSymAlgorithm::AES256) return false;
    // The manager claims DES-CTR, yet the test expects the factory to return null, so a yes from
    // the manager alone does not produce an object.
    if (Alg == TKvSymAlgorithm::DES && Mode == TKvSymMode::CTR) return true;
    return TKvCryptoProviderManager::IsSymmetricSupported(Alg, Mode);
  }
};

TEST(Symmetric, FactoryFollowsTheGivenManager) {
  TNoAES mgr;
  EXPECT_EQ(CreateCipher(SSH_EA_AES128_CTR, &mgr), nullptr);
  EXPECT_FALSE(IsCipherAvailable(SSH_EA_AES128_CTR, &mgr));
  EXPECT_NE(CreateCipher(SSH_EA_TWOFISH128_CTR, &mgr), nullptr);
  EXPECT_EQ(KvCreateSymmetricCrypto(&mgr, TKvSymAlgorithm::DES, TKvSymMode::CTR), nullptr);
}

// Each test runs in its own process under ctest, so this is the first use of
// the libraries: threads racing into it must all see the same answers.
TEST(Symmetric, FirstUseFromManyThreadsAgrees) {
  std::atomic<int> good{0};
  // Every thread blocks at the latch until all eight arrive, so the first-time queries start
  // together.
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Spreads the threads over the table by t·5 modulo the entry count; an index that lands on
      // SSH_EA_NONE is replaced by 0.
      int index = (t * 5) % SSH_CIPHER_COUNT == SSH_EA_NONE ? 0 : (t * 5) % SSH_CIPHER_COUNT;
      bool ok = IsCipherAvailable(SSH_EA_SERPENT256_CTR) && IsCipherAvailable(SSH_EA_ARCFOUR) &&
                IsMacAvailable(SSH_MA_UMAC64) && CreateCipher(index) != nullptr;
      if (ok) good++;
    });
  for (auto& th : threads) th.join();
  // A thread counts only when all four checks succeed, so 8 means every thread got the same
  // positive answers.
  EXPECT_EQ(good.load(), 8);
}

TEST(CryptoHelpers, ConstantTimeEqualAndRandom) {
  ByteArray a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(KvConstantTimeEqual(a, b));
  EXPECT_FALSE(KvConstantTimeEqual(a, c));
  // Inputs of different lengths compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(KvConstantTimeEqual(a, d));
  EXPECT_TRUE(KvConstantTimeEqual(ByteArray{}, ByteArray{}));
  ByteArray r1 = KvRandomBytes(32), r2 = KvRandomBytes(32);
  EXPECT_EQ(r1.size(), 32u);
  // Two independent 32-byte draws colliding has probability 2^-256, so distinct outputs are
  // expected.
  EXPECT_NE(r1, r2);
  EXPECT_TRUE(KvRandomBytes(0).empty());
}

}  // namespace

// Known-answer tests: every cipher and MAC entry of the SSH tables, made the
// way the client makes them (CreateCipher / MACHashAlgorithm), against the
// published vectors of each algorithm.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHConstants.h"
#include "tests/TestBytes.h"

namespace {

// XORs b into a copy of a over a's length; b must be at least as long as a.
ByteArray Xor(ByteArray a, const ByteArray& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

// Copies n bytes starting at from; from + n must not pass the end of b.
ByteArray Slice(const ByteArray& b, size_t from, size_t n) { return ByteArray(b.begin() + from, b.begin() + from + n); }

// Builds a table entry's cipher the way the client does: CreateCipher by index, key and IV through
// key material, then the direction. Key material is set before Init, and a null from CreateCipher
// is passed back so tests can assert on it with the entry's name.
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

// Runs In through the cipher in one call into a buffer of the same size; the ChaCha keystream test
// relies on a second call on the same object continuing the stream.
ByteArray Crypt(TKvSymmetricCrypto& c, const ByteArray& In, bool Encrypt) {
  ByteArray out(In.size());
  if (Encrypt) c.Encrypt(In.data(), out.data(), In.size());
  else c.Decrypt(In.data(), out.data(), In.size());
  return out;
}

// A block cipher's own published vector: blocks P[i] -> C[i] under one key.
struct TBlockVector {
  // Key is hex; Plain[i] and Cipher[i] are one block pair under that key, kept in order.
  const char* Key;
  std::vector<const char*> Plain, Cipher;
  // Source only names the vector in failure messages.
  const char* Source;
};

// Three block pairs under a three-part key, so CbcFromBlockVector chains all three.
const TBlockVector kTripleDES{"0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123",
                              {"5468652071756663", "6B2062726F776E20", "666F78206A756D70"},
                              {"A826FD8CE53B855F", "CCE21C8112256FE6", "68D5C05DD9B6B900"},
                              "NIST SP 800-67 example (\"The qufck brown fox jump\")"};
// A single block pair, used only by the CTR entry; the Blowfish CBC entry is checked by its own
// stream vector below.
const TBlockVector kBlowfish{"F0E1D2C3B4A5968778695A4B3C2D1E0F", {"FEDCBA9876543210"}, {"93142887EE3BE15C"},
                             "Schneier's variable-key vectors, 16-byte key"};
const TBlockVector kIDEA{"00010002000300040005000600070008", {"0000000100020003"}, {"11FBED2B01986DE5"},
                         "IDEA reference vector (Lai)"};
const TBlockVector kCAST{"0123456712345678234567893456789A", {"0123456789ABCDEF"}, {"238B4FE5847E44B2"},
                         "RFC 2144 B.1, 128-bit key"};
// Twofish: key 0 chain of ecb_tbl.txt (E(0), then E of that), and ecb_ival.txt.
const TBlockVector kTwofish128{"00000000000000000000000000000000",
                               {"00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
                               {"9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419"},
                               "Twofish ecb_tbl.txt, 128-bit key, I=1 and I=2"};
// One block pair each, so these CBC runs check a single block.
const TBlockVector kTwofish192{"0123456789ABCDEFFEDCBA98765432100011223344556677",
                               {"00000000000000000000000000000000"},
                               {"CFD1D2E5A9BE9CDF501F13B892BD2248"},
                               "Twofish ecb_ival.txt, 192-bit key"};
const TBlockVector kTwofish256{"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF",
                               {"00000000000000000000000000000000"},
                               {"37527BE0052334B89F0CFCCAE87CFA20"},
                               "Twofish ecb_ival.txt, 256-bit key"};
// Serpent: NESSIE set 1, vector 0 (key 80 00 .., plaintext 0).
const TBlockVector kSerpent128{"80000000000000000000000000000000", {"00000000000000000000000000000000"},
                               {"264E5481EFF42A4606ABDA06C0BFDA3D"}, "NESSIE Serpent-128 set 1 vector 0"};
// Each Serpent vector is one block; the three key lengths select three different table entries.
const TBlockVector kSerpent192{"800000000000000000000000000000000000000000000000",
                               {"00000000000000000000000000000000"},
                               {"9E274EAD9B737BB21EFCFCA548602689"}, "NESSIE Serpent-192 set 1 vector 0"};
const TBlockVector kSerpent256{"8000000000000000000000000000000000000000000000000000000000000000",
                               {"00000000000000000000000000000000"},
                               {"A223AA1288463C0E2BE38EBD825616C0"}, "NESSIE Serpent-256 set 1 vector 0"};

// CBC with IV 0 over P1, P2^C1, P3^C2 ... gives C1, C2, C3: the block
// vector checks the whole chain.
struct TCbcFromBlocks {
  // Index is the SSH cipher table entry under test; Vector points at the static block vector it
  // must reproduce.
  int Index;
  const TBlockVector* Vector;
};

class CbcFromBlockVector : public ::testing::TestWithParam<TCbcFromBlocks> {};

// With a zero IV, the plaintext is built so each block entering the cipher is the published one:
// block 0 is P1 and block i is P[i] XOR C[i-1], so two blocks give plain = P1 || (P2 ^ C1) and
// expect = C1 || C2.
TEST_P(CbcFromBlockVector, EncryptsAndDecryptsTheChain) {
  const auto& p = GetParam();
  const auto& v = *p.Vector;
  ByteArray key = Hex(v.Key);
  // Block size comes from the first plaintext, e.g. 8 bytes for 16 hex digits; it also sizes the
  // zero IV.
  size_t bs = Hex(v.Plain[0]).size();
  ByteArray plain, expect, prev(bs, 0);
  for (size_t i = 0; i < v.Plain.size(); ++i) {
    ByteArray pi = Xor(Hex(v.Plain[i]), prev);
    plain.insert(plain.end(), pi.begin(), pi.end());
    prev = Hex(v.Cipher[i]);
    expect.insert(expect.end(), prev.begin(), prev.end());
  }
  auto enc = Keyed(p.Index, key, ByteArray(bs, 0), true);
  ASSERT_TRUE(enc) << SSHCiphers[p.Index].Name;
  // The entry must report the vector's block size.
  EXPECT_EQ(enc->BlockSize(), static_cast<int>(bs));
  EXPECT_EQ(ToHex(Crypt(*enc, plain, true)), ToHex(expect)) << SSHCiphers[p.Index].Name << ": " << v.Source;
  // Decryption uses a fresh object with the same zero IV, so no chaining state from encryption
  // carries over.
  auto dec = Keyed(p.Index, key, ByteArray(bs, 0), false);
  EXPECT_EQ(ToHex(Crypt(*dec, expect, false)), ToHex(plain)) << SSHCiphers[p.Index].Name;
}

INSTANTIATE_TEST_SUITE_P(CipherTable, CbcFromBlockVector,
                         ::testing::Values(TCbcFromBlocks{SSH_EA_3DES_CBC, &kTripleDES},
                                           TCbcFromBlocks{SSH_EA_TWOFISH256_CBC, &kTwofish256},
                                           TCbcFromBlocks{SSH_EA_TWOFISH192_CBC, &kTwofish192},
                                           TCbcFromBlocks{SSH_EA_TWOFISH128_CBC, &kTwofish128},
                                           TCbcFromBlocks{SSH_EA_SERPENT256_CBC, &kSerpent256},
                                           TCbcFromBlocks{SSH_EA_SERPENT192_CBC, &kSerpent192},
                                           TCbcFromBlocks{SSH_EA_SERPENT128_CBC, &kSerpent128},
                                           TCbcFromBlocks{SSH_EA_IDEA_CBC, &kIDEA},
                                           TCbcFromBlocks{SSH_EA_CAST128_CBC, &kCAST}));

// CTR: keystream block i is E(IV + i), the counter one big-endian number
// over the whole block. With IV = P1 the first block is the published C1;
// the later ones are checked against the same algorithm's CBC entry (which
// the vectors above check) as the raw block cipher, so a counter that
// steps wrongly after the first block fails too.
class CtrFromBlockVector : public ::testing::TestWithParam<TCbcFromBlocks> {};

// Adds one to the whole buffer as a big-endian number: the last byte steps and each wrap to zero
// carries into the byte before, so ..00 FF becomes ..01 00 and all FF bytes wrap to all zero.
ByteArray Increment(ByteArray Counter) {
  for (size_t i = Counter.size(); i-- > 0;)
    if (++Counter[i] != 0) break;
  return Counter;
}

// Finds the first CBC entry with the same algorithm and key length as the given CTR entry, or -1.
// One block of CBC under a zero IV is the raw block cipher, which serves as the reference.
int CbcEntryOf(int CtrIndex) {
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i)
    if (SSHCiphers[i].Algorithm == SSHCiphers[CtrIndex].Algorithm &&
        SSHCiphers[i].KeyBytes == SSHCiphers[CtrIndex].KeyBytes && SSHCiphers[i].Mode == TKvSymMode::CBC)
      return i;
  return -1;
}

// Two runs: with IV P1 only the first keystream block is checked against the published C1; with
// the altered counter all four blocks are checked against single CBC encryptions of each counter
// value.
TEST_P(CtrFromBlockVector, EveryKeystreamBlockIsTheCipherOfItsCounter) {
  const auto& p = GetParam();
  const auto& v = *p.Vector;
  const char* name = SSHCiphers[p.Index].Name;
  ByteArray key = Hex(v.Key), counter = Hex(v.Plain[0]);
  const size_t bs = counter.size();
  // Four blocks, the last counter carrying into its second byte from the end.
  counter[bs - 1] = 0xFD;
  ByteArray first = Hex(v.Plain[0]);
  // Encrypting zeros returns the keystream itself, since CTR XORs it into the input.
  auto enc = Keyed(p.Index, key, first, true);
  ASSERT_TRUE(enc) << name;
  ByteArray stream = Crypt(*enc, ByteArray(bs * 4, 0), true);
  EXPECT_EQ(ToHex(Slice(stream, 0, bs)), ToHex(Hex(v.Cipher[0]))) << name << ": " << v.Source;
  const int cbc = CbcEntryOf(p.Index);
  ASSERT_GE(cbc, 0) << name;
  // Re-keyed with the altered counter, whose last byte 0xFD gives counters ..FD, ..FE, ..FF, then
  // 00 with the byte before it raised by one.
  enc = Keyed(p.Index, key, counter, true);
  stream = Crypt(*enc, ByteArray(bs * 4, 0), true);
  for (size_t b = 0; b < 4; ++b) {
    // A fresh CBC object per block with a zero IV, so each reference is one raw encryption of that
    // counter.
    auto block = Keyed(cbc, key, ByteArray(bs, 0), true);
    EXPECT_EQ(ToHex(Slice(stream, b * bs, bs)), ToHex(Crypt(*block, counter, true))) << name << " block " << b;
    // Steps the reference counter the same way the cipher must step its own.
    counter = Increment(counter);
  }
}

// Every CTR entry listed here needs a CBC entry of the same algorithm and key length, or the
// ASSERT on CbcEntryOf fails.
INSTANTIATE_TEST_SUITE_P(CipherTable, CtrFromBlockVector,
                         ::testing::Values(TCbcFromBlocks{SSH_EA_3DES_CTR, &kTripleDES},
                                           TCbcFromBlocks{SSH_EA_BLOWFISH_CTR, &kBlowfish},
                                           TCbcFromBlocks{SSH_EA_TWOFISH128_CTR, &kTwofish128},
                                           TCbcFromBlocks{SSH_EA_TWOFISH192_CTR, &kTwofish192},
                                           TCbcFromBlocks{SSH_EA_TWOFISH256_CTR, &kTwofish256},
                                           TCbcFromBlocks{SSH_EA_SERPENT128_CTR, &kSerpent128},
                                           TCbcFromBlocks{SSH_EA_SERPENT192_CTR, &kSerpent192},
                                           TCbcFromBlocks{SSH_EA_SERPENT256_CTR, &kSerpent256},
                                           TCbcFromBlocks{SSH_EA_IDEA_CTR, &kIDEA},
                                           TCbcFromBlocks{SSH_EA_CAST128_CTR, &kCAST}));

// Whole-message vectors: CBC and CTR with their own IV, and RC4 keystreams.
struct TStreamVector {
  // Index is the table entry; Key, IV, Plain and Cipher are hex, and IV is empty for the RC4
  // entries, which take none.
  int Index;
  const char* Key;
  const char* IV;
  const char* Plain;
  const char* Cipher;
  const char* Source;
};

// Adjacent literals join into one plaintext, shared by all the AES CBC and CTR entries below.
const char* kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* kAes128Key = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kAes192Key = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* kAes256Key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// IV for the CBC entries; the CTR entries start their counter from kCtrIV.
const char* kCbcIV = "000102030405060708090a0b0c0d0e0f";
const char* kCtrIV = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// The RC4 entries encrypt zeros, so their expected ciphertext is the keystream itself at the
// offsets named in Source.
const TStreamVector kStreamVectors[] = {
    {SSH_EA_BLOWFISH_CBC, "0123456789ABCDEFF0E1D2C3B4A59687", "FEDCBA9876543210",
     "37363534333231204E6F77206973207468652074696D6520666F722000000000",
     "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC",
     "Schneier's Blowfish CBC vector (\"7654321 Now is the time for \", zero padded)"},
    {SSH_EA_AES256_CBC, kAes256Key, kCbcIV, kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b",
     "NIST SP 800-38A F.2.5"},
    {SSH_EA_AES192_CBC, kAes192Key, kCbcIV, kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd",
     "NIST SP 800-38A F.2.3"},
    {SSH_EA_AES128_CBC, kAes128Key, kCbcIV, kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7",
     "NIST SP 800-38A F.2.1"},
    {SSH_EA_ARCFOUR, "0102030405060708090a0b0c0d0e0f10", "",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "9ac7cc9a609d1ef7b2932899cde41b97 5248c4959014126a6e8a84f11d1a9e1c", "RFC 6229, 128-bit key, offsets 0 and 16"},
    {SSH_EA_DES_CBC, "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6", "FIPS 81 CBC example (\"Now is the time for all \")"},
    {SSH_EA_AES128_CTR, kAes128Key, kCtrIV, kSp80038aPlain,
     "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee",
     "NIST SP 800-38A F.5.1"},
    {SSH_EA_AES192_CTR, kAes192Key, kCtrIV, kSp80038aPlain,
     "1abc932417521ca24f2b0459fe7e6e0b 090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf7 4f78a7f6d29809585a97daec58c6b050",
     "NIST SP 800-38A F.5.3"},
    {SSH_EA_AES256_CTR, kAes256Key, kCtrIV, kSp80038aPlain,
     "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6",
     "NIST SP 800-38A F.5.5"},
    // arcfour128/256 discard 1536 bytes: the keystream starts at offset 1536.
    {SSH_EA_ARCFOUR128, "0102030405060708090a0b0c0d0e0f10", "",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "ffa0b514647ec04f6306b892ae661181 0ee284558a70e8fb861fd23f9ce01a66", "RFC 6229, 128-bit key, offsets 1536 and 1552"},
    {SSH_EA_ARCFOUR256, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", "",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "3e34135c79db010200767651cf263073 5f81980cb7138e377c0bc405858042c3", "RFC 6229, 256-bit key, offsets 1536 and 1552"},
};

class StreamVector : public ::testing::TestWithParam<TStreamVector> {};

// Encrypting and decrypting use separate objects keyed alike, so both start from the same initial
// state.
TEST_P(StreamVector, EncryptsAndDecrypts) {
  const auto& v = GetParam();
  ByteArray plain = Hex(v.Plain), cipher = Hex(v.Cipher);
  auto enc = Keyed(v.Index, Hex(v.Key), Hex(v.IV), true);
  ASSERT_TRUE(enc) << SSHCiphers[v.Index].Name;
  EXPECT_EQ(ToHex(Crypt(*enc, plain, true)), ToHex(cipher)) << SSHCiphers[v.Index].Name << ": " << v.Source;
  auto dec = Keyed(v.Index, Hex(v.Key), Hex(v.IV), false);
  EXPECT_EQ(ToHex(Crypt(*dec, cipher, false)), ToHex(plain)) << SSHCiphers[v.Index].Name;
}

INSTANTIATE_TEST_SUITE_P(CipherTable, StreamVector, ::testing::ValuesIn(kStreamVectors));

// AES-GCM: McGrew and Viega's GCM test cases 4 (AES-128) and 16 (AES-256),
// 96-bit IV, 20 bytes of associated data, 60 bytes of plaintext.
struct TGcmVector {
  // Plaintext, associated data and IV are shared; each entry supplies its key, the expected
  // ciphertext and the tag.
  int Index;
  const char* Key;
  const char* Cipher;
  const char* Tag;
  const char* Source;
};
const char* kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const char* kGcmAAD = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const char* kGcmIV = "cafebabefacedbaddecaf888";
const char* kGcm128Key = "feffe9928665731c6d6a8f9467308308";
const char* kGcm256Key = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* kGcm128Cipher =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091";
const char* kGcm256Cipher =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662";

// The entries whose names end in _OPENSSH must give the same ciphertext and tag as the plain GCM
// entries for the same inputs.
const TGcmVector kGcmVectors[] = {
    {SSH_EA_AES128_GCM, kGcm128Key, kGcm128Cipher, "5bc94fbc3221a5db94fae95ae7121a47", "McGrew-Viega GCM test case 4"},
    {SSH_EA_AES256_GCM, kGcm256Key, kGcm256Cipher, "76fc6ece0f4e1768cddf8853bb2d551b", "McGrew-Viega GCM test case 16"},
    {SSH_EA_AES128_GCM_OPENSSH, kGcm128Key, kGcm128Cipher, "5bc94fbc3221a5db94fae95ae7121a47", "McGrew-Viega GCM test case 4"},
    {SSH_EA_AES256_GCM_OPENSSH, kGcm256Key, kGcm256Cipher, "76fc6ece0f4e1768cddf8853bb2d551b", "McGrew-Viega GCM test case 16"},
};

class GcmVector : public ::testing::TestWithParam<TGcmVector> {};

// The IV slot of the key material stays empty; the 12-byte nonce comes through SetNonce. The order
// is nonce, associated data, then EncryptAEAD, which writes the ciphertext and a 16-byte tag.
TEST_P(GcmVector, SealsOpensAndRefusesAWrongTag) {
  const auto& v = GetParam();
  ByteArray plain = Hex(kGcmPlain), aad = Hex(kGcmAAD), iv = Hex(kGcmIV), cipher = Hex(v.Cipher), tag = Hex(v.Tag);
  auto enc = Keyed(v.Index, Hex(v.Key), {}, true);
  ASSERT_TRUE(enc) << SSHCiphers[v.Index].Name;
  ASSERT_EQ(enc->TagSize(), 16);
  enc->SetNonce(iv.data(), iv.size());
  enc->SetAssociatedData(aad.data(), aad.size());
  ByteArray out(plain.size()), outTag(16);
  enc->EncryptAEAD(plain.data(), out.data(), plain.size(), outTag.data());
  EXPECT_EQ(ToHex(out), ToHex(cipher)) << v.Source;
  EXPECT_EQ(ToHex(outTag), ToHex(tag)) << v.Source;

  auto dec = Keyed(v.Index, Hex(v.Key), {}, false);
  dec->SetNonce(iv.data(), iv.size());
  dec->SetAssociatedData(aad.data(), aad.size());
  ByteArray back(cipher.size());
  // ASSERT, so the tamper checks below only run once the genuine packet opens.
  ASSERT_TRUE(dec->DecryptAEAD(cipher.data(), back.data(), cipher.size(), tag.data()));
  EXPECT_EQ(back, plain);

  // One flipped bit in the tag, the ciphertext or the associated data fails
  // and the same keyed object still opens the genuine packet afterwards.
  ByteArray badTag = tag;
  badTag[15] ^= 1;
  // Each tampered input must fail on its own: the last tag byte, the first ciphertext byte, then
  // one associated-data byte.
  EXPECT_FALSE(dec->DecryptAEAD(cipher.data(), back.data(), cipher.size(), badTag.data()));
  ByteArray badCipher = cipher;
  badCipher[0] ^= 0x80;
  EXPECT_FALSE(dec->DecryptAEAD(badCipher.data(), back.data(), badCipher.size(), tag.data()));
  ByteArray badAad = aad;
  badAad[3] ^= 1;
  dec->SetAssociatedData(badAad.data(), badAad.size());
  EXPECT_FALSE(dec->DecryptAEAD(cipher.data(), back.data(), cipher.size(), tag.data()));
  dec->SetAssociatedData(aad.data(), aad.size());
  EXPECT_TRUE(dec->DecryptAEAD(cipher.data(), back.data(), cipher.size(), tag.data()));
  EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(CipherTable, GcmVector, ::testing::ValuesIn(kGcmVectors));

// Plaintext shared by both ChaCha20 keystream and AEAD vectors below.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

// The RFC8439 construction is set explicitly, since the packet test below sets the other one; the
// object that encrypted also opens the result and refuses a flipped tag.
TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
  // RFC 8439 2.8.2.
  auto c = Keyed(SSH_EA_CHACHA20_POLY1305, Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"), {},
                 true);
  ASSERT_TRUE(c);
  c->SetConstruction(TKvChaChaConstruction::RFC8439);
  ByteArray nonce = Hex("070000004041424344454647"), aad = Hex("50515253c0c1c2c3c4c5c6c7");
  ByteArray plain = BytesOf(kSunscreen);
  c->SetNonce(nonce.data(), nonce.size());
  c->SetAssociatedData(aad.data(), aad.size());
  ByteArray out(plain.size()), tag(16);
  c->EncryptAEAD(plain.data(), out.data(), plain.size(), tag.data());
  EXPECT_EQ(ToHex(out),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(ToHex(tag), "1ae10b594f09e26a7e902ecbd0600691");

  ByteArray back(out.size());
  ASSERT_TRUE(c->DecryptAEAD(out.data(), back.data(), out.size(), tag.data()));
  EXPECT_EQ(back, plain);
  tag[0] ^= 1;
  EXPECT_FALSE(c->DecryptAEAD(out.data(), back.data(), out.size(), tag.data()));
}

TEST(ChaCha20Poly1305, OpenSSHPacketVector) {
  // One chacha20-poly1305@openssh.com packet, sequence number 7, 64-byte key
  // 00 01 .. 3f (main key the first half, length key the second); the
  // expected bytes are asyncssh's implementation of the construction.
  ByteArray key(64);
  for (int i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i);
  ByteArray mainKey(key.begin(), key.begin() + 32), lengthKey(key.begin() + 32, key.end());
  // Twelve bytes ending in 7, the packet's sequence number.
  ByteArray nonce = Hex("000000000000000000000007");
  // The length 0x1c is 28, the body's size: 2 bytes, 12 for the text and 14 appended.
  ByteArray length = Hex("0000001c");
  ByteArray body = Hex("0a5e"), tail = BytesOf("ssh-userauth");
  body.insert(body.end(), tail.begin(), tail.end());
  for (int i = 0; i < 14; ++i) body.push_back(static_cast<uint8_t>(i));

  // The length is encrypted by a bare ChaCha object under the second key half; its four output
  // bytes then serve as the main cipher's associated data.
  auto header = CreateChaChaCipher();
  ASSERT_TRUE(header);
  TKvSymmetricKeyMaterial hm;
  hm.SetKey(lengthKey);
  header->SetKeyMaterial(hm);
  header->InitEncrypt();
  header->SetNonce(nonce.data(), nonce.size());
  ByteArray encLength = Crypt(*header, length, true);
  EXPECT_EQ(ToHex(encLength), "a39afcb6");

  // The main cipher takes the first key half; its tag must cover both the body and the encrypted
  // length given as associated data.
  auto c = Keyed(SSH_EA_CHACHA20_POLY1305_OPENSSH, mainKey, {}, true);
  ASSERT_TRUE(c);
  c->SetConstruction(TKvChaChaConstruction::OpenSSH);
  c->SetNonce(nonce.data(), nonce.size());
  c->SetAssociatedData(encLength.data(), encLength.size());
  ByteArray out(body.size()), tag(16);
  c->EncryptAEAD(body.data(), out.data(), body.size(), tag.data());
  EXPECT_EQ(ToHex(out), "2218663026ae5f2d091fda85a3e7d32d36b1343378e4358a4a6117d2");
  EXPECT_EQ(ToHex(tag), "fe5c81d0c658e2dfc0b3204af02dc94e");

  // A fresh decrypting object set up the same way, not the one that encrypted.
  auto d = Keyed(SSH_EA_CHACHA20_POLY1305_OPENSSH, mainKey, {}, false);
  d->SetConstruction(TKvChaChaConstruction::OpenSSH);
  d->SetNonce(nonce.data(), nonce.size());
  d->SetAssociatedData(encLength.data(), encLength.size());
  ByteArray back(out.size());
  ASSERT_TRUE(d->DecryptAEAD(out.data(), back.data(), out.size(), tag.data()));
  EXPECT_EQ(back, body);
  // The tag covers the encrypted length too.
  ByteArray otherLength = encLength;
  otherLength[3] ^= 1;
  d->SetAssociatedData(otherLength.data(), otherLength.size());
  EXPECT_FALSE(d->DecryptAEAD(out.data(), back.data(), out.size(), tag.data()));
}

// The bare ChaCha cipher: a zero key and zero nonce give the first 64-byte keystream block, read
// by encrypting zeros.
TEST(ChaCha20LengthCipher, Rfc8439KeystreamAndRunOn) {
  auto c = CreateChaChaCipher();
  ASSERT_TRUE(c);
  // RFC 8439 A.1 test vector 1: zero key, zero nonce, block counter 0.
  TKvSymmetricKeyMaterial m;
  m.SetKey(ByteArray(32, 0));
  c->SetKeyMaterial(m);
  c->InitEncrypt();
  ByteArray zero12(12, 0);
  c->SetNonce(zero12.data(), zero12.size());
  EXPECT_EQ(ToHex(Crypt(*c, ByteArray(64, 0), true)),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  // RFC 8439 2.4.2 starts at block 1: the stream runs on past block 0.
  ByteArray key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  m.SetKey(key);
  c->SetKeyMaterial(m);
  c->InitEncrypt();
  ByteArray nonce = Hex("000000000000004a00000000");
  c->SetNonce(nonce.data(), nonce.size());
  // Discards the first 64 bytes so the message is encrypted from block 1, as the vector requires;
  // this relies on Crypt continuing the stream between calls.
  Crypt(*c, ByteArray(64, 0), true);
  EXPECT_EQ(ToHex(Crypt(*c, BytesOf(kSunscreen), true)),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
            "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
            "5af90bbf74a35be6b40b8eedf2785e42874d");
  // A new nonce restarts at block 0: the same bytes as a fresh object.
  c->SetNonce(zero12.data(), zero12.size());
  ByteArray again = Crypt(*c, ByteArray(4, 0), true);
  // m still holds the second key, so this fresh object is keyed exactly like c.
  auto fresh = CreateChaChaCipher();
  fresh->SetKeyMaterial(m);
  fresh->InitEncrypt();
  fresh->SetNonce(zero12.data(), zero12.size());
  EXPECT_EQ(again, Crypt(*fresh, ByteArray(4, 0), true));
}

// MAC entries: each once, through the algorithm the table gives.
struct TMacVector {
  // Mac is the algorithm's full output; only its first min(expected length, MacBytes) bytes are
  // compared, e.g. 12 of the 20 bytes of an HMAC-SHA-1 value for an entry with MacBytes 12.
  int Index;
  const char* Key;  // hex
  const char* Data;  // text
  const char* Mac;  // the full MAC of the algorithm; the entry sends its first MacBytes
  const char* Source;
};

const TMacVector kMacVectors[] = {
    {SSH_MA_HMAC_SHA1, "4a656665", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
     "RFC 2202 HMAC-SHA-1 test 2"},
    {SSH_MA_HMAC_SHA1_96, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "Test With Truncation",
     "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04", "RFC 2202 HMAC-SHA-1 test 5 (96 bits: 4c1a03424b55e07fe7f27be1)"},
    {SSH_MA_HMAC_MD5, "4a656665", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
     "RFC 2202 HMAC-MD5 test 2"},
    {SSH_MA_HMAC_MD5_96, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "Test With Truncation",
     "56461ef2342edc00f9bab995690efd4c", "RFC 2202 HMAC-MD5 test 5 (96 bits: 56461ef2342edc00f9bab995)"},
    {SSH_MA_HMAC_RIPEMD160, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
     "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668", "RFC 2286 HMAC-RIPEMD160 test 1"},
    {SSH_MA_HMAC_RIPEMD, "4a656665", "what do ya want for nothing?", "dda6c0213a485a9e24f4742064a7f033b43c4069",
     "RFC 2286 HMAC-RIPEMD160 test 2"},
    {SSH_MA_HMAC_RIPEMD160_OPENSSH, "4a656665", "what do ya want for nothing?",
     "dda6c0213a485a9e24f4742064a7f033b43c4069", "RFC 2286 HMAC-RIPEMD160 test 2"},
    {SSH_MA_HMAC_SHA256_SSHCOM, "4a656665", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", "RFC 4231 test case 2"},
    {SSH_MA_HMAC_SHA256_96_SSHCOM, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "Test With Truncation",
     "a3b6167473100ee06e0c796c2955552b", "RFC 4231 test case 5 (the RFC gives 128 bits)"},
    {SSH_MA_HMAC_SHA2_256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7", "RFC 4231 test case 1"},
    {SSH_MA_HMAC_SHA2_512, "4a656665", "what do ya want for nothing?",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
     "caeab1a34d4a6b4b636e070a38bce737",
     "RFC 4231 test case 2"},
    {SSH_MA_CHACHA20_POLY1305, "85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
     "Cryptographic Forum Research Group", "a8061dc1305136c6c22b8baf0c0127a9", "RFC 8439 2.5.2"},
};

class MacVector : public ::testing::TestWithParam<TMacVector> {};

TEST_P(MacVector, MatchesThePublishedValue) {
  const auto& v = GetParam();
  const auto& entry = SSHMacs[v.Index];
  // Built through MACHashAlgorithm with the vector's key, as the client builds it, so an entry
  // mapped to the wrong algorithm fails.
  auto mac = KvCreateHashFunction(nullptr, MACHashAlgorithm(v.Index), TKvHMACKeyMaterial(Hex(v.Key)));
  ASSERT_TRUE(mac) << entry.Name;
  ASSERT_TRUE(mac->IsKeyed());
  mac->Update(BytesOf(v.Data));
  ByteArray full = mac->Finish();
  ByteArray expect = Hex(v.Mac);
  // The full output must hold at least the bytes the entry sends.
  ASSERT_GE(full.size(), static_cast<size_t>(entry.MacBytes)) << entry.Name;
  // A published value shorter than MacBytes is compared only as far as it goes.
  size_t n = std::min(expect.size(), static_cast<size_t>(entry.MacBytes));
  EXPECT_EQ(ToHex(Slice(full, 0, n)), ToHex(Slice(expect, 0, n))) << entry.Name << ": " << v.Source;
}

INSTANTIATE_TEST_SUITE_P(MacTable, MacVector, ::testing::ValuesIn(kMacVectors));

// UMAC (RFC 4418 appendix): key "abcdefghijklmnop", nonce "bcdefghi".
struct TUmacVector {
  // Message describes Data in failure output; the three tags are hex of 4, 8 and 12 bytes.
  const char* Message;  // description
  std::string Data;
  const char* Umac32;
  const char* Umac64;
  const char* Umac96;
};

// Concatenates n copies of s; reserving first avoids repeated growth for the 2^20 copy.
std::string Repeat(const std::string& s, size_t n) {
  std::string r;
  r.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

TEST(UMAC, Rfc4418VectorsForEveryUmacEntry) {
  const TUmacVector vectors[] = {
      {"<empty>", "", "113145FB", "6E155FAD26900BE1", "32FEDB100C79AD58F07FF764"},
      {"'a' * 3", "aaa", "3B91D102", "44B5CB542F220104", "185E4FE905CBA7BD85E4C2DC"},
      {"'a' * 2^10", Repeat("a", 1 << 10), "599B350B", "26BF2F5D60118BD9", "7A54ABE04AF82D60FB298C3C"},
      {"'a' * 2^15", Repeat("a", 1 << 15), "58DCF532", "27F8EF643B0D118D", "7B136BD911E4B734286EF2BE"},
      {"'a' * 2^20", Repeat("a", 1 << 20), "DB6364D1", "A4477E87E9F55853", "F8ACFA3AC31CFEEA047F7B11"},
      {"'abc' * 1", "abc", "ABF3A3A0", "D4D7B9F6BD4FBFCF", "883C3D4B97A61976FFCF2323"},
      {"'abc' * 500", Repeat("abc", 500), "ABEB3C8B", "D4CF26DDEFD5C01A", "8824A260C53C66A36C9260A6"},
  };
  // The nonce goes into the key material and is also set again before each message.
  TKvHMACKeyMaterial key(BytesOf("abcdefghijklmnop"), BytesOf("bcdefghi"));
  ByteArray nonce = BytesOf("bcdefghi");
  auto u32 = KvCreateHashFunction(nullptr, MACHashAlgorithm(SSH_MA_UMAC32), key);
  auto u64 = KvCreateHashFunction(nullptr, MACHashAlgorithm(SSH_MA_UMAC64), key);
  auto u96 = KvCreateHashFunction(nullptr, MACHashAlgorithm(SSH_MA_UMAC96), key);
  auto u128 = KvCreateHashFunction(nullptr, MACHashAlgorithm(SSH_MA_UMAC128), key);
  ASSERT_TRUE(u32 && u64 && u96 && u128);
  // Per message each object gets the nonce, the data and one Finish, so the same keyed objects
  // serve all seven messages.
  for (const auto& v : vectors) {
    // The keyed objects are reused: each message only sets its nonce.
    for (auto* f : {u32.get(), u64.get(), u96.get(), u128.get()}) {
      f->SetNonce(nonce);
      f->Update(reinterpret_cast<const uint8_t*>(v.Data.data()), v.Data.size());
    }
    EXPECT_EQ(ToHex(u32->Finish()), ToHex(Hex(v.Umac32))) << v.Message;
    EXPECT_EQ(ToHex(u64->Finish()), ToHex(Hex(v.Umac64))) << v.Message;
    EXPECT_EQ(ToHex(u96->Finish()), ToHex(Hex(v.Umac96))) << v.Message;
    // The RFC has no UMAC-128 column; its first 96 bits are UMAC-96's
    // (same subkeys for the first three iterations, same pad).
    ByteArray t128 = u128->Finish();
    // UMAC-128's tag is 16 bytes; only its first 12 have a reference.
    ASSERT_EQ(t128.size(), 16u);
    EXPECT_EQ(ToHex(Slice(t128, 0, 12)), ToHex(Hex(v.Umac96))) << v.Message;
  }
}

// These entries have no MAC algorithm: MACHashAlgorithm gives Unknown and KvCreateHashFunction
// then returns null rather than some default object.
TEST(MacTable, EntriesWithoutAMacObject) {
  for (int i : {SSH_MA_NONE, SSH_MA_AES128_GCM, SSH_MA_AES256_GCM}) {
    EXPECT_EQ(MACHashAlgorithm(i), TKvHashAlgorithm::Unknown) << SSHMacs[i].Name;
    EXPECT_EQ(KvCreateHashFunction(nullptr, MACHashAlgorithm(i)), nullptr) << SSHMacs[i].Name;
  }
}

}  // namespace

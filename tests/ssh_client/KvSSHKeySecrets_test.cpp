// Private key files leave no secret in freed memory: while a check runs,
// every block handed back is searched for the private values of the test
// keys (as bytes and as Base64 text at each alignment) and for the
// passphrase before it is freed (FreedMemoryScan.h). A block found holding
// one is a copy that nobody wiped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvDER.h"
#include "tests/ssh_client/FreedMemoryScan.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

void AddSecret(const uint8_t* Value, size_t Size, const char* What, const char* WhatText) {
  ASSERT_TRUE(kvfreed::AddSecret(Value, Size, What, WhatText));
}

// The secret INTEGERs (or OCTET STRING) of a provider private key DER.
void AddSecretsOfDER(const uint8_t* Der, size_t Size, int Algorithm) {
  TKvDERReader outer(Der, Size);
  uint8_t tag;
  ByteArray seq, item;
  ASSERT_TRUE(outer.Next(tag, seq));
  TKvDERReader inner(seq);
  static const char* const kRSA[] = {"version", "n", "e", "RSA d", "RSA p", "RSA q", "RSA dP", "RSA dQ", "RSA qInv"};
  static const char* const kRSAText[] = {"", "", "", "RSA d as Base64", "RSA p as Base64", "RSA q as Base64",
                                         "RSA dP as Base64", "RSA dQ as Base64", "RSA qInv as Base64"};
  for (int i = 0; inner.Next(tag, item); ++i) {
    while (!item.empty() && item[0] == 0) item.erase(item.begin());
    if (Algorithm == SSH_KEY_RSA && i >= 3 && i <= 8) AddSecret(item.data(), item.size(), kRSA[i], kRSAText[i]);
    if (Algorithm == SSH_KEY_DSA && i == 5) AddSecret(item.data(), item.size(), "DSA x", "DSA x as Base64");
    if (Algorithm == SSH_KEY_EC && tag == DER_TAG_OCTET_STRING)
      AddSecret(item.data(), item.size(), "EC private scalar", "EC private scalar as Base64");
  }
}

const char kPassphrase[] = "heap-marker passphrase 5e1f";

struct TCase {
  const char* Name;
  int Algorithm;
  TSSHKeyFileFormat Format;
  bool Encrypted;
  uint8_t* File = nullptr;  // malloc'ed: outside the hook
  int FileSize = 0;
};

}  // namespace

// Import and export in every private form, with and without passphrase, the
// key objects destroyed after each: no freed block holds a secret.
TEST(KvSSHKeySecrets, NoSecretLeftInFreedMemory) {
  std::vector<TCase> cases = {
      {"RSA traditional PEM", SSH_KEY_RSA, kffOpenSSH, false},
      {"RSA traditional PEM, encrypted", SSH_KEY_RSA, kffOpenSSH, true},
      {"RSA PKCS#8", SSH_KEY_RSA, kffPKCS8, false},
      {"RSA PKCS#8, encrypted", SSH_KEY_RSA, kffPKCS8, true},
      {"RSA DER", SSH_KEY_RSA, kffRawDER, false},
      {"RSA PuTTY", SSH_KEY_RSA, kffPuTTY, false},
      {"RSA PuTTY, encrypted", SSH_KEY_RSA, kffPuTTY, true},
      {"RSA SSH2 block", SSH_KEY_RSA, kffSSH2, false},
      {"RSA SSH2 block, encrypted", SSH_KEY_RSA, kffSSH2, true},
      {"RSA SSH-1", SSH_KEY_RSA, kffSSH1, false},
      {"RSA SSH-1, encrypted", SSH_KEY_RSA, kffSSH1, true},
      {"DSA traditional PEM, encrypted", SSH_KEY_DSA, kffOpenSSH, true},
      {"DSA PKCS#8", SSH_KEY_DSA, kffPKCS8, false},
      {"DSA PuTTY", SSH_KEY_DSA, kffPuTTY, false},
      {"DSA SSH2 block, encrypted", SSH_KEY_DSA, kffSSH2, true},
      {"EC traditional PEM", SSH_KEY_EC, kffOpenSSH, false},
      {"EC PKCS#8, encrypted", SSH_KEY_EC, kffPKCS8, true},
      {"EC DER", SSH_KEY_EC, kffRawDER, false},
  };

  // Set-up, not searched: the keys, their files and the markers.
  std::string pass(kPassphrase);
  const std::string none;
  {
    std::unique_ptr<TKvSSHKey> keys[3] = {MakePrivateKey(TKvPublicKeyAlgorithm::RSA, 1024),
                                          MakePrivateKey(TKvPublicKeyAlgorithm::DSA),
                                          MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0)};
    for (int a = 0; a < 3; ++a) {
      ASSERT_NE(keys[a], nullptr);
      keys[a]->SetComment(std::string("key comment"));
      const auto& der = keys[a]->PrivateKeyDER();
      AddSecretsOfDER(der.data(), der.size(), keys[a]->Algorithm());
    }
    ASSERT_TRUE(kvfreed::AddMarker(reinterpret_cast<const uint8_t*>(kPassphrase), "passphrase"));
    ASSERT_TRUE(kvfreed::AddMarker(reinterpret_cast<const uint8_t*>(kPassphrase) + sizeof kPassphrase - 1 - kvfreed::kChunk,
                                   "passphrase"));
    for (TCase& c : cases) {
      TKvSSHKey& k = *keys[c.Algorithm];
      k.SetKeyFormat(c.Format);
      TKvPassphrase pp = c.Encrypted ? TKvPassphrase(pass) : TKvPassphrase::None();
      ASSERT_EQ(k.ExportPrivateKey(nullptr, c.FileSize, pp), SSH_KEY_ERROR_BUFFER_TOO_SMALL) << c.Name;
      c.File = static_cast<uint8_t*>(std::malloc(size_t(c.FileSize)));
      ASSERT_EQ(k.ExportPrivateKey(c.File, c.FileSize, pp), 0) << c.Name;
    }
  }

  for (const TCase& c : cases) {
    kvfreed::Arm();
    {
      TKvSSHKey k;
      int r = k.ImportPrivateKey(c.File, size_t(c.FileSize), c.Encrypted ? pass : none);
      EXPECT_EQ(r, 0) << c.Name;
      TKvPassphrase pp = c.Encrypted ? TKvPassphrase(pass) : TKvPassphrase::None();
      // Both calls of the size protocol into the caller's buffer.
      int size = 0;
      EXPECT_EQ(k.ExportPrivateKey(nullptr, size, pp), SSH_KEY_ERROR_BUFFER_TOO_SMALL) << c.Name;
      auto* out = static_cast<uint8_t*>(std::malloc(size_t(size)));
      EXPECT_EQ(k.ExportPrivateKey(out, size, pp), 0) << c.Name;
      std::memset(out, 0, size_t(size));
      std::free(out);
      // And in one call, into the array the key fills.
      {
        std::remove_cvref_t<decltype(k.PrivateKeyDER())> text;
        EXPECT_EQ(k.ExportPrivateKey(text, pp), 0) << c.Name;
      }
      // Copies of the key, and a key cleared by a failed read.
      std::unique_ptr<TKvSSHKey> copy = k.Clone();
      TKvSSHKey other;
      k.CopyTo(other);
      other.Clear();
      EXPECT_NE(other.ImportPrivateKey(c.File, size_t(c.FileSize) / 2, pass), 0) << c.Name;
    }
    EXPECT_EQ(kvfreed::Disarm(), 0) << c.Name << ":\n" << kvfreed::Findings();
  }

  KvSecureWipe(pass);
  for (TCase& c : cases) {
    std::memset(c.File, 0, size_t(c.FileSize));
    std::free(c.File);
  }
}

// Private key files leave no secret in freed memory. This program replaces
// the global operator new and delete: while a check runs, every block handed
// back is searched for the private values of the test keys (as bytes and as
// Base64 text at each alignment) and for the passphrase before it is freed.
// A block found holding one is a copy that nobody wiped. Blocks are zeroed
// when they are allocated and after they are searched, so that a secret left
// by the set-up never shows up in a later block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/crypto/KvBase64.h"
#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvDER.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

// --- the allocator hook (no heap use of its own) ---

constexpr size_t kChunk = 16;
constexpr size_t kMaxMarkers = 8192;
constexpr size_t kHeader = 16;  // keeps malloc's 16-byte alignment

struct TMarker {
  uint8_t Bytes[kChunk];
  const char* What;
  int Next;  // next marker with the same first two bytes
};
TMarker GMarkers[kMaxMarkers];
int GMarkerCount = 0;
int GFirstOf[65536];  // first marker per leading byte pair, -1 for none
bool GArmed = false;
int GLeftovers = 0;
char GFindings[4096];
size_t GFindingsLength = 0;

void Note(const char* Text) {
  size_t n = std::strlen(Text);
  if (GFindingsLength + n + 1 >= sizeof GFindings) return;
  std::memcpy(GFindings + GFindingsLength, Text, n);
  GFindingsLength += n;
  GFindings[GFindingsLength] = 0;
}

void Search(const uint8_t* Block, size_t Size) {
  if (Size < kChunk) return;
  for (size_t i = 0; i + kChunk <= Size; ++i) {
    for (int m = GFirstOf[Block[i] << 8 | Block[i + 1]]; m >= 0; m = GMarkers[m].Next) {
      if (std::memcmp(Block + i, GMarkers[m].Bytes, kChunk) != 0) continue;
      ++GLeftovers;
      char line[160];
      std::snprintf(line, sizeof line, "  %s in a freed block of %zu bytes\n", GMarkers[m].What, Size);
      Note(line);
      return;
    }
  }
}

void* Allocate(size_t Size) {
  auto* raw = static_cast<uint8_t*>(std::malloc(Size + kHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &Size, sizeof Size);
  std::memset(raw + kHeader, 0, Size);
  return raw + kHeader;
}

void Release(void* Block) {
  if (!Block) return;
  uint8_t* raw = static_cast<uint8_t*>(Block) - kHeader;
  size_t size;
  std::memcpy(&size, raw, sizeof size);
  if (GArmed) Search(static_cast<uint8_t*>(Block), size);
  std::memset(Block, 0, size);
  std::free(raw);
}

}  // namespace

void* operator new(size_t Size) {
  void* p = Allocate(Size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t Size) { return operator new(Size); }
void* operator new(size_t Size, const std::nothrow_t&) noexcept { return Allocate(Size); }
void* operator new[](size_t Size, const std::nothrow_t&) noexcept { return Allocate(Size); }
void operator delete(void* Block) noexcept { Release(Block); }
void operator delete[](void* Block) noexcept { Release(Block); }
void operator delete(void* Block, size_t) noexcept { Release(Block); }
void operator delete[](void* Block, size_t) noexcept { Release(Block); }
void operator delete(void* Block, const std::nothrow_t&) noexcept { Release(Block); }
void operator delete[](void* Block, const std::nothrow_t&) noexcept { Release(Block); }

namespace {

void AddMarker(const uint8_t* Bytes, const char* What) {
  if (GMarkerCount == 0) std::fill(std::begin(GFirstOf), std::end(GFirstOf), -1);
  ASSERT_LT(GMarkerCount, int(kMaxMarkers));
  TMarker& m = GMarkers[GMarkerCount];
  std::memcpy(m.Bytes, Bytes, kChunk);
  m.What = What;
  int key = Bytes[0] << 8 | Bytes[1];
  m.Next = GFirstOf[key];
  GFirstOf[key] = GMarkerCount++;
}

// Every 16-byte window of the value at a step of 8, the last one too, and the
// Base64 text of the value at each of the three group alignments in windows
// of 16 characters on group boundaries: a copy of 24 bytes or more of the
// value, or of its Base64 text, is found wherever it starts.
void AddSecret(const uint8_t* Value, size_t Size, const char* What, const char* WhatText) {
  if (Size < kChunk) return;
  for (size_t i = 0; i + kChunk <= Size; i += 8) AddMarker(Value + i, What);
  AddMarker(Value + Size - kChunk, What);
  for (size_t k = 0; k < 3; ++k) {
    size_t groups = (Size - k) / 3;
    std::string b64 = KvBase64Encode(Value + k, groups * 3);
    for (size_t i = 0; i + kChunk <= b64.size(); i += 4)
      AddMarker(reinterpret_cast<const uint8_t*>(b64.data()) + i, WhatText);
  }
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
    AddMarker(reinterpret_cast<const uint8_t*>(kPassphrase), "passphrase");
    AddMarker(reinterpret_cast<const uint8_t*>(kPassphrase) + sizeof kPassphrase - 1 - kChunk, "passphrase");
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
    GLeftovers = 0;
    GFindingsLength = 0;
    GFindings[0] = 0;
    GArmed = true;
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
    GArmed = false;
    EXPECT_EQ(GLeftovers, 0) << c.Name << ":\n" << GFindings;
  }

  KvSecureWipe(pass);
  for (TCase& c : cases) {
    std::memset(c.File, 0, size_t(c.FileSize));
    std::free(c.File);
  }
}

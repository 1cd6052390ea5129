// TKvSSHMemoryKeyStorage: the list, its files and its use from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kvkeystoreXXXXXX";
    FPath = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(FPath); }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }

 private:
  fs::path FPath;
};

std::string ReadAll(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

// Adding by pointer and by reference each stores a copy, and a null pointer is ignored, so the
// count is 2. Later changes to the original therefore never reach the stored keys.
TEST(KvSSHMemoryKeyStorage, AddStoresIndependentCopies) {
  TKvSSHMemoryKeyStorage s;
  auto k = MakeRSAKey();
  s.Add(k.get());
  s.Add(*k);
  s.Add(nullptr);
  ASSERT_EQ(s.Count(), 2);
  EXPECT_NE(s.Keys(0), k.get());
  EXPECT_NE(s.Keys(0), s.Keys(1));
  EXPECT_EQ(s.IndexOf(*k), 0);
  auto before = s.Keys(0)->PublicKeyDigestSHA1();
  // IndexOf matches on the public part. After the original's modulus is replaced, the stored copy
  // keeps its old digest and no stored key equals the changed original, so the lookup gives -1.
  k->SetRSAModulus(ByteArray(128, 0x55));
  EXPECT_EQ(s.Keys(0)->PublicKeyDigestSHA1(), before);
  EXPECT_EQ(s.IndexOf(*k), -1);
  s.Remove(2);  // Count: nothing
  EXPECT_EQ(s.Count(), 2);
  s.Remove(0);
  EXPECT_EQ(s.Count(), 1);
  // Asking for the index just past the end gives nullptr, while a negative index throws
  // std::out_of_range.
  EXPECT_EQ(s.Keys(1), nullptr);
  EXPECT_THROW(s.Keys(-1), std::out_of_range);
  EXPECT_THROW(s.Remove(-1), std::out_of_range);
  TKvSSHKey empty;
  s.Add(empty);
  EXPECT_EQ(s.IndexOf(empty), -1) << "a key without public part matches nothing";
  s.Clear();
  EXPECT_EQ(s.Count(), 0);
}

// Each exported line loses its last character, the line end written by ExportText, so only sep
// separates the keys. The separator is also put in front, which adds blank lines at the start that
// must be skipped. The text after the SSH-1 key becomes that key's comment.
TEST(KvSSHMemoryKeyStorage, LoadsEveryLineEndingAndSSH1Lines) {
  auto rsa = MakeRSAKey();
  auto ec = MakeECKey(1);
  auto old = MakeRSAKey(1024);
  std::string a = ExportText(*rsa, kffOpenSSH), b = ExportText(*ec, kffOpenSSH), c = ExportText(*old, kffSSH1);
  a.pop_back();
  b.pop_back();
  c.pop_back();
  for (const char* sep : {"\n", "\r\n", "\r", "\r\n\r\n\n"}) {
    TKvSSHMemoryKeyStorage s;
    std::istringstream in(std::string(sep) + a + sep + b + sep + c + " trailing comment");
    EXPECT_EQ(s.LoadFromStream(in), 0);
    // sep[0] is 10 for the "\n" case and 13 for the others.
    ASSERT_EQ(s.Count(), 3) << "separator " << int(sep[0]);
    EXPECT_EQ(s.IndexOf(*rsa), 0);
    EXPECT_EQ(s.IndexOf(*ec), 1);
    EXPECT_EQ(s.IndexOf(*old), 2);
    EXPECT_EQ(StringOf(s.Keys(2)->Comment()), "trailing comment");
    for (int i = 0; i < 3; ++i) {
      // With "\r\n" endings, the carriage return must not stay at the end of any comment.
      for (uint8_t ch : s.Keys(i)->Comment()) EXPECT_NE(ch, '\r');
    }
  }
}

// The malformed middle line is skipped and its error is returned, but the keys on either side of
// it are still loaded.
TEST(KvSSHMemoryKeyStorage, BadLineIsSkippedAndReported) {
  auto rsa = MakeRSAKey();
  auto ec = MakeECKey();
  std::istringstream in(ExportText(*rsa, kffOpenSSH) + "ssh-rsa AAAAnot-base64\n" + ExportText(*ec, kffOpenSSH));
  TKvSSHMemoryKeyStorage s;
  EXPECT_EQ(s.LoadFromStream(in), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
  EXPECT_EQ(s.Count(), 2);
}

TEST(KvSSHMemoryKeyStorage, LoadFromStreamStartsAtThePositionAndHonoursCount) {
  auto rsa = MakeRSAKey();
  auto ec = MakeECKey();
  std::string first = ExportText(*rsa, kffOpenSSH);
  std::istringstream in("garbage line\n" + first + ExportText(*ec, kffOpenSSH));
  // "garbage line\n" is 12 characters plus the newline, so position 13 is the start of the RSA
  // line. The count first.size() then covers exactly that line, and the later count of 0 reads on
  // to the end.
  in.seekg(13);
  TKvSSHMemoryKeyStorage s;
  EXPECT_EQ(s.LoadFromStream(in, first.size()), 0);
  ASSERT_EQ(s.Count(), 1);
  EXPECT_EQ(s.IndexOf(*rsa), 0);
  EXPECT_EQ(s.LoadFromStream(in, 0), 0);
  EXPECT_EQ(s.Count(), 2);
}

// A private RSA key set to the SSH2 block format is still written as a one-line "ssh-rsa" entry
// with its comment. It is followed by the curve-2 EC line, and the file ends in a newline. Reading
// the file back gives public keys that still match the private original.
TEST(KvSSHMemoryKeyStorage, SavesOnlyPublicLines) {
  TempDir dir;
  TKvSSHMemoryKeyStorage s;
  auto priv = MakeRSAKey(1024, true);
  priv->SetComment(std::string("me@there"));
  priv->SetKeyFormat(kffSSH2);
  s.Add(*priv);
  s.Add(*MakeECKey(2));
  std::string path = dir.File("trusted");
  ASSERT_EQ(s.SaveToFile(path), 0);
  std::string text = ReadAll(path);
  EXPECT_TRUE(text.starts_with("ssh-rsa ")) << text;
  EXPECT_NE(text.find(" me@there\necdsa-sha2-nistp521 "), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
  TKvSSHMemoryKeyStorage back;
  EXPECT_EQ(back.LoadFromFile(path), 0);
  ASSERT_EQ(back.Count(), 2);
  EXPECT_FALSE(back.Keys(0)->IsPrivate());
  EXPECT_EQ(back.IndexOf(*priv), 0);
  EXPECT_EQ(s.Keys(0)->KeyFormat(), kffSSH2) << "saving must not change the stored key";
}

// A comment with a newline would write a second key line. SaveToFile rejects it with
// SSH_KEY_ERROR_ENCODING, keeps the earlier file byte for byte, and leaves no other file in the
// directory.
TEST(KvSSHMemoryKeyStorage, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  std::string path = dir.File("trusted");
  TKvSSHMemoryKeyStorage s;
  s.Add(*MakeRSAKey());
  ASSERT_EQ(s.SaveToFile(path), 0);
  std::string before = ReadAll(path);
  auto bad = MakeECKey();
  bad->SetComment(std::string("x\nssh-rsa AAAAB3Nza injected"));
  s.Add(*bad);
  EXPECT_EQ(s.SaveToFile(path), SSH_KEY_ERROR_ENCODING);
  EXPECT_EQ(ReadAll(path), before);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "temporary file left behind";
  std::ostringstream out;
  EXPECT_EQ(s.SaveToStream(out), SSH_KEY_ERROR_ENCODING);
  EXPECT_EQ(out.str(), before) << "the good keys are still written to a stream";
}

// A path that cannot be opened raises std::ios_base::failure instead of returning an error code.
TEST(KvSSHMemoryKeyStorage, FileErrorsRaise) {
  TKvSSHMemoryKeyStorage s;
  EXPECT_THROW(s.LoadFromFile("/nonexistent/dir/keys"), std::ios_base::failure);
  EXPECT_THROW(s.SaveToFile("/nonexistent/dir/keys"), std::ios_base::failure);
}

// One thread adds keys behind a resident key and removes them from the
// back, another looks keys up: every answer is one the list could have
// given at some moment, and the resident key, the only one whose pointer
// is used, is always found where it is.
TEST(KvSSHMemoryKeyStorage, IndexOfAndRemoveFromTwoThreads) {
  TKvSSHMemoryKeyStorage s;
  auto resident = MakeRSAKey();
  s.Add(*resident);
  std::vector<std::unique_ptr<TKvSSHKey>> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(MakeECKey(i % 3));
  auto stranger = MakeECKey(0);  // never stored
  const ByteArray residentDigest = resident->PublicKeyDigestSHA1();
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread writer([&] {
    // In each round, keys j = 0..3 are added at indices 1..4 and then removed from the back until
    // only the resident key at index 0 is left.
    for (int round = 0; round < 300; ++round) {
      for (auto& k : keys) s.Add(*k);
      while (s.Count() > 1) s.Remove(s.Count() - 1);
      ++rounds;
    }
    stop = true;
  });
  int found = 0, wrong = 0, passes = 0;
  // The passes == 0 test makes the reader do at least one full pass even if the writer is done
  // before the loop starts.
  while (!stop || passes == 0) {
    ++passes;
    if (s.IndexOf(*resident) != 0) ++wrong;
    if (s.IndexOf(*stranger) != -1) ++wrong;
    for (size_t j = 0; j < keys.size(); ++j) {
      const int i = s.IndexOf(*keys[j]);
      // Key j is stored at 1 + j or not at all.
      if (i >= 0) ++found;
      if (i != -1 && i != int(j) + 1) ++wrong;
    }
    // The resident key is never removed, so this pointer and its digest can be used while the
    // writer runs.
    TKvSSHKey* first = s.Keys(0);
    if (!first || first->PublicKeyDigestSHA1() != residentDigest) ++wrong;
  }
  writer.join();
  EXPECT_EQ(wrong, 0);
  // All 300 rounds ran, and the list ends with the resident key alone, so new keys go to the end
  // again.
  EXPECT_EQ(rounds.load(), 300);
  ASSERT_EQ(s.Count(), 1);
  EXPECT_EQ(s.IndexOf(*resident), 0);
  for (auto& k : keys) {
    s.Add(*k);
    EXPECT_EQ(s.IndexOf(*k), s.Count() - 1);
  }
  SUCCEED() << found << " hits in " << passes << " passes";
}

// A crypto provider manager that is a component: its destruction leaves no
// pointer to it in the storage or in the keys the storage holds.
TEST(KvSSHMemoryKeyStorage, ADestroyedCryptoProviderManagerIsForgotten) {
  // The manager is both a crypto provider manager and a component. Destroying it must clear the
  // pointer in the storage and in every key it holds.
  struct TComponentManager : TKvCryptoProviderManager, TKvComponent {};
  TKvSSHMemoryKeyStorage s;
  auto manager = std::make_unique<TComponentManager>();
  s.SetCryptoProviderManager(manager.get());
  auto k = MakeRSAKey();
  s.Add(*k);
  ASSERT_EQ(s.Keys(0)->CryptoProviderManager(), manager.get());
  manager.reset();
  EXPECT_EQ(s.CryptoProviderManager(), nullptr);
  EXPECT_EQ(s.Keys(0)->CryptoProviderManager(), nullptr);
  // A manager that is no component is kept as it is; switching away from a
  // component drops its notice.
  TKvCryptoProviderManager plain;
  auto other = std::make_unique<TComponentManager>();
  s.SetCryptoProviderManager(other.get());
  s.SetCryptoProviderManager(&plain);
  other.reset();
  EXPECT_EQ(s.CryptoProviderManager(), &plain);
  // plain is declared after s and so is destroyed first. Setting nullptr here means the storage no
  // longer points at it by then.
  s.SetCryptoProviderManager(nullptr);
}

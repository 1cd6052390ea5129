// The trusted host key file: what a line must be to count, what is left out
// and said, the check of a server's key against what was loaded, and the
// error a connect gets when no key can be trusted (missing, empty or
// unreadable file: never a trust on first use).
#include "station/core/VeltraHostKeys.h"

#include <gtest/gtest.h>

#include "platform/os/KvOsDoubles.h"
#include "tests/station/TempDir.h"

namespace {

const std::string kEcdsa256 =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBDDskVMwLGjtZEXNBVwE/kfbVSzIo02JyitX64k"
    "fledUQ7kls67qYXyU2A2NABExSXeWTRzHPK3DWzJw4OQZvds= serveur-a";
const std::string kRsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQCxOqgeauicxx5DmS1dOjOfT49zUo9T2I9vrJbApWW088DPA2m8cmLZUDsZ1jYU3Krxh+4FlHq"
    "Dx7lahNqRZ5HSwGvBjKanRJKadFgvxgzE3kbSexbaHvH+OHPUxoEZgIP5ejmQkhkbpxEqPCSfVYvETYn4EuJe5vF9eZVKoD3PzQ== serveur b";
const std::string kEd25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIF2t21nDKz41O8GfqcUT+0R6c0NGPa9Zj5KzSnmAB/nU ed";
const std::string kEcdsa384 =
    "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBGe78BU6I6CdCkQ22T4DextVas9ImUvS6JhBhIn9"
    "grXv6IuH9VpcmC0Cc16hSYw6dF1meTJILvcNUfwiciUKQDMUSkI7HfCoZFLWVE7PTQy6yVOMTFou++gktCIuYl3fCA== autre";

// A key read from Line (held by the pointer: keys are not copied).
std::unique_ptr<TKvSSHKey> KeyOf(const std::string& Line) {
  auto K = std::make_unique<TKvSSHKey>();
  EXPECT_EQ(K->ImportPublicKey(Line), 0) << Line;
  return K;
}

TEST(VeltraHostKeys, WhichLinesCountAndWhichAreLeftOutWithTheirLineNumber) {
  struct TCase {
    const char* Name;
    std::string Text;
    int Keys;
    std::vector<int> SkippedLines;
  } Cases[] = {
      {"empty", "", 0, {}},
      {"comments and blanks", "# trusted servers\n\n   \t\n  # indented comment\r\n", 0, {}},
      {"two keys, LF", kEcdsa256 + "\n" + kRsa + "\n", 2, {}},
      {"CR LF, no last line end, blanks around", "  " + kEcdsa256 + " \r\n\t" + kRsa, 2, {}},
      {"UTF-8 mark of an editor", "\xEF\xBB\xBF" + kRsa + "\n", 1, {}},
      {"same key twice is one", kRsa + "\n" + kRsa + "\n", 1, {}},
      {"unsupported type", "# a\n" + kEd25519 + "\n" + kRsa + "\n", 1, {2}},
      {"bad base64", "ssh-rsa AAAA!!!notbase64 x\n" + kEcdsa256 + "\n", 1, {1}},
      {"truncated key", kRsa.substr(0, 60) + "\n", 0, {1}},
      {"known-hosts form with a host first", "127.0.0.1 " + kRsa + "\n", 0, {1}},
      {"armoured block lines", "---- BEGIN SSH2 PUBLIC KEY ----\nAAAAB3Nza\n---- END SSH2 PUBLIC KEY ----\n", 0,
       {1, 2, 3}},
      {"binary junk", std::string("\x01\x02\xff garbage\n") + kEcdsa256, 1, {1}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TKvSSHMemoryKeyStorage S;
    const TVeltra_HostKeyFile F = VeltraLoadHostKeyText(C.Text, VeltraHostKeyFileName, S);
    EXPECT_EQ(F.State, TVeltra_HostKeyFileState::Loaded);
    EXPECT_EQ(F.Keys, C.Keys);
    EXPECT_EQ(S.Count(), C.Keys);
    ASSERT_EQ(F.Skipped.size(), C.SkippedLines.size());
    for (size_t I = 0; I < C.SkippedLines.size(); ++I)
      EXPECT_NE(F.Skipped[I].find("Veltra_HostKeys.pub ligne " + std::to_string(C.SkippedLines[I]) + " ignorée"),
                std::string::npos)
          << F.Skipped[I];
  }
  // The log names the refused line's type, and nothing of a binary line but
  // printable characters.
  TKvSSHMemoryKeyStorage S;
  auto F = VeltraLoadHostKeyText(kEd25519 + "\n" + std::string("\x01\x1b[2Jzz\n"), "k.pub", S);
  ASSERT_EQ(F.Skipped.size(), 2u);
  EXPECT_EQ(F.Skipped[0], "k.pub ligne 1 ignorée: clé illisible ou d'un type non pris en charge (ssh-ed25519)");
  EXPECT_EQ(F.Skipped[1], "k.pub ligne 2 ignorée: clé illisible ou d'un type non pris en charge (??[2Jzz)");
}

TEST(VeltraHostKeys, OnlyAKeyOfTheFileIsTrusted) {
  TKvSSHMemoryKeyStorage S;
  VeltraLoadHostKeyText(kEcdsa256 + "\n" + kRsa + "\n", VeltraHostKeyFileName, S);
  EXPECT_TRUE(VeltraHostKeyTrusted(S, *KeyOf(kEcdsa256)));
  EXPECT_TRUE(VeltraHostKeyTrusted(S, *KeyOf(kRsa)));
  // The comment is no part of a key.
  EXPECT_TRUE(VeltraHostKeyTrusted(S, *KeyOf(kRsa.substr(0, kRsa.rfind(' ')) + " renamed")));
  EXPECT_FALSE(VeltraHostKeyTrusted(S, *KeyOf(kEcdsa384)));
  EXPECT_FALSE(VeltraHostKeyTrusted(S, TKvSSHKey()));

  // A new load replaces what the storage held.
  VeltraLoadHostKeyText(kEcdsa384 + "\n", VeltraHostKeyFileName, S);
  EXPECT_TRUE(VeltraHostKeyTrusted(S, *KeyOf(kEcdsa384)));
  EXPECT_FALSE(VeltraHostKeyTrusted(S, *KeyOf(kRsa)));
  // With nothing loaded nothing is trusted.
  VeltraLoadHostKeyText("", VeltraHostKeyFileName, S);
  EXPECT_FALSE(VeltraHostKeyTrusted(S, *KeyOf(kEcdsa384)));
}

TEST(VeltraHostKeys, TheFileMissingEmptyUnreadableOrGoodAndWhatAConnectIsTold) {
  TTempDir Dir;
  TKvFaultyFileSystem Fs;
  const std::string Path = Dir / VeltraHostKeyFileName;
  TKvSSHMemoryKeyStorage S;
  S.Add(*KeyOf(kRsa));  // whatever was there before goes at each load

  auto F = VeltraLoadHostKeyFile(Fs, Path, S);
  EXPECT_EQ(F.State, TVeltra_HostKeyFileState::Missing);
  EXPECT_EQ(S.Count(), 0);
  EXPECT_EQ(VeltraHostKeyConnectError(F, S),
            "Aucune clé serveur de confiance, connexion refusée: Veltra_HostKeys.pub est absent du dossier du "
            "programme");

  Dir.Write(VeltraHostKeyFileName, "# nothing yet\n");
  F = VeltraLoadHostKeyFile(Fs, Path, S);
  EXPECT_EQ(F.State, TVeltra_HostKeyFileState::Loaded);
  EXPECT_EQ(VeltraHostKeyConnectError(F, S),
            "Aucune clé serveur de confiance, connexion refusée: Veltra_HostKeys.pub ne contient aucune clé "
            "utilisable");

  Dir.Write(VeltraHostKeyFileName, kEd25519 + "\n");  // only a key of a kind the client cannot check
  F = VeltraLoadHostKeyFile(Fs, Path, S);
  EXPECT_EQ(F.Skipped.size(), 1u);
  EXPECT_NE(VeltraHostKeyConnectError(F, S).find("ne contient aucune clé utilisable"), std::string::npos);

  Dir.Write(VeltraHostKeyFileName, kRsa + "\n");
  Fs.FailRead.insert(Path);
  F = VeltraLoadHostKeyFile(Fs, Path, S);
  EXPECT_EQ(F.State, TVeltra_HostKeyFileState::Unreadable);
  EXPECT_EQ(S.Count(), 0);
  EXPECT_EQ(VeltraHostKeyConnectError(F, S),
            "Aucune clé serveur de confiance, connexion refusée: Veltra_HostKeys.pub est illisible (Impossible de "
            "lire " + Path + ")");
  Fs.FailRead.clear();

  F = VeltraLoadHostKeyFile(Fs, Path, S);
  EXPECT_EQ(F.State, TVeltra_HostKeyFileState::Loaded);
  EXPECT_EQ(F.Keys, 1);
  EXPECT_EQ(VeltraHostKeyConnectError(F, S), "");
  EXPECT_TRUE(VeltraHostKeyTrusted(S, *KeyOf(kRsa)));

  // Too large to be a list of keys, or a folder in its place: unreadable.
  Dir.Write(VeltraHostKeyFileName, kRsa + "\n" + std::string(VeltraHostKeyFileMaxSize, '#'));
  F = VeltraLoadHostKeyFile(Fs, Path, S);
  EXPECT_EQ(F.State, TVeltra_HostKeyFileState::Unreadable);
  EXPECT_EQ(S.Count(), 0);
  std::filesystem::remove(Path);
  std::filesystem::create_directory(Path);
  F = VeltraLoadHostKeyFile(Fs, Path, S);
  EXPECT_EQ(F.State, TVeltra_HostKeyFileState::Unreadable);
  EXPECT_NE(VeltraHostKeyConnectError(F, S).find("est illisible"), std::string::npos);
}

}  // namespace

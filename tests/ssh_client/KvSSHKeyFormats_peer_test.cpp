// Public key formats against the real tools: keys made by ssh-keygen and
// puttygen are imported in every form the tools write, and what we write is
// read back by the tools; fingerprints agree with ssh-keygen's.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "platform/crypto/KvBase64.h"
#include "platform/crypto/KvPEM.h"
#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/platform/KvToolRunner.h"

namespace {

// This is ssh-keygen's MD5 fingerprint form: lowercase hex bytes joined by colons, with no colon
// before the first.
std::string Hex(const ByteArray& D) {
  std::string r;
  char b[4];
  for (size_t i = 0; i < D.size(); ++i) {
    std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", D[i]);
    r += b;
  }
  return r;
}

// ssh-keygen prints SHA-1 and SHA-256 fingerprints as base64 with the trailing '=' padding
// removed.
std::string Unpadded(const ByteArray& D) {
  std::string s = KvBase64Encode(D);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The fingerprint field of "bits FP comment (TYPE)".
std::string Field2(const std::string& Line) {
  // The first whitespace token is the bit count, and the second is the fingerprint with its "MD5:"
  // or "SHA256:" prefix.
  std::istringstream in(Line);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

struct ToolKey {
  const char* Tool;  // "ssh-keygen" or "puttygen"
  const char* Type;
  int Bits;
};

std::string Name(const ToolKey& K) { return std::string(K.Tool) + " " + K.Type + " " + std::to_string(K.Bits); }

const ToolKey kToolKeys[] = {
    {"ssh-keygen", "rsa", 1024}, {"ssh-keygen", "rsa", 2048}, {"ssh-keygen", "rsa", 3072},
    {"ssh-keygen", "rsa", 4096}, {"ssh-keygen", "dsa", 1024}, {"ssh-keygen", "ecdsa", 256},
    {"ssh-keygen", "ecdsa", 384}, {"ssh-keygen", "ecdsa", 521}, {"puttygen", "rsa", 2048},
    {"puttygen", "dsa", 1024},   {"puttygen", "dsa", 2048},   {"puttygen", "ecdsa", 256},
    {"puttygen", "ecdsa", 384},  {"puttygen", "ecdsa", 521},
};

// Any type other than "rsa" or "dsa" is taken as ECDSA.
TKvPublicKeyAlgorithm AlgorithmOf(const char* Type) {
  std::string t = Type;
  return t == "rsa" ? TKvPublicKeyAlgorithm::RSA : t == "dsa" ? TKvPublicKeyAlgorithm::DSA : TKvPublicKeyAlgorithm::ECDSA;
}

std::unique_ptr<TKvPublicKeyMaterial> NewMaterial(TKvPublicKeyAlgorithm A) {
  switch (A) {
    case TKvPublicKeyAlgorithm::RSA: return std::make_unique<TKvRSAKeyMaterial>();
    case TKvPublicKeyAlgorithm::DSA: return std::make_unique<TKvDSAKeyMaterial>();
    default: return std::make_unique<TKvECKeyMaterial>();
  }
}

// SetKeyFormat stays on K after the call, so a later export of the same key picks the format again
// itself.
std::string ExportAs(TKvSSHKey& K, TSSHKeyFileFormat F, uint8_t LineEnding) {
  K.SetKeyFormat(F);
  ByteArray out;
  EXPECT_EQ(K.ExportPublicKey(out, LineEnding), 0);
  return StringOf(out);
}

}  // namespace

TEST(KvSSHKeyFormatsPeer, ToolKeysRoundTripEveryPublicForm) {
  TKvToolDir dir;
  // The empty file serves as puttygen's passphrase file, which leaves the private key unencrypted.
  dir.Write("empty", std::string());
  for (const auto& tk : kToolKeys) {
    SCOPED_TRACE(Name(tk));
    std::string bits = std::to_string(tk.Bits);
    std::string line, rfc;
    if (std::string(tk.Tool) == "ssh-keygen") {
      // The old files are removed first so that each iteration's ssh-keygen writes a fresh k and
      // k.pub.
      dir.Run("rm -f k k.pub && ssh-keygen -q -t " + std::string(tk.Type) + " -b " + bits + " -N '' -C 'user@host' -f k");
      line = dir.Read("k.pub");
      rfc = dir.Run("ssh-keygen -e -m RFC4716 -f k.pub");
    } else {
      dir.Run("rm -f k.ppk && puttygen -q -t " + std::string(tk.Type) + " -b " + bits +
              " -C 'user@host' --new-passphrase empty -o k.ppk");
      line = dir.Run("puttygen k.ppk -O public-openssh");
      // The puttygen key's OpenSSH line is written to k.pub, so the fingerprint commands below
      // read the same path for both tools.
      dir.Write("k.pub", line);
      rfc = dir.Run("puttygen k.ppk -O public");
    }
    std::string md5 = Field2(dir.Run("ssh-keygen -l -E md5 -f k.pub"));
    std::string sha1 = Field2(dir.Run("ssh-keygen -l -E sha1 -f k.pub"));
    std::string sha256 = Field2(dir.Run("ssh-keygen -l -E sha256 -f k.pub"));
    // Only the MD5 prefix is asserted; if it is missing, the tool run failed and the comparisons
    // would be meaningless.
    ASSERT_TRUE(md5.starts_with("MD5:")) << md5;

    // Import: the OpenSSH line and the RFC 4716 block give the same key,
    // with the tool's fingerprints.
    TKvSSHKey fromLine, fromBlock;
    ASSERT_EQ(fromLine.ImportPublicKey(line), 0) << line;
    ASSERT_EQ(fromBlock.ImportPublicKey(rfc), 0) << rfc;
    EXPECT_EQ(StringOf(fromLine.Comment()), "user@host");
    EXPECT_EQ(fromBlock.KeyFormat(), kffSSH2);
    // The RFC 4716 Comment header keeps its surrounding quotes on import.
    EXPECT_TRUE(StringOf(fromBlock.Comment()).starts_with("\"")) << "quotes are kept as they stand";
    ASSERT_NE(fromLine.KeyMaterial(), nullptr);
    EXPECT_EQ(fromLine.KeyMaterial()->Bits(), tk.Bits);
    for (TKvSSHKey* k : {&fromLine, &fromBlock}) {
      // Both imports must give all three fingerprints as ssh-keygen printed them.
      EXPECT_EQ("MD5:" + Hex(k->PublicKeyDigestMD5()), md5);
      EXPECT_EQ("SHA1:" + Unpadded(k->PublicKeyDigestSHA1()), sha1);
      EXPECT_EQ("SHA256:" + Unpadded(k->PublicKeyDigestSHA256()), sha256);
    }
    std::string fields = KeyFields(line);
    ByteArray blob;
    // The part after the first space of KeyFields is base64, so the tool's key blob can be
    // compared byte for byte.
    ASSERT_TRUE(KvBase64Decode(fields.substr(fields.find(' ') + 1), blob));
    EXPECT_EQ(fromLine.PublicKeyBlob(), blob) << "rebuilt blob differs from the tool's";

    // Export: our OpenSSH line and our RFC 4716 block (each line ending) are
    // read by ssh-keygen and puttygen as the same key.
    dir.Write("ours.pub", ExportAs(fromBlock, kffOpenSSH, SSH_LINE_END_LF));
    // The export comes from the block import, so the OpenSSH line is rebuilt from RFC 4716 input.
    EXPECT_EQ(KeyFields(dir.Read("ours.pub")), fields);
    EXPECT_EQ(Field2(dir.Run("ssh-keygen -l -E sha256 -f ours.pub")), sha256);
    // puttygen prints the MD5 hex without the "MD5:" prefix, so only the part after it is searched
    // for.
    EXPECT_NE(dir.Run("puttygen ours.pub -l -E md5").find(md5.substr(4)), std::string::npos);
    for (uint8_t le : {SSH_LINE_END_LF, SSH_LINE_END_CRLF}) {
      dir.Write("ours.rfc", ExportAs(fromLine, kffSSH2, le));
      EXPECT_EQ(KeyFields(dir.Run("ssh-keygen -i -m RFC4716 -f ours.rfc")), fields);
      EXPECT_EQ(KeyFields(dir.Run("puttygen ours.rfc -O public-openssh")), fields);
    }

    // PKCS#8 / PEM public forms at the crypto layer: the tool's
    // SubjectPublicKeyInfo gives our raw public form, and ours reads back.
    auto alg = AlgorithmOf(tk.Type);
    std::string spkiPem = dir.Run("ssh-keygen -e -m PKCS8 -f k.pub");
    TKvPEMBlock pem;
    ASSERT_TRUE(KvPEMDecode(reinterpret_cast<const uint8_t*>(spkiPem.data()), spkiPem.size(), pem));
    EXPECT_EQ(pem.Label, "PUBLIC KEY");
    auto m = NewMaterial(alg);
    ASSERT_TRUE(m->LoadSubjectPublicKeyInfo(pem.Data.data(), pem.Data.size()));
    // The tool's SubjectPublicKeyInfo must load to the same raw public form as the SSH import.
    EXPECT_EQ(m->SavePublic(), fromLine.PublicKeyRaw());
    TKvPEMBlock mine{"PUBLIC KEY", {}, TKvSecretBytes(fromLine.KeyMaterial()->SaveSubjectPublicKeyInfo())};
    dir.Write("ours.pem", KvPEMEncode(mine));
    EXPECT_EQ(KeyFields(dir.Run("ssh-keygen -i -m PKCS8 -f ours.pem")), fields);
    // Only RSA has a PKCS#1 "RSA PUBLIC KEY" form, and its DER must equal our raw public form.
    if (alg == TKvPublicKeyAlgorithm::RSA) {
      std::string rsaPem = dir.Run("ssh-keygen -e -m PEM -f k.pub");
      ASSERT_TRUE(KvPEMDecode(reinterpret_cast<const uint8_t*>(rsaPem.data()), rsaPem.size(), pem));
      EXPECT_EQ(pem.Label, "RSA PUBLIC KEY");
      EXPECT_EQ(pem.Data, fromLine.PublicKeyRaw());
    }
  }
}

TEST(KvSSHKeyFormatsPeer, SSH1LinesMatchPuttygen) {
  TKvToolDir dir;
  dir.Write("empty", std::string());
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    dir.Run("rm -f k1 && puttygen -q -t rsa1 -b " + std::to_string(bits) + " -C 'old key' --new-passphrase empty -o k1");
    std::string line = dir.Run("puttygen k1 -O public");
    TKvSSHKey k;
    ASSERT_EQ(k.ImportPublicKey(line), 0) << line;
    EXPECT_EQ(k.KeyFormat(), kffSSH1);
    EXPECT_EQ(StringOf(k.Comment()), "old key");
    EXPECT_EQ(k.KeyMaterial()->Bits(), bits);
    ByteArray out;
    ASSERT_EQ(k.ExportPublicKey(out), 0);
    // Our SSH-1 line must be byte-identical to puttygen's, comment included.
    EXPECT_EQ(StringOf(out), line) << "our SSH-1 line differs from puttygen's";
    dir.Write("ours1.pub", out);
    EXPECT_EQ(dir.Run("puttygen ours1.pub -O public"), line);
    // A storage loads the SSH-1 line and saves it as an OpenSSH line, which
    // ssh-keygen reads as the same RSA key.
    TKvSSHMemoryKeyStorage s;
    std::istringstream in(line);
    ASSERT_EQ(s.LoadFromStream(in), 0);
    ASSERT_EQ(s.Count(), 1);
    std::ostringstream saved;
    ASSERT_EQ(s.SaveToStream(saved), 0);
    dir.Write("as2.pub", saved.str());
    // ssh-keygen's listing shows the bit count followed by the SHA-256 fingerprint, so both are
    // searched for together.
    EXPECT_NE(dir.Run("ssh-keygen -l -f as2.pub").find(std::to_string(bits) + " SHA256:" +
                                                      Unpadded(k.PublicKeyDigestSHA256())),
              std::string::npos);
  }
}

TEST(KvSSHKeyFormatsPeer, StorageFileOfToolKeysLoadsComparesAndSaves) {
  TKvToolDir dir;
  std::string all;
  for (const char* t : {"rsa", "dsa", "ecdsa"}) {
    // Each key's comment and file name is its type, so the three lines are told apart by comment.
    dir.Run(std::string("ssh-keygen -q -t ") + t + " -N '' -C " + t + " -f " + t);
    all += dir.Read(std::string(t) + ".pub");
  }
  // A Windows-edited file: CR LF line ends and a blank line.
  std::string crlf;
  // Every LF becomes CR LF, as a file edited on Windows would have.
  for (char c : all) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  // The extra CR LF adds a blank line, which the load must skip, leaving a count of 3.
  dir.Write("trusted", crlf + "\r\n");
  TKvSSHMemoryKeyStorage s;
  ASSERT_EQ(s.LoadFromFile(dir.File("trusted")), 0);
  ASSERT_EQ(s.Count(), 3);
  // The CR before each LF must not stay in the comment.
  for (int i = 0; i < 3; ++i) EXPECT_NE(s.Keys(i)->Comment().back(), '\r');
  TKvSSHKey probe;
  ASSERT_EQ(probe.ImportPublicKey(dir.Read("ecdsa.pub")), 0);
  // The ECDSA key was added third, so it has index 2.
  EXPECT_EQ(s.IndexOf(probe), 2);
  ASSERT_EQ(s.SaveToFile(dir.File("saved")), 0);
  // The save writes LF line ends and no blank line, which gives back exactly the tools' original
  // lines.
  EXPECT_EQ(dir.Read("saved"), all) << "saved file differs from the tool's lines";
  EXPECT_EQ(dir.Run("ssh-keygen -l -f saved | wc -l"), "3\n");
}

// Private key files against the tools that own their formats: every form we
// write is read by ssh-keygen, openssl or puttygen as the same key (and not
// without its passphrase), and the files those tools write are read by us.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPEM.h"
#include "platform/crypto/KvPublicKey.h"
#include "tests/platform/KvToolRunner.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

// The passphrase for every encrypted file in these tests. SetUp writes it, followed by a newline,
// to "pf" for openssl and puttygen, while ssh-keygen gets it quoted on the command line.
const char kPass[] = "open sesame";

// One key to generate: Algorithm and BitsOrCurve are passed straight to MakePrivateKey.
struct TKeyKind {
  const char* Name;
  TKvPublicKeyAlgorithm Algorithm;
  // For RSA this is the modulus size in bits. For ECDSA the values 0, 1 and 2 go with the p256,
  // p384 and p521 names beside them, and DSA passes 0.
  int BitsOrCurve;
};
const TKeyKind kKinds[] = {
    {"rsa", TKvPublicKeyAlgorithm::RSA, 2048},   {"dsa", TKvPublicKeyAlgorithm::DSA, 0},
    {"ecdsa-p256", TKvPublicKeyAlgorithm::ECDSA, 0}, {"ecdsa-p384", TKvPublicKeyAlgorithm::ECDSA, 1},
    {"ecdsa-p521", TKvPublicKeyAlgorithm::ECDSA, 2},
};

// A key file form, the key types it holds and whether it can be encrypted. Wherever a kind or a
// passphrase falls outside these flags, the export is expected to return
// SSH_KEY_ERROR_UNSUPPORTED.
struct TFormat {
  const char* Name;
  TSSHKeyFileFormat Format;
  bool RSA, DSA, EC;    // the key types the form carries
  bool Encrypts;        // a passphrase is possible
};
// The order matters: PuTTYFileOfAKeyWithTheLargerSecondPrime passes kFormats[3] as the PuTTY
// entry. Here "PEM" is kffOpenSSH, the traditional PEM form whose label names the key type.
const TFormat kFormats[] = {
    {"PEM", kffOpenSSH, true, true, true, true},   {"PKCS8", kffPKCS8, true, true, true, true},
    {"DER", kffRawDER, true, true, true, false},   {"PuTTY", kffPuTTY, true, true, false, true},
    {"SSH2", kffSSH2, true, true, false, true},    {"SSH1", kffSSH1, true, false, false, true},
};

// Anything that is neither RSA nor DSA counts as EC. For example, ECDSA with the PuTTY row gives
// false.
bool Carries(const TFormat& F, TKvPublicKeyAlgorithm A) {
  return A == TKvPublicKeyAlgorithm::RSA ? F.RSA : A == TKvPublicKeyAlgorithm::DSA ? F.DSA : F.EC;
}

// Exports on a clone so that K's own key format is left as it was. A non-zero export result fails
// the test, but the text is still returned.
std::string PublicText(const TKvSSHKey& K, TSSHKeyFileFormat Format) {
  auto c = K.Clone();
  c->SetKeyFormat(Format);
  ByteArray out;
  EXPECT_EQ(c->ExportPublicKey(out, SSH_LINE_END_LF), 0);
  return StringOf(out);
}

// Both sides of each comparison go through KeyFields, so a tool's line and ours are reduced in the
// same way.
std::string OpenSSHFields(const TKvSSHKey& K) { return KeyFields(PublicText(K, kffOpenSSH)); }

// Returns an empty label when the text does not decode as PEM, so a file of another form simply
// fails the label comparison.
std::string PemLabel(const std::string& Text) {
  TKvPEMBlock b;
  if (!KvPEMDecode(reinterpret_cast<const uint8_t*>(Text.data()), Text.size(), b)) return {};
  return b.Label;
}

// The tool that owns the format reads our file F as the key K.
void ToolReads(const TKvToolDir& Dir, const TFormat& Fmt, const TKvSSHKey& K, bool Encrypted, const std::string& F) {
  // puttygen takes its passphrase from a file ("pf", or the zero-length "empty" when in the
  // clear), openssl from -passin, and ssh-keygen from -P. In the clear, openssl gets no -passin at
  // all and ssh-keygen gets an empty quoted string.
  const std::string pf = Encrypted ? "pf" : "empty";
  const std::string passin = Encrypted ? " -passin file:pf" : "";
  const std::string sshPass = Encrypted ? std::string("'") + kPass + "'" : "''";
  const std::string text = Dir.Read(F);
  // ssh-keygen refuses a private key file that others can read, so every file it is given is
  // restricted first.
  Dir.Run("chmod 600 " + F);
  switch (Fmt.Format) {
    case kffOpenSSH: {
      // Traditional PEM carries the key type in its label, so the expected label follows K's
      // algorithm: RSA, DSA, and otherwise EC.
      const char* label = K.Algorithm() == SSH_KEY_RSA ? "RSA PRIVATE KEY"
                          : K.Algorithm() == SSH_KEY_DSA ? "DSA PRIVATE KEY"
                                                         : "EC PRIVATE KEY";
      EXPECT_EQ(PemLabel(text), label);
      // An encrypted file must name triple DES in its DEK-Info line, and a clear file must have no
      // such line.
      EXPECT_EQ(text.find("DEK-Info: DES-EDE3-CBC,") != std::string::npos, Encrypted);
      // openssl pkey -check is counted as passing only when its output contains "valid". A failed
      // read or decryption gives no such text.
      EXPECT_NE(Dir.Run("openssl pkey -in " + F + passin + " -check -noout").find("valid"),
                std::string::npos);
      // ssh-keygen -y derives the public line from the private file. Matching our own public line
      // shows that it read the same key, not just some key.
      EXPECT_EQ(KeyFields(Dir.Run("ssh-keygen -y -P " + sshPass + " -f " + F)), OpenSSHFields(K));
      break;
    }
    case kffPKCS8: {
      EXPECT_EQ(PemLabel(text), Encrypted ? "ENCRYPTED PRIVATE KEY" : "PRIVATE KEY");
      if (Encrypted) {
        // asn1parse shows the encryption scheme, so an encrypted PKCS#8 file of ours must use
        // PBES2 with triple DES.
        std::string asn1 = Dir.Run("openssl asn1parse -in " + F);
        EXPECT_NE(asn1.find("PBES2"), std::string::npos);
        EXPECT_NE(asn1.find("des-ede3-cbc"), std::string::npos) << asn1;
      }
      EXPECT_NE(Dir.Run("openssl pkey -in " + F + passin + " -check -noout").find("valid"),
                std::string::npos);
      EXPECT_EQ(KeyFields(Dir.Run("ssh-keygen -y -P " + sshPass + " -f " + F)), OpenSSHFields(K));
      break;
    }
    case kffRawDER: {
      // Raw DER carries no passphrase, so openssl reads it without -passin. The public half it
      // extracts is re-exported as SubjectPublicKeyInfo DER and compared byte for byte with ours.
      EXPECT_NE(Dir.Run("openssl pkey -inform DER -in " + F + " -check -noout").find("valid"), std::string::npos);
      Dir.Run("openssl pkey -inform DER -in " + F + " -pubout -outform DER -out spki.der");
      EXPECT_EQ(BytesOf(Dir.Read("spki.der")), K.KeyMaterial()->SaveSubjectPublicKeyInfo());
      break;
    }
    case kffPuTTY:
    case kffSSH2: {
      if (Fmt.Format == kffPuTTY) {
        // A version-2 PuTTY file opens with a header that names the key type, ended by CR LF.
        EXPECT_TRUE(text.starts_with("PuTTY-User-Key-File-2: " + K.KeyTypeName() + "\r\n")) << text;
      }
      // puttygen reads the whole file with the passphrase file, or "empty" in the clear, and
      // prints an OpenSSH line. That line must match our fields and carry our comment.
      std::string line = Dir.Run("puttygen " + F + " --old-passphrase " + pf + " -O public-openssh");
      EXPECT_EQ(KeyFields(line), OpenSSHFields(K));
      EXPECT_NE(line.find(StringOf(K.Comment())), std::string::npos) << line;
      // puttygen's own reading of the private part, checked by openssl.
      Dir.Run("rm -f conv.pem && puttygen " + F + " --old-passphrase " + pf +
              " -O private-openssh --new-passphrase empty -o conv.pem");
      EXPECT_NE(Dir.Run("openssl pkey -in conv.pem -check -noout").find("valid"), std::string::npos);
      // Only the clear SSH2 block is converted by ssh-keygen -i. The converted text is written,
      // restricted and read back with ssh-keygen -y to compare the public fields.
      if (Fmt.Format == kffSSH2 && !Encrypted) {
        Dir.Write("conv2.pem", Dir.Run("ssh-keygen -i -f " + F));
        Dir.Run("chmod 600 conv2.pem");
        EXPECT_EQ(KeyFields(Dir.Run("ssh-keygen -y -P '' -f conv2.pem")), OpenSSHFields(K));
      }
      break;
    }
    case kffSSH1: {
      // For SSH-1 the public text puttygen prints must equal our own SSH-1 public text exactly,
      // not only in its fields.
      EXPECT_EQ(Dir.Run("puttygen " + F + " --old-passphrase " + pf + " -O public"), PublicText(K, kffSSH1));
      // A change of passphrase makes puttygen decrypt and check the private
      // part (its rsa_verify); what it writes again is the same key.
      Dir.Run("rm -f again && puttygen " + F + " --old-passphrase " + pf + " -P --new-passphrase empty -o again");
      // "again" was rewritten with no passphrase, so it is read with an empty one. An equal
      // private exponent and public blob show that puttygen kept the key.
      TKvSSHKey again;
      ASSERT_EQ(again.ImportPrivateKey(Dir.Read("again"), ""), 0);
      EXPECT_EQ(again.RSAPrivateExponent(), K.RSAPrivateExponent());
      EXPECT_EQ(again.PublicKeyBlob(), K.PublicKeyBlob());
      break;
    }
    default:
      // A format value with no case here fails the test.
      FAIL();
  }
  if (Encrypted) {
    // Not without the passphrase.
    int status = 0;
    // Each tool is asked to read with a wrong or empty passphrase. A zero exit status would mean
    // it opened the file without the real one.
    switch (Fmt.Format) {
      case kffOpenSSH:
      case kffPKCS8: status = Dir.Status("openssl pkey -in " + F + " -passin pass:wrong -noout"); break;
      case kffSSH1:
        status = Dir.Status("puttygen " + F + " --old-passphrase empty -P --new-passphrase empty -o x");
        break;
      default:
        status = Dir.Status("puttygen " + F + " --old-passphrase empty -O private-openssh --new-passphrase empty -o x");
        break;
    }
    EXPECT_NE(status, 0) << "read without the passphrase";
  }
}

class KvSSHKeyPrivateFormatsPeer : public ::testing::Test {
 protected:
  // These two files hold the passphrase the tools read: "pf" holds it followed by a newline, and
  // "empty" is a zero-length file used when there is no passphrase.
  void SetUp() override {
    FDir.Write("pf", std::string(kPass) + "\n");
    FDir.Write("empty", std::string());
  }
  // The files written here are the ones the tool commands name, such as "ours", "pf" and "empty".
  TKvToolDir FDir;
};

}  // namespace

// Every kind is tried in every form, in the clear and with a passphrase, which makes 5 × 6 × 2 =
// 60 cases. A combination the form cannot hold must return SSH_KEY_ERROR_UNSUPPORTED and is
// skipped.
TEST_F(KvSSHKeyPrivateFormatsPeer, EveryFormWeWriteIsReadByItsTool) {
  for (const auto& kind : kKinds) {
    auto key = MakePrivateKey(kind.Algorithm, kind.BitsOrCurve);
    ASSERT_NE(key, nullptr) << kind.Name;
    // A non-empty comment lets the PuTTY and SSH2 paths check that puttygen's public line carries
    // it.
    key->SetComment(std::string("user@host"));
    for (const auto& fmt : kFormats) {
      for (bool encrypted : {false, true}) {
        SCOPED_TRACE(std::string(kind.Name) + " " + fmt.Name + (encrypted ? " with passphrase" : " in the clear"));
        TKvPassphrase pass = encrypted ? TKvPassphrase(kPass) : TKvPassphrase::None();
        int r;
        std::string text = ExportPrivateText(*key, fmt.Format, pass, &r);
        // Examples: ecdsa-p256 in PuTTY, DSA in SSH1, or any kind in raw DER with a passphrase.
        if (!Carries(fmt, kind.Algorithm) || (encrypted && !fmt.Encrypts)) {
          EXPECT_EQ(r, SSH_KEY_ERROR_UNSUPPORTED);
          continue;
        }
        ASSERT_EQ(r, 0);
        FDir.Write("ours", text);
        ToolReads(FDir, fmt, *key, encrypted, "ours");
        // And we read it back as the same key, only with the passphrase.
        TKvSSHKey back;
        // Reading back needs the passphrase the file was written with, and an empty string for a
        // clear file.
        ASSERT_EQ(back.ImportPrivateKey(text, encrypted ? kPass : ""), 0);
        EXPECT_EQ(back.PublicKeyBlob(), key->PublicKeyBlob());
        EXPECT_TRUE(back.IsPrivate());
        // After import, KeyFormat names the form the text was in, so the reader must recognise
        // each form by itself.
        EXPECT_EQ(back.KeyFormat(), fmt.Format);
        if (encrypted) {
          // A wrong passphrase gives SSH_KEY_ERROR_BAD_PUBLIC_KEY, the same code every failed
          // private read gives in these tests.
          EXPECT_EQ(TKvSSHKey().ImportPrivateKey(text, "wrong"), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
        }
      }
    }
  }
}

// Each traditional PEM cipher must appear in DEK-Info under the name openssl uses, and openssl
// must decrypt the file with the passphrase from "pf".
TEST_F(KvSSHKeyPrivateFormatsPeer, TraditionalPEMCiphersAreTheOnesOpenSSLNames) {
  auto key = MakePrivateKey(TKvPublicKeyAlgorithm::RSA, 1024);
  struct {
    TKvSymAlgorithm Alg;
    const char* DekInfo;
  } cases[] = {{TKvSymAlgorithm::DES, "DES-CBC"},
               {TKvSymAlgorithm::TripleDES, "DES-EDE3-CBC"},
               {TKvSymAlgorithm::AES128, "AES-128-CBC"},
               {TKvSymAlgorithm::AES192, "AES-192-CBC"},
               {TKvSymAlgorithm::AES256, "AES-256-CBC"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.DekInfo);
    // The cipher choice stays on the key for every later export, which the Blowfish check at the
    // end relies on.
    key->SetPEMAlgorithm(int(c.Alg));
    std::string text = ExportPrivateText(*key, kffOpenSSH, TKvPassphrase(kPass));
    // The two header lines must be adjacent and LF-terminated, with the cipher name followed by a
    // comma and then the IV.
    EXPECT_NE(text.find(std::string("Proc-Type: 4,ENCRYPTED\nDEK-Info: ") + c.DekInfo + ","), std::string::npos);
    FDir.Write("k.pem", text);
    // openssl provides single DES only through its legacy provider, which must be loaded together
    // with the default one.
    std::string providers = c.Alg == TKvSymAlgorithm::DES ? " -provider legacy -provider default" : "";
    EXPECT_NE(FDir.Run("openssl pkey" + providers + " -in k.pem -passin file:pf -check -noout").find("valid"),
              std::string::npos);
  }
  key->SetPEMAlgorithm(int(TKvSymAlgorithm::Blowfish));
  int r;
  // After a cipher the writer refuses, the export must report SSH_KEY_ERROR_UNSUPPORTED through r.
  ExportPrivateText(*key, kffOpenSSH, TKvPassphrase(kPass), &r);
  EXPECT_EQ(r, SSH_KEY_ERROR_UNSUPPORTED);
}

// The other way round: what the tools write, we read, with the tool's
// public key and a private part that signs.
TEST_F(KvSSHKeyPrivateFormatsPeer, WeReadWhatTheToolsWrite) {
  struct {
    const char* Why;
    std::string Command;  // writes "k" (and the public line "k.pub" where the tool makes one)
    bool Encrypted;
    // This is the form ImportPrivateKey must detect. Encrypted PKCS#8 in DER, as in "openssl DER
    // PKCS8 ec encrypted", still counts as kffPKCS8.
    TSSHKeyFileFormat Format;
  } cases[] = {
      {"ssh-keygen PEM rsa", "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C c -f k", false, kffOpenSSH},
      {"ssh-keygen PEM rsa encrypted", "ssh-keygen -q -t rsa -b 2048 -m PEM -N 'open sesame' -C c -f k", true,
       kffOpenSSH},
      {"ssh-keygen PEM dsa encrypted", "ssh-keygen -q -t dsa -m PEM -N 'open sesame' -C c -f k", true, kffOpenSSH},
      {"ssh-keygen PEM ecdsa-384 encrypted", "ssh-keygen -q -t ecdsa -b 384 -m PEM -N 'open sesame' -C c -f k", true,
       kffOpenSSH},
      {"ssh-keygen PKCS8 rsa encrypted", "ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N 'open sesame' -C c -f k", true,
       kffPKCS8},
      {"ssh-keygen PKCS8 dsa", "ssh-keygen -q -t dsa -m PKCS8 -N '' -C c -f k", false, kffPKCS8},
      {"openssl PKCS8 rsa aes-256", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass file:pf -out k",
       true, kffPKCS8},
      {"openssl PKCS8 rsa scrypt",
       "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 | openssl pkcs8 -topk8 -scrypt -passout file:pf -out k",
       true, kffPKCS8},
      {"openssl traditional rsa aes-128",
       "openssl genrsa -traditional -aes128 -passout file:pf -out k 2048 2>/dev/null", true, kffOpenSSH},
      {"openssl DER rsa", "openssl genrsa -traditional 2048 2>/dev/null | openssl rsa -traditional -outform DER -out k",
       false, kffRawDER},
      {"openssl DER ec", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out k", false,
       kffRawDER},
      {"openssl DER PKCS8 ec encrypted",
       "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 | openssl pkcs8 -topk8 -v2 aes-128-cbc -passout file:pf -outform DER -out k",
       true, kffPKCS8},
      {"puttygen v2 rsa", "puttygen -q -t rsa -b 2048 -C c --ppk-param version=2 --new-passphrase empty -o k", false,
       kffPuTTY},
      {"puttygen v2 rsa encrypted", "puttygen -q -t rsa -b 2048 -C c --ppk-param version=2 --new-passphrase pf -o k",
       true, kffPuTTY},
      {"puttygen v2 dsa encrypted", "puttygen -q -t dsa -b 1024 -C c --ppk-param version=2 --new-passphrase pf -o k",
       true, kffPuTTY},
      {"puttygen SSH2 block rsa",
       "puttygen -q -t rsa -b 2048 -C c --new-passphrase empty -o g && puttygen g -O private-sshcom --new-passphrase empty -o k",
       false, kffSSH2},
      {"puttygen SSH2 block rsa encrypted",
       "puttygen -q -t rsa -b 2048 -C c --new-passphrase empty -o g && puttygen g -O private-sshcom --new-passphrase pf -o k",
       true, kffSSH2},
      {"puttygen SSH2 block dsa encrypted",
       "puttygen -q -t dsa -b 1024 -C c --new-passphrase empty -o g && puttygen g -O private-sshcom --new-passphrase pf -o k",
       true, kffSSH2},
      {"puttygen SSH-1 rsa", "puttygen -q -t rsa1 -b 2048 -C c --new-passphrase empty -o k", false, kffSSH1},
      {"puttygen SSH-1 rsa encrypted", "puttygen -q -t rsa1 -b 2048 -C c --new-passphrase pf -o k", true, kffSSH1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    // Earlier outputs are removed first, so a failing command cannot leave the previous case's key
    // behind to be read.
    FDir.Run("rm -f k k.pub g && " + c.Command);
    FDir.Run("chmod 600 k");
    const std::string file = FDir.Read("k");
    TKvSSHKey key;
    ASSERT_EQ(key.ImportPrivateKey(file, c.Encrypted ? kPass : ""), 0);
    EXPECT_TRUE(key.IsPrivate());
    EXPECT_EQ(key.KeyFormat(), c.Format);
    // The tool's public key.
    std::string expected;
    // The SSH-1 public text is compared whole. For the other forms only the fields are compared.
    if (c.Format == kffSSH1) {
      EXPECT_EQ(FDir.Run(std::string("puttygen k --old-passphrase ") + (c.Encrypted ? "pf" : "empty") + " -O public"),
                PublicText(key, kffSSH1));
    } else {
      // The expected line comes from the tool side: puttygen for its own forms, openssl piped into
      // ssh-keygen -i for DER, and ssh-keygen -y for PEM and PKCS#8.
      if (c.Format == kffPuTTY || c.Format == kffSSH2)
        expected = FDir.Run(std::string("puttygen k --old-passphrase ") + (c.Encrypted ? "pf" : "empty") +
                            " -O public-openssh");
      else if (c.Command.find("-outform DER") != std::string::npos)
        expected = FDir.Run("openssl pkey -inform DER -in k -passin file:pf -pubout | ssh-keygen -i -m PKCS8 -f /dev/stdin");
      else
        expected = FDir.Run(std::string("ssh-keygen -y -P ") + (c.Encrypted ? "'open sesame'" : "''") + " -f k");
      EXPECT_EQ(KeyFields(expected), OpenSSHFields(key));
    }
    if (c.Format == kffPuTTY || c.Format == kffSSH1) {
      EXPECT_EQ(StringOf(key.Comment()), "c");
    }
    if (c.Format == kffSSH2) {
      // The SSH2 comment is returned with the quotes that stand around it in puttygen's block; the
      // reader strips nothing.
      EXPECT_EQ(StringOf(key.Comment()), "\"c\"") << "values as they stand";
    }
    ByteArray sig;
    // RSA signs as rsa-sha2-256 and the other keys under their own type name. The signature must
    // verify with a key built only from the public line.
    ASSERT_EQ(key.SignData(key.Algorithm() == SSH_KEY_RSA ? "rsa-sha2-256" : key.KeyTypeName(), BytesOf("data"), sig), 0);
    TKvSSHKey pub;
    ASSERT_EQ(pub.ImportPublicKey(PublicText(key, kffOpenSSH)), 0);
    EXPECT_TRUE(pub.VerifyData(BytesOf("data"), sig));
    // Not without the passphrase, and a failed read leaves the key alone.
    if (c.Encrypted) {
      EXPECT_EQ(key.ImportPrivateKey(file, "wrong"), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
      // The failed read leaves the key private and in the same form.
      EXPECT_TRUE(key.IsPrivate());
      EXPECT_EQ(key.KeyFormat(), c.Format);
    }
  }
}

// The header lines of an SSH2 block joined as a reader joins them: a line
// ending in a backslash goes on with the next one.
static std::string JoinedComment(const std::string& Block) {
  std::string joined;
  // Starts at the first "Comment: ", so the begin line and any header before it are skipped, and
  // no Comment gives an empty string. For example, "Comment: \"ab\\" followed by "cd\"" gives
  // "Comment: \"abcd\"".
  size_t at = Block.find("Comment: ");
  while (at != std::string::npos && at < Block.size()) {
    size_t end = Block.find_first_of("\r\n", at);
    std::string line = Block.substr(at, end - at);
    // Skips the CR LF, or any run of line breaks, to reach the start of the next line.
    at = Block.find_first_not_of("\r\n", end);
    if (!line.ends_with('\\')) return joined + line;
    joined += line.substr(0, line.size() - 1);
  }
  return joined;
}

// puttygen's SSH2 blocks, read and written back, keep their comment as
// puttygen wrote it, and puttygen reads the same comment from ours: quotes
// and backslashes inside it are no escapes, and a long comment is cut into
// lines but never quoted twice.
TEST_F(KvSSHKeyPrivateFormatsPeer, PuTTYgenSSH2CommentSurvivesARoundTrip) {
  for (const std::string& comment :
       {std::string("putty rsa"), std::string("a \"quoted\" comment with a back\\slash, long enough to be cut into lines")}) {
    SCOPED_TRACE(comment);
    FDir.Write("comment", comment);
    // The comment passes through a file and $(cat comment) inside double quotes, so its quotes and
    // backslash reach puttygen unchanged by the shell.
    FDir.Run("rm -f g k && puttygen -q -t rsa -b 2048 -C \"$(cat comment)\" --new-passphrase empty -o g && "
             "puttygen g -O private-sshcom --new-passphrase empty -o k");
    const std::string theirs = FDir.Read("k");
    TKvSSHKey key;
    ASSERT_EQ(key.ImportPrivateKey(theirs, ""), 0);
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(encrypted);
      const std::string ours = ExportPrivateText(key, kffSSH2, encrypted ? TKvPassphrase(kPass) : TKvPassphrase::None());
      // Our block, clear or encrypted, must carry the same joined Comment header as puttygen's.
      EXPECT_EQ(JoinedComment(ours), JoinedComment(theirs));
      FDir.Write("ours", ours);
      FDir.Run(std::string("rm -f back.ppk && puttygen ours --old-passphrase ") + (encrypted ? "pf" : "empty") +
               " -O private --new-passphrase empty -o back.ppk");
      const std::string ppk = FDir.Read("back.ppk");
      const size_t at = ppk.find("\nComment: ");
      ASSERT_NE(at, std::string::npos) << ppk;
      // The value runs from just after "\nComment: " (10 characters) to the end of that line. It
      // must equal the comment puttygen was first given.
      EXPECT_EQ(ppk.substr(at + 10, ppk.find_first_of("\r\n", at + 1) - at - 10), comment);
    }
  }
}

// A PuTTY file of an RSA key whose second prime is the larger one: written
// with p and q exchanged and the matching iqmp, which puttygen accepts.
TEST_F(KvSSHKeyPrivateFormatsPeer, PuTTYFileOfAKeyWithTheLargerSecondPrime) {
  TKvRSAKeyMaterial m;
  m.Generate(2048);
  ByteArray n, e;
  TKvSecretBytes d, p, q, dp, dq, qi;
  ASSERT_TRUE(m.GetPublic(n, e) && m.GetPrivate(d, p, q, dp, dq, qi));
  // Puts the primes in the order p < q, swapping dp and dq with them. If the generator gave p > q,
  // the second prime is now the larger one.
  if (TKvBigInt::FromBytes(p).Compare(TKvBigInt::FromBytes(q)) > 0) {
    std::swap(p, q);
    std::swap(dp, dq);
  }
  // iqmp is recomputed as q^-1 mod p for the new order, because the generated value belongs to the
  // old order.
  TKvSecretBytes inv = TKvBigInt::FromBytes(q).ModInverse(TKvBigInt::FromBytes(p)).ToSecretBytes();
  TKvRSAKeyMaterial swapped;
  ASSERT_TRUE(swapped.SetPrivate(n, e, d, p, q, dp, dq, inv));
  // SaveSecret gives the DER of the swapped values, and the key is imported from it.
  TKvSecretBytes der = swapped.SaveSecret();
  TKvSSHKey key;
  ASSERT_EQ(key.ImportPrivateKey(der.data(), der.size(), ""), 0);
  key.SetComment(std::string("swapped"));
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    FDir.Write("k.ppk", ExportPrivateText(key, kffPuTTY, encrypted ? TKvPassphrase(kPass) : TKvPassphrase::None()));
    // kFormats[3] is the PuTTY row. ToolReads has puttygen read both halves and openssl check
    // puttygen's conversion.
    ToolReads(FDir, kFormats[3], key, encrypted, "k.ppk");
  }
}

// Our signatures, checked by openssl with the key's public half.
TEST_F(KvSSHKeyPrivateFormatsPeer, SignaturesVerifyWithOpenSSL) {
  // Name is the SSH signature name, and Digest is the openssl dgst option for the hash used under
  // it.
  struct {
    TKvPublicKeyAlgorithm Alg;
    int BitsOrCurve;
    const char* Name;
    const char* Digest;
  } cases[] = {
      {TKvPublicKeyAlgorithm::RSA, 2048, "ssh-rsa", "sha1"},
      {TKvPublicKeyAlgorithm::RSA, 2048, "rsa-sha2-256", "sha256"},
      {TKvPublicKeyAlgorithm::RSA, 2048, "rsa-sha2-512", "sha512"},
      {TKvPublicKeyAlgorithm::DSA, 0, "ssh-dss", "sha1"},
      {TKvPublicKeyAlgorithm::ECDSA, 0, "ecdsa-sha2-nistp256", "sha256"},
      {TKvPublicKeyAlgorithm::ECDSA, 1, "ecdsa-sha2-nistp384", "sha384"},
      {TKvPublicKeyAlgorithm::ECDSA, 2, "ecdsa-sha2-nistp521", "sha512"},
  };
  const ByteArray data = BytesOf("the session id and the request");
  FDir.Write("data", data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto key = MakePrivateKey(c.Alg, c.BitsOrCurve);
    ASSERT_NE(key, nullptr);
    ByteArray blob;
    ASSERT_EQ(key->SignData(c.Name, data, blob), 0);
    // The SSH signature blob is a string with the name followed by a string with the signature
    // body.
    TKvSSHReader r(blob);
    EXPECT_EQ(r.Text(), c.Name);
    ByteArray sig = r.String(), der;
    if (c.Alg == TKvPublicKeyAlgorithm::RSA) {
      // An RSA body is as long as the modulus (256 bytes for 2048 bits), and openssl takes it as
      // it is.
      EXPECT_EQ(int(sig.size()), key->KeyMaterial()->Bits() / 8) << "modulus length";
      der = sig;
    } else if (c.Alg == TKvPublicKeyAlgorithm::DSA) {
      // An ssh-dss body is r and s, 20 bytes each, joined together. openssl wants them
      // DER-encoded, so they are split at byte 20.
      ASSERT_EQ(sig.size(), 40u);
      der = KvDSAEncodeSignature(ByteArray(sig.begin(), sig.begin() + 20), ByteArray(sig.begin() + 20, sig.end()));
    } else {
      // An ECDSA body holds r and s as two mpints, which are re-encoded into DER in the same way.
      TKvSSHReader rs(sig);
      ByteArray rr = rs.MPInt(), ss = rs.MPInt();
      der = KvDSAEncodeSignature(rr, ss);
    }
    FDir.Write("sig", der);
    FDir.Write("pub.pem", KvPEMEncode({"PUBLIC KEY", {}, TKvSecretBytes(key->KeyMaterial()->SaveSubjectPublicKeyInfo())}));
    EXPECT_NE(FDir.Run(std::string("openssl dgst -") + c.Digest + " -verify pub.pem -signature sig data")
                  .find("Verified OK"),
              std::string::npos);
    EXPECT_TRUE(key->VerifyData(data, blob));
    // The same blob over different data must not verify.
    EXPECT_FALSE(key->VerifyData(BytesOf("other data"), blob));
  }
}

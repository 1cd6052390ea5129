// The public-key primitives against openssl(1): certificates it makes are
// read, signatures it makes verify with our keys, and ours verify with it.
#include <gtest/gtest.h>

#include "platform/crypto/KvPEM.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvX509.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "tests/platform/KvToolRunner.h"

namespace {

struct CertCase {
  const char* Name;
  const char* NewKey;  // openssl req -newkey argument (after the setup command)
  const char* Setup;   // command run first, or ""
  TKvPublicKeyAlgorithm Alg;
};

// Covers RSA, DSA, a prime curve and a binary curve. The DSA key needs a parameter file, made by
// Setup, before openssl req can use it.
const CertCase kCerts[] = {
    {"rsa2048", "rsa:2048", "", TKvPublicKeyAlgorithm::RSA},
    {"dsa2048", "dsa:dsaparam.pem", "openssl dsaparam -out dsaparam.pem 2048", TKvPublicKeyAlgorithm::DSA},
    {"p384", "ec -pkeyopt ec_paramgen_curve:P-384", "", TKvPublicKeyAlgorithm::ECDSA},
    {"k283", "ec -pkeyopt ec_paramgen_curve:sect283k1", "", TKvPublicKeyAlgorithm::ECDSA},
};

ByteArray Bytes(const std::string& S) { return ByteArray(S.begin(), S.end()); }

// Decodes the PEM, picks the material class by Alg (anything other than RSA or DSA is treated as
// EC) and loads the DER as a SubjectPublicKeyInfo. Returns nullptr if either step fails, so
// callers can assert on it.
std::unique_ptr<TKvPublicKeyMaterial> LoadPublicPEM(const std::string& Text, TKvPublicKeyAlgorithm Alg) {
  TKvPEMBlock b;
  if (!KvPEMDecode(reinterpret_cast<const uint8_t*>(Text.data()), Text.size(), b)) return nullptr;
  std::unique_ptr<TKvPublicKeyMaterial> m;
  if (Alg == TKvPublicKeyAlgorithm::RSA) m = std::make_unique<TKvRSAKeyMaterial>();
  else if (Alg == TKvPublicKeyAlgorithm::DSA) m = std::make_unique<TKvDSAKeyMaterial>();
  else m = std::make_unique<TKvECKeyMaterial>();
  if (!m->LoadSubjectPublicKeyInfo(b.Data.data(), b.Data.size())) return nullptr;
  return m;
}

}  // namespace

TEST(KvX509Peer, OpensslCertificatesCarryTheirKeys) {
  TKvToolDir dir;
  for (const auto& c : kCerts) {
    SCOPED_TRACE(c.Name);
    // The setup command runs only when Setup is non-empty.
    if (*c.Setup) dir.Run(c.Setup);
    dir.Run(std::string("openssl req -x509 -newkey ") + c.NewKey +
            " -nodes -keyout key.pem -out cert.pem -subj /CN=host.example/O=Clinic -days 2");
    dir.Run("openssl x509 -in cert.pem -outform DER -out cert.der");
    dir.Run("openssl x509 -in cert.pem -pubkey -noout > pub.pem");
    for (const char* file : {"cert.pem", "cert.der"}) {
      TKvX509Certificate cert;
      ASSERT_TRUE(cert.LoadFromBuffer(Bytes(dir.Read(file)))) << file;
      TKvPublicKeyAlgorithm alg;
      ASSERT_TRUE(cert.PublicKeyAlgorithm(alg));
      EXPECT_EQ(alg, c.Alg);
      // The subject is rendered with the last component first: /CN=host.example/O=Clinic reads
      // back as "O=Clinic,CN=host.example".
      EXPECT_EQ(cert.SubjectName(), "O=Clinic,CN=host.example");
      // SaveToBuffer matches cert.der whether the PEM or the DER file was loaded, so it always
      // yields the DER form.
      EXPECT_EQ(cert.SaveToBuffer(), Bytes(dir.Read("cert.der")));
    }
    TKvX509Certificate cert;
    ASSERT_TRUE(cert.LoadFromBuffer(Bytes(dir.Read("cert.pem"))));

    // As an SSH key the certificate gives the blob ssh-keygen makes of the
    // certified key.
    TKvSSHKey key;
    // A certificate alone makes a public X.509 key. Exporting its public key with a null buffer is
    // reported as unsupported, not as a size query.
    key.SetCertificate(cert);
    EXPECT_EQ(key.KeyFormat(), kffX509);
    EXPECT_FALSE(key.IsPrivate());
    int size = 0;
    EXPECT_EQ(key.ExportPublicKey(nullptr, size), SSH_KEY_ERROR_UNSUPPORTED);
    // For the other three keys, the SHA-1 digest of our public key must equal the digest of the
    // key ssh-keygen converts from pub.pem. For k283 only the key type name is checked.
    if (std::string(c.Name) != "k283") {  // OpenSSH has no ECDSA on binary curves
      std::string line = dir.Run("ssh-keygen -i -m PKCS8 -f pub.pem");
      TKvSSHKey fromTool;
      ASSERT_EQ(fromTool.ImportPublicKey(line), 0);
      EXPECT_EQ(key.PublicKeyDigestSHA1(), fromTool.PublicKeyDigestSHA1());
    } else {
      EXPECT_EQ(key.KeyTypeName(), "ecdsa-sha2-nistk283");
    }
    // Called before KeyMaterial is used; the assertion then requires it to be non-null.
    key.UpdateKeyMaterial();
    ASSERT_NE(key.KeyMaterial(), nullptr);

    // openssl's signature over a message verifies with the certificate's key.
    dir.Write("msg", std::string("exchange hash"));
    dir.Run("openssl dgst -sha256 -sign key.pem -out msg.sig msg");
    EXPECT_TRUE(key.KeyMaterial()->Verify(TKvHashAlgorithm::SHA256, Bytes("exchange hash"), Bytes(dir.Read("msg.sig"))));
    // Changing a single byte of the message (h to H) must make verification fail.
    EXPECT_FALSE(key.KeyMaterial()->Verify(TKvHashAlgorithm::SHA256, Bytes("exchange hasH"), Bytes(dir.Read("msg.sig"))));

    // A private key attached to the certificate must be the certified one.
    auto priv = std::unique_ptr<TKvPublicKeyMaterial>(nullptr);
    TKvPEMBlock pk;
    // The -traditional output gives the algorithm's own private-key PEM. Its label is printed if
    // LoadSecret rejects it.
    std::string pkText = dir.Run("openssl pkey -in key.pem -traditional");
    ASSERT_TRUE(KvPEMDecode(reinterpret_cast<const uint8_t*>(pkText.data()), pkText.size(), pk));
    if (c.Alg == TKvPublicKeyAlgorithm::RSA) priv = std::make_unique<TKvRSAKeyMaterial>();
    else if (c.Alg == TKvPublicKeyAlgorithm::DSA) priv = std::make_unique<TKvDSAKeyMaterial>();
    else priv = std::make_unique<TKvECKeyMaterial>();
    ASSERT_TRUE(priv->LoadSecret(pk.Data)) << pk.Label;
    EXPECT_TRUE(cert.SetPrivateKey(*priv));
    TKvSSHKey withKey;
    withKey.SetCertificate(cert);
    EXPECT_TRUE(withKey.IsPrivate());
    // The clone must still carry the certificate together with its attached private key.
    auto copy = withKey.Clone();
    ASSERT_NE(copy->Certificate(), nullptr);
    EXPECT_TRUE(copy->Certificate()->HasPrivateKey());
  }
}

// For each key: openssl signs and our public key verifies; then our private key signs and openssl
// verifies. openssl's output must be exactly "Verified OK\n".
TEST(KvPublicKeyPeer, SignaturesAgreeWithOpensslBothWays) {
  struct {
    const char* Name;
    const char* GenKey;
    TKvPublicKeyAlgorithm Alg;
    TKvHashAlgorithm Hash;
    const char* Dgst;
  } cases[] = {
      {"rsa sha1", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem",
       TKvPublicKeyAlgorithm::RSA, TKvHashAlgorithm::SHA1, "-sha1"},
      {"rsa sha256", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem",
       TKvPublicKeyAlgorithm::RSA, TKvHashAlgorithm::SHA256, "-sha256"},
      {"rsa sha512", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out key.pem",
       TKvPublicKeyAlgorithm::RSA, TKvHashAlgorithm::SHA512, "-sha512"},
      {"dsa sha1", "openssl dsaparam -genkey -noout -out key.pem 1024", TKvPublicKeyAlgorithm::DSA,
       TKvHashAlgorithm::SHA1, "-sha1"},
      {"p256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem",
       TKvPublicKeyAlgorithm::ECDSA, TKvHashAlgorithm::SHA256, "-sha256"},
      {"p521", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out key.pem",
       TKvPublicKeyAlgorithm::ECDSA, TKvHashAlgorithm::SHA512, "-sha512"},
      {"b409", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:sect409r1 -out key.pem",
       TKvPublicKeyAlgorithm::ECDSA, TKvHashAlgorithm::SHA512, "-sha512"},
  };
  TKvToolDir dir;
  // The file and the byte array hold the same text, so both sides sign and verify the same data.
  dir.Write("msg", std::string("the data that is signed"));
  ByteArray msg = Bytes("the data that is signed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case overwrites key.pem and pub.pem in the shared folder.
    dir.Run(c.GenKey);
    dir.Run("openssl pkey -in key.pem -pubout -out pub.pem");
    auto pub = LoadPublicPEM(dir.Read("pub.pem"), c.Alg);
    ASSERT_NE(pub, nullptr);
    dir.Run(std::string("openssl dgst ") + c.Dgst + " -sign key.pem -out theirs.sig msg");
    EXPECT_TRUE(pub->Verify(c.Hash, msg, Bytes(dir.Read("theirs.sig"))));

    // base64 -w0 yields a single unwrapped line, placed between BEGIN K and END K markers.
    // KvPEMDecode has to accept both that label and that layout.
    std::string pk = dir.Run("openssl pkey -in key.pem -traditional -outform DER | base64 -w0");
    TKvPEMBlock b{"K", {}, {}};
    std::string pemText = "-----BEGIN K-----\n" + pk + "\n-----END K-----\n";
    ASSERT_TRUE(KvPEMDecode(reinterpret_cast<const uint8_t*>(pemText.data()), pemText.size(), b));
    std::unique_ptr<TKvPublicKeyMaterial> secret;
    if (c.Alg == TKvPublicKeyAlgorithm::RSA) secret = std::make_unique<TKvRSAKeyMaterial>();
    else if (c.Alg == TKvPublicKeyAlgorithm::DSA) secret = std::make_unique<TKvDSAKeyMaterial>();
    else secret = std::make_unique<TKvECKeyMaterial>();
    ASSERT_TRUE(secret->LoadSecret(b.Data));
    // Sign's raw output is written as ours.sig for openssl dgst -verify to check.
    dir.Write("ours.sig", secret->Sign(c.Hash, msg));
    std::string out = dir.Run(std::string("openssl dgst ") + c.Dgst + " -verify pub.pem -signature ours.sig msg");
    EXPECT_EQ(out, "Verified OK\n");
  }
}

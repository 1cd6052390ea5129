#pragma once
// SSH keys and key storage.
//
// TKvSSHKey holds one key of any kind (RSA, DSA, EC on a curve of the curve
// table, or an X.509 certificate used as a key), public only or with its
// private part, plus the comment and header lines of the file it came from.
// Keys are compared by the MD5 and SHA-1 digests of their public key blob.
//
// Key operations never raise: they answer 0 or one of the result codes below.
// Exports follow a two-call size protocol: with too little room (Size 0 to
// ask) they return SSH_KEY_ERROR_BUFFER_TOO_SMALL, write nothing and set Size
// to what they need.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KvComponent.h"
#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvSecret.h"
#include "platform/crypto/KvX509.h"
#include "platform/sync/KvSharedResource.h"

// Values of TKvSSHKey::Algorithm.
enum : int {
  SSH_KEY_RSA = 0,
  SSH_KEY_DSA = 1,
  SSH_KEY_EC = 2,
  SSH_KEY_NONE = 65535,
};

// Result codes of the key operations (0 is success).
enum : int {
  SSH_KEY_ERROR_BAD_PUBLIC_KEY = 3329,      // public key text or blob not recognised or malformed
  SSH_KEY_ERROR_PRIVATE_BODY = 3330,        // the private body cannot be built
  SSH_KEY_ERROR_EMPTY_PASSPHRASE = 3331,    // an empty passphrase was given: ask for TKvPassphrase::None()
  SSH_KEY_ERROR_UNSUPPORTED = 3333,         // algorithm, format or algorithm name not supported here
  SSH_KEY_ERROR_ENCODING = 3334,            // encoding failed, or a value cannot be written safely
  SSH_KEY_ERROR_BUFFER_TOO_SMALL = 3335,    // Size receives the bytes needed
  SSH_KEY_ERROR_NO_PRIVATE_KEY = 3336,      // the key holds no private key
};

// The file format a key was read from or is written in.
enum TSSHKeyFileFormat : uint8_t {
  kffOpenSSH = 0,  // OpenSSH public line; traditional PEM private key
  kffSSH2 = 1,     // RFC 4716 public block; SSH2 encrypted private key block
  kffPuTTY = 2,    // RFC 4716 public block; PuTTY private key file
  kffX509 = 3,     // certificate-backed key
  kffRawDER = 4,   // private key DER as held
  kffSSH1 = 5,     // SSH-1 public line and private key file (RSA only)
  kffPKCS8 = 7,    // OpenSSH public line; PKCS#8 PEM private key
};

// Line ends of the block writers.
enum : uint8_t {
  SSH_LINE_END_CRLF = 0,
  SSH_LINE_END_CR = 1,
  SSH_LINE_END_LF = 2,
  SSH_LINE_END_CRLF_ALT = 3,
};

// RFC 4716 armour lines.
inline constexpr char SSH2_PUBLIC_BEGIN[] = "---- BEGIN SSH2 PUBLIC KEY ----";
inline constexpr char SSH2_PUBLIC_END[] = "---- END SSH2 PUBLIC KEY ----";
inline constexpr char SSH2_PRIVATE_BEGIN[] = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
inline constexpr char SSH2_PRIVATE_END[] = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";

// Default of PEMAlgorithm: the default cipher of the PEM writer
// (DES-EDE3-CBC). The other values are the TKvSymAlgorithm numbers of DES,
// TripleDES, AES128, AES192 and AES256 (CBC).
inline constexpr int SSH_PEM_ALGORITHM_DEFAULT = 32767;

// The passphrase a private key is written with. Writing a key in the clear
// is asked for with None(); an empty text is refused by the writers
// (SSH_KEY_ERROR_EMPTY_PASSPHRASE), so that a forgotten passphrase never
// writes a key in the clear by accident. The text is copied into storage
// that is wiped; the caller's own copy stays the caller's.
class TKvPassphrase {
 public:
  explicit TKvPassphrase(std::string_view Text) : FText(Text), FNone(false) {}
  static TKvPassphrase None() { return TKvPassphrase(); }
  TKvPassphrase(const TKvPassphrase& Other) = default;
  TKvPassphrase& operator=(const TKvPassphrase&) = delete;
  bool IsNone() const { return FNone; }
  std::string_view Text() const { return FText.View(); }

 private:
  TKvPassphrase() = default;
  TKvSecretText FText;
  bool FNone = true;
};

using TKvStringList = std::vector<std::string>;

class TKvSSHKey {
 public:
  TKvSSHKey() = default;
  virtual ~TKvSSHKey();
  TKvSSHKey(const TKvSSHKey&) = delete;
  TKvSSHKey& operator=(const TKvSSHKey&) = delete;

  // --- data model ---
  int Algorithm() const { return FAlgorithm; }
  virtual void SetAlgorithm(int Value) { FAlgorithm = Value; }
  bool IsPrivate() const { return FIsPrivate; }
  virtual void SetIsPrivate(bool Value) { FIsPrivate = Value; }

  // The private values are held in storage that is wiped (TKvSecretBytes).
  const TKvSecretBytes& PrivateKeyDER() const { return FPrivateKeyDER; }
  void SetPrivateKeyDER(std::span<const uint8_t> Value);
  const ByteArray& PublicKeyRaw() const { return FPublicKeyRaw; }
  void SetPublicKeyRaw(const ByteArray& Value) { FPublicKeyRaw = Value; }
  const ByteArray& Comment() const { return FComment; }
  void SetComment(const ByteArray& Value) { FComment = Value; }
  void SetComment(const std::string& Value) { FComment = BytesOf(Value); }
  const ByteArray& Subject() const { return FSubject; }
  void SetSubject(const ByteArray& Value) { FSubject = Value; }
  TKvStringList& Headers() { return FHeaders; }
  const TKvStringList& Headers() const { return FHeaders; }
  TSSHKeyFileFormat KeyFormat() const { return FKeyFormat; }
  void SetKeyFormat(TSSHKeyFileFormat Value) { FKeyFormat = Value; }

  // RSA values (big-endian unsigned).
  const ByteArray& RSAExponent() const { return FRSAExponent; }
  void SetRSAExponent(const ByteArray& Value) { FRSAExponent = Value; }
  const TKvSecretBytes& RSAPrivateExponent() const { return FRSAPrivateExponent; }
  void SetRSAPrivateExponent(std::span<const uint8_t> Value);
  const ByteArray& RSAModulus() const { return FRSAModulus; }
  void SetRSAModulus(const ByteArray& Value) { FRSAModulus = Value; }
  // DSA values.
  const ByteArray& DSAP() const { return FDSAP; }
  void SetDSAP(const ByteArray& Value) { FDSAP = Value; }
  const ByteArray& DSAQ() const { return FDSAQ; }
  void SetDSAQ(const ByteArray& Value) { FDSAQ = Value; }
  const ByteArray& DSAG() const { return FDSAG; }
  void SetDSAG(const ByteArray& Value) { FDSAG = Value; }
  const ByteArray& DSAY() const { return FDSAY; }
  void SetDSAY(const ByteArray& Value) { FDSAY = Value; }
  const TKvSecretBytes& DSAX() const { return FDSAX; }
  void SetDSAX(std::span<const uint8_t> Value);
  // EC values: Curve indexes the curve table (-1 while not found).
  int Curve() const { return FCurve; }
  void SetCurve(int Value) { FCurve = Value; }
  const TKvSecretBytes& ECD() const { return FECD; }
  void SetECD(std::span<const uint8_t> Value);
  const ByteArray& ECQX() const { return FECQX; }
  void SetECQX(const ByteArray& Value) { FECQX = Value; }
  const ByteArray& ECQY() const { return FECQY; }
  void SetECQY(const ByteArray& Value) { FECQY = Value; }

  // Certificate that carries the key; nullptr when the key is no certificate.
  const TKvX509Certificate* Certificate() const { return FCertificate.get(); }
  // The last computed key blob.
  const ByteArray& PublicKeyBlob() const { return FPublicKeyBlob; }
  // The key as the crypto provider holds it (nullptr until built); signing and
  // verifying go through it.
  TKvPublicKeyMaterial* KeyMaterial() const { return FKeyMaterial.get(); }
  virtual void SetKeyMaterial(std::unique_ptr<TKvPublicKeyMaterial> Value) { FKeyMaterial = std::move(Value); }
  int PEMAlgorithm() const { return FPEMAlgorithm; }
  void SetPEMAlgorithm(int Value) { FPEMAlgorithm = Value; }
  // Not owned; nullptr means the default manager.
  const TKvCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(const TKvCryptoProviderManager* Value) { FCryptoProviderManager = Value; }

  // --- copying ---
  // Creates Dest when it is null. Dest ends up holding exactly this key:
  // nothing of what it held before survives (PEMAlgorithm stays Dest's own).
  virtual void CopyTo(std::unique_ptr<TKvSSHKey>& Dest) const;
  void CopyTo(TKvSSHKey& Dest) const;
  // Empties every value, certificate and key material included; secret values
  // are wiped. PEMAlgorithm and CryptoProviderManager stay.
  virtual void Clear();
  virtual std::unique_ptr<TKvSSHKey> Clone() const;
  virtual std::unique_ptr<TKvSSHKey> CreateInstance() const { return std::make_unique<TKvSSHKey>(); }

  // --- public key formats ---
  // An OpenSSH line, an SSH-1 line or an RFC 4716 block (an SSH2 private
  // block without passphrase too). 0 or SSH_KEY_ERROR_BAD_PUBLIC_KEY.
  int ImportPublicKey(const uint8_t* Buffer, size_t Size);
  int ImportPublicKey(const std::string& Text) {
    return ImportPublicKey(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
  }
  // The public key in the form KeyFormat selects (size protocol above).
  int ExportPublicKey(uint8_t* Buffer, int& Size, uint8_t LineEnding = SSH_LINE_END_CRLF);
  // Both calls of the size protocol in one.
  int ExportPublicKey(ByteArray& Out, uint8_t LineEnding = SSH_LINE_END_CRLF);
  // An SSH key blob; an empty name lets the blob's type string decide.
  // 0, SSH_KEY_ERROR_BAD_PUBLIC_KEY or SSH_KEY_ERROR_UNSUPPORTED.
  int ImportPublicKeyBlob(const std::string& AlgorithmName, const uint8_t* Blob, size_t Size);
  int ImportPublicKeyBlob(const std::string& AlgorithmName, const ByteArray& Blob) {
    return ImportPublicKeyBlob(AlgorithmName, Blob.data(), Blob.size());
  }
  // Makes the key certificate-backed: KeyFormat kffX509, IsPrivate when the
  // certificate holds a private key; the public values are taken from it.
  void SetCertificate(const TKvX509Certificate& Cert);
  // The key blob of the held values; refreshes PublicKeyRaw.
  ByteArray BuildPublicKeyBlob();
  // The same blob, leaving the key untouched.
  ByteArray ComputePublicKeyBlob() const;
  void UpdatePublicKeyBlob();
  void UpdateKeyMaterial();
  // MD5 (16 bytes) and SHA-1 (20 bytes) of the key blob; empty for a key that
  // holds no public key.
  ByteArray PublicKeyDigestMD5() const;
  ByteArray PublicKeyDigestSHA1() const;
  // SHA-256 of the blob, for the "SHA256:" fingerprint text.
  ByteArray PublicKeyDigestSHA256() const;
  // The SSH type name of the key ("ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256"); empty when none.
  std::string KeyTypeName() const;

  // --- private key formats ---
  // The private key in the form KeyFormat selects: kffOpenSSH traditional
  // PEM (cipher PEMAlgorithm), kffPKCS8 PKCS#8 PEM, kffRawDER the DER as held
  // (never encrypted: a passphrase is refused), kffPuTTY the PuTTY key file
  // (version 2), kffSSH2 the SSH2 encrypted private key block, kffSSH1 the
  // SSH-1 private key file. Size protocol above. 0, or
  // SSH_KEY_ERROR_NO_PRIVATE_KEY, SSH_KEY_ERROR_EMPTY_PASSPHRASE,
  // SSH_KEY_ERROR_UNSUPPORTED (the form cannot carry the key),
  // SSH_KEY_ERROR_PRIVATE_BODY, SSH_KEY_ERROR_ENCODING (also a comment or
  // subject that cannot be written safely), SSH_KEY_ERROR_BUFFER_TOO_SMALL.
  int ExportPrivateKey(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase);
  // Both calls of the size protocol in one; the text is a secret of its own.
  int ExportPrivateKey(TKvSecretBytes& Out, const TKvPassphrase& Passphrase);
  // A private key file of any of the forms above (PKCS#8 and traditional
  // keys as PEM or DER). An empty Passphrase reads unencrypted files. The key
  // is checked before it is taken: its private part must belong to its
  // public part. 0 or SSH_KEY_ERROR_BAD_PUBLIC_KEY (a wrong passphrase too);
  // a failed import leaves the key as it was.
  int ImportPrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase);
  int ImportPrivateKey(const std::string& Text, std::string_view Passphrase) {
    return ImportPrivateKey(reinterpret_cast<const uint8_t*>(Text.data()), Text.size(), Passphrase);
  }

  // --- signatures for authentication ---
  // The signature blob (string name, string signature) over Data that a
  // "publickey" or "hostbased" request carries. AlgorithmName: "ssh-rsa",
  // "rsa-sha2-256", "rsa-sha2-512" or "x509v3-sign-rsa" for an RSA key,
  // "ssh-dss" or "x509v3-sign-dss" for a DSA key, the key's own
  // "ecdsa-sha2-" name for an EC key (hash by curve). RSA signatures have the
  // modulus length. 0, SSH_KEY_ERROR_NO_PRIVATE_KEY, SSH_KEY_ERROR_UNSUPPORTED
  // (the name does not fit the key) or SSH_KEY_ERROR_ENCODING (signing
  // failed).
  int SignData(const std::string& AlgorithmName, const uint8_t* Data, size_t Size, ByteArray& SignatureBlob) const;
  int SignData(const std::string& AlgorithmName, const ByteArray& Data, ByteArray& SignatureBlob) const {
    return SignData(AlgorithmName, Data.data(), Data.size(), SignatureBlob);
  }
  // True when SignatureBlob (any of the names above) is this key's signature
  // over Data.
  bool VerifyData(const uint8_t* Data, size_t Size, const ByteArray& SignatureBlob) const;
  bool VerifyData(const ByteArray& Data, const ByteArray& SignatureBlob) const {
    return VerifyData(Data.data(), Data.size(), SignatureBlob);
  }

  // RSA and DSA values as the blob formats hold them: minimal big-endian,
  // one 0x00 in front when the top bit is set, a zero value as one 0x00.
  static ByteArray NormalizeMPInt(const ByteArray& Value);
  static TKvSecretBytes NormalizeMPInt(const TKvSecretBytes& Value);
  void NormalizeIntegers();

 protected:
  // Private key readers: an SSH2 private blob, and a PKCS#8 key (PEM or
  // DER), into this key. They fill the values and PrivateKeyDER; the caller
  // checks the key and finishes it (FinishPrivateImport).
  bool ParseSSH2PrivateBody(const uint8_t* Blob, size_t Size, std::string_view Passphrase);
  bool ParsePKCS8PrivateKey(const uint8_t* Blob, size_t Size, std::string_view Passphrase);
  // A DSA key whose PKCS#8 key material is the bare INTEGER x and whose
  // parameters carry p, q and g.
  bool LoadDSAFromPKCS8Params(const TKvSecretBytes& KeyMaterial, const ByteArray& Parameters);
  bool ParseTraditionalPrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase);
  bool ParsePuTTYPrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase);
  bool ParseSSH1PrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase);
  // Takes the values of a provider key that holds its secret part.
  bool TakeValuesOf(const TKvPublicKeyMaterial& Material);
  // Accepts what a reader filled in: PrivateKeyDER must load, its private
  // part must belong to its public part and agree with the held public
  // values. Sets IsPrivate, the blob and the key material.
  bool FinishPrivateImport();
  int ExportPEM(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase);
  int ExportPKCS8(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase);
  int ExportPuTTY(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase);
  int ExportSSH2Private(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase);
  int ExportSSH1Private(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase);
  // The import work on a fresh key; the public imports keep it on success.
  int ReadPublicKey(const uint8_t* Buffer, size_t Size);
  int ReadPublicKeyBlob(const std::string& AlgorithmName, const uint8_t* Blob, size_t Size);
  int ReadPrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase);
  // A fresh key of this class with this key's provider manager.
  std::unique_ptr<TKvSSHKey> NewImportKey() const;

  // RFC 4716 block reader (public blocks, and private blocks handed to the
  // private-key readers); 0 or SSH_KEY_ERROR_BAD_PUBLIC_KEY.
  int ImportSSH2Block(const uint8_t* Buffer, size_t Size, std::string_view Passphrase);
  bool ImportSSH1Line(const uint8_t* Buffer, size_t Size);
  bool ReadRSABlob(const uint8_t* Blob, size_t Size);
  bool ReadDSABlob(const uint8_t* Blob, size_t Size);
  bool ReadECBlob(const uint8_t* Blob, size_t Size);
  int ExportSSH1Line(uint8_t* Buffer, int& Size);
  int ExportOpenSSHLine(const ByteArray& Blob, uint8_t* Buffer, int& Size);
  int ExportSSH2Block(const ByteArray& Blob, uint8_t* Buffer, int& Size, uint8_t LineEnding);
  // Wipes and empties the values that are not the key's own algorithm's.
  void ClearValues();

  int FAlgorithm = SSH_KEY_NONE;
  TKvSecretBytes FPrivateKeyDER;
  ByteArray FPublicKeyRaw;
  bool FIsPrivate = false;
  ByteArray FComment;
  ByteArray FSubject;
  TKvStringList FHeaders;
  TSSHKeyFileFormat FKeyFormat = kffOpenSSH;
  ByteArray FRSAExponent, FRSAModulus;
  TKvSecretBytes FRSAPrivateExponent;
  ByteArray FDSAP, FDSAQ, FDSAG, FDSAY;
  TKvSecretBytes FDSAX;
  int FCurve = -1;
  TKvSecretBytes FECD;
  ByteArray FECQX, FECQY;
  std::unique_ptr<TKvX509Certificate> FCertificate;
  ByteArray FPublicKeyBlob;
  std::unique_ptr<TKvPublicKeyMaterial> FKeyMaterial;
  int FPEMAlgorithm = SSH_PEM_ALGORITHM_DEFAULT;
  const TKvCryptoProviderManager* FCryptoProviderManager = nullptr;
};

// Abstract list of keys, with its own reader/writer lock.
class TKvSSHCustomKeyStorage : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;
  int Count() { return GetCount(); }
  TKvSSHKey* Keys(int Index) { return GetKeys(Index); }

  // Not owned; nullptr means the default manager. Given to the keys the
  // storage makes. A manager that is a component is followed: when it is
  // destroyed, the storage and its keys fall back to the default.
  const TKvCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(const TKvCryptoProviderManager* Value);

  virtual int GetCount() = 0;
  // The stored key itself (valid until it is removed); nullptr when Index is
  // Count or more; a negative Index raises std::out_of_range.
  virtual TKvSSHKey* GetKeys(int Index) = 0;
  // Stores a copy; nullptr is ignored.
  virtual void Add(const TKvSSHKey* Key) = 0;
  void Add(const TKvSSHKey& Key) { Add(&Key); }
  virtual void Remove(int Index) = 0;
  virtual void Clear() = 0;
  // Index of the first key with the same public part, -1 when none (also for
  // a key that holds no public key).
  virtual int IndexOf(const TKvSSHKey& Key) = 0;
  // Public key lines (OpenSSH or SSH-1), one a line, CR, LF or CR LF between
  // them; Count 0 reads to the end. 0, or the code of the last line that
  // failed to import (the good lines are added all the same).
  virtual int LoadFromStream(std::istream& Stream, size_t Count = 0) = 0;
  // Raises std::ios_base::failure when the file cannot be opened.
  virtual int LoadFromFile(const std::string& FileName) = 0;
  // Every key as one OpenSSH public line ending in LF. 0, or the code of the
  // last key that could not be written (that key is left out).
  virtual int SaveToStream(std::ostream& Stream) = 0;
  // Writes a new file and puts it in place only when every key was written;
  // otherwise returns the code and leaves the previous file as it was.
  // Raises std::ios_base::failure when the file cannot be created.
  virtual int SaveToFile(const std::string& FileName) = 0;

 protected:
  void Notification(TKvComponent* AComponent, TOperation Operation) override;
  // The manager went away: no stored key may keep it.
  virtual void CryptoProviderManagerRemoved(const TKvCryptoProviderManager* Manager) {}

  TKvSharedResource FLock;
  const TKvCryptoProviderManager* FCryptoProviderManager = nullptr;
  TKvComponent* FCryptoProviderComponent = nullptr;
};

class TKvSSHMemoryKeyStorage : public TKvSSHCustomKeyStorage {
 public:
  using TKvSSHCustomKeyStorage::TKvSSHCustomKeyStorage;
  ~TKvSSHMemoryKeyStorage() override;

  int GetCount() override;
  TKvSSHKey* GetKeys(int Index) override;
  void Add(const TKvSSHKey* Key) override;
  using TKvSSHCustomKeyStorage::Add;
  void Remove(int Index) override;
  void Clear() override;
  int IndexOf(const TKvSSHKey& Key) override;
  int LoadFromStream(std::istream& Stream, size_t Count = 0) override;
  int LoadFromFile(const std::string& FileName) override;
  int SaveToStream(std::ostream& Stream) override;
  int SaveToFile(const std::string& FileName) override;

 protected:
  void CryptoProviderManagerRemoved(const TKvCryptoProviderManager* Manager) override;

 private:
  std::vector<std::unique_ptr<TKvSSHKey>> FKeys;
};

// Private key formats of TKvSSHKey: traditional PEM, PKCS#8, raw DER, the
// PuTTY key file (version 2), the SSH2 encrypted private key block and the
// SSH-1 private key file, written and read. The ciphers, digests and key
// coders are the crypto layer's. Every byte of a private value, of a
// passphrase, of a key derived from it and of a file's private text lives in
// TKvSecretBytes or TKvSecretText, whose storage is wiped when it is freed,
// also when it grows.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/KvExceptionFilter.h"
#include "platform/crypto/KvBase64.h"
#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvPEM.h"
#include "platform/crypto/KvPKCS8.h"
#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHKeyFormats.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// The leading uint32 of an SSH2 private blob. The reader refuses a blob whose first word differs,
// and the writer puts it first.
constexpr uint32_t kSSH2PrivateMagic = 0x3F6FF9EB;
// Key type strings of the SSH2 blob. The reader accepts both forms of each type, and the writer
// emits only the first form.
constexpr char kSSH2RSAType[] = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
constexpr char kSSH2RSATypeOld[] = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1-none}}";
constexpr char kSSH2DSAType[] = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";
constexpr char kSSH2DSATypeOld[] = "dl-modp{sign{dsa-nist-sha1}}";
// The identifier includes its newline; the size drops the terminating NUL of the array.
constexpr char kSSH1FileId[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";
constexpr size_t kSSH1FileIdSize = sizeof kSSH1FileId - 1;
// The key type name follows this prefix on the same line; ReadPrivateKey dispatches on the shorter
// prefix without the version.
constexpr char kPuTTYFileHeader[] = "PuTTY-User-Key-File-2: ";
constexpr char kPuTTYMacKeyText[] = "putty-private-key-file-mac-key";
constexpr char kCRLF[] = "\r\n";
// Most Base64 lines a PuTTY key file section may claim.
constexpr unsigned long kPuTTYMaxLines = 4096;

using TValue = std::span<const uint8_t>;

std::string_view View(const uint8_t* Data, size_t Size) {
  return std::string_view(reinterpret_cast<const char*>(Data), Size);
}
std::string_view View(const ByteArray& Data) { return View(Data.data(), Data.size()); }
TValue BytesOfText(std::string_view Text) { return TValue(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()); }

// --- wire fields of the private parts, kept in storage that is wiped ---

// Count bytes of the reader; TBytes is TKvSecretBytes for a private field.
template <class TBytes = TKvSecretBytes>
TBytes Field(TKvSSHReader& R, size_t Count) {
  // The pointer is taken before Skip, so a reader that is too short throws from Skip before any
  // byte is copied.
  const uint8_t* p = R.Current();
  R.Skip(Count);  // checks what remains
  return TBytes(p, p + Count);
}

TKvSecretBytes SecretString(TKvSSHReader& R) {
  uint32_t len = R.UInt32();
  // A length above SSH_MAX_READ_STRING is refused before any byte is taken.
  if (len > SSH_MAX_READ_STRING) throw EKvSSHError("Invalid size");
  return Field(R, len);
}

// An SSH-2 mpint with one leading zero byte dropped.
TKvSecretBytes SecretMPInt(TKvSSHReader& R) {
  TKvSecretBytes v = SecretString(R);
  // Only one zero byte is dropped, the sign pad in front of a magnitude whose top bit is set. For
  // example, 00 80 01 becomes 80 01.
  if (!v.empty() && v[0] == 0) v.erase(v.begin());
  return v;
}

// uint16 bit length, then the magnitude.
TKvSecretBytes SecretSSH1MPInt(TKvSSHReader& R) {
  uint32_t bits = uint32_t(R.Byte()) << 8;
  bits |= R.Byte();
  // The bit count rounds up to whole bytes: 1023 bits read 128 bytes, and 0 bits read none.
  return Field(R, (bits + 7) / 8);
}

// uint32 bit length, then the magnitude.
template <class TBytes>
TBytes ReadBitCount(TKvSSHReader& R) {
  // Held in 64 bits so that bits + 7 cannot wrap for a count of 0xFFFFFFFF.
  uint64_t bits = R.UInt32();
  return Field<TBytes>(R, size_t((bits + 7) / 8));
}

void PutUInt32(TKvSecretBytes& Out, uint32_t Value) {
  uint8_t b[4];
  StoreBE32(b, Value);
  Out.Append(b);
}

void PutString(TKvSecretBytes& Out, TValue Value) {
  PutUInt32(Out, uint32_t(Value.size()));
  Out.Append(Value);
}
void PutString(TKvSecretBytes& Out, std::string_view Text) { PutString(Out, BytesOfText(Text)); }

// The value without its leading zero bytes.
TValue Magnitude(TValue V) {
  // An all-zero or empty value gives an empty span.
  size_t i = 0;
  while (i < V.size() && V[i] == 0) ++i;
  return V.subspan(i);
}

ByteArray PublicMagnitude(TValue V) {
  TValue m = Magnitude(V);
  return ByteArray(m.begin(), m.end());
}

// Expects a magnitude with no leading zero byte. It counts the top byte's bits down from its
// highest set bit: 01 00 gives 1 + 8 = 9, FF gives 8, and empty gives 0.
uint32_t BitLength(TValue Magn) {
  if (Magn.empty()) return 0;
  int top = 8;
  while (top > 0 && !(Magn[0] & (1u << (top - 1)))) --top;
  return uint32_t(top) + 8u * uint32_t(Magn.size() - 1);
}

// uint32 bit length, then the magnitude.
void AppendBitCount(TKvSecretBytes& Out, TValue V) {
  TValue m = Magnitude(V);
  PutUInt32(Out, BitLength(m));
  Out.Append(m);
}

// uint16 bit length, then the magnitude; false for a value beyond 65535 bits.
bool AppendSSH1Integer(TKvSecretBytes& Out, TValue V) {
  TValue m = Magnitude(V);
  uint32_t bits = BitLength(m);
  // Above 65535 bits the uint16 count would not hold the length; callers turn false into
  // SSH_KEY_ERROR_ENCODING.
  if (bits > 0xFFFF) return false;
  Out.push_back(uint8_t(bits >> 8));
  Out.push_back(uint8_t(bits));
  Out.Append(m);
  return true;
}

// An SSH-2 value string of a provider value: the mpint of
// TKvSSHKey::NormalizeMPInt, written without a copy of the value.
void AppendMPIntString(TKvSecretBytes& Out, TValue V) {
  // An empty input writes a zero length. An all-zero value writes length 1 and one zero byte. A
  // magnitude with its top bit set gets a 00 prefix, so 80 01 is written as 00000003 00 80 01.
  if (V.empty()) return PutUInt32(Out, 0);
  TValue m = Magnitude(V);
  if (m.empty()) {
    PutUInt32(Out, 1);
    Out.push_back(0);
    return;
  }
  const bool pad = m[0] & 0x80;
  PutUInt32(Out, uint32_t(m.size() + (pad ? 1 : 0)));
  if (pad) Out.push_back(0);
  Out.Append(m);
}

// CBC over Data in place under Key and a zero IV, no padding. False on a
// library failure or a size that is no multiple of the block.
bool CBCInPlace(const TKvCryptoProviderManager* Manager, TKvSymAlgorithm Alg, bool Encrypt, TValue Key,
                TKvSecretBytes& Data) {
  try {
    std::unique_ptr<TKvSymmetricCrypto> c = KvCreateSymmetricCrypto(Manager, Alg, TKvSymMode::CBC);
    // A missing cipher object or a size that is not a multiple of the block fails before any key
    // is set, and Data is left untouched.
    if (!c || Data.size() % size_t(c->BlockSize())) return false;
    TKvSymmetricKeyMaterial km;
    km.SetKey(Key);
    // Every caller in this file starts CBC from this all-zero IV. Encrypting and decrypting
    // therefore agree only because both sides use it.
    km.SetIV(ByteArray(size_t(c->BlockSize()), 0));
    c->SetKeyMaterial(km);
    if (Encrypt)
      c->InitEncrypt();
    else
      c->InitDecrypt();
    // Empty data is accepted; the key is set but no cipher call is made.
    if (Data.empty()) return true;
    if (Encrypt)
      c->Encrypt(Data.data(), Data.data(), Data.size());
    else
      c->Decrypt(Data.data(), Data.data(), Data.size());
    return true;
  } catch (const EKvCryptoError&) {
    return false;
  }
}

// The SSH-1 file cipher: three CBC passes over the whole data, each from a
// zero IV: DES encryption under K1, decryption under K2, encryption under K1
// (and the reverse to decrypt).
bool SSH1TripleDES(const TKvCryptoProviderManager* Manager, std::string_view Passphrase, bool Encrypt,
                   TKvSecretBytes& Data) {
  TKvSecretBytes md5 = KvHashSecret(TKvHashAlgorithm::MD5, BytesOfText(Passphrase));
  // K1 is bytes 0 to 7 of MD5(passphrase) and K2 is bytes 8 to 15. The && chain stops at the first
  // pass that fails.
  TValue k1(md5.data(), 8), k2(md5.data() + 8, 8);
  return CBCInPlace(Manager, TKvSymAlgorithm::DES, Encrypt, k1, Data) &&
         CBCInPlace(Manager, TKvSymAlgorithm::DES, !Encrypt, k2, Data) &&
         CBCInPlace(Manager, TKvSymAlgorithm::DES, Encrypt, k1, Data);
}

void AppendRandomPadding(TKvSecretBytes& Data, size_t Block) {
  // pad is 0 when Data is already a multiple of Block. For example, 13 bytes with Block 8 get 3
  // random bytes.
  size_t pad = (Block - Data.size() % Block) % Block;
  if (pad == 0) return;
  size_t at = Data.size();
  Data.resize(at + pad);
  KvRandomBytes(Data.data() + at, pad);
}

// Counts lines of 64 Base64 characters, rounded up. For example, 100 bytes encode to 136
// characters, which is 3 lines.
size_t Base64LineCount(size_t Size) { return (KvBase64EncodedSize(Size) + 63) / 64; }

// Base64 in lines of 64 characters, each followed by Eol.
TKvSecretText Base64Lines(TValue Data, std::string_view Eol) {
  TKvSecretText b64 = KvBase64EncodeSecret(Data), r;
  r.reserve(b64.size() + Base64LineCount(Data.size()) * Eol.size());
  // Each slice is at most 64 characters, so the last line may be shorter; every line, the last
  // included, gets Eol.
  for (size_t i = 0; i < b64.size(); i += 64) (r += b64.View().substr(i, 64)) += Eol;
  return r;
}

// The size protocol: the whole file when it fits, else the size it needs.
int PutOut(TValue File, uint8_t* Buffer, int& Size) {
  // A file larger than INT32_MAX cannot be reported through the int Size, so it fails with
  // SSH_KEY_ERROR_ENCODING.
  if (File.size() > size_t(INT32_MAX)) return SSH_KEY_ERROR_ENCODING;
  // A null Buffer or a Size that is too small reports the needed size. This answers the first call
  // of the size protocol.
  if (!Buffer || File.size() > size_t(Size)) {
    Size = int(File.size());
    return SSH_KEY_ERROR_BUFFER_TOO_SMALL;
  }
  if (!File.empty()) std::memcpy(Buffer, File.data(), File.size());
  Size = int(File.size());
  return 0;
}

// Returns null for any algorithm other than RSA, DSA and EC. Callers that dereference the result
// reach it only with one of those three.
std::unique_ptr<TKvPublicKeyMaterial> NewMaterial(int Algorithm, const TKvCryptoProviderManager* Manager) {
  switch (Algorithm) {
    case SSH_KEY_RSA: return std::make_unique<TKvRSAKeyMaterial>(Manager);
    case SSH_KEY_DSA: return std::make_unique<TKvDSAKeyMaterial>(Manager);
    case SSH_KEY_EC: return std::make_unique<TKvECKeyMaterial>(Manager);
    default: return nullptr;
  }
}

// The RSA values of a provider key, p the larger prime and iqmp = q^-1 mod p
// (PuTTY's rule). False when a value is missing.
bool RSAValuesPLarger(const TKvRSAKeyMaterial& M, ByteArray& N, ByteArray& E, TKvSecretBytes& D, TKvSecretBytes& P,
                      TKvSecretBytes& Q, TKvSecretBytes& IQMP) {
  TKvSecretBytes dp, dq;
  if (!M.GetPublic(N, E) || !M.GetPrivate(D, P, Q, dp, dq, IQMP)) return false;
  TKvBigInt p = TKvBigInt::FromBytes(P), q = TKvBigInt::FromBytes(Q);
  // When q is the larger prime, the primes are swapped and IQMP is recomputed as old p's inverse
  // mod old q. That equals the new q's inverse mod the new p.
  if (q.Compare(p) > 0) {
    P.swap(Q);
    IQMP = p.ModInverse(q).ToSecretBytes();
  }
  // Fails if any value came back empty, even though both getters succeeded.
  return !N.empty() && !E.empty() && !D.empty() && !P.empty() && !Q.empty() && !IQMP.empty();
}

// One line of a PuTTY key file: "Name: value".
bool PuTTYHeaderValue(std::string_view Line, std::string_view Name, std::string_view& Value) {
  // Name must be followed by exactly ": ". With Name "Comment", the line "Comments: x" fails
  // because its next two characters are "s:".
  if (!Line.starts_with(Name) || Line.size() < Name.size() + 2 || Line.substr(Name.size(), 2) != ": ") return false;
  Value = Line.substr(Name.size() + 2);
  return true;
}

bool ParseLineCount(std::string_view Text, unsigned long& Count) {
  // At most five digits keeps Count small before the cap is checked. Leading zeros are accepted,
  // so "007" counts as 7.
  if (Text.empty() || Text.size() > 5) return false;
  Count = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    Count = Count * 10 + unsigned(c - '0');
  }
  // The cap bounds how many lines a section makes the parser join.
  return Count <= kPuTTYMaxLines;
}

// Lines of a text split at CR, LF or CR LF, empty lines dropped.
std::vector<std::string_view> SplitLines(std::string_view Text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t end = Text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = Text.size();
    if (end > pos) lines.push_back(Text.substr(pos, end - pos));
    // pos steps over one separator only, so CR LF leaves an empty piece between the two
    // characters. That piece is dropped, as are blank lines, so the parser never sees empty lines.
    pos = end + 1;
  }
  return lines;
}

}  // namespace

// --- routines ---

bool SSHHasControlCharacter(const ByteArray& Text) {
  for (uint8_t c : Text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

TKvSecretBytes SSH2PassphraseKey(std::string_view Passphrase) {
  // pk first holds P, then P followed by MD5(P). key is MD5(P), 16 bytes, extended by the first 8
  // bytes of the second hash to make 24.
  TKvSecretBytes pk(BytesOfText(Passphrase));
  TKvSecretBytes key = KvHashSecret(TKvHashAlgorithm::MD5, pk);
  pk.Append(key);
  TKvSecretBytes k2 = KvHashSecret(TKvHashAlgorithm::MD5, pk);
  key.Append(TValue(k2.data(), 8));
  return key;
}

TKvSecretBytes PuTTYPassphraseKey(std::string_view Passphrase) {
  TKvSecretBytes key;
  // Two SHA-1 outputs of 20 bytes each give 40 bytes, which the resize cuts to 32.
  for (uint8_t counter : {0, 1}) {
    TKvSecretBytes in{0, 0, 0, counter};
    in.Append(BytesOfText(Passphrase));
    key.Append(KvHashSecret(TKvHashAlgorithm::SHA1, in));
  }
  key.resize(32);
  return key;
}

ByteArray PuTTYPrivateMAC(std::span<const uint8_t> MacData, std::string_view Passphrase) {
  TKvSecretBytes in(BytesOfText(kPuTTYMacKeyText));
  in.Append(BytesOfText(Passphrase));
  TKvSecretBytes key = KvHashSecret(TKvHashAlgorithm::SHA1, in);
  // The MAC key is SHA-1 of the fixed text followed by the passphrase. An empty passphrase gives
  // the key of the fixed text alone.
  return KvMAC(TKvHashAlgorithm::HMAC_SHA1, key, MacData.data(), MacData.size());
}

bool FormatSSH2Header(const std::string& Name, const ByteArray& Value, std::string& Out) {
  Out.clear();
  if (Value.empty()) return true;
  // A Name of 60 or more characters leaves too little room on the 70-character line, so it is
  // refused.
  if (SSHHasControlCharacter(Value) || Name.size() >= 60) return false;
  const size_t L = Name.size();
  const std::string v = StringOf(Value);
  // The format has no escapes: a value is written as it is. One that already
  // stands in quotes (a comment read from such a file keeps them) gets no
  // second pair, so reading and writing a file gives the same file.
  const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
  // A short value stands alone on its line, unless its last character is a
  // backslash, which the reader would take for a joint with the next line.
  if (v.size() + L < 70 && (quoted || v.back() != '\\')) {
    Out = Name + v + kCRLF;
    return true;
  }
  const std::string q = quoted ? v : "\"" + v + "\"";
  // A value that is too long for the plain form but fits with its quotes still gets one line. A
  // short value ending in a backslash lands here too, quoted.
  if (L + q.size() <= 70) {
    Out = Name + q + kCRLF;
    return true;
  }
  // Lines of at most 70 characters, each but the last ended by a backslash
  // that the reader drops when it joins them.
  size_t first = 69 - L;
  Out = Name + q.substr(0, first) + "\\" + kCRLF;
  size_t pos = first;
  while (q.size() - pos > 70) {
    Out += q.substr(pos, 69) + "\\" + kCRLF;
    pos += 69;
  }
  Out += q.substr(pos) + kCRLF;
  return true;
}

TKvSecretBytes AssembleRSAPrivateKey(TKvKeyValue N, TKvKeyValue E, TKvKeyValue D, TKvKeyValue P, TKvKeyValue Q,
                                     TKvKeyValue U) {
  try {
    TKvBigInt p = TKvBigInt::FromBytes(P), q = TKvBigInt::FromBytes(Q), u = TKvBigInt::FromBytes(U);
    const TKvBigInt d = TKvBigInt::FromBytes(D), one(1);
    // The PKCS#1 coefficient must satisfy u·q mod p = 1. If it does not, p and q were given in the
    // other order, so they are swapped and u is recomputed for the new order.
    if (!u.ModMul(q, p).IsOne()) {
      std::swap(p, q);
      u = q.ModInverse(p);
    }
    const TKvSecretBytes pb = p.ToSecretBytes(), qb = q.ToSecretBytes(), ub = u.ToSecretBytes();
    // d mod (p-1) and d mod (q-1) are computed here, because the callers' formats carry only d.
    const TKvSecretBytes dp = d.Mod(p.Sub(one)).ToSecretBytes(), dq = d.Mod(q.Sub(one)).ToSecretBytes();
    TKvRSAKeyMaterial m;
    // N, E and D pass as magnitudes, so leading zero bytes from a file do not reach the DER.
    if (!m.SetPrivate(Magnitude(N), Magnitude(E), Magnitude(D), pb, qb, dp, dq, ub)) return {};
    return m.SaveSecret();
  } catch (const EKvCryptoError&) {
    return {};
  }
}

TKvSecretBytes AssembleDSAPrivateKey(TKvKeyValue P, TKvKeyValue Q, TKvKeyValue G, TKvKeyValue Y, TKvKeyValue X) {
  TKvDSAKeyMaterial m;
  // The public values are copied into ByteArray, while x stays in wiped storage.
  if (!m.SetPrivate(PublicMagnitude(P), PublicMagnitude(Q), PublicMagnitude(G), PublicMagnitude(Y), Magnitude(X)))
    return {};
  return m.SaveSecret();
}

// --- readers ---

// Each reader runs guarded: a field that cannot be read, or any other failure
// short of a fatal one, means the file gives no key.

bool TKvSSHKey::ParseSSH2PrivateBody(const uint8_t* Blob, size_t Size, std::string_view Passphrase) {
  return KvGuardValue(false, [&]() -> bool {
    if (!Blob || Size < 8) return false;
    TKvSSHReader r(Blob, Size);
    // The second uint32 must equal the size of the whole blob, the total that ExportSSH2Private
    // writes in after building it.
    if (r.UInt32() != kSSH2PrivateMagic || r.UInt32() != Size) return false;
    std::string type = r.Text(), cipher = r.Text();
    TKvSecretBytes body = SecretString(r);
    if (type == kSSH2RSAType || type == kSSH2RSATypeOld)
      FAlgorithm = SSH_KEY_RSA;
    else if (type == kSSH2DSAType || type == kSSH2DSATypeOld)
      FAlgorithm = SSH_KEY_DSA;
    else
      return false;
    if (cipher == "3des-cbc") {
      // A 3des-cbc body must be whole 8-byte blocks. The key is SSH2PassphraseKey of the
      // passphrase, with a zero IV.
      if (body.size() % 8) return false;
      const TKvSecretBytes key = SSH2PassphraseKey(Passphrase);
      if (!CBCInPlace(FCryptoProviderManager, TKvSymAlgorithm::TripleDES, false, key, body)) return false;
    } else if (cipher != "none") {
      return false;
    }
    TKvSSHReader b(body.data(), body.size());
    const TKvSecretBytes content = SecretString(b);  // the padding after it is ignored
    TKvSSHReader c(content.data(), content.size());
    // RSA fields come in the order e, d, n, u, p, q, each a uint32 bit count and a magnitude. p, q
    // and u go only into the DER and are not kept as fields.
    if (FAlgorithm == SSH_KEY_RSA) {
      FRSAExponent = ReadBitCount<ByteArray>(c);
      FRSAPrivateExponent = ReadBitCount<TKvSecretBytes>(c);
      FRSAModulus = ReadBitCount<ByteArray>(c);
      const TKvSecretBytes u = ReadBitCount<TKvSecretBytes>(c);
      const TKvSecretBytes p = ReadBitCount<TKvSecretBytes>(c);
      const TKvSecretBytes q = ReadBitCount<TKvSecretBytes>(c);
      NormalizeIntegers();
      FPrivateKeyDER = AssembleRSAPrivateKey(FRSAModulus, FRSAExponent, FRSAPrivateExponent, p, q, u);
    } else {
      // DSA content starts with a uint32 that must be zero, followed by p, g, q, y, x. Note that
      // this is g before q, unlike the DER order.
      if (c.UInt32() != 0) return false;
      FDSAP = ReadBitCount<ByteArray>(c);
      FDSAG = ReadBitCount<ByteArray>(c);
      FDSAQ = ReadBitCount<ByteArray>(c);
      FDSAY = ReadBitCount<ByteArray>(c);
      FDSAX = ReadBitCount<TKvSecretBytes>(c);
      NormalizeIntegers();
      FPrivateKeyDER = AssembleDSAPrivateKey(FDSAP, FDSAQ, FDSAG, FDSAY, FDSAX);
    }
    // An empty DER means the values did not make a key.
    return !FPrivateKeyDER.empty();
  });
}

bool TKvSSHKey::ParsePKCS8PrivateKey(const uint8_t* Blob, size_t Size, std::string_view Passphrase) {
  TKvPKCS8PrivateKey p8;
  if (!p8.LoadFromBuffer(Blob, Size, Passphrase)) return false;
  int algorithm = p8.AlgorithmOID() == PKCS8_OID_RSA   ? SSH_KEY_RSA
                  : p8.AlgorithmOID() == PKCS8_OID_DSA ? SSH_KEY_DSA
                                                       : SSH_KEY_NONE;
  // Only RSA and DSA OIDs are taken here. Other PKCS#8 keys return false, and ReadPrivateKey then
  // tries ParseTraditionalPrivateKey.
  if (algorithm == SSH_KEY_NONE) return false;
  std::unique_ptr<TKvPublicKeyMaterial> m = NewMaterial(algorithm, FCryptoProviderManager);
  if (m->LoadSecret(p8.KeyMaterial()) && TakeValuesOf(*m)) {
    SetPrivateKeyDER(p8.KeyMaterial());
    return true;
  }
  // A DSA key that does not load from its key material alone is retried with the domain parameters
  // from the PKCS#8 algorithm field.
  return algorithm == SSH_KEY_DSA && LoadDSAFromPKCS8Params(p8.KeyMaterial(), p8.Parameters());
}

bool TKvSSHKey::LoadDSAFromPKCS8Params(const TKvSecretBytes& KeyMaterial, const ByteArray& Parameters) {
  TKvSecretBytes x, c;
  ByteArray seq, p, q, g;
  uint8_t tag;
  TKvDERReader km(KeyMaterial);
  // The key material must be exactly one non-empty INTEGER, which is x.
  if (!km.Next(tag, c) || tag != DER_TAG_INTEGER || !km.AtEnd() || !KvDERIntegerValue(c, x) || x.empty()) return false;
  TKvDERReader pr(Parameters);
  if (!pr.Next(tag, seq) || tag != DER_TAG_SEQUENCE || !pr.AtEnd()) return false;
  TKvDERReader s(seq);
  for (ByteArray* v : {&p, &q, &g}) {
    ByteArray vc;
    if (!s.Next(tag, vc) || tag != DER_TAG_INTEGER || !KvDERIntegerValue(vc, *v) || v->empty()) return false;
  }
  if (!s.AtEnd()) return false;
  // The sizes of every DSA standard bound the exponentiation below.
  if (p.size() * 8 > 10000 || q.size() > 64 || x.size() > q.size()) return false;
  try {
    // y = g^x mod p is computed because this key material carries only x.
    TKvBigInt y = TKvBigInt::FromBytes(g).ModExp(TKvBigInt::FromBytes(x), TKvBigInt::FromBytes(p));
    // Fields are written only after ModExp has succeeded, so a failed exponentiation leaves them
    // as they were.
    FAlgorithm = SSH_KEY_DSA;
    FDSAP = p;
    FDSAQ = q;
    FDSAG = g;
    FDSAY = y.ToBytes();
    FDSAX = std::move(x);
    NormalizeIntegers();
    FPrivateKeyDER = AssembleDSAPrivateKey(FDSAP, FDSAQ, FDSAG, FDSAY, FDSAX);
    return !FPrivateKeyDER.empty();
  } catch (const EKvCryptoError&) {
    return false;
  }
}

bool TKvSSHKey::TakeValuesOf(const TKvPublicKeyMaterial& Material) {
  // Copies the provider key's values into the fields of its algorithm. RSA keeps n, e and d; DSA
  // keeps p, q, g, y and x; EC keeps the curve index, the public point and d. Other algorithms
  // fail.
  switch (Material.Algorithm()) {
    case TKvPublicKeyAlgorithm::RSA: {
      const auto& m = static_cast<const TKvRSAKeyMaterial&>(Material);
      ByteArray n, e;
      TKvSecretBytes d, p, q, dp, dq, qi;
      if (!m.GetPublic(n, e) || !m.GetPrivate(d, p, q, dp, dq, qi)) return false;
      FAlgorithm = SSH_KEY_RSA;
      FRSAModulus = n;
      FRSAExponent = e;
      FRSAPrivateExponent = std::move(d);
      break;
    }
    case TKvPublicKeyAlgorithm::DSA: {
      const auto& m = static_cast<const TKvDSAKeyMaterial&>(Material);
      TKvSecretBytes x;
      if (!m.GetPublic(FDSAP, FDSAQ, FDSAG, FDSAY) || !m.GetPrivate(x)) return false;
      FAlgorithm = SSH_KEY_DSA;
      FDSAX = std::move(x);
      break;
    }
    case TKvPublicKeyAlgorithm::ECDSA: {
      const auto& m = static_cast<const TKvECKeyMaterial&>(Material);
      // An EC key whose curve is missing from the SSH curve table fails the whole import.
      int curve = SSHCurveIndexOfOpenSSLName(m.CurveName());
      TKvSecretBytes d;
      if (curve < 0 || !m.GetPublicPoint(FECQX, FECQY) || !m.GetPrivate(d)) return false;
      FAlgorithm = SSH_KEY_EC;
      FCurve = curve;
      FECD = std::move(d);
      break;
    }
    default:
      return false;
  }
  NormalizeIntegers();
  // The DER comes from the provider material itself, so it matches the values just taken.
  FPrivateKeyDER = Material.SaveSecret();
  return !FPrivateKeyDER.empty();
}

bool TKvSSHKey::ParseTraditionalPrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase) {
  // A PKCS#8 key of another algorithm than RSA and DSA (an EC key).
  TKvPKCS8PrivateKey p8;
  // First tries a PKCS#8 file of any algorithm through p8.Key. A null key or a failed take gives
  // false.
  if (p8.LoadFromBuffer(Buffer, Size, Passphrase)) {
    std::unique_ptr<TKvPublicKeyMaterial> m = p8.Key(FCryptoProviderManager);
    FKeyFormat = kffPKCS8;
    return m && TakeValuesOf(*m);
  }
  TKvPEMBlock pem;
  int algorithms[] = {SSH_KEY_RSA, SSH_KEY_DSA, SSH_KEY_EC};
  size_t count = 3;
  if (KvPEMLooksLikePEM(Buffer, Size)) {
    // A PEM block with an unknown label is refused; only the one algorithm its label names is
    // tried (count 1).
    if (!KvPEMDecode(Buffer, Size, pem)) return false;
    if (pem.Label == "RSA PRIVATE KEY")
      algorithms[0] = SSH_KEY_RSA;
    else if (pem.Label == "DSA PRIVATE KEY")
      algorithms[0] = SSH_KEY_DSA;
    else if (pem.Label == "EC PRIVATE KEY")
      algorithms[0] = SSH_KEY_EC;
    else
      return false;
    count = 1;
    if (KvPEMIsEncrypted(pem) && !KvPEMDecrypt(pem, Passphrase)) return false;
    FKeyFormat = kffOpenSSH;
  } else {
    // Data that does not look like PEM is taken as raw DER and tried as RSA, DSA and EC in that
    // order. The first algorithm that loads decides the result.
    pem.Data.assign(Buffer, Buffer + Size);
    FKeyFormat = kffRawDER;
  }
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<TKvPublicKeyMaterial> m = NewMaterial(algorithms[i], FCryptoProviderManager);
    if (m->LoadSecret(pem.Data)) return TakeValuesOf(*m);
  }
  return false;
}

bool TKvSSHKey::ParsePuTTYPrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase) {
  ByteArray pub, mac, expected;
  TKvSecretBytes priv, macData;
  return KvGuardValue(false, [&]() -> bool {
    std::vector<std::string_view> lines = SplitLines(View(Buffer, Size));
    size_t i = 0;
    // next throws when the lines run out, so a truncated file ends as false through the guard.
    auto next = [&]() -> std::string_view {
      if (i >= lines.size()) throw EKvSSHError("Invalid size");
      return lines[i++];
    };
    std::string_view type, encryption, comment, value;
    std::string_view first = next();
    // The key type is the rest of the first line; only ssh-rsa and ssh-dss are accepted.
    if (!first.starts_with(kPuTTYFileHeader)) return false;
    type = first.substr(sizeof kPuTTYFileHeader - 1);
    if (type != "ssh-rsa" && type != "ssh-dss") return false;
    if (!PuTTYHeaderValue(next(), "Encryption", encryption)) return false;
    if (encryption != "none" && encryption != "aes256-cbc") return false;
    if (!PuTTYHeaderValue(next(), "Comment", comment)) return false;
    // Reads a "Name: count" line, then count lines, which are joined without separators and
    // Base64-decoded into Out.
    auto section = [&](std::string_view Name, auto& Out) {
      unsigned long count;
      if (!PuTTYHeaderValue(next(), Name, value) || !ParseLineCount(value, count)) return false;
      TKvSecretText b64;
      for (unsigned long k = 0; k < count; ++k) b64 += next();
      return KvBase64Decode(b64.View(), Out);
    };
    if (!section("Public-Lines", pub) || !section("Private-Lines", priv)) return false;
    std::string_view macText;
    // The MAC must be 40 hex digits, 20 bytes, in either letter case.
    if (!PuTTYHeaderValue(next(), "Private-MAC", macText) || macText.size() != 40) return false;
    expected.clear();
    for (size_t k = 0; k < 40; k += 2) {
      auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      };
      int hi = hex(macText[k]), lo = hex(macText[k + 1]);
      if (hi < 0 || lo < 0) return false;
      expected.push_back(uint8_t(hi * 16 + lo));
    }
    bool encrypted = encryption == "aes256-cbc";
    if (encrypted) {
      // Encrypted private lines must be whole, non-empty AES blocks. They are decrypted before the
      // MAC check, because the MAC covers the plaintext.
      if (priv.empty() || priv.size() % 16) return false;
      const TKvSecretBytes key = PuTTYPassphraseKey(Passphrase);
      if (!CBCInPlace(FCryptoProviderManager, TKvSymAlgorithm::AES256, false, key, priv)) return false;
    }
    // The MAC data is five SSH strings: type, encryption, comment, public blob and private blob,
    // the blob with its padding. The passphrase enters the MAC key only when the file is
    // encrypted.
    PutString(macData, type);
    PutString(macData, encryption);
    PutString(macData, comment);
    PutString(macData, pub);
    PutString(macData, priv);
    mac = PuTTYPrivateMAC(macData, encrypted ? Passphrase : std::string_view());
    // A wrong passphrase shows up here, because the decrypted bytes and the MAC key both differ.
    if (!KvConstantTimeEqual(mac, expected)) return false;

    // n and e, or p, q, g and y, come from the public blob.
    if (ReadPublicKeyBlob(std::string(type), pub.data(), pub.size()) != 0) return false;
    TKvSSHReader r(priv.data(), priv.size());
    if (FAlgorithm == SSH_KEY_RSA) {
      // The private blob order is d, p, q, iqmp. AssembleRSAPrivateKey swaps p and q when iqmp
      // does not fit the given order.
      const TKvSecretBytes d = SecretMPInt(r), p = SecretMPInt(r), q = SecretMPInt(r), iqmp = SecretMPInt(r);
      FRSAPrivateExponent = d;
      NormalizeIntegers();
      FPrivateKeyDER = AssembleRSAPrivateKey(FRSAModulus, FRSAExponent, d, p, q, iqmp);
    } else {
      FDSAX = SecretMPInt(r);
      NormalizeIntegers();
      FPrivateKeyDER = AssembleDSAPrivateKey(FDSAP, FDSAQ, FDSAG, FDSAY, FDSAX);
    }
    FComment.assign(comment.begin(), comment.end());
    return !FPrivateKeyDER.empty();
  });
}

bool TKvSSHKey::ParseSSH1PrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase) {
  return KvGuardValue(false, [&]() -> bool {
    // After the identifier come a zero byte and the cipher byte, 0 for none and 3 for the
    // triple-DES pass of SSH1TripleDES.
    if (Size < kSSH1FileIdSize || View(Buffer, kSSH1FileIdSize) != kSSH1FileId) return false;
    TKvSSHReader r(Buffer + kSSH1FileIdSize, Size - kSSH1FileIdSize);
    if (r.Byte() != 0) return false;
    uint8_t cipher = r.Byte();
    if (cipher != 0 && cipher != 3) return false;
    r.UInt32();  // reserved
    // The bit count of n is read and discarded; n itself follows.
    r.UInt32();  // bits of n
    ByteArray n = r.SSH1MPInt(), e = r.SSH1MPInt(), comment = r.String();
    // Everything after the comment is the private part.
    TKvSecretBytes part = Field(r, r.Remaining());
    // An encrypted part must be whole 8-byte blocks.
    if (cipher == 3 && (part.size() % 8 || !SSH1TripleDES(FCryptoProviderManager, Passphrase, false, part)))
      return false;
    TKvSSHReader pr(part.data(), part.size());
    const TKvSecretBytes check = Field(pr, 4);
    // The writer stores two check bytes twice. After decryption under a wrong passphrase, the two
    // copies rarely agree.
    if (check[0] != check[2] || check[1] != check[3]) return false;  // a wrong passphrase
    // The file's order is d, u, q, p. AssembleRSAPrivateKey swaps p and q if u does not fit them.
    const TKvSecretBytes d = SecretSSH1MPInt(pr), u = SecretSSH1MPInt(pr), q = SecretSSH1MPInt(pr),
                         p = SecretSSH1MPInt(pr);
    FAlgorithm = SSH_KEY_RSA;
    FRSAModulus = n;
    FRSAExponent = e;
    FRSAPrivateExponent = d;
    NormalizeIntegers();
    FPrivateKeyDER = AssembleRSAPrivateKey(n, e, d, p, q, u);
    FComment = comment;
    return !FPrivateKeyDER.empty();
  });
}

bool TKvSSHKey::FinishPrivateImport() {
  ClearValues();
  std::unique_ptr<TKvPublicKeyMaterial> m = NewMaterial(FAlgorithm, FCryptoProviderManager);
  // The DER is reloaded into a fresh provider object, and CheckKeyPair must pass before any value
  // is compared.
  if (!m || FPrivateKeyDER.empty() || !m->LoadSecret(FPrivateKeyDER) || !m->CheckKeyPair()) return false;
  // The values held must be the key's own: a public part that does not
  // belong to the private one is refused.
  TKvSSHKey check;
  // check gets the values exactly as TakeValuesOf would store them, so both sides are normalised
  // alike.
  if (!check.TakeValuesOf(*m)) return false;
  switch (FAlgorithm) {
    case SSH_KEY_RSA:
      if (check.FRSAModulus != FRSAModulus || check.FRSAExponent != FRSAExponent ||
          check.FRSAPrivateExponent != FRSAPrivateExponent)
        return false;
      break;
    case SSH_KEY_DSA:
      if (check.FDSAP != FDSAP || check.FDSAQ != FDSAQ || check.FDSAG != FDSAG || check.FDSAY != FDSAY ||
          check.FDSAX != FDSAX)
        return false;
      break;
    // Any algorithm other than RSA and DSA reaching here is EC, set by TakeValuesOf.
    default:
      if (check.FCurve != FCurve || check.FECQX != FECQX || check.FECQY != FECQY || check.FECD != FECD) return false;
      break;
  }
  // FIsPrivate is set only after every check has passed. The public blob and key material are then
  // rebuilt from the fields.
  FIsPrivate = true;
  UpdatePublicKeyBlob();
  UpdateKeyMaterial();
  return !FPublicKeyBlob.empty() && FKeyMaterial && FKeyMaterial->IsSecret();
}

int TKvSSHKey::ImportPrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase) {
  // Parsing runs on a separate key object from NewImportKey, so a failed read leaves this key
  // unchanged; only success copies into it.
  std::unique_ptr<TKvSSHKey> t = NewImportKey();
  int r = t->ReadPrivateKey(Buffer, Size, Passphrase);
  if (r == 0) t->CopyTo(*this);
  return r;
}

int TKvSSHKey::ReadPrivateKey(const uint8_t* Buffer, size_t Size, std::string_view Passphrase) {
  Clear();
  if (!Buffer || Size == 0) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  std::string_view text = View(Buffer, Size);
  bool ok = false;
  if (text.starts_with("---- B")) {
    // An SSH2 block goes through ImportSSH2Block and must also yield a private key; a block
    // without one gives an error.
    return ImportSSH2Block(Buffer, Size, Passphrase) == 0 && FIsPrivate ? 0 : SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  } else if (text.starts_with("PuTTY-User-Key-File-")) {
    ok = ParsePuTTYPrivateKey(Buffer, Size, Passphrase) && FinishPrivateImport();
    // Recording the format lets ExportPrivateKey later write the key back in the form it was read.
    FKeyFormat = kffPuTTY;
  } else if (text.starts_with(kSSH1FileId)) {
    ok = ParseSSH1PrivateKey(Buffer, Size, Passphrase) && FinishPrivateImport();
    FKeyFormat = kffSSH1;
  } else if (ParsePKCS8PrivateKey(Buffer, Size, Passphrase)) {
    ok = FinishPrivateImport();
    FKeyFormat = kffPKCS8;
  } else {
    ok = ParseTraditionalPrivateKey(Buffer, Size, Passphrase) && FinishPrivateImport();
  }
  return ok ? 0 : SSH_KEY_ERROR_BAD_PUBLIC_KEY;
}

// --- writers ---

int TKvSSHKey::ExportPrivateKey(TKvSecretBytes& Out, const TKvPassphrase& Passphrase) {
  // SSHExportToArray calls the buffer form twice: first for the size, then into a buffer of that
  // size.
  return SSHExportToArray(Out, [&](uint8_t* Buffer, int& Size) { return ExportPrivateKey(Buffer, Size, Passphrase); });
}

int TKvSSHKey::ExportPrivateKey(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase) {
  // A negative Size counts as 0, which makes any non-empty file report its size.
  if (Size < 0) Size = 0;
  if (FPrivateKeyDER.empty()) return SSH_KEY_ERROR_NO_PRIVATE_KEY;
  // A passphrase that is set but empty is refused.
  if (!Passphrase.IsNone() && Passphrase.Text().empty()) return SSH_KEY_ERROR_EMPTY_PASSPHRASE;
  bool rsaOrDsa = FAlgorithm == SSH_KEY_RSA || FAlgorithm == SSH_KEY_DSA;
  // Any exception inside a writer becomes SSH_KEY_ERROR_ENCODING.
  return KvGuardValue(int(SSH_KEY_ERROR_ENCODING), [&]() -> int {
    switch (FKeyFormat) {
      case kffPKCS8: return ExportPKCS8(Buffer, Size, Passphrase);
      case kffOpenSSH: return ExportPEM(Buffer, Size, Passphrase);
      case kffSSH1:
        // SSH-1 files hold only RSA; PuTTY and SSH2 blocks hold only RSA or DSA.
        return FAlgorithm == SSH_KEY_RSA ? ExportSSH1Private(Buffer, Size, Passphrase) : SSH_KEY_ERROR_UNSUPPORTED;
      case kffPuTTY: return rsaOrDsa ? ExportPuTTY(Buffer, Size, Passphrase) : SSH_KEY_ERROR_UNSUPPORTED;
      case kffSSH2: return rsaOrDsa ? ExportSSH2Private(Buffer, Size, Passphrase) : SSH_KEY_ERROR_UNSUPPORTED;
      case kffRawDER:
        // DER has no encryption: a passphrase would be dropped silently.
        if (!Passphrase.IsNone()) return SSH_KEY_ERROR_UNSUPPORTED;
        return PutOut(FPrivateKeyDER, Buffer, Size);
      default: return SSH_KEY_ERROR_ENCODING;
    }
  });
}

int TKvSSHKey::ExportPEM(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase) {
  TKvPEMBlock block;
  switch (FAlgorithm) {
    case SSH_KEY_RSA: block.Label = "RSA PRIVATE KEY"; break;
    case SSH_KEY_DSA: block.Label = "DSA PRIVATE KEY"; break;
    case SSH_KEY_EC: block.Label = "EC PRIVATE KEY"; break;
    default: return SSH_KEY_ERROR_UNSUPPORTED;
  }
  block.Data = FPrivateKeyDER;
  if (!Passphrase.IsNone()) {
    const char* cipher = nullptr;
    // The default PEM cipher is DES-EDE3-CBC. FPEMAlgorithm holds a TKvSymAlgorithm value as an
    // int.
    if (FPEMAlgorithm == SSH_PEM_ALGORITHM_DEFAULT || FPEMAlgorithm == int(TKvSymAlgorithm::TripleDES))
      cipher = "DES-EDE3-CBC";
    else if (FPEMAlgorithm == int(TKvSymAlgorithm::DES))
      cipher = "DES-CBC";
    else if (FPEMAlgorithm == int(TKvSymAlgorithm::AES128))
      cipher = "AES-128-CBC";
    else if (FPEMAlgorithm == int(TKvSymAlgorithm::AES192))
      cipher = "AES-192-CBC";
    else if (FPEMAlgorithm == int(TKvSymAlgorithm::AES256))
      cipher = "AES-256-CBC";
    else
      return SSH_KEY_ERROR_UNSUPPORTED;
    if (!KvPEMEncrypt(block, cipher, Passphrase.Text())) return SSH_KEY_ERROR_ENCODING;
  }
  // The PEM text uses LF line ends.
  return PutOut(KvPEMEncodeSecret(block, "\n").Bytes(), Buffer, Size);
}

int TKvSSHKey::ExportPKCS8(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase) {
  std::unique_ptr<TKvPublicKeyMaterial> m = NewMaterial(FAlgorithm, FCryptoProviderManager);
  if (!m) return SSH_KEY_ERROR_UNSUPPORTED;
  TKvSecretText text;
  std::optional<std::string_view> passphrase;
  // An unset optional asks SaveToPEM for an unencrypted PKCS#8 file.
  if (!Passphrase.IsNone()) passphrase = Passphrase.Text();
  if (!m->LoadSecret(FPrivateKeyDER) || !TKvPKCS8PrivateKey::SaveToPEM(*m, passphrase, text))
    return SSH_KEY_ERROR_ENCODING;
  return PutOut(text.Bytes(), Buffer, Size);
}

int TKvSSHKey::ExportPuTTY(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase) {
  // A line break in the comment would add a line to the file.
  if (SSHHasControlCharacter(FComment)) return SSH_KEY_ERROR_ENCODING;
  ByteArray n, e;
  TKvSecretBytes d, p, q, iqmp, x, priv, macData;
  std::unique_ptr<TKvPublicKeyMaterial> m = NewMaterial(FAlgorithm, FCryptoProviderManager);
  // m is non-null here, because ExportPrivateKey sends only RSA and DSA keys to this writer.
  if (!m->LoadSecret(FPrivateKeyDER)) return SSH_KEY_ERROR_ENCODING;
  if (FAlgorithm == SSH_KEY_RSA) {
    // PuTTY files put the larger prime first, so the values come through RSAValuesPLarger, which
    // recomputes iqmp after a swap.
    if (!RSAValuesPLarger(static_cast<TKvRSAKeyMaterial&>(*m), n, e, d, p, q, iqmp)) return SSH_KEY_ERROR_ENCODING;
    // The order d, p, q, iqmp matches what ParsePuTTYPrivateKey reads.
    for (const TKvSecretBytes* v : {&d, &p, &q, &iqmp}) AppendMPIntString(priv, *v);
  } else {
    if (!static_cast<TKvDSAKeyMaterial&>(*m).GetPrivate(x)) return SSH_KEY_ERROR_ENCODING;
    AppendMPIntString(priv, x);
  }
  ByteArray pub = ComputePublicKeyBlob();
  if (pub.empty()) return SSH_KEY_ERROR_ENCODING;
  const bool encrypt = !Passphrase.IsNone();
  const std::string type = KeyTypeName(), encryption = encrypt ? "aes256-cbc" : "none";
  // Padding is added only when encrypting, and before the MAC, so the MAC covers the padded
  // plaintext the reader decrypts. For example, 150 bytes get 10 random bytes, making 160.
  if (encrypt) AppendRandomPadding(priv, 16);
  PutString(macData, type);
  PutString(macData, encryption);
  PutString(macData, FComment);
  PutString(macData, pub);
  PutString(macData, priv);
  ByteArray mac = PuTTYPrivateMAC(macData, encrypt ? Passphrase.Text() : std::string_view());
  if (encrypt) {
    const TKvSecretBytes key = PuTTYPassphraseKey(Passphrase.Text());
    // Encryption comes after the MAC, because the reader checks the MAC on the decrypted data.
    if (!CBCInPlace(FCryptoProviderManager, TKvSymAlgorithm::AES256, true, key, priv)) return SSH_KEY_ERROR_ENCODING;
  }
  TKvSecretText text;
  (((text += kPuTTYFileHeader) += type) += kCRLF);
  (((text += "Encryption: ") += encryption) += kCRLF);
  (((text += "Comment: ") += View(FComment)) += kCRLF);
  (((text += "Public-Lines: ") += std::to_string(Base64LineCount(pub.size()))) += kCRLF);
  // The counts in the Public-Lines and Private-Lines headers use the same 64-character line rule
  // as Base64Lines.
  text += Base64Lines(pub, kCRLF).View();
  (((text += "Private-Lines: ") += std::to_string(Base64LineCount(priv.size()))) += kCRLF);
  text += Base64Lines(priv, kCRLF).View();
  text += "Private-MAC: ";
  static const char kHex[] = "0123456789abcdef";
  // The MAC is written as lowercase hex; the reader accepts either case.
  for (uint8_t b : mac) (text += kHex[b >> 4]) += kHex[b & 15];
  text += kCRLF;
  return PutOut(text.Bytes(), Buffer, Size);
}

int TKvSSHKey::ExportSSH2Private(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase) {
  TKvSecretBytes content, body;
  std::unique_ptr<TKvPublicKeyMaterial> m = NewMaterial(FAlgorithm, FCryptoProviderManager);
  if (!m->LoadSecret(FPrivateKeyDER)) return SSH_KEY_ERROR_PRIVATE_BODY;
  if (FAlgorithm == SSH_KEY_RSA) {
    ByteArray n, e;
    TKvSecretBytes d, p, q, dp, dq, u;
    const auto& rsa = static_cast<TKvRSAKeyMaterial&>(*m);
    if (!rsa.GetPublic(n, e) || !rsa.GetPrivate(d, p, q, dp, dq, u)) return SSH_KEY_ERROR_PRIVATE_BODY;
    // Every value must be present, the CRT values included, even though dp and dq are not written.
    for (TValue v : std::initializer_list<TValue>{n, e, d, p, q, dp, dq, u})
      if (v.empty()) return SSH_KEY_ERROR_PRIVATE_BODY;
    // The order e, d, n, u, p, q is the one ParseSSH2PrivateBody reads. The reader's assembly
    // swaps p and q if u does not fit them.
    for (TValue v : std::initializer_list<TValue>{e, d, n, u, p, q}) AppendBitCount(content, v);
  } else {
    ByteArray p, q, g, y;
    TKvSecretBytes x;
    const auto& dsa = static_cast<TKvDSAKeyMaterial&>(*m);
    if (!dsa.GetPublic(p, q, g, y) || !dsa.GetPrivate(x)) return SSH_KEY_ERROR_PRIVATE_BODY;
    for (TValue v : std::initializer_list<TValue>{p, q, g, y, x})
      if (v.empty()) return SSH_KEY_ERROR_PRIVATE_BODY;
    // The DSA content starts with a zero word, and the values follow in the order p, g, q, y, x.
    PutUInt32(content, 0);
    for (TValue v : std::initializer_list<TValue>{p, g, q, y, x}) AppendBitCount(content, v);
  }
  // The content is wrapped as a string, so the reader ignores the padding added after it.
  PutString(body, content);
  const bool encrypt = !Passphrase.IsNone();
  if (encrypt) {
    // Triple-DES CBC needs whole 8-byte blocks, so the padding is random bytes up to the next
    // multiple of 8.
    AppendRandomPadding(body, 8);
    const TKvSecretBytes key = SSH2PassphraseKey(Passphrase.Text());
    if (!CBCInPlace(FCryptoProviderManager, TKvSymAlgorithm::TripleDES, true, key, body))
      return SSH_KEY_ERROR_ENCODING;
  }
  TKvSecretBytes blob;
  PutUInt32(blob, kSSH2PrivateMagic);
  PutUInt32(blob, 0);  // the total length, set below
  PutString(blob, FAlgorithm == SSH_KEY_RSA ? kSSH2RSAType : kSSH2DSAType);
  PutString(blob, encrypt ? "3des-cbc" : "none");
  PutString(blob, body);
  // The total length is written into bytes 4 to 7 once the blob is complete; the reader requires
  // it to equal the blob size.
  StoreBE32(blob.data() + 4, uint32_t(blob.size()));

  std::string subject, comment;
  // An empty subject or comment writes no header line. A control character in either makes the
  // export fail.
  if (!FormatSSH2Header("Subject: ", FSubject, subject) || !FormatSSH2Header("Comment: ", FComment, comment))
    return SSH_KEY_ERROR_ENCODING;
  TKvSecretText text;
  ((text += SSH2_PRIVATE_BEGIN) += kCRLF);
  (text += subject) += comment;
  text += Base64Lines(blob, kCRLF).View();
  ((text += SSH2_PRIVATE_END) += kCRLF);
  return PutOut(text.Bytes(), Buffer, Size);
}

int TKvSSHKey::ExportSSH1Private(uint8_t* Buffer, int& Size, const TKvPassphrase& Passphrase) {
  ByteArray n, e;
  TKvSecretBytes d, p, q, dp, dq, u, part, file;
  TKvRSAKeyMaterial m(FCryptoProviderManager);
  if (!m.LoadSecret(FPrivateKeyDER) || !m.GetPublic(n, e) || !m.GetPrivate(d, p, q, dp, dq, u))
    return SSH_KEY_ERROR_ENCODING;
  for (TValue v : std::initializer_list<TValue>{n, e, d, p, q, dp, dq, u})
    if (v.empty()) return SSH_KEY_ERROR_ENCODING;
  // Two random check bytes, twice: a reader tells a wrong passphrase by them.
  uint8_t check[2];
  do {
    KvRandomBytes(check, 2);
  } while (check[0] == 0xFF && check[1] == 0xFF);
  // The check bytes are stored as c0 c1 c0 c1, which ParseSSH1PrivateKey compares after
  // decryption.
  part = {check[0], check[1], check[0], check[1]};
  // The order d, u, q, p matches the reader.
  for (const TKvSecretBytes* v : {&d, &u, &q, &p})
    if (!AppendSSH1Integer(part, *v)) return SSH_KEY_ERROR_ENCODING;
  // Zero bytes pad the part to whole 8-byte blocks, even without encryption. For example, a
  // 517-byte part grows to 520.
  part.resize((part.size() + 7) / 8 * 8, 0);
  const bool encrypt = !Passphrase.IsNone();
  if (encrypt && !SSH1TripleDES(FCryptoProviderManager, Passphrase.Text(), true, part)) return SSH_KEY_ERROR_ENCODING;

  file.Append(BytesOfText(std::string_view(kSSH1FileId, kSSH1FileIdSize)));
  file.push_back(0);
  // The cipher byte is 3 for the triple-DES pass and 0 for none, as ParseSSH1PrivateKey expects.
  file.push_back(encrypt ? 3 : 0);
  // A zero reserved word, then n's bit count, which the reader skips.
  PutUInt32(file, 0);
  PutUInt32(file, BitLength(Magnitude(n)));
  if (!AppendSSH1Integer(file, n) || !AppendSSH1Integer(file, e)) return SSH_KEY_ERROR_ENCODING;
  // The comment is an SSH string, which the reader takes back with String().
  PutString(file, FComment);
  file.Append(part);
  return PutOut(file, Buffer, Size);
}

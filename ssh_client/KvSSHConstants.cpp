/*
 * Defines the SSH client's algorithm tables and the lookups over them: each cipher, MAC, key
 * exchange, host key and compression method is an index whose row holds its wire name, parameters
 * and a preference rank. Name lookups turn a negotiated name into that index, the availability
 * checks ask a crypto provider manager (the default one when given nullptr) whether each primitive
 * a row needs is supported, and CreateCipher builds the symmetric object for a cipher row. ECDH
 * key exchanges and ECDSA host keys refer to their curve by index into the curve table. It also
 * builds the protocol byte strings once and encodes terminal modes.
 */
#include "ssh_client/KvSSHConstants.h"

#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHTerm.h"
#include "ssh_client/KvSSHUtils.h"

using A = TKvSymAlgorithm;
using M = TKvSymMode;
using H = TKvHashAlgorithm;
using P = TKvPublicKeyAlgorithm;
using K = TSSHKexKind;

// Row order must match the SSH_EA_ indexes, so insert only by renumbering both. Ranks run 1 to 37
// with each used once. Only "none" has a block size of 0, which SSHCipherBlockSize turns into 8.
// The two arcfour variants with a skip value discard 1536 keystream bytes, and the AEAD rows carry
// a 16-byte tag.
const TSSHCipherInfo SSHCiphers[SSH_CIPHER_COUNT] = {
    {"3des-cbc", 24, 8, A::TripleDES, M::CBC, 0, 0, 30},
    {"blowfish-cbc", 16, 8, A::Blowfish, M::CBC, 0, 0, 17},
    {"twofish256-cbc", 32, 16, A::Twofish256, M::CBC, 0, 0, 11},
    {"twofish192-cbc", 24, 16, A::Twofish192, M::CBC, 0, 0, 12},
    {"twofish128-cbc", 16, 16, A::Twofish128, M::CBC, 0, 0, 13},
    {"aes256-cbc", 32, 16, A::AES256, M::CBC, 0, 0, 1},
    {"aes192-cbc", 24, 16, A::AES192, M::CBC, 0, 0, 2},
    {"aes128-cbc", 16, 16, A::AES128, M::CBC, 0, 0, 3},
    {"serpent256-cbc", 32, 16, A::Serpent256, M::CBC, 0, 0, 14},
    {"serpent192-cbc", 24, 16, A::Serpent192, M::CBC, 0, 0, 15},
    {"serpent128-cbc", 16, 16, A::Serpent128, M::CBC, 0, 0, 16},
    {"arcfour", 16, 8, A::RC4, M::Stream, 0, 0, 33},
    {"idea-cbc", 16, 8, A::IDEA, M::CBC, 0, 0, 34},
    {"cast128-cbc", 16, 8, A::CAST128, M::CBC, 0, 0, 29},
    {"none", 0, 0, A::Identity, M::None, 0, 0, 37},
    {"des-cbc", 8, 8, A::DES, M::CBC, 0, 0, 36},
    {"aes128-ctr", 16, 16, A::AES128, M::CTR, 0, 0, 6},
    {"aes192-ctr", 24, 16, A::AES192, M::CTR, 0, 0, 5},
    {"aes256-ctr", 32, 16, A::AES256, M::CTR, 0, 0, 4},
    {"3des-ctr", 24, 8, A::TripleDES, M::CTR, 0, 0, 31},
    {"blowfish-ctr", 16, 8, A::Blowfish, M::CTR, 0, 0, 24},
    {"twofish128-ctr", 16, 16, A::Twofish128, M::CTR, 0, 0, 18},
    {"twofish192-ctr", 24, 16, A::Twofish192, M::CTR, 0, 0, 19},
    {"twofish256-ctr", 32, 16, A::Twofish256, M::CTR, 0, 0, 20},
    {"serpent128-ctr", 16, 16, A::Serpent128, M::CTR, 0, 0, 21},
    {"serpent192-ctr", 24, 16, A::Serpent192, M::CTR, 0, 0, 22},
    {"serpent256-ctr", 32, 16, A::Serpent256, M::CTR, 0, 0, 23},
    {"idea-ctr", 16, 8, A::IDEA, M::CTR, 0, 0, 25},
    {"cast128-ctr", 16, 8, A::CAST128, M::CTR, 0, 0, 26},
    {"arcfour128", 16, 8, A::RC4, M::Stream, 0, 1536, 27},
    {"arcfour256", 32, 8, A::RC4, M::Stream, 0, 1536, 28},
    {"aes128-gcm", 16, 16, A::AES128, M::GCM, 16, 0, 7},
    {"aes256-gcm", 32, 16, A::AES256, M::GCM, 16, 0, 8},
    {"aes128-gcm@openssh.com", 16, 16, A::AES128, M::GCM, 16, 0, 9},
    {"aes256-gcm@openssh.com", 32, 16, A::AES256, M::GCM, 16, 0, 10},
    {"chacha20-poly1305", 64, 8, A::ChaCha20, M::ChaCha20Poly1305, 16, 0, 32},
    {"chacha20-poly1305@openssh.com", 64, 8, A::ChaCha20, M::ChaCha20Poly1305, 16, 0, 35},
};

// Row order must match the SSH_MA_ indexes; ranks run 1 to 19, each used once. The two GCM rows
// are flagged never available because their tag comes with the cipher. The "none" row reports
// Unknown from MACHashAlgorithm but its availability asks for HMAC-SHA1, so it counts as available
// whenever HMAC-SHA1 is.
const TSSHMacInfo SSHMacs[SSH_MAC_COUNT] = {
    {"hmac-sha1", 20, 20, H::HMAC_SHA1, H::HMAC_SHA1, false, 1},
    {"hmac-sha1-96", 12, 20, H::HMAC_SHA1, H::HMAC_SHA1, false, 14},
    {"hmac-md5", 16, 16, H::HMAC_MD5, H::HMAC_MD5, false, 16},
    {"hmac-md5-96", 12, 16, H::HMAC_MD5, H::HMAC_MD5, false, 17},
    {"none", 0, 0, H::Unknown, H::HMAC_SHA1, false, 19},
    {"hmac-ripemd160", 20, 20, H::HMAC_RIPEMD160, H::HMAC_RIPEMD160, false, 6},
    {"hmac-ripemd", 20, 20, H::HMAC_RIPEMD160, H::HMAC_RIPEMD160, false, 7},
    {"hmac-ripemd160@openssh.com", 20, 20, H::HMAC_RIPEMD160, H::HMAC_RIPEMD160, false, 8},
    // The ssh.com name keys HMAC-SHA-256 with 16 bytes in every implementation
    // of it (its successor "hmac-sha256-2@ssh.com" takes 32).
    {"hmac-sha256@ssh.com", 32, 16, H::HMAC_SHA256, H::HMAC_SHA256, false, 15},
    {"hmac-sha256-96@ssh.com", 12, 32, H::HMAC_SHA256, H::HMAC_SHA256, false, 5},
    {"umac-32@openssh.com", 4, 16, H::UMAC32, H::UMAC32, false, 12},
    {"umac-64@openssh.com", 8, 16, H::UMAC64, H::UMAC64, false, 11},
    {"umac-96@openssh.com", 12, 16, H::UMAC96, H::UMAC96, false, 10},
    {"umac-128@openssh.com", 16, 16, H::UMAC128, H::UMAC128, false, 9},
    {"hmac-sha2-256", 32, 32, H::HMAC_SHA256, H::HMAC_SHA256, false, 4},
    {"hmac-sha2-512", 64, 64, H::HMAC_SHA512, H::HMAC_SHA512, false, 3},
    {"aes128-gcm", 16, 16, H::Unknown, H::Unknown, true, 2},
    {"aes256-gcm", 16, 16, H::Unknown, H::Unknown, true, 13},
    {"chacha20-poly1305@openssh.com", 16, 32, H::Poly1305, H::Poly1305, false, 18},
};

// Row order must match the SSH_KEX_ indexes. The ECDH rows 6 to 18 use curve indexes 0 to 12 in
// order, which gives the rule "6 + curve index", e.g. "ecdh-sha2-nistp384" at 7 uses curve 1.
// Group is 1 or 14 only for the fixed-group rows.
const TSSHKexInfo SSHKexes[SSH_KEX_COUNT] = {
    {"diffie-hellman-group-exchange-sha1", K::DHGroupExchange, H::SHA1, -1, 0, 1},
    {"diffie-hellman-group1-sha1", K::DHFixedGroup, H::SHA1, -1, 1, 2},
    {"diffie-hellman-group14-sha1", K::DHFixedGroup, H::SHA1, -1, 14, 3},
    {"diffie-hellman-group-exchange-sha256", K::DHGroupExchange, H::SHA256, -1, 0, 4},
    {"rsa1024-sha1", K::RSA, H::SHA1, -1, 0, 5},
    {"rsa2048-sha256", K::RSA, H::SHA256, -1, 0, 6},
    {"ecdh-sha2-nistp256", K::ECDH, H::SHA256, 0, 0, 7},
    {"ecdh-sha2-nistp384", K::ECDH, H::SHA384, 1, 0, 8},
    {"ecdh-sha2-nistp521", K::ECDH, H::SHA512, 2, 0, 9},
    {"ecdh-sha2-nistk163", K::ECDH, H::SHA256, 3, 0, 10},
    {"ecdh-sha2-nistp192", K::ECDH, H::SHA256, 4, 0, 11},
    {"ecdh-sha2-nistp224", K::ECDH, H::SHA256, 5, 0, 12},
    {"ecdh-sha2-nistk233", K::ECDH, H::SHA256, 6, 0, 13},
    {"ecdh-sha2-nistb233", K::ECDH, H::SHA256, 7, 0, 14},
    {"ecdh-sha2-nistk283", K::ECDH, H::SHA384, 8, 0, 15},
    {"ecdh-sha2-nistk409", K::ECDH, H::SHA512, 9, 0, 16},
    {"ecdh-sha2-nistb409", K::ECDH, H::SHA512, 10, 0, 17},
    {"ecdh-sha2-nistt571", K::ECDH, H::SHA512, 11, 0, 18},
    {"ecdh-sha2-curve25519", K::ECDH, H::SHA256, 12, 0, 19},
    {"curve25519-sha256@libssh.org", K::Curve25519, H::SHA256, -1, 0, 20},
    {"gss-gex-sha1-", K::GSSGroupExchange, H::SHA1, -1, 0, 21},
    {"gss-group1-sha1-", K::GSSFixedGroup, H::SHA1, -1, 1, 22},
    {"gss-group14-sha1-", K::GSSFixedGroup, H::SHA1, -1, 14, 23},
};

// Row order must match the SSH_PK_ indexes. ECDSA rows 8 to 20 use curve indexes 0 to 12, giving
// "8 + curve index". Non-ECDSA rows use -1, so IsHostKeyAvailable checks only their key algorithm.
const TSSHHostKeyInfo SSHHostKeys[SSH_HOSTKEY_COUNT] = {
    {"ssh-dss", P::DSA, -1, 2},
    {"ssh-rsa", P::RSA, -1, 1},
    {"x509v3-sign-rsa", P::RSA, -1, 15},
    {"x509v3-sign-dss", P::DSA, -1, 14},
    {"spki-sign-rsa", P::RSA, -1, 21},
    {"spki-sign-dss", P::DSA, -1, 20},
    {"pgp-sign-rsa", P::RSA, -1, 19},
    {"pgp-sign-dss", P::DSA, -1, 18},
    {"ecdsa-sha2-nistp256", P::ECDSA, 0, 13},
    {"ecdsa-sha2-nistp384", P::ECDSA, 1, 16},
    {"ecdsa-sha2-nistp521", P::ECDSA, 2, 12},
    {"ecdsa-sha2-nistk163", P::ECDSA, 3, 10},
    {"ecdsa-sha2-nistp192", P::ECDSA, 4, 9},
    {"ecdsa-sha2-nistp224", P::ECDSA, 5, 8},
    {"ecdsa-sha2-nistk233", P::ECDSA, 6, 7},
    {"ecdsa-sha2-nistb233", P::ECDSA, 7, 6},
    {"ecdsa-sha2-nistk283", P::ECDSA, 8, 5},
    {"ecdsa-sha2-nistk409", P::ECDSA, 9, 4},
    {"ecdsa-sha2-nistb409", P::ECDSA, 10, 3},
    {"ecdsa-sha2-nistt571", P::ECDSA, 11, 11},
    {"ecdsa-sha2-curve25519", P::ECDSA, 12, 17},
};

const TSSHCompressionInfo SSHCompressions[SSH_COMPRESSION_COUNT] = {
    {"none", 1},
    {"zlib", 2},
    {"zlib@openssh.com", 3},
};

// The curve index used by the key-exchange and host-key tables is the position here, so reordering
// these rows changes which curve every ECDH and ECDSA row asks for.
const TSSHCurveInfo SSHCurves[SSH_CURVE_COUNT] = {
    {"nistp256", TKvCurve::NistP256}, {"nistp384", TKvCurve::NistP384}, {"nistp521", TKvCurve::NistP521},
    {"nistk163", TKvCurve::NistK163}, {"nistp192", TKvCurve::NistP192}, {"nistp224", TKvCurve::NistP224},
    {"nistk233", TKvCurve::NistK233}, {"nistb233", TKvCurve::NistB233}, {"nistk283", TKvCurve::NistK283},
    {"nistk409", TKvCurve::NistK409}, {"nistb409", TKvCurve::NistB409}, {"nistk571", TKvCurve::NistK571},
    {"curve25519", TKvCurve::Curve25519},
};

// Each of the seven authentication bits appears once, in the order they are tried by default.
const int SSHAuthDefaultOrder[7] = {SSH_AUTH_GSSAPI_KEYEX, SSH_AUTH_GSSAPI_WITH_MIC, SSH_AUTH_KEYBOARD,
                                    SSH_AUTH_PUBLICKEY,    SSH_AUTH_PASSWORD,        SSH_AUTH_HOSTBASED,
                                    SSH_AUTH_PUBLICKEY_AGENT};

// Opcode/value pairs in ascending opcode order, sent as they are when no terminal description is
// given; the array size is fixed at 47, so the entry count must stay in step.
const TSSHTerminalMode SSHDefaultTerminalModes[47] = {
    {1, 3},   {2, 28},  {3, 8},   {4, 21},  {5, 4},   {6, 0},   {7, 0},   {8, 17},  {9, 19},  {10, 26},
    {12, 18}, {13, 23}, {14, 22}, {18, 15}, {30, 0},  {31, 0},  {32, 0},  {33, 0},  {34, 0},  {35, 0},
    {36, 1},  {37, 0},  {38, 1},  {39, 0},  {40, 0},  {41, 0},  {50, 1},  {51, 1},  {53, 1},  {54, 0},
    {55, 0},  {56, 0},  {57, 0},  {58, 0},  {59, 1},  {60, 0},  {61, 0},  {70, 1},  {71, 0},  {72, 1},
    {73, 0},  {74, 0},  {75, 0},  {90, 1},  {91, 1},  {92, 0},  {93, 0},
};

// The included file must give at most SSH_GEX_PRIME_COUNT strings; more fail to compile, and with
// fewer the remaining pointers are null.
const char* const SSHGroupExchangePrimes[SSH_GEX_PRIME_COUNT] = {
#include "ssh_client/KvSSHGexPrimes.inc"
};

// Out-of-range indexes also give 8, so a caller always gets a usable framing size, e.g. index 14
// ("none") gives 8 and index 5 ("aes256-cbc") gives 16.
int SSHCipherBlockSize(int CipherIndex) {
  if (CipherIndex < 0 || CipherIndex >= SSH_CIPHER_COUNT) return 8;
  int b = SSHCiphers[CipherIndex].BlockBytes;
  return b == 0 ? 8 : b;
}

static const TKvCryptoProviderManager& ManagerOrDefault(const TKvCryptoProviderManager* m) {
  return m ? *m : TKvCryptoProviderManager::Default();
}

// A cipher is available when the manager supports its algorithm together with its mode.
bool IsCipherAvailable(int Index, const TKvCryptoProviderManager* Manager) {
  if (Index < 0 || Index >= SSH_CIPHER_COUNT) return false;
  const auto& c = SSHCiphers[Index];
  return ManagerOrDefault(Manager).IsSymmetricSupported(c.Algorithm, c.Mode);
}

bool IsMacAvailable(int Index, const TKvCryptoProviderManager* Manager) {
  if (Index < 0 || Index >= SSH_MAC_COUNT) return false;
  const auto& m = SSHMacs[Index];
  if (m.NeverAvailable) return false;
  return ManagerOrDefault(Manager).IsHashSupported(m.Availability);
}

// ECDSA rows also need their curve, looked up through the curve table, e.g. "ecdsa-sha2-nistp521"
// needs NistP521.
bool IsHostKeyAvailable(int Index, const TKvCryptoProviderManager* Manager) {
  if (Index < 0 || Index >= SSH_HOSTKEY_COUNT) return false;
  const auto& h = SSHHostKeys[Index];
  const auto& mgr = ManagerOrDefault(Manager);
  if (!mgr.IsPublicKeySupported(h.KeyAlgorithm)) return false;
  return h.Curve < 0 || mgr.IsCurveSupported(SSHCurves[h.Curve].Curve);
}

// The exchange hash is checked first for every kind, then the public-key primitive of the family.
// The default branch covers both plain and GSS Diffie-Hellman kinds, which need only DH.
// Curve25519 needs X25519 and does not consult the curve table.
bool IsKexAvailable(int Index, const TKvCryptoProviderManager* Manager) {
  if (Index < 0 || Index >= SSH_KEX_COUNT) return false;
  const auto& k = SSHKexes[Index];
  const auto& mgr = ManagerOrDefault(Manager);
  if (!mgr.IsHashSupported(k.Hash)) return false;
  switch (k.Kind) {
    case TSSHKexKind::ECDH:
      return mgr.IsPublicKeySupported(TKvPublicKeyAlgorithm::ECDH) && mgr.IsCurveSupported(SSHCurves[k.Curve].Curve);
    case TSSHKexKind::Curve25519:
      return mgr.IsPublicKeySupported(TKvPublicKeyAlgorithm::X25519);
    case TSSHKexKind::RSA:
      return mgr.IsPublicKeySupported(TKvPublicKeyAlgorithm::RSA);
    default:
      return mgr.IsPublicKeySupported(TKvPublicKeyAlgorithm::DH);
  }
}

// "none" is in the table but yields no object, so callers must handle nullptr as the identity
// cipher. The tag size and the keystream skip come from the row.
std::unique_ptr<TKvSymmetricCrypto> CreateCipher(int Index, const TKvCryptoProviderManager* Manager) {
  if (Index < 0 || Index >= SSH_CIPHER_COUNT || Index == SSH_EA_NONE) return nullptr;
  const auto& c = SSHCiphers[Index];
  return KvCreateSymmetricCrypto(Manager, c.Algorithm, c.Mode, c.TagSize, c.SkipKeystream);
}

std::unique_ptr<TKvSymmetricCrypto> CreateChaChaCipher(const TKvCryptoProviderManager* Manager) {
  // Plain ChaCha20 in the ChaCha20-Poly1305 construction's keystream layout,
  // used for the packet-length field only.
  return KvCreateSymmetricCrypto(Manager, TKvSymAlgorithm::ChaCha20, TKvSymMode::Stream, 16, 0);
}

// This reads Algorithm, not the Availability field the checks use, so the "none" row gives Unknown
// here.
TKvHashAlgorithm MACHashAlgorithm(int Index) {
  if (Index < 0 || Index >= SSH_MAC_COUNT) return TKvHashAlgorithm::Unknown;
  return SSHMacs[Index].Algorithm;
}

// N is deduced from the array, so each lookup scans exactly its declared table size. It compares
// linearly and exactly, and returns the first matching row.
template <typename T, int N>
static int FindByName(const T (&table)[N], std::string_view name) {
  for (int i = 0; i < N; ++i)
    if (name == table[i].Name) return i;
  return -1;
}

int FindKexIndex(std::string_view Name) { return FindByName(SSHKexes, Name); }
int FindCipherIndex(std::string_view Name) { return FindByName(SSHCiphers, Name); }
int FindHostKeyIndex(std::string_view Name) { return FindByName(SSHHostKeys, Name); }
int FindMacIndex(std::string_view Name) { return FindByName(SSHMacs, Name); }
int FindCompressionIndex(std::string_view Name) { return FindByName(SSHCompressions, Name); }
int FindCurveIndex(std::string_view Name) { return FindByName(SSHCurves, Name); }

namespace SSHStr {
// These constants are built during dynamic initialization, so static initializers in other files
// must not read them because their order across files is unspecified.
static ByteArray B(const char* s) { return BytesOf(s); }
// Passes the name through WriteString with false, unlike B, which takes the bytes as they are.
static ByteArray SshString(const char* s) { return WriteString(BytesOf(s), false); }

const ByteArray SSHPrefix = B("SSH-"), SSH15Prefix = B("SSH-1.5-"), SSH20Prefix = B("SSH-2.0-"), Version199 = B("1.99"),
                Version15 = B("1.5"), Version20 = B("2.0");
const ByteArray Connection = B("ssh-connection"), UserAuth = B("ssh-userauth");
const ByteArray GssapiKeyex = B("gssapi-keyex"), GssapiWithMic = B("gssapi-with-mic"), PublicKey = B("publickey"),
                HostBased = B("hostbased"), Password = B("password"), KeyboardInteractive = B("keyboard-interactive");
const ByteArray Session = B("session"), DirectTcpip = B("direct-tcpip"), ForwardedTcpip = B("forwarded-tcpip"),
                X11 = B("x11");
const ByteArray PtyReq = B("pty-req"), Shell = B("shell"), Env = B("env"), Signal = B("signal"),
                WindowChange = B("window-change"), KeepAliveOpenSSH = B("keepalive@openssh.com"),
                ExitStatus = B("exit-status"), ExitSignal = B("exit-signal"), X11Req = B("x11-req"), Exec = B("exec"),
                Subsystem = B("subsystem"), TcpipForward = B("tcpip-forward"),
                CancelTcpipForward = B("cancel-tcpip-forward");
const ByteArray X509SignRsa = B("x509v3-sign-rsa"), X509SignDss = B("x509v3-sign-dss");
const ByteArray SSH2RsaOaepType = B("if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}"),
                SSH2RsaNoneType = B("if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1-none}}"),
                SSH2DsaDhType = B("dl-modp{sign{dsa-nist-sha1},dh{plain}}"),
                SSH2DsaType = B("dl-modp{sign{dsa-nist-sha1}}");
// The "Blank" variants end with a space, so matching them also requires the separator after the
// key type name.
const ByteArray SshRsa = B("ssh-rsa"), SshDss = B("ssh-dss"), EcdsaSha2Prefix = B("ecdsa-sha2-"),
                SshRsaBlank = B("ssh-rsa "), SshDssBlank = B("ssh-dss "), None = B("none"),
                TripleDesCbc = B("3des-cbc"), Aes256Cbc = B("aes256-cbc");
// The ECDSA prefixes start with a 4-byte length of 19 or 21 followed by the 11 shared name bytes,
// so each matches only blobs whose full name has that length, e.g. "ecdsa-sha2-nistp256" is 19
// bytes.
const ByteArray BlobPrefixRsa = SshString("ssh-rsa"), BlobPrefixDss = SshString("ssh-dss"),
                BlobPrefixEcdsa19 = {0, 0, 0, 19, 'e', 'c', 'd', 's', 'a', '-', 's', 'h', 'a', '2', '-'},
                BlobPrefixEcdsa21 = {0, 0, 0, 21, 'e', 'c', 'd', 's', 'a', '-', 's', 'h', 'a', '2', '-'};
const ByteArray PuttyHeader = B("PuTTY-User-Key-File-2: "), PuttyEncryption = B("Encryption: "),
                PuttyComment = B("Comment: "), PuttyPublicLines = B("Public-Lines: "),
                PuttyPrivateLines = B("Private-Lines: "), PuttyPrivateMac = B("Private-MAC: "),
                PuttyMacKey = B("putty-private-key-file-mac-key");
const ByteArray SSH1PrivateKeyId = B("SSH PRIVATE KEY FILE FORMAT 1.1\n");
// RFC4716LineStart is the prefix shared by both BEGIN markers, enough to tell a begin line from an
// end line.
const ByteArray RFC4716PublicBegin = B("---- BEGIN SSH2 PUBLIC KEY ----"),
                RFC4716PublicEnd = B("---- END SSH2 PUBLIC KEY ----"),
                RFC4716PrivateBegin = B("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"),
                RFC4716PrivateEnd = B("---- END SSH2 ENCRYPTED PRIVATE KEY ----"), RFC4716LineStart = B("---- B");
const ByteArray Sha1DigestInfoPrefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                        0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
}  // namespace SSHStr

// One mode entry is the opcode byte followed by the value written by AppendUINT32.
static void AppendMode(ByteArray& out, uint8_t opcode, uint32_t value) {
  out.push_back(opcode);
  AppendUINT32(out, value);
}

// With a description, opcodes 1 to 159 are asked for in turn. Without one, the 47 defaults are
// sent, so the output holds 49 pairs including the two speeds, and then the end byte.
ByteArray EncodeTerminalModes(const TKvTerminalInfo* Info) {
  ByteArray out;
  if (Info) {
    for (int op = 1; op <= 159; ++op) {
      int v = Info->GetMode(op);
      // Only the low 16 bits are tested, so 0x8000 and 0x18000 are both skipped, while 0x8001 is
      // sent. Negative values are sent as their unsigned 32-bit form.
      if ((v & 0xFFFF) == 0x8000) continue;  // not sent
      AppendMode(out, static_cast<uint8_t>(op), static_cast<uint32_t>(v));
    }
  } else {
    for (const auto& m : SSHDefaultTerminalModes) AppendMode(out, m.Opcode, m.Value);
  }
  AppendMode(out, 128, 38400);  // TTY_OP_ISPEED
  AppendMode(out, 129, 38400);  // TTY_OP_OSPEED
  out.push_back(0);             // TTY_OP_END
  return out;
}

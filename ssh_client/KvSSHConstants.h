#pragma once
// Algorithm tables, protocol constants and protocol strings of the SSH client.
// Every algorithm is named by its index into one of the five tables below.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"

class TKvSymmetricCrypto;
class TKvTerminalInfo;

// Table sizes.
constexpr int SSH_CIPHER_COUNT = 37;
constexpr int SSH_MAC_COUNT = 19;
constexpr int SSH_KEX_COUNT = 23;
constexpr int SSH_HOSTKEY_COUNT = 21;
constexpr int SSH_COMPRESSION_COUNT = 3;
constexpr int SSH_CURVE_COUNT = 13;

// Host-key index of the "null" host key of the GSS-API key exchange.
constexpr int SSH_HOSTKEY_NULL = 21;

// Cipher indexes used by name elsewhere.
enum : int {
  SSH_EA_3DES_CBC = 0,
  SSH_EA_BLOWFISH_CBC = 1,
  SSH_EA_TWOFISH256_CBC = 2,
  SSH_EA_TWOFISH192_CBC = 3,
  SSH_EA_TWOFISH128_CBC = 4,
  SSH_EA_AES256_CBC = 5,
  SSH_EA_AES192_CBC = 6,
  SSH_EA_AES128_CBC = 7,
  SSH_EA_SERPENT256_CBC = 8,
  SSH_EA_SERPENT192_CBC = 9,
  SSH_EA_SERPENT128_CBC = 10,
  SSH_EA_ARCFOUR = 11,
  SSH_EA_IDEA_CBC = 12,
  SSH_EA_CAST128_CBC = 13,
  SSH_EA_NONE = 14,
  SSH_EA_DES_CBC = 15,
  SSH_EA_AES128_CTR = 16,
  SSH_EA_AES192_CTR = 17,
  SSH_EA_AES256_CTR = 18,
  SSH_EA_3DES_CTR = 19,
  SSH_EA_BLOWFISH_CTR = 20,
  SSH_EA_TWOFISH128_CTR = 21,
  SSH_EA_TWOFISH192_CTR = 22,
  SSH_EA_TWOFISH256_CTR = 23,
  SSH_EA_SERPENT128_CTR = 24,
  SSH_EA_SERPENT192_CTR = 25,
  SSH_EA_SERPENT256_CTR = 26,
  SSH_EA_IDEA_CTR = 27,
  SSH_EA_CAST128_CTR = 28,
  SSH_EA_ARCFOUR128 = 29,
  SSH_EA_ARCFOUR256 = 30,
  SSH_EA_AES128_GCM = 31,
  SSH_EA_AES256_GCM = 32,
  SSH_EA_AES128_GCM_OPENSSH = 33,
  SSH_EA_AES256_GCM_OPENSSH = 34,
  SSH_EA_CHACHA20_POLY1305 = 35,
  SSH_EA_CHACHA20_POLY1305_OPENSSH = 36,
};

enum : int {
  SSH_MA_HMAC_SHA1 = 0,
  SSH_MA_HMAC_SHA1_96 = 1,
  SSH_MA_HMAC_MD5 = 2,
  SSH_MA_HMAC_MD5_96 = 3,
  SSH_MA_NONE = 4,
  SSH_MA_HMAC_RIPEMD160 = 5,
  SSH_MA_HMAC_RIPEMD = 6,
  SSH_MA_HMAC_RIPEMD160_OPENSSH = 7,
  SSH_MA_HMAC_SHA256_SSHCOM = 8,
  SSH_MA_HMAC_SHA256_96_SSHCOM = 9,
  SSH_MA_UMAC32 = 10,
  SSH_MA_UMAC64 = 11,
  SSH_MA_UMAC96 = 12,
  SSH_MA_UMAC128 = 13,
  SSH_MA_HMAC_SHA2_256 = 14,
  SSH_MA_HMAC_SHA2_512 = 15,
  SSH_MA_AES128_GCM = 16,
  SSH_MA_AES256_GCM = 17,
  SSH_MA_CHACHA20_POLY1305 = 18,
};

enum : int {
  SSH_KEX_DH_GEX_SHA1 = 0,
  SSH_KEX_DH_GROUP1_SHA1 = 1,
  SSH_KEX_DH_GROUP14_SHA1 = 2,
  SSH_KEX_DH_GEX_SHA256 = 3,
  SSH_KEX_RSA1024_SHA1 = 4,
  SSH_KEX_RSA2048_SHA256 = 5,
  SSH_KEX_ECDH_FIRST = 6,   // 6 + curve index
  SSH_KEX_ECDH_LAST = 18,
  SSH_KEX_CURVE25519_LIBSSH = 19,
  SSH_KEX_GSS_GEX_SHA1 = 20,
  SSH_KEX_GSS_GROUP1_SHA1 = 21,
  SSH_KEX_GSS_GROUP14_SHA1 = 22,
};

enum : int {
  SSH_PK_DSS = 0,
  SSH_PK_RSA = 1,
  SSH_PK_X509_RSA = 2,
  SSH_PK_X509_DSS = 3,
  SSH_PK_SPKI_RSA = 4,
  SSH_PK_SPKI_DSS = 5,
  SSH_PK_PGP_RSA = 6,
  SSH_PK_PGP_DSS = 7,
  SSH_PK_ECDSA_FIRST = 8,  // 8 + curve index
  SSH_PK_ECDSA_LAST = 20,
};

enum : int {
  SSH_CA_NONE = 0,
  SSH_CA_ZLIB = 1,
  SSH_CA_ZLIB_OPENSSH = 2,
};

// Key-exchange families.
enum class TSSHKexKind {
  DHGroupExchange,
  DHFixedGroup,
  RSA,
  ECDH,
  Curve25519,
  GSSGroupExchange,
  GSSFixedGroup,
};

struct TSSHCipherInfo {
  const char* Name;
  int KeyBytes;
  int BlockBytes;  // 0 counts as 8 for framing
  TKvSymAlgorithm Algorithm;
  TKvSymMode Mode;
  int TagSize;        // AEAD tag bytes
  int SkipKeystream;  // RC4 keystream bytes discarded after keying
  int Rank;           // built-in rank, 1 = most preferred
};

struct TSSHMacInfo {
  const char* Name;
  int MacBytes;
  int KeyBytes;
  TKvHashAlgorithm Algorithm;     // what MACHashAlgorithm returns
  TKvHashAlgorithm Availability;  // what availability asks for
  bool NeverAvailable;            // the implicit tags of the GCM ciphers
  int Rank;
};

struct TSSHKexInfo {
  const char* Name;
  TSSHKexKind Kind;
  TKvHashAlgorithm Hash;
  int Curve;  // curve index for ECDH, -1 otherwise
  int Group;  // 1 or 14 for the fixed groups, 0 otherwise
  int Rank;
};

struct TSSHHostKeyInfo {
  const char* Name;
  TKvPublicKeyAlgorithm KeyAlgorithm;
  int Curve;  // curve index for ECDSA, -1 otherwise
  int Rank;
};

struct TSSHCompressionInfo {
  const char* Name;
  int Rank;
};

struct TSSHCurveInfo {
  const char* Name;
  TKvCurve Curve;
};

extern const TSSHCipherInfo SSHCiphers[SSH_CIPHER_COUNT];
extern const TSSHMacInfo SSHMacs[SSH_MAC_COUNT];
extern const TSSHKexInfo SSHKexes[SSH_KEX_COUNT];
extern const TSSHHostKeyInfo SSHHostKeys[SSH_HOSTKEY_COUNT];
extern const TSSHCompressionInfo SSHCompressions[SSH_COMPRESSION_COUNT];
extern const TSSHCurveInfo SSHCurves[SSH_CURVE_COUNT];

// Block size as framing uses it: 0 counts as 8.
int SSHCipherBlockSize(int CipherIndex);

// Availability of a table entry on a provider manager (nullptr: the default).
bool IsCipherAvailable(int Index, const TKvCryptoProviderManager* Manager = nullptr);
bool IsMacAvailable(int Index, const TKvCryptoProviderManager* Manager = nullptr);
bool IsHostKeyAvailable(int Index, const TKvCryptoProviderManager* Manager = nullptr);
bool IsKexAvailable(int Index, const TKvCryptoProviderManager* Manager = nullptr);

// A new cipher object for a cipher index, with no padding; nullptr for "none"
// and for indexes outside the table.
std::unique_ptr<TKvSymmetricCrypto> CreateCipher(int Index, const TKvCryptoProviderManager* Manager = nullptr);
// The ChaCha20 object of the length field of the chacha20-poly1305 ciphers.
std::unique_ptr<TKvSymmetricCrypto> CreateChaChaCipher(const TKvCryptoProviderManager* Manager = nullptr);
// The MAC algorithm of a MAC index; Unknown for "none", the GCM tags and
// indexes outside the table.
TKvHashAlgorithm MACHashAlgorithm(int Index);

// Name lookups: exact, case-sensitive; -1 when absent.
int FindKexIndex(std::string_view Name);
int FindCipherIndex(std::string_view Name);
int FindHostKeyIndex(std::string_view Name);
int FindMacIndex(std::string_view Name);
int FindCompressionIndex(std::string_view Name);
int FindCurveIndex(std::string_view Name);

// Authentication method bits.
enum : int {
  SSH_AUTH_PUBLICKEY = 2,
  SSH_AUTH_PASSWORD = 4,
  SSH_AUTH_HOSTBASED = 8,
  SSH_AUTH_KEYBOARD = 16,
  SSH_AUTH_GSSAPI_WITH_MIC = 32,
  SSH_AUTH_GSSAPI_KEYEX = 64,
  SSH_AUTH_PUBLICKEY_AGENT = 128,
};
// The bits in the order the default authentication order tries them.
extern const int SSHAuthDefaultOrder[7];

// The strict key exchange (OpenSSH's answer to prefix truncation): the
// pseudo-algorithm each side names in its first KEXINIT.
inline constexpr const char* SSH_KEX_STRICT_CLIENT = "kex-strict-c-v00@openssh.com";
inline constexpr const char* SSH_KEX_STRICT_SERVER = "kex-strict-s-v00@openssh.com";

// SSH-2 message numbers.
enum : uint8_t {
  SSH_MSG_DISCONNECT = 1,
  SSH_MSG_IGNORE = 2,
  SSH_MSG_UNIMPLEMENTED = 3,
  SSH_MSG_DEBUG = 4,
  SSH_MSG_SERVICE_REQUEST = 5,
  SSH_MSG_SERVICE_ACCEPT = 6,
  SSH_MSG_EXT_INFO = 7,
  SSH_MSG_KEXINIT = 20,
  SSH_MSG_NEWKEYS = 21,
  SSH_MSG_KEXDH_INIT = 30,
  SSH_MSG_KEXDH_REPLY = 31,
  SSH_MSG_KEX_ECDH_INIT = 30,
  SSH_MSG_KEX_ECDH_REPLY = 31,
  SSH_MSG_KEX_DH_GEX_GROUP = 31,
  SSH_MSG_KEX_DH_GEX_INIT = 32,
  SSH_MSG_KEX_DH_GEX_REPLY = 33,
  SSH_MSG_KEX_DH_GEX_REQUEST = 34,
  SSH_MSG_KEXRSA_PUBKEY = 30,
  SSH_MSG_KEXRSA_SECRET = 31,
  SSH_MSG_KEXRSA_DONE = 32,
  SSH_MSG_KEXGSS_INIT = 30,
  SSH_MSG_KEXGSS_CONTINUE = 31,
  SSH_MSG_KEXGSS_COMPLETE = 32,
  SSH_MSG_KEXGSS_HOSTKEY = 33,
  SSH_MSG_KEXGSS_ERROR = 34,
  SSH_MSG_KEXGSS_GROUPREQ = 40,
  SSH_MSG_KEXGSS_GROUP = 41,
  SSH_MSG_USERAUTH_REQUEST = 50,
  SSH_MSG_USERAUTH_FAILURE = 51,
  SSH_MSG_USERAUTH_SUCCESS = 52,
  SSH_MSG_USERAUTH_BANNER = 53,
  SSH_MSG_USERAUTH_PK_OK = 60,
  SSH_MSG_USERAUTH_PASSWD_CHANGEREQ = 60,
  SSH_MSG_USERAUTH_INFO_REQUEST = 60,
  SSH_MSG_USERAUTH_GSSAPI_RESPONSE = 60,
  SSH_MSG_USERAUTH_INFO_RESPONSE = 61,
  SSH_MSG_USERAUTH_GSSAPI_TOKEN = 61,
  SSH_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE = 63,
  SSH_MSG_USERAUTH_GSSAPI_ERROR = 64,
  SSH_MSG_USERAUTH_GSSAPI_ERRTOK = 65,
  SSH_MSG_USERAUTH_GSSAPI_MIC = 66,
  SSH_MSG_GLOBAL_REQUEST = 80,
  SSH_MSG_REQUEST_SUCCESS = 81,
  SSH_MSG_REQUEST_FAILURE = 82,
  SSH_MSG_CHANNEL_OPEN = 90,
  SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91,
  SSH_MSG_CHANNEL_OPEN_FAILURE = 92,
  SSH_MSG_CHANNEL_WINDOW_ADJUST = 93,
  SSH_MSG_CHANNEL_DATA = 94,
  SSH_MSG_CHANNEL_EXTENDED_DATA = 95,
  SSH_MSG_CHANNEL_EOF = 96,
  SSH_MSG_CHANNEL_CLOSE = 97,
  SSH_MSG_CHANNEL_REQUEST = 98,
  SSH_MSG_CHANNEL_SUCCESS = 99,
  SSH_MSG_CHANNEL_FAILURE = 100,
};

// Disconnect reasons (RFC 4253, section 11.1).
enum : int {
  SSH_DISCONNECT_HOST_NOT_ALLOWED_TO_CONNECT = 1,
  SSH_DISCONNECT_PROTOCOL_ERROR = 2,
  SSH_DISCONNECT_KEY_EXCHANGE_FAILED = 3,
  SSH_DISCONNECT_RESERVED = 4,
  SSH_DISCONNECT_MAC_ERROR = 5,
  SSH_DISCONNECT_COMPRESSION_ERROR = 6,
  SSH_DISCONNECT_SERVICE_NOT_AVAILABLE = 7,
  SSH_DISCONNECT_PROTOCOL_VERSION_NOT_SUPPORTED = 8,
  SSH_DISCONNECT_HOST_KEY_NOT_VERIFIABLE = 9,
  SSH_DISCONNECT_CONNECTION_LOST = 10,
  SSH_DISCONNECT_BY_APPLICATION = 11,
  SSH_DISCONNECT_TOO_MANY_CONNECTIONS = 12,
  SSH_DISCONNECT_AUTH_CANCELLED_BY_USER = 13,
  SSH_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE = 14,
  SSH_DISCONNECT_ILLEGAL_USER_NAME = 15,
};

// Protocol strings, as byte arrays built once.
namespace SSHStr {
// identification
extern const ByteArray SSHPrefix, SSH15Prefix, SSH20Prefix, Version199, Version15, Version20;
// services
extern const ByteArray Connection, UserAuth;
// authentication methods
extern const ByteArray GssapiKeyex, GssapiWithMic, PublicKey, HostBased, Password, KeyboardInteractive;
// channel types
extern const ByteArray Session, DirectTcpip, ForwardedTcpip, X11;
// channel and global requests
extern const ByteArray PtyReq, Shell, Env, Signal, WindowChange, KeepAliveOpenSSH, ExitStatus, ExitSignal,
    X11Req, Exec, Subsystem, TcpipForward, CancelTcpipForward;
// certificate host keys
extern const ByteArray X509SignRsa, X509SignDss;
// key files
extern const ByteArray SSH2RsaOaepType, SSH2RsaNoneType, SSH2DsaDhType, SSH2DsaType;
extern const ByteArray SshRsa, SshDss, EcdsaSha2Prefix, SshRsaBlank, SshDssBlank, None, TripleDesCbc, Aes256Cbc;
extern const ByteArray BlobPrefixRsa, BlobPrefixDss, BlobPrefixEcdsa19, BlobPrefixEcdsa21;
extern const ByteArray PuttyHeader, PuttyEncryption, PuttyComment, PuttyPublicLines, PuttyPrivateLines,
    PuttyPrivateMac, PuttyMacKey;
extern const ByteArray SSH1PrivateKeyId;
extern const ByteArray RFC4716PublicBegin, RFC4716PublicEnd, RFC4716PrivateBegin, RFC4716PrivateEnd, RFC4716LineStart;
// signatures: DER prefix of a SHA-1 DigestInfo
extern const ByteArray Sha1DigestInfoPrefix;
}  // namespace SSHStr

// The 47 default terminal modes as opcode/value pairs.
struct TSSHTerminalMode {
  uint8_t Opcode;
  uint32_t Value;
};
extern const TSSHTerminalMode SSHDefaultTerminalModes[47];

// Encoded terminal modes for "pty-req": the description's modes (or the
// defaults when Info is nullptr), then both speeds 38400, then the end byte.
ByteArray EncodeTerminalModes(const TKvTerminalInfo* Info);

// Safe primes (p and (p - 1) / 2 both prime) for Diffie-Hellman group
// exchange, in upper-case hexadecimal without prefix, in ascending size
// groups: 41 of 1024 bits, 35 of 1536, 37 of 2048, 41 of 3072, 30 of 4096,
// 14 of 6144, 15 of 7680 and 15 of 8192. The client reads none of them: it
// takes its group from the server.
constexpr int SSH_GEX_PRIME_COUNT = 228;
extern const char* const SSHGroupExchangePrimes[SSH_GEX_PRIME_COUNT];

// Buffer sizes of the packet layer.
constexpr size_t SSH_RECEIVE_BUFFER_SIZE = 263168;
// The receive buffer may grow for one piece, but never to this size.
constexpr size_t SSH_RECEIVE_BUFFER_LIMIT = 295936;
constexpr size_t SSH_SEND_BUFFER_SIZE = 132072;

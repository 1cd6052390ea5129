#pragma once
// DNS settings of a socket and the validating resolver behind them.
//
// With UseSecurity off a socket resolves names with the system's resolver
// (getaddrinfo). With it on, names go to a DNS security (DNSSEC) validating
// resolver (libunbound) that asks the settings' Servers, or the name servers
// of /etc/resolv.conf, and checks every answer up to a trust anchor. An
// answer that fails validation, an unsigned answer when RequireSecure is set,
// a missing trust anchor and a key that the application refuses raise
// EKvDNSSECError; a name that does not exist, a server that does not answer
// and a time-out are ordinary resolution failures.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/KvTypes.h"

class TKvEvent;

struct TKvDNSSettings {
  // Resolve with the validating resolver; off: the system's resolver.
  bool UseSecurity = false;
  // With UseSecurity: an answer that is not signed (a zone without DNS
  // security, a name answered locally) is refused. Off: it is taken, and
  // reported as not secure.
  bool RequireSecure = true;
  // Resolvers to ask, each "address" or "address@port" (IPv4 or IPv6);
  // empty: the name servers of /etc/resolv.conf.
  std::vector<std::string> Servers;
  // Trust anchors: DS or DNSKEY records in zone-file text
  // ("example.com. IN DS 12345 13 2 ab12...").
  std::vector<std::string> TrustAnchors;
  // A file of such records. With neither anchors nor file, OnDNSKeyNeeded
  // may supply anchors; without any, the system's root anchor
  // (KvDNSSystemTrustAnchorFile) is used.
  std::string TrustAnchorFile;
  // Bounds one resolution, the key look-ups of OnDNSKeyValidate included;
  // 0 or less: no bound of its own.
  int TimeoutMs = 10000;
};

// The root zone's trust anchor as the system keeps it.
extern const char* const KvDNSSystemTrustAnchorFile;

// Codes of EKvDNSSECError.
enum : int {
  KvDNSErrorBogus = 20101,   // an answer failed validation (signature, missing signature, wrong key, dates)
  KvDNSErrorInsecure,        // the answer is not signed and RequireSecure is set
  KvDNSErrorNoTrustAnchor,   // no trust anchor from the settings, OnDNSKeyNeeded or the system
  KvDNSErrorKeyRefused,      // OnDNSKeyValidate refused the key that signed the answer
  KvDNSErrorSetup,           // a server or trust anchor of the settings was not accepted
};

class EKvDNSSECError : public std::runtime_error {
 public:
  EKvDNSSECError(int Code, const std::string& Message) : std::runtime_error(Message), FCode(Code) {}
  int Code() const { return FCode; }

 private:
  int FCode;
};

// A zone key (DNSKEY record) that signed an answer.
struct TKvDNSKey {
  std::string Zone;  // the signer's name, with its final dot
  int Flags = 0;     // 257: key-signing key, 256: zone-signing key
  int Protocol = 3;
  int Algorithm = 0;  // 8 RSA/SHA-256, 13 ECDSA P-256/SHA-256, 15 Ed25519, ...
  int KeyTag = 0;
  ByteArray PublicKey;
};

// What the resolver asks its user while it works.
struct TKvDNSHandlers {
  // The settings name no trust anchor: the handler may add anchors (as
  // TKvDNSSettings::TrustAnchors) for resolving Name.
  std::function<void(const std::string& Name, std::vector<std::string>& TrustAnchors)> KeyNeeded;
  // A secure answer was signed by Key; Accept (preset True) False refuses it.
  std::function<void(const TKvDNSKey& Key, bool& Accept)> KeyValidate;
};

struct TKvDNSAnswer {
  std::vector<std::string> Addresses;  // numeric, in the resolver's order
  bool Secure = false;                 // validated up to a trust anchor
};

// Resolves Name to IPv6 (AAAA) or IPv4 (A) addresses with the validating
// resolver. Returns 0, KvSocketErrorResolve (no such name, no address, no
// usable answer), ETIMEDOUT (Settings.TimeoutMs) or ECANCELED (Abort was
// signalled). Raises EKvDNSSECError.
int KvDNSResolveSecure(const TKvDNSSettings& Settings, const std::string& Name, bool IPv6,
                       const TKvDNSHandlers& Handlers, TKvEvent* Abort, TKvDNSAnswer& Answer);

// Text of an EKvDNSSECError code.
std::string KvDNSErrorText(int Code);

// ---- Wire helpers (exposed for their tests) ----

// One signature of an answer: who signed which type, with which key.
struct TKvDNSSigner {
  std::string Zone;  // signer name, with its final dot
  int Algorithm = 0;
  int KeyTag = 0;
  int TypeCovered = 0;
};

// The signatures (RRSIG records) in the answer section of a DNS message.
// False when the message is malformed.
bool KvDNSAnswerSigners(const uint8_t* Message, size_t Size, std::vector<TKvDNSSigner>& Out);
// The key tag of DNSKEY record data (flags, protocol, algorithm, key).
int KvDNSKeyTag(const uint8_t* RData, size_t Size);

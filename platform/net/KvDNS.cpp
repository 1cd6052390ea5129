/*
 * Resolves a host name to A or AAAA addresses through libunbound with DNSSEC validation, building
 * a fresh resolver context from the settings on every call. Queries run asynchronously, and Query
 * waits for them by polling the resolver's descriptor and an optional abort event under one shared
 * deadline. Ordinary look-up failures come back as error codes. Setup problems and security
 * failures (bogus, unsigned when required, no trust anchor, refused key) are thrown as
 * EKvDNSSECError. When the answer is secure and a KeyValidate handler is set, the raw answer
 * packet is parsed for its RRSIG records and the application is shown each signing key.
 */
#include "platform/net/KvDNS.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unbound.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>

#include "platform/net/KvSocket.h"
#include "platform/sync/KvEvent.h"

// Default trust anchor file, used only when neither the settings nor the KeyNeeded handler supply
// an anchor.
const char* const KvDNSSystemTrustAnchorFile = "/usr/share/dns/root.key";

namespace {

// Record types, the class and response codes, as their numbers appear in DNS messages.
constexpr int kTypeA = 1;
constexpr int kTypeCNAME = 5;
constexpr int kTypeAAAA = 28;
constexpr int kTypeRRSIG = 46;
constexpr int kTypeDNSKEY = 48;
constexpr int kClassIN = 1;
constexpr int kRcodeNoError = 0;
constexpr int kRcodeNXDomain = 3;

// Owners that free the unbound context and results on every exit, including the throws of Fail.
struct TContextDeleter {
  void operator()(ub_ctx* C) const { ub_ctx_delete(C); }
};
using TContext = std::unique_ptr<ub_ctx, TContextDeleter>;

struct TResultDeleter {
  void operator()(ub_result* R) const { ub_resolve_free(R); }
};
using TResult = std::unique_ptr<ub_result, TResultDeleter>;

// The text is the code's fixed message followed by the detail, for example "DNS key refused: no
// key of the answer found".
[[noreturn]] void Fail(int Code, const std::string& Detail) {
  std::string text = KvDNSErrorText(Code);
  if (!Detail.empty()) text += ": " + Detail;
  throw EKvDNSSECError(Code, text);
}

// The context's configuration is read when its first query starts: a server
// or anchor it cannot use shows there.
bool IsSetupError(int UbError) { return UbError == UB_SYNTAX || UbError == UB_INITFAIL || UbError == UB_AFTERFINAL; }

TContext MakeContext(const TKvDNSSettings& S, const std::string& Name, const TKvDNSHandlers& H) {
  TContext ctx(ub_ctx_create());
  if (!ctx) Fail(KvDNSErrorSetup, "the resolver could not be created");
  // The resolver answers on a thread of this process, not in a forked one.
  ub_ctx_async(ctx.get(), 1);
  // The servers are named by the settings or the system: a resolver on this
  // machine is a server like any other.
  ub_ctx_set_option(ctx.get(), "do-not-query-localhost:", "no");
  if (S.Servers.empty()) {
    // Without a readable resolv.conf the resolver asks the root servers itself.
    ub_ctx_resolvconf(ctx.get(), nullptr);
  }
  for (const std::string& server : S.Servers) {
    // A string with an embedded NUL is refused because c_str would cut it short; any rejected
    // server aborts setup.
    if (server.empty() || server.find('\0') != std::string::npos || ub_ctx_set_fwd(ctx.get(), server.c_str()) != 0)
      Fail(KvDNSErrorSetup, "server \"" + server + "\"");
  }
  std::vector<std::string> anchors = S.TrustAnchors;
  std::string file = S.TrustAnchorFile;
  // Anchors come from the settings first, then from the KeyNeeded handler, and last from the
  // system file, which must be readable.
  if (anchors.empty() && file.empty()) {
    if (H.KeyNeeded) H.KeyNeeded(Name, anchors);
    if (anchors.empty()) {
      if (access(KvDNSSystemTrustAnchorFile, R_OK) != 0) Fail(KvDNSErrorNoTrustAnchor, "");
      file = KvDNSSystemTrustAnchorFile;
    }
  }
  for (const std::string& ta : anchors) {
    if (ta.empty() || ta.find('\0') != std::string::npos || ub_ctx_add_ta(ctx.get(), ta.c_str()) != 0)
      Fail(KvDNSErrorSetup, "trust anchor \"" + ta + "\"");
  }
  if (!file.empty()) {
    // A file that cannot be read, or that unbound refuses, fails setup with the file's name in the
    // detail.
    if (access(file.c_str(), R_OK) != 0 || ub_ctx_add_ta_file(ctx.get(), file.c_str()) != 0)
      Fail(KvDNSErrorSetup, "trust anchor file \"" + file + "\"");
  }
  return ctx;
}

// Filled in by Answered when ub_process delivers the result; it lives on Query's stack.
struct TPending {
  bool Done = false;
  int Error = 0;
  ub_result* Result = nullptr;
};

void Answered(void* My, int Error, ub_result* Result) {
  auto* p = static_cast<TPending*>(My);
  p->Done = true;
  p->Error = Error;
  p->Result = Result;
}

// One query, waited for together with Abort until Deadline.
int Query(ub_ctx* Ctx, const std::string& Name, int Type, const TKvDeadline& Deadline, TKvEvent* Abort,
          TResult& Out) {
  TPending pending;
  int id = 0;
  int e = ub_resolve_async(Ctx, Name.c_str(), Type, kClassIN, &pending, Answered, &id);
  if (e != 0) {
    if (IsSetupError(e)) Fail(KvDNSErrorSetup, ub_strerror(e));
    return KvSocketErrorResolve;
  }
  while (!pending.Done) {
    // Without an abort event, only the resolver's descriptor is polled.
    pollfd p[2] = {{ub_fd(Ctx), POLLIN, 0}, {Abort ? Abort->Handle() : -1, POLLIN, 0}};
    int n = KvPoll(p, Abort ? 2 : 1, Deadline);
    int stop = 0;
    if (n < 0)
      stop = errno;
    else if (n == 0)
      stop = ETIMEDOUT;
    else if (Abort && (p[1].revents & POLLIN) && Abort->TryAcquire())
      stop = ECANCELED;
    else if (p[0].revents && ub_process(Ctx) != 0)
      stop = KvSocketErrorResolve;
    if (stop != 0) {
      // Cancelling an unfinished query keeps the callback from later writing into pending, which
      // is about to go out of scope. A result that did arrive is freed here, since Out never took
      // it.
      if (!pending.Done) ub_cancel(Ctx, id);
      if (pending.Result) ub_resolve_free(pending.Result);
      return stop;
    }
  }
  // Out takes ownership before any error is checked, so the result is also freed when Fail throws.
  Out.reset(pending.Result);
  if (pending.Error != 0) {
    if (IsSetupError(pending.Error)) Fail(KvDNSErrorSetup, ub_strerror(pending.Error));
    return KvSocketErrorResolve;
  }
  // A callback with no error and no result is still treated as a failed look-up.
  return Out ? 0 : KvSocketErrorResolve;
}

// Bogus, then failures of the look-up itself, then an unsigned answer.
int CheckSecurity(const ub_result& R, bool RequireSecure, const std::string& What) {
  // The order matters: a bogus answer throws before its rcode is looked at. An NXDOMAIN that
  // validated passes here and is turned away in KvDNSResolveSecure by the havedata check.
  if (R.bogus) Fail(KvDNSErrorBogus, R.why_bogus ? R.why_bogus : What);
  if (R.rcode != kRcodeNoError && R.rcode != kRcodeNXDomain) return KvSocketErrorResolve;
  if (!R.secure && RequireSecure) Fail(KvDNSErrorInsecure, What);
  return 0;
}

// Asks the application about every key that signed the address answer.
int ValidateSigners(ub_ctx* Ctx, const ub_result& Answer, const TKvDNSHandlers& H, const TKvDeadline& Deadline,
                    TKvEvent* Abort) {
  std::vector<TKvDNSSigner> signers;
  if (!Answer.answer_packet ||
      !KvDNSAnswerSigners(static_cast<const uint8_t*>(Answer.answer_packet), size_t(Answer.answer_len), signers))
    Fail(KvDNSErrorBogus, "unreadable answer");
  std::set<std::tuple<std::string, int, int>> seen;
  bool any = false;
  for (const TKvDNSSigner& s : signers) {
    // Only signatures over A, AAAA or CNAME records are considered, and each zone, algorithm and
    // tag triple is asked about once.
    if (s.TypeCovered != kTypeA && s.TypeCovered != kTypeAAAA && s.TypeCovered != kTypeCNAME) continue;
    if (!seen.insert({s.Zone, s.Algorithm, s.KeyTag}).second) continue;
    TResult keys;
    int r = Query(Ctx, s.Zone, kTypeDNSKEY, Deadline, Abort, keys);
    if (r != 0) return r;
    // The DNSKEY answer itself must be secure, whatever RequireSecure says.
    r = CheckSecurity(*keys, true, "keys of " + s.Zone);
    if (r != 0) return r;
    for (int i = 0; keys->havedata && keys->data[i]; ++i) {
      const auto* rd = reinterpret_cast<const uint8_t*>(keys->data[i]);
      const size_t len = size_t(keys->len[i]);
      // A DNSKEY RDATA is flags (2 bytes), protocol, algorithm, then the key; only keys whose
      // algorithm and computed tag both match the signature are shown.
      if (len < 4 || rd[3] != s.Algorithm || KvDNSKeyTag(rd, len) != s.KeyTag) continue;
      TKvDNSKey key;
      key.Zone = s.Zone;
      // For example, flag bytes 0x01 0x01 read as 257.
      key.Flags = (rd[0] << 8) | rd[1];
      key.Protocol = rd[2];
      key.Algorithm = rd[3];
      key.KeyTag = s.KeyTag;
      key.PublicKey.assign(rd + 4, rd + len);
      bool accept = true;
      H.KeyValidate(key, accept);
      if (!accept) Fail(KvDNSErrorKeyRefused, s.Zone + " key " + std::to_string(s.KeyTag));
      any = true;
    }
  }
  // A secure answer names its keys; one whose keys cannot be shown is not taken.
  if (!any) Fail(KvDNSErrorKeyRefused, "no key of the answer found");
  return 0;
}

}  // namespace

int KvDNSResolveSecure(const TKvDNSSettings& Settings, const std::string& Name, bool IPv6,
                       const TKvDNSHandlers& Handlers, TKvEvent* Abort, TKvDNSAnswer& Answer) {
  Answer = TKvDNSAnswer();
  // Empty names, names over 254 characters and names containing a NUL return EINVAL before any
  // resolver is built.
  if (Name.empty() || Name.size() > 254 || Name.find('\0') != std::string::npos) return EINVAL;
  // A zero or negative timeout means no deadline, and the same deadline covers the address query
  // and every key query.
  const TKvDeadline deadline(Settings.TimeoutMs > 0 ? Settings.TimeoutMs : KvInfinite);
  TContext ctx = MakeContext(Settings, Name, Handlers);
  const int type = IPv6 ? kTypeAAAA : kTypeA;
  TResult result;
  int r = Query(ctx.get(), Name, type, deadline, Abort, result);
  if (r != 0) return r;
  r = CheckSecurity(*result, Settings.RequireSecure, Name);
  if (r != 0) return r;
  if (!result->havedata) return KvSocketErrorResolve;
  // Records whose length is not 4 bytes (IPv4) or 16 bytes (IPv6) are skipped.
  const size_t size = IPv6 ? 16 : 4;
  for (int i = 0; result->data[i]; ++i) {
    if (size_t(result->len[i]) != size) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (inet_ntop(IPv6 ? AF_INET6 : AF_INET, result->data[i], text, sizeof text)) Answer.Addresses.push_back(text);
  }
  // Data that yields no usable address counts as a failed look-up.
  if (Answer.Addresses.empty()) return KvSocketErrorResolve;
  Answer.Secure = result->secure != 0;
  // Signers are checked only for a secure answer and only when the application installed
  // KeyValidate.
  if (Answer.Secure && Handlers.KeyValidate) {
    r = ValidateSigners(ctx.get(), *result, Handlers, deadline, Abort);
    if (r != 0) return r;
  }
  return 0;
}

std::string KvDNSErrorText(int Code) {
  switch (Code) {
    case KvDNSErrorBogus:
      return "DNS answer failed validation";
    case KvDNSErrorInsecure:
      return "DNS answer is not signed";
    case KvDNSErrorNoTrustAnchor:
      return "No DNS trust anchor";
    case KvDNSErrorKeyRefused:
      return "DNS key refused";
    case KvDNSErrorSetup:
      return "DNS resolver settings not accepted";
    default:
      // Codes without a message of their own, such as errno values, get a generic text with the
      // number.
      return "DNS error " + std::to_string(Code);
  }
}

// ---- Wire helpers ----

namespace {

// Steps over a (possibly compressed) name; false when it runs out of the
// message or is malformed.
bool SkipName(const uint8_t* M, size_t Size, size_t& Pos) {
  // A name of more than 128 labels is rejected.
  for (size_t labels = 0; labels < 128; ++labels) {
    if (Pos >= Size) return false;
    const uint8_t len = M[Pos];
    if (len == 0) {
      ++Pos;
      return true;
    }
    // A compression pointer takes two bytes and ends the name here; it is not followed.
    if ((len & 0xC0) == 0xC0) {
      if (Pos + 2 > Size) return false;
      Pos += 2;
      return true;
    }
    // Length bytes whose top bits are 01 or 10 are not plain labels or pointers and fail.
    if (len & 0xC0) return false;
    Pos += 1 + size_t(len);
  }
  return false;
}

// An uncompressed name inside [Pos, End), as text with its final dot.
bool ReadName(const uint8_t* M, size_t End, size_t& Pos, std::string& Out) {
  Out.clear();
  size_t wire = 0;
  for (;;) {
    if (Pos >= End) return false;
    const uint8_t len = M[Pos++];
    // wire counts length bytes plus label bytes, and a name longer than 255 such bytes fails.
    wire += 1 + size_t(len);
    if (len == 0) break;
    if ((len & 0xC0) || Pos + len > End) return false;
    if (wire > 255) return false;
    for (size_t i = 0; i < len; ++i) {
      const uint8_t c = M[Pos + i];
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '*';
      if (plain) {
        Out += char(c);
      } else {
        char esc[5];
        // Bytes other than letters, digits, '-', '_' and '*' become a backslash and three decimal
        // digits, so a dot inside a label becomes \046.
        std::snprintf(esc, sizeof esc, "\\%03u", unsigned(c));
        Out += esc;
      }
    }
    Out += '.';
    Pos += len;
  }
  // The root name, a single zero byte, reads as ".".
  if (Out.empty()) Out = ".";
  return true;
}

// Big-endian, as all DNS fields are.
uint16_t Get16(const uint8_t* P) { return uint16_t((P[0] << 8) | P[1]); }

}  // namespace

bool KvDNSAnswerSigners(const uint8_t* Message, size_t Size, std::vector<TKvDNSSigner>& Out) {
  Out.clear();
  if (!Message || Size < 12) return false;
  // Header counts: questions at offset 4 and answers at offset 6, in a 12-byte header.
  const unsigned questions = Get16(Message + 4);
  const unsigned answers = Get16(Message + 6);
  size_t pos = 12;
  for (unsigned i = 0; i < questions; ++i) {
    // Each question is a name followed by type and class, four bytes.
    if (!SkipName(Message, Size, pos) || pos + 4 > Size) return false;
    pos += 4;
  }
  for (unsigned i = 0; i < answers; ++i) {
    // Each record is a name followed by type, class, TTL and RDATA length (ten bytes), with the
    // length at offset 8.
    if (!SkipName(Message, Size, pos) || pos + 10 > Size) return false;
    const int type = Get16(Message + pos);
    const size_t rdlen = Get16(Message + pos + 8);
    pos += 10;
    if (pos + rdlen > Size) return false;
    const size_t end = pos + rdlen;
    if (type == kTypeRRSIG) {
      // type covered, algorithm, labels, original TTL, expiration, inception, key tag, signer
      if (rdlen < 18) return false;
      TKvDNSSigner s;
      s.TypeCovered = Get16(Message + pos);
      s.Algorithm = Message[pos + 2];
      // The key tag sits at offset 16, and the signer's name starts at 18 and is read only within
      // the RDATA.
      s.KeyTag = Get16(Message + pos + 16);
      size_t at = pos + 18;
      if (!ReadName(Message, end, at, s.Zone)) return false;
      Out.push_back(s);
    }
    // Moves to the next record, whatever its type.
    pos = end;
  }
  // Authority and additional records are never read, so only the answer section's signatures are
  // returned.
  return true;
}

int KvDNSKeyTag(const uint8_t* RData, size_t Size) {
  // Returns -1 for RDATA too short to hold flags, protocol and algorithm.
  if (!RData || Size < 4) return -1;
  // Algorithm 1 (RSA/MD5) takes its tag from the key's modulus.
  if (RData[3] == 1) return Size < 7 ? -1 : Get16(RData + Size - 3);
  uint32_t ac = 0;
  // Bytes at even positions are added as high bytes and odd ones as low bytes; RDATA 01 00 03 08
  // sums to 0x100 + 0 + 0x300 + 8 = 1032.
  for (size_t i = 0; i < Size; ++i) ac += (i & 1) ? RData[i] : uint32_t(RData[i]) << 8;
  // Carries above 16 bits are folded back once before the low 16 bits are kept.
  ac += (ac >> 16) & 0xFFFF;
  return int(ac & 0xFFFF);
}

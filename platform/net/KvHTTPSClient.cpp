/*
 * Sends one HTTPS HEAD, GET or POST per call through libcurl's easy interface and turns each
 * failure into an EKvHTTPError with a French explanation. Perform resets the client's previous
 * result, refuses URLs that are not https, and sets up a fresh easy handle: TLS 1.2 or newer, peer
 * and host-name verification, no proxy, no redirects and no connection reuse. It points libcurl's
 * callbacks at a TTransfer on its own stack. Those callbacks collect the headers and the body,
 * enforce the size bounds, watch for stalls, slow transfers and cancellation, and keep any
 * exception thrown by the client's ResponseSink or OnProgress. After curl_easy_perform returns,
 * Perform rethrows a kept exception first, then maps the libcurl code and TTransfer's flags to an
 * error kind; only on success does it move the headers and body into the client and return the
 * status code.
 */
#include "platform/net/KvHTTPSClient.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "platform/os/KvErrorText.h"

namespace {

// Bounds on the header block of one answer (libcurl bounds each line).
constexpr size_t kMaxHeaderLines = 256;
// Counts the bytes of the header lines as libcurl delivers them, line endings included; the status
// line and the blank line are not counted.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Must run before the first easy handle is made; call_once runs curl_global_init only once, even
// when clients are constructed on several threads at once.
void GlobalInit() {
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only ASCII letters, so bytes above 127 must match exactly; "Content-Length" equals
// "content-length", and strings of different lengths never match.
bool SameIgnoringAsciiCase(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    unsigned char X = static_cast<unsigned char>(A[I]), Y = static_cast<unsigned char>(B[I]);
    if (X >= 'A' && X <= 'Z') X = static_cast<unsigned char>(X + 32);
    if (Y >= 'A' && Y <= 'Z') Y = static_cast<unsigned char>(Y + 32);
    if (X != Y) return false;
  }
  return true;
}

// Owns a curl_slist. When curl_slist_append fails it returns null and leaves the old list intact,
// so List is kept for the destructor and bad_alloc is thrown. libcurl uses the list without
// copying it, so it must outlive curl_easy_perform.
struct TSlist {
  curl_slist* List = nullptr;
  ~TSlist() { curl_slist_free_all(List); }
  void Add(const std::string& S) {
    if (curl_slist* N = curl_slist_append(List, S.c_str())) List = N;
    else throw std::bad_alloc();
  }
};

// H is null when curl_easy_init fails; Perform checks for this before any use.
struct TEasy {
  CURL* H = curl_easy_init();
  ~TEasy() {
    if (H) curl_easy_cleanup(H);
  }
};

// The value of a Content-Length line, or nullopt when Line is none; a
// number too large to hold reads as the largest.
std::optional<uint64_t> ContentLength(const std::string& Line) {
  // Reads the leading digits after optional spaces or tabs and stops at the first non-digit, so
  // "Content-Length: 12abc" gives 12. A line with no digit there gives nullopt.
  static const std::string Name = "content-length:";
  if (Line.size() < Name.size() || !SameIgnoringAsciiCase(Line.substr(0, Name.size()), Name)) return std::nullopt;
  size_t I = Name.size();
  while (I < Line.size() && (Line[I] == ' ' || Line[I] == '\t')) ++I;
  if (I == Line.size() || Line[I] < '0' || Line[I] > '9') return std::nullopt;
  uint64_t V = 0;
  for (; I < Line.size() && Line[I] >= '0' && Line[I] <= '9'; ++I) {
    const uint64_t D = static_cast<uint64_t>(Line[I] - '0');
    // V*10+D would exceed UINT64_MAX exactly when V > (UINT64_MAX-D)/10, so the check runs before
    // the multiplication and nothing wraps.
    if (V > (UINT64_MAX - D) / 10) return UINT64_MAX;
    V = V * 10 + D;
  }
  return V;
}

// "host[:port]" and the host alone of an https URL.
std::string HostPortOf(const std::string& URL) {
  const size_t From = URL.find("://") == std::string::npos ? 0 : URL.find("://") + 3;
  return URL.substr(From, URL.find_first_of("/?#", From) - From);
}
std::string HostOf(const std::string& URL) {
  const std::string HP = HostPortOf(URL);
  // A bracketed IPv6 host keeps its brackets ("[::1]:443" gives "[::1]"). Otherwise the text after
  // the last colon is cut, and with no colon rfind gives npos, which keeps the whole string.
  if (!HP.empty() && HP[0] == '[') return HP.substr(0, HP.find(']') + 1);
  return HP.substr(0, HP.rfind(':'));
}

bool Holds(const std::string& Text, const char* Part) { return Text.find(Part) != std::string::npos; }

// Why the server's certificate was refused, from the check's verdict (and,
// for libcurl's own host-name check, from its text).
std::string CertificateText(CURLcode Rc, long Verdict, const std::string& Detail, const std::string& Host) {
  // A CA file that cannot be read is checked first. Next comes libcurl's own host-name check,
  // whose failure shows only in Detail while Verdict may still be X509_V_OK. Only then is
  // OpenSSL's verdict used; an unknown verdict falls back to Detail.
  if (Rc == CURLE_SSL_CACERT_BADFILE) return "le fichier des autorités de confiance est illisible";
  if (Holds(Detail, "subject name") || Holds(Detail, "does not match")) return "il n'est pas au nom de " + Host;
  switch (Verdict) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "il a expiré";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "il n'est pas encore valide";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "il est signé par une autorité qui n'est pas reconnue";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "son autorité de certification n'est pas reconnue";
    case X509_V_ERR_CERT_REVOKED: return "il a été révoqué";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return "sa signature est invalide";
    case X509_V_ERR_HOSTNAME_MISMATCH: return "il n'est pas au nom de " + Host;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_CA: return "il ne convient pas à un serveur";
    default: break;
  }
  return "vérification impossible (" + Detail + ")";
}

// Why the TLS handshake failed, from OpenSSL's words that libcurl passes on.
std::string HandshakeText(const std::string& Detail) {
  // Matches fragments of OpenSSL's reason texts in a fixed order, and the first match wins; "wrong
  // version number" and "http request" usually mean the port answers in plain HTTP.
  if (Holds(Detail, "wrong version number") || Holds(Detail, "packet length too long") || Holds(Detail, "http request"))
    return "le serveur ne parle pas TLS à cette adresse";
  if (Holds(Detail, "protocol version") || Holds(Detail, "unsupported protocol") ||
      Holds(Detail, "no protocols available"))
    return "le serveur n'accepte aucune version de TLS que le poste accepte (1.2 ou plus récente)";
  if (Holds(Detail, "handshake failure") || Holds(Detail, "no shared cipher") || Holds(Detail, "insufficient security"))
    return "le serveur a refusé la négociation";
  if (Holds(Detail, "reset by peer") || Holds(Detail, "SSL_ERROR_SYSCALL") || Holds(Detail, "unexpected eof"))
    return "la connexion a été coupée pendant la négociation";
  return "échec de la négociation TLS (" + Detail + ")";
}

}  // namespace

// Per-call state that libcurl's C callbacks reach through their user pointer; it lives on
// Perform's stack, which outlasts curl_easy_perform.
struct TKvHTTPSClient::TTransfer {
  TKvHTTPSClient* Client = nullptr;
  uint64_t MaxBody = 0;
  ByteArray Body;
  // Counted whether the bytes were stored or passed to ResponseSink, so the size bound and the
  // truncation checks work in both cases.
  uint64_t BodyBytes = 0;  // also those handed to the sink
  // Perform clears it for HEAD, so OnHeader does not hold a HEAD's Content-Length against MaxBody.
  bool HasBody = true;     // a HEAD's Content-Length is the GET's, not its own
  bool AnnouncedTooLarge = false;
  std::vector<std::string> Headers;
  size_t HeaderBytes = 0;
  bool TooLarge = false;
  bool HeadersTooLarge = false;
  bool HeadersComplete = false;  // the blank line that ends the header block came
  // Exceptions must not cross libcurl's C frames, so the callbacks store them here and make
  // libcurl stop; Perform rethrows them.
  std::exception_ptr HandlerError;
  // Starting at -1 makes the first progress callback always reach OnProgress.
  int64_t LastTotal = -1, LastCurrent = -1;
  bool Upload = false;
  // Stall detection from the moment the connection stands: any byte of the
  // answer, or of the upload, restarts the clock.
  std::chrono::milliseconds StallLimit{0};
  // Set by OnConnected; until then only libcurl's connect time-out applies and stall detection
  // stays off.
  bool Connected = false;
  bool Stalled = false;
  // Sent bytes never pass through OnBody, so OnXfer restarts the stall clock whenever the upload
  // count moves.
  curl_off_t LastUploaded = 0;
  std::chrono::steady_clock::time_point LastActivity;
  // The overall deadline: the base, plus the body's size at the minimum rate.
  std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
  int64_t BaseMs = 0;
  uint64_t MinRate = 1;
  bool TooSlow = false;
  const std::atomic<bool>* Cancel = nullptr;
  bool Cancelled = false;

  void Touch() { LastActivity = std::chrono::steady_clock::now(); }
  bool CancelRaised() const { return Cancel && Cancel->load(std::memory_order_relaxed); }

  // libcurl calls this once the connection stands and just before sending the request; returning
  // CURL_PREREQFUNC_OK lets the request go.
  static int OnConnected(void* User, char*, char*, int, int) {
    auto* T = static_cast<TTransfer*>(User);
    T->Connected = true;
    T->Touch();
    return CURL_PREREQFUNC_OK;
  }

  // The bound is checked before anything is stored. With MaxBody 1000, BodyBytes 900 and a
  // 200-byte chunk, 1100 > 1000, so the whole chunk is refused. The error return makes
  // curl_easy_perform end with CURLE_WRITE_ERROR, and TooLarge tells Perform why.
  static size_t OnBody(char* Data, size_t Size, size_t Count, void* User) {
    auto* T = static_cast<TTransfer*>(User);
    const size_t N = Size * Count;
    if (T->BodyBytes + N > T->MaxBody) {
      T->TooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (T->Client->ResponseSink) {
      try {
        T->Client->ResponseSink(reinterpret_cast<const uint8_t*>(Data), N);
      } catch (...) {
        T->HandlerError = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      T->Body.insert(T->Body.end(), Data, Data + N);
    }
    T->BodyBytes += N;
    T->Touch();
    return N;
  }

  // libcurl calls this once per header line, the status line and the final blank line included.
  // Returning anything but N, here 0, aborts the transfer with CURLE_WRITE_ERROR.
  static size_t OnHeader(char* Data, size_t Size, size_t Count, void* User) {
    auto* T = static_cast<TTransfer*>(User);
    const size_t N = Size * Count;
    T->Touch();
    std::string Line(Data, N);
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.pop_back();
    // A status line starts the headers of a new answer (an interim one came first).
    if (Line.rfind("HTTP/", 0) == 0) {
      // An interim answer such as 100 Continue has its own header block; clearing here keeps only
      // the final answer's headers.
      T->Headers.clear();
      T->HeaderBytes = 0;
      T->HeadersComplete = false;
      return N;
    }
    if (Line.empty()) {
      T->HeadersComplete = true;
      return N;
    }
    T->HeaderBytes += N;
    // The check runs after counting, so the 257th line or the byte that passes 64 KiB is refused.
    if (T->Headers.size() >= kMaxHeaderLines || T->HeaderBytes > kMaxHeaderBytes) {
      T->HeadersTooLarge = true;
      return 0;
    }
    // A body announced beyond the bound is never waited for.
    if (const auto Length = ContentLength(Line); Length && T->HasBody && *Length > T->MaxBody) {
      T->AnnouncedTooLarge = true;
      return 0;
    }
    T->Headers.push_back(std::move(Line));
    return N;
  }

  // libcurl calls this regularly even when no data flows, so stalls and the deadline are seen on a
  // silent connection. A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK. Cancellation, stall
  // and slowness are checked in that order, and only the first one found sets its flag.
  static int OnXfer(void* User, curl_off_t DlTotal, curl_off_t DlNow, curl_off_t UlTotal, curl_off_t UlNow) {
    auto* T = static_cast<TTransfer*>(User);
    if (T->CancelRaised()) {
      T->Cancelled = true;
      return 1;
    }
    if (UlNow != T->LastUploaded) {
      T->LastUploaded = UlNow;
      T->Touch();
    }
    const auto Clock = std::chrono::steady_clock::now();
    if (T->Connected && Clock - T->LastActivity > T->StallLimit) {
      T->Stalled = true;
      return 1;
    }
    // Size is the largest announced or current count of either direction, or 0 before any is
    // known. With BaseMs 30000, MinRate 1000 and a 2,000,000-byte body, AllowedMs = 30000 +
    // 2,000,000*1000/1000 = 2,030,000.
    const double Size = static_cast<double>(std::max<curl_off_t>({DlTotal, DlNow, UlTotal, 0}));
    const double AllowedMs = static_cast<double>(T->BaseMs) + Size * 1000.0 / static_cast<double>(T->MinRate);
    if (static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock - T->Started).count()) >
        AllowedMs) {
      T->TooSlow = true;
      return 1;
    }
    // A POST reports its upload and the other methods their download; a call that repeats the last
    // pair is not passed on.
    const int64_t Total = T->Upload ? UlTotal : DlTotal;
    const int64_t Now = T->Upload ? UlNow : DlNow;
    if (Total == T->LastTotal && Now == T->LastCurrent) return 0;
    T->LastTotal = Total;
    T->LastCurrent = Now;
    if (!T->Client->OnProgress) return 0;
    try {
      T->Client->OnProgress(T->Client, Total, Now);
    } catch (...) {
      T->HandlerError = std::current_exception();
      return 1;
    }
    return 0;
  }
};

TKvHTTPSClient::TKvHTTPSClient() { GlobalInit(); }
TKvHTTPSClient::~TKvHTTPSClient() = default;

int TKvHTTPSClient::Head(const std::string& URL) { return Perform(TMethod::Head, URL, nullptr); }
int TKvHTTPSClient::Get(const std::string& URL) { return Perform(TMethod::Get, URL, nullptr); }
int TKvHTTPSClient::Post(const std::string& URL, const ByteArray& Body) { return Perform(TMethod::Post, URL, &Body); }

// The first line whose text before the colon matches Name, ignoring ASCII case, wins. Only one
// space after the colon is dropped. With no match Value is cleared and the result is false.
bool TKvHTTPSClient::FindHeaderValue(const std::string& Name, std::string& Value) const {
  for (const std::string& Line : FResponseHeaders) {
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos || !SameIgnoringAsciiCase(Line.substr(0, Colon), Name)) continue;
    size_t From = Colon + 1;
    if (From < Line.size() && Line[From] == ' ') ++From;
    Value = Line.substr(From);
    return true;
  }
  Value.clear();
  return false;
}

// Gives an empty string both when the header is absent and when its value is empty.
std::string TKvHTTPSClient::FindHeaderValue(const std::string& Name) const {
  std::string V;
  FindHeaderValue(Name, V);
  return V;
}

int TKvHTTPSClient::Perform(TMethod Method, const std::string& URL, const ByteArray* Body) {
  // The previous result is cleared first, so a call that throws leaves no earlier status, body or
  // headers behind.
  FStatusCode = 0;
  FResponseStream.clear();
  FResponseHeaders.clear();
  const char* MethodName = Method == TMethod::Head ? "HEAD" : Method == TMethod::Get ? "GET" : "POST";
  auto Fail = [&](TKvHTTPErrorKind Kind, const std::string& Why) -> EKvHTTPError {
    return EKvHTTPError(Kind, std::string(MethodName) + " " + URL + ": " + Why);
  };
  // The scheme is checked without regard to ASCII case, before any handle exists; libcurl is also
  // limited to https below.
  if (URL.size() < 8 || !SameIgnoringAsciiCase(URL.substr(0, 8), "https://"))
    throw Fail(TKvHTTPErrorKind::Url, "seules les adresses https:// sont acceptées");

  TEasy E;
  if (!E.H) throw Fail(TKvHTTPErrorKind::Other, "libcurl n'a pas pu être initialisé");
  CURL* H = E.H;
  // Checked once before the transfer; during it OnXfer reads the same flag.
  if (FCancel && FCancel->load()) throw Fail(TKvHTTPErrorKind::Cancelled, "requête annulée");
  const TKvHTTPSSettings& S = FSettings;
  TTransfer T;
  T.Client = this;
  T.MaxBody = S.MaxResponseSize;
  T.HasBody = Method != TMethod::Head;
  T.Upload = Method == TMethod::Post;
  T.StallLimit = std::chrono::milliseconds(S.SocketTimeout);
  T.BaseMs = S.TransferBaseMs;
  T.MinRate = S.MinTransferRate;
  T.Cancel = FCancel;
  // libcurl writes its detail text here, and the leading zero lets Perform tell whether it wrote
  // anything.
  char ErrBuf[CURL_ERROR_SIZE] = {0};
  // Both lists must outlive curl_easy_perform, since libcurl keeps pointers to them.
  TSlist Headers, Resolve;

  curl_easy_setopt(H, CURLOPT_URL, URL.c_str());
  curl_easy_setopt(H, CURLOPT_ERRORBUFFER, ErrBuf);
  // libcurl must not use signals for its time-outs, which matters when several threads run
  // transfers.
  curl_easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(H, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(H, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(H, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy together with NOPROXY "*" also keeps libcurl from using the proxy environment
  // variables.
  curl_easy_setopt(H, CURLOPT_PROXY, "");
  curl_easy_setopt(H, CURLOPT_NOPROXY, "*");
  // TLS 1.2 is the minimum; the maximum is whatever the TLS library offers by default.
  curl_easy_setopt(H, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  curl_easy_setopt(H, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(H, CURLOPT_SSL_VERIFYHOST, 2L);
  // With no session cache and FORBID_REUSE, each call makes a full handshake on a new connection.
  curl_easy_setopt(H, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (!S.CAFile.empty()) curl_easy_setopt(H, CURLOPT_CAINFO, S.CAFile.c_str());
  // Each entry is in libcurl's "host:port:address" form and replaces name resolution for that host
  // and port.
  if (!S.ResolveOverrides.empty()) {
    for (const auto& R : S.ResolveOverrides) Resolve.Add(R);
    curl_easy_setopt(H, CURLOPT_RESOLVE, Resolve.List);
  }
  curl_easy_setopt(H, CURLOPT_HTTP_VERSION,
                   S.HTTPVersion == TKvHTTPVersion::hv10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(H, CURLOPT_FORBID_REUSE, 1L);
  // SocketTimeout bounds the connect. A rate under 1 byte/s for SocketTimeout rounded up to whole
  // seconds (2500 ms gives 3 s) ends with CURLE_OPERATION_TIMEDOUT.
  curl_easy_setopt(H, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(S.SocketTimeout));
  curl_easy_setopt(H, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(H, CURLOPT_LOW_SPEED_TIME, static_cast<long>((S.SocketTimeout + 999) / 1000));
  curl_easy_setopt(H, CURLOPT_USERAGENT, S.RequestParameters.UserAgent.c_str());
  if (!S.RequestParameters.Username.empty()) {
    // Credentials are sent with Basic authentication only when a user name is set.
    curl_easy_setopt(H, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(H, CURLOPT_USERNAME, S.RequestParameters.Username.c_str());
    curl_easy_setopt(H, CURLOPT_PASSWORD, S.RequestParameters.Password.c_str());
  }
  // No "Expect: 100-continue" round before a body.
  Headers.Add("Expect:");
  if (Method == TMethod::Post && !S.RequestParameters.ContentType.empty())
    Headers.Add("Content-Type: " + S.RequestParameters.ContentType);
  curl_easy_setopt(H, CURLOPT_HTTPHEADER, Headers.List);

  if (Method == TMethod::Head) {
    curl_easy_setopt(H, CURLOPT_NOBODY, 1L);
  } else if (Method == TMethod::Post) {
    curl_easy_setopt(H, CURLOPT_POST, 1L);
    curl_easy_setopt(H, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body->size()));
    // libcurl reads the body from this pointer without copying it, and the caller's Body outlives
    // the call. An empty body passes "" because data() may be null.
    curl_easy_setopt(H, CURLOPT_POSTFIELDS, Body->empty() ? "" : reinterpret_cast<const char*>(Body->data()));
  }
  curl_easy_setopt(H, CURLOPT_WRITEFUNCTION, &TTransfer::OnBody);
  curl_easy_setopt(H, CURLOPT_WRITEDATA, &T);
  curl_easy_setopt(H, CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
  curl_easy_setopt(H, CURLOPT_HEADERDATA, &T);
  // Without this, OnXfer would never be called, and cancellation, stall and deadline checks would
  // not run.
  curl_easy_setopt(H, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(H, CURLOPT_XFERINFOFUNCTION, &TTransfer::OnXfer);
  curl_easy_setopt(H, CURLOPT_XFERINFODATA, &T);
  curl_easy_setopt(H, CURLOPT_PREREQFUNCTION, &TTransfer::OnConnected);
  curl_easy_setopt(H, CURLOPT_PREREQDATA, &T);

  const CURLcode Rc = curl_easy_perform(H);
  // A handler's own exception takes precedence over whatever code libcurl returned, success
  // included.
  if (T.HandlerError) std::rethrow_exception(T.HandlerError);
  // libcurl's own (English) words only where no French text says it.
  const std::string Detail = ErrBuf[0] ? std::string(ErrBuf) : std::string(curl_easy_strerror(Rc));
  // Stays -1 when the answer announced no length.
  curl_off_t Announced = -1;
  curl_easy_getinfo(H, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &Announced);
  long OsErr = 0, Verdict = X509_V_OK;
  curl_easy_getinfo(H, CURLINFO_OS_ERRNO, &OsErr);
  curl_easy_getinfo(H, CURLINFO_SSL_VERIFYRESULT, &Verdict);
  // For example "500 octets reçus sur 1000", or without "sur" when no length was announced.
  const std::string Cut = Announced >= 0 ? std::to_string(T.BodyBytes) + " octets reçus sur " + std::to_string(Announced)
                                         : std::to_string(T.BodyBytes) + " octets reçus";
  if (Rc != CURLE_OK) {
    switch (Rc) {
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        throw Fail(TKvHTTPErrorKind::Url, "adresse invalide (" + Detail + ")");
      case CURLE_COULDNT_RESOLVE_HOST:
        throw Fail(TKvHTTPErrorKind::Connect, "hôte introuvable: " + HostOf(URL));
      case CURLE_COULDNT_CONNECT:
        throw Fail(TKvHTTPErrorKind::Connect, "connexion impossible avec " + HostPortOf(URL) + ": " +
                                                  (OsErr != 0 ? KvErrnoText(static_cast<int>(OsErr))
                                                              : std::string("le serveur ne répond pas")));
      case CURLE_OPERATION_TIMEDOUT:
        // libcurl's connect time-out and its low-speed limit both end here; Connected tells which
        // one applied.
        throw Fail(TKvHTTPErrorKind::Timeout,
                   T.Connected ? "délai dépassé: aucune réponse depuis " + std::to_string(S.SocketTimeout) + " ms"
                               : "délai dépassé: pas de connexion avec " + HostPortOf(URL) + " en " +
                                     std::to_string(S.SocketTimeout) + " ms");
      case CURLE_ABORTED_BY_CALLBACK:
        // Only one flag is set per abort. An abort with none set, such as one caused by a handler
        // exception, is rethrown earlier.
        if (T.Cancelled) throw Fail(TKvHTTPErrorKind::Cancelled, "requête annulée");
        if (T.Stalled)
          throw Fail(TKvHTTPErrorKind::Timeout,
                     "délai dépassé: aucune donnée depuis " + std::to_string(S.SocketTimeout) + " ms");
        if (T.TooSlow)
          throw Fail(TKvHTTPErrorKind::Timeout, "délai dépassé: transfert trop lent (" + std::to_string(T.BodyBytes) +
                                                    " octets en " +
                                                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                       std::chrono::steady_clock::now() - T.Started)
                                                                       .count()) +
                                                    " s)");
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_CACERT_BADFILE:
        throw Fail(TKvHTTPErrorKind::Certificate,
                   "certificat du serveur refusé: " + CertificateText(Rc, Verdict, Detail, HostOf(URL)));
      case CURLE_SSL_CONNECT_ERROR:
        throw Fail(TKvHTTPErrorKind::Tls, "échec de la négociation TLS: " + HandshakeText(Detail));
      // OnBody and OnHeader both cause this code; an over-long header block leaves both flags
      // clear and is reported after the switch.
      case CURLE_WRITE_ERROR:
        if (T.TooLarge) throw Fail(TKvHTTPErrorKind::TooLarge, "réponse trop longue");
        if (T.AnnouncedTooLarge) throw Fail(TKvHTTPErrorKind::TooLarge, "réponse annoncée trop longue");
        break;
      case CURLE_OUT_OF_MEMORY:
        throw Fail(TKvHTTPErrorKind::Other, "mémoire insuffisante");
      default:
        break;
    }
    if (T.HeadersTooLarge) throw Fail(TKvHTTPErrorKind::TooLarge, "en-têtes de réponse trop longs");
    // A connection that ends inside the answer, however libcurl words it.
    if (Rc == CURLE_GOT_NOTHING)
      throw Fail(TKvHTTPErrorKind::Truncated, "transfert interrompu: le serveur a fermé la connexion sans répondre");
    if (Rc == CURLE_RECV_ERROR && OsErr != 0)
      throw Fail(TKvHTTPErrorKind::Truncated, "transfert interrompu: " + KvErrnoText(static_cast<int>(OsErr)) +
                                                  " (" + Cut + ")");
    // A body shorter or longer than its announced length counts as cut, even when libcurl reports
    // another error.
    if (Rc == CURLE_PARTIAL_FILE || Rc == CURLE_RECV_ERROR ||
        (Announced >= 0 && static_cast<uint64_t>(Announced) != T.BodyBytes))
      throw Fail(TKvHTTPErrorKind::Truncated, T.HeadersComplete ? "transfert interrompu: " + Cut
                                                                : std::string("transfert interrompu dans les en-têtes"));
    if (Rc == CURLE_SEND_ERROR)
      throw Fail(TKvHTTPErrorKind::Other, "envoi interrompu: " + (OsErr != 0 ? KvErrnoText(static_cast<int>(OsErr))
                                                                            : std::string("la connexion s'est fermée")));
    if (Rc == CURLE_WEIRD_SERVER_REPLY) throw Fail(TKvHTTPErrorKind::Other, "réponse du serveur illisible");
    throw Fail(TKvHTTPErrorKind::Other, "échec de la requête (" + Detail + ")");
  }
  // libcurl returned success, but the blank line ending the headers never came.
  if (!T.HeadersComplete) throw Fail(TKvHTTPErrorKind::Truncated, "transfert interrompu dans les en-têtes");
  // A HEAD is excluded because its Content-Length describes the GET's body, of which it receives
  // nothing.
  if (Method != TMethod::Head && Announced >= 0 && static_cast<uint64_t>(Announced) != T.BodyBytes)
    throw Fail(TKvHTTPErrorKind::Truncated, "transfert interrompu: " + Cut);
  long Code = 0;
  curl_easy_getinfo(H, CURLINFO_RESPONSE_CODE, &Code);
  // This is the final answer's code, since OnHeader drops any interim answer.
  FStatusCode = static_cast<int>(Code);
  FResponseHeaders = std::move(T.Headers);
  FResponseStream = std::move(T.Body);
  return FStatusCode;
}

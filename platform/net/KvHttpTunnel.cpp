#include "platform/net/KvHttpTunnel.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

namespace {

void GlobalInit() {
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A text that goes into the request must not carry a line break or other
// control character: it would end the request early.
bool IsHeaderSafe(const std::string& S) {
  return std::none_of(S.begin(), S.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

bool IsHostNameChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
         C == '_';
}

// The host part of a URL: a bracketed IPv6 address (a zone's '%' escaped),
// an IPv4 address or a plain host name; empty when the text is none of them
// (a '@', '/' or '?' would change what the URL names).
std::string UrlHost(const std::string& Host) {
  in6_addr ip6{};
  const std::string bare = Host.substr(0, Host.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), &ip6) == 1) {
    std::string zone = Host.substr(bare.size());
    if (!zone.empty()) {
      zone = zone.substr(1);
      if (zone.empty() || !std::all_of(zone.begin(), zone.end(), IsHostNameChar)) return {};
      zone = "%25" + zone;
    }
    return "[" + bare + zone + "]";
  }
  if (Host.empty() || !std::all_of(Host.begin(), Host.end(), IsHostNameChar)) return {};
  return Host;
}

// The descriptors of one exchange. Every connection stays ours: libcurl
// closes through CloseSocket, which leaves the tunnel's connection open, and
// whatever it never closed is closed with this object.
struct TExchange {
  std::vector<int> Open;
  int Unused = -1;        // the caller's connection, until libcurl asks for a socket
  int Preconnected = -1;  // that connection, between OpenSocket and SocketOptions
  int Kept = -1;          // the tunnel's connection, once handed back
  const TKvHttpTunnelRequest* Request = nullptr;
  std::string Status;

  ~TExchange() {
    for (int fd : Open)
      if (fd != Kept) close(fd);
  }
};

curl_socket_t OpenSocket(void* P, curlsocktype, curl_sockaddr* A) {
  auto* x = static_cast<TExchange*>(P);
  if (x->Unused >= 0) {
    x->Preconnected = x->Unused;
    x->Unused = -1;
    return x->Preconnected;
  }
  int fd = socket(A->family, A->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, A->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    x->Open.push_back(fd);
  } catch (const std::bad_alloc&) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  if (x->Request->PrepareSocket) x->Request->PrepareSocket(fd);
  return fd;
}

int SocketOptions(void* P, curl_socket_t Fd, curlsocktype) {
  auto* x = static_cast<TExchange*>(P);
  if (Fd != x->Preconnected) return CURL_SOCKOPT_OK;
  x->Preconnected = -1;
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

int CloseSocket(void* P, curl_socket_t Fd) {
  auto* x = static_cast<TExchange*>(P);
  if (Fd == x->Kept) return 0;
  auto it = std::find(x->Open.begin(), x->Open.end(), Fd);
  if (it != x->Open.end()) {
    x->Open.erase(it);
    close(Fd);
  }
  return 0;
}

// The proxy's answers reach this callback too: keep the last status line.
size_t OnHeader(char* Data, size_t Size, size_t Count, void* P) {
  auto* x = static_cast<TExchange*>(P);
  const size_t n = Size * Count;
  if (n >= 5 && std::equal(Data, Data + 5, "HTTP/")) {
    size_t len = n;
    while (len > 0 && (Data[len - 1] == '\r' || Data[len - 1] == '\n')) --len;
    try {
      x->Status.assign(Data, std::min<size_t>(len, 512));
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  return n;
}

size_t Discard(char*, size_t Size, size_t Count, void*) { return Size * Count; }

// "Name:" with nothing after the colon would make libcurl drop the header;
// "Name;" is its way to send it empty.
std::string CurlHeaderLine(const std::string& Line) {
  const size_t colon = Line.find(':');
  if (colon == std::string::npos) return Line;
  if (Line.find_first_not_of(" \t", colon + 1) != std::string::npos) return Line;
  return Line.substr(0, colon) + ";";
}

struct TSlist {
  curl_slist* List = nullptr;
  ~TSlist() { curl_slist_free_all(List); }
  bool Add(const std::string& S) {
    curl_slist* n = curl_slist_append(List, S.c_str());
    if (n) List = n;
    return n != nullptr;
  }
};

// The handles of one exchange, released before the TExchange whose
// callbacks they call while they close connections.
struct THandles {
  CURLM* Multi = nullptr;
  CURL* Easy = nullptr;
  bool Added = false;
  ~THandles() {
    if (Added) curl_multi_remove_handle(Multi, Easy);
    if (Easy) curl_easy_cleanup(Easy);
    if (Multi) curl_multi_cleanup(Multi);
  }
};

int AuthBits(TKvWebTunnelAuthentication A) {
  switch (A) {
    case wtaBasic:
      return int(CURLAUTH_BASIC);
    case wtaDigest:
      return int(CURLAUTH_DIGEST);
    case wtaNTLM:
      return int(CURLAUTH_NTLM);
    default:
      return 0;
  }
}

int TransferError(CURLcode Result, CURL* Easy) {
  long os = 0;
  curl_easy_getinfo(Easy, CURLINFO_OS_ERRNO, &os);
  switch (Result) {
    case CURLE_OPERATION_TIMEDOUT:
      return ETIMEDOUT;
    case CURLE_COULDNT_CONNECT:
      return os != 0 ? int(os) : ECONNREFUSED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return os != 0 ? int(os) : KvSocketErrorProxyClosed;
    case CURLE_OUT_OF_MEMORY:
      return ENOMEM;
    case CURLE_URL_MALFORMAT:
      return EINVAL;
    default:
      return KvSocketErrorProxyProtocol;
  }
}

int Exchange(const TKvHttpTunnelRequest& R, TExchange& X, const TKvDeadline& Deadline, TKvEvent* Abort) {
  const TKvProxySettings& p = *R.Proxy;
  const std::string target = UrlHost(R.Host), proxy = UrlHost(R.ProxyHost);
  if (target.empty() || proxy.empty() || R.Port <= 0 || R.Port > 65535) return EINVAL;
  // The user id of Basic ends at the first colon of the credentials.
  if (p.WebTunnelAuthentication == wtaBasic && p.WebTunnelUserId.find(':') != std::string::npos) return EINVAL;
  TSlist headers;
  for (const std::string& line : p.WebTunnelRequestHeaders) {
    if (line.empty()) continue;
    if (!IsHeaderSafe(line)) return EINVAL;
    if (!headers.Add(CurlHeaderLine(line))) return ENOMEM;
  }

  GlobalInit();
  THandles h;
  h.Easy = curl_easy_init();
  h.Multi = curl_multi_init();
  if (!h.Easy || !h.Multi) return ENOMEM;
  CURL* e = h.Easy;
  bool ok = true;
  auto set = [&](CURLoption O, auto V) { ok = ok && curl_easy_setopt(e, O, V) == CURLE_OK; };
  set(CURLOPT_URL, ("http://" + target + ":" + std::to_string(R.Port)).c_str());
  set(CURLOPT_PROXY, ("http://" + proxy + ":" + std::to_string(R.ProxyPort)).c_str());
  set(CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  set(CURLOPT_CONNECT_ONLY, 1L);
  // The proxy is the one named here, whatever no_proxy in the environment says.
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TCP_NODELAY, long(R.NoDelay));
  set(CURLOPT_PROXYHEADER, headers.List);
  set(CURLOPT_HEADEROPT, long(CURLHEADER_SEPARATE));
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &X);
  set(CURLOPT_WRITEFUNCTION, Discard);
  set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &X);
  set(CURLOPT_SOCKOPTFUNCTION, SocketOptions);
  set(CURLOPT_SOCKOPTDATA, &X);
  set(CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, &X);
  const int left = Deadline.RemainingMs();
  if (left != KvInfinite) {
    if (left == 0) return ETIMEDOUT;
    set(CURLOPT_TIMEOUT_MS, long(left));
    set(CURLOPT_CONNECTTIMEOUT_MS, long(left));
  } else {
    set(CURLOPT_CONNECTTIMEOUT_MS, long(INT_MAX));
  }
  if (!ok) return ENOMEM;
  if (const int bits = AuthBits(p.WebTunnelAuthentication)) {
    // Only the scheme asked for: never a fall-back to one that sends the
    // password in the clear.
    if (curl_easy_setopt(e, CURLOPT_PROXYAUTH, long(bits)) != CURLE_OK) return KvSocketErrorProxyAuthUnsupported;
    set(CURLOPT_PROXYUSERNAME, p.WebTunnelUserId.c_str());
    set(CURLOPT_PROXYPASSWORD, p.WebTunnelPassword.c_str());
    if (!ok) return ENOMEM;
  }

  if (curl_multi_add_handle(h.Multi, e) != CURLM_OK) return ENOMEM;
  h.Added = true;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.Multi, &running) != CURLM_OK) return ENOMEM;
    if (running == 0) break;
    if (Deadline.Expired()) return ETIMEDOUT;
    const int wait = Deadline.IsInfinite() ? 60000 : Deadline.RemainingMs();
    curl_waitfd w{Abort ? Abort->Handle() : -1, CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(h.Multi, Abort ? &w : nullptr, Abort ? 1 : 0, wait, nullptr) != CURLM_OK) return ENOMEM;
    if (Abort && (w.revents & CURL_WAIT_POLLIN) && Abort->TryAcquire()) return ECANCELED;
  }
  CURLcode result = CURLE_RECV_ERROR;
  int pending = 0;
  while (CURLMsg* m = curl_multi_info_read(h.Multi, &pending))
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) result = m->data.result;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &code);
  if (result == CURLE_OK && code / 100 == 2) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD ||
        std::find(X.Open.begin(), X.Open.end(), int(s)) == X.Open.end())
      return KvSocketErrorProxyProtocol;
    X.Kept = int(s);
    return 0;
  }
  if (code != 0 && code / 100 != 2)
    return code == 407 || code == 401 ? KvSocketErrorHttpProxyAuth : KvSocketErrorHttpProxyRefused;
  return TransferError(result, e);
}

}  // namespace

int KvHttpTunnelConnect(const TKvHttpTunnelRequest& Request, int& Fd, const TKvDeadline& Deadline, TKvEvent* Abort,
                        std::string& StatusLine) {
  StatusLine.clear();
  TExchange x;
  x.Request = &Request;
  int r = 0;
  try {
    x.Open.push_back(Fd);
    x.Unused = Fd;
    Fd = -1;
    r = Exchange(Request, x, Deadline, Abort);
    StatusLine = x.Status;
  } catch (const std::bad_alloc&) {
    r = ENOMEM;
  }
  if (Fd >= 0) close(Fd);  // not taken over
  Fd = r == 0 ? x.Kept : -1;
  if (r != 0) x.Kept = -1;
  return r;
}

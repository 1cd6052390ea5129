/*
 * Converts between host text and socket addresses kept as a sockaddr_storage plus its length.
 * KvResolve asks getaddrinfo for one family with service "0" and writes the caller's port into
 * each result afterwards. KvNumericAddress builds one address from a literal without any lookup,
 * and KvIsNumericAddress tries it as IPv4, then as IPv6. Host and PortNumber read an address back
 * according to its family.
 */
#include "platform/net/KvSocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/net/KvSocket.h"

std::string TKvSockAddr::Host() const {
  // Zero-filled, so an address of neither handled family comes back as an empty string.
  char text[INET6_ADDRSTRLEN] = {0};
  if (Storage.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&Storage)->sin_addr, text, sizeof text);
  else if (Storage.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_addr, text, sizeof text);
  return text;
}

int TKvSockAddr::PortNumber() const {
  if (Storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&Storage)->sin_port);
  if (Storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_port);
  return 0;
}

int KvResolve(const std::string& Host, int Port, bool IPv6, bool Passive, std::vector<TKvSockAddr>& Out) {
  Out.clear();
  if (Port < 0 || Port > 65535) return EINVAL;
  if (Host.empty() && !Passive) return EINVAL;
  // An embedded NUL would make c_str() name a shorter host than the string holds.
  if (Host.find('\0') != std::string::npos) return EINVAL;
  addrinfo hints{};
  hints.ai_family = IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = Passive ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  // getaddrinfo's own error code is dropped, so every lookup failure becomes KvSocketErrorResolve.
  if (getaddrinfo(Host.empty() ? nullptr : Host.c_str(), "0", &hints, &list) != 0 || !list)
    return KvSocketErrorResolve;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Oversized entries and other families are skipped, so Out can end up empty after a successful
    // lookup, and that case also returns KvSocketErrorResolve.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TKvSockAddr a;
    std::memcpy(&a.Storage, ai->ai_addr, ai->ai_addrlen);
    a.Length = ai->ai_addrlen;
    if (a.Storage.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&a.Storage)->sin_port = htons(uint16_t(Port));
    else if (a.Storage.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&a.Storage)->sin6_port = htons(uint16_t(Port));
    else
      continue;
    Out.push_back(a);
  }
  freeaddrinfo(list);
  return Out.empty() ? KvSocketErrorResolve : 0;
}

bool KvNumericAddress(const std::string& Host, int Port, bool IPv6, TKvSockAddr& Out) {
  Out = TKvSockAddr();
  if (Port < 0 || Port > 65535) return false;
  if (IPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&Out.Storage);
    if (inet_pton(AF_INET6, Host.c_str(), &a->sin6_addr) != 1) return false;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(Port));
    Out.Length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&Out.Storage);
    if (inet_pton(AF_INET, Host.c_str(), &a->sin_addr) != 1) return false;
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(Port));
    Out.Length = sizeof(sockaddr_in);
  }
  return true;
}

bool KvIsNumericAddress(const std::string& Host) {
  TKvSockAddr a;
  // Port 0 passes the range check. Only whether either parse succeeds matters here.
  return KvNumericAddress(Host, 0, false, a) || KvNumericAddress(Host, 0, true, a);
}

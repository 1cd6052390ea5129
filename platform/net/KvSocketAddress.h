#pragma once
// Socket addresses and name lookup, shared by the socket and the port knocker.
#include <sys/socket.h>

#include <string>
#include <vector>

struct TKvSockAddr {
  sockaddr_storage Storage{};
  socklen_t Length = sizeof(sockaddr_storage);

  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&Storage); }
  sockaddr* MutableAddr() { return reinterpret_cast<sockaddr*>(&Storage); }
  std::string Host() const;  // numeric form
  int PortNumber() const;
};

// Addresses of Host (IPv6 or IPv4 only, as asked) with the port set. An
// empty Host is the wildcard address when Passive, an error otherwise.
// Returns 0, EINVAL or KvSocketErrorResolve.
int KvResolve(const std::string& Host, int Port, bool IPv6, bool Passive, std::vector<TKvSockAddr>& Out);

// Host as a numeric address of the family asked for, with the port set;
// false when it is not one.
bool KvNumericAddress(const std::string& Host, int Port, bool IPv6, TKvSockAddr& Out);
// Host is a numeric IPv4 or IPv6 address.
bool KvIsNumericAddress(const std::string& Host);

#pragma once
// The HTTP CONNECT exchange with a proxy, without or with Basic, Digest or
// NTLM proxy authentication; libcurl speaks the HTTP. Used by TKvSocket.
#include <functional>
#include <string>

#include "platform/net/KvSocket.h"
#include "platform/sync/KvEvent.h"
#include "platform/sync/KvWait.h"

struct TKvHttpTunnelRequest {
  // The numeric address and port of the proxy; further connections of the
  // exchange (a proxy that closes after its challenge) go there too.
  std::string ProxyHost;
  int ProxyPort = 0;
  // What CONNECT asks for: a host name or an IPv4 or IPv6 address.
  std::string Host;
  int Port = 0;
  // Authentication, credentials and the extra request header lines.
  const TKvProxySettings* Proxy = nullptr;
  bool NoDelay = true;
  // Applied to each further connection before it connects.
  std::function<void(int Fd)> PrepareSocket;
};

// Fd: on entry a connection to the proxy, taken over whatever the outcome;
// on return the connection that carries the tunnel (0 returned), else -1,
// every connection of the exchange closed. Nothing after the proxy's answer
// is read. Returns 0, ETIMEDOUT when Deadline passed, ECANCELED when Abort
// was signalled, EINVAL for a target, user id or header line that cannot go
// into the request, or another code of KvSocket.h. StatusLine: the proxy's
// last status line ("HTTP/1.1 407 ...").
int KvHttpTunnelConnect(const TKvHttpTunnelRequest& Request, int& Fd, const TKvDeadline& Deadline, TKvEvent* Abort,
                        std::string& StatusLine);

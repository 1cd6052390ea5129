/*
 * Resolves the server once and plays one of two ordered knock lists against the first address it
 * returns. A TCP knock starts a non-blocking connect and waits until the attempt is answered. A
 * UDP knock sends its single datagram. Each knock's socket is closed at once, and its outcome is
 * never looked at. Only a failed lookup or the abort event ends the sequence early, and only the
 * steps' pauses slow it.
 */
#include "platform/net/KvPortKnock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/KvSocketAddress.h"

void TKvPortKnock::AddKnock(int Port, TKvKnockProtocol Protocol, int DelayMs) {
  TKvPortKnockStep s;
  s.Port = Port;
  s.Protocol = Protocol;
  s.DelayMs = DelayMs;
  FKnocks.push_back(s);
}

namespace {

// One TCP knock: start the connection and wait until it is answered (accepted
// or refused) or the time-out passes; then drop it.
void KnockTcp(const TKvSockAddr& A, int TimeoutMs, TKvEvent* Abort) {
  int fd = socket(A.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A connect that succeeds or fails at once needs no wait. Only one still in progress is polled,
  // until it is answered, the time-out passes or Abort is signalled; the event is left set for the
  // caller's check.
  if (connect(fd, A.Addr(), A.Length) != 0 && errno == EINPROGRESS) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {Abort ? Abort->Handle() : -1, POLLIN, 0}};
    KvPoll(p, Abort ? 2 : 1, TKvDeadline(TimeoutMs < 0 ? 0 : TimeoutMs));
  }
  close(fd);
}

void KnockUdp(const TKvSockAddr& A, const ByteArray& Data) {
  int fd = socket(A.Storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, Data.data(), Data.size(), MSG_NOSIGNAL, A.Addr(), A.Length);
  close(fd);
}

}  // namespace

int TKvPortKnock::Knock(const std::string& Address, bool AfterDisconnect, TKvEvent* Abort) {
  const auto& steps = AfterDisconnect ? FAfter : FKnocks;
  if (steps.empty()) return 0;
  std::vector<TKvSockAddr> found;
  // The lookup uses port 0. Each step writes its own port into a copy of the first address, so
  // steps 7000, 8000 and 9000 knock three ports of one host.
  int r = KvResolve(Address, 0, FUseIPv6, false, found);
  if (r != 0) return r;
  for (const TKvPortKnockStep& s : steps) {
    // IsSet does not take the event, so an Abort that only woke a TCP knock's poll is still seen
    // here and ends the run.
    if (Abort && Abort->IsSet()) return ECANCELED;
    // A step whose port lies outside 1..65535 is skipped together with its pause.
    if (s.Port <= 0 || s.Port > 65535) continue;
    TKvSockAddr a = found.front();
    if (a.Storage.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&a.Storage)->sin6_port = htons(uint16_t(s.Port));
    else
      reinterpret_cast<sockaddr_in*>(&a.Storage)->sin_port = htons(uint16_t(s.Port));
    if (s.Protocol == TKvKnockProtocol::kpUDP)
      KnockUdp(a, s.Data);
    else
      KnockTcp(a, FKnockTimeout, Abort);
    if (s.DelayMs > 0) {
      if (Abort) {
        if (Abort->WaitFor(s.DelayMs) == TKvWaitResult::wrSignaled) return ECANCELED;
      } else {
        KvSleep(s.DelayMs);
      }
    }
  }
  return 0;
}

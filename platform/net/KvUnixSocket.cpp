/*
 * Connects a non-blocking, close-on-exec Unix stream socket to a path and moves whole buffers over
 * it. Each call makes a single deadline from its TimeoutMs. It retries on EINTR and, on EAGAIN,
 * waits through KvPoll in WaitFor for readiness until that deadline. Connect closes any previous
 * descriptor first. The descriptor is kept only once the connection has succeeded.
 */
#include "platform/net/KvUnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sync/KvWait.h"

TKvUnixStreamSocket::~TKvUnixStreamSocket() { Close(); }

void TKvUnixStreamSocket::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

// Waits for Events on the socket until the deadline: 0, ETIMEDOUT or errno.
static int WaitFor(int Fd, short Events, const TKvDeadline& Deadline) {
  pollfd p{Fd, Events, 0};
  int n = KvPoll(&p, 1, Deadline);
  if (n < 0) return errno;
  if (n == 0) return ETIMEDOUT;
  return 0;
}

int TKvUnixStreamSocket::Connect(const std::string& Path, int TimeoutMs) {
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Paths of sun_path's size or longer are refused, so the copy leaves a terminating zero from the
  // zero-initialised addr. An embedded NUL would name a shorter path.
  if (Path.empty() || Path.size() >= sizeof addr.sun_path || Path.find('\0') != std::string::npos)
    return ENAMETOOLONG;
  std::memcpy(addr.sun_path, Path.data(), Path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  TKvDeadline deadline(TimeoutMs);
  int r = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EAGAIN (the listener's backlog is full) is a failure: only a connect
    // in progress can be waited for.
    r = errno;
    if (r == EINPROGRESS) {
      r = WaitFor(fd, POLLOUT, deadline);
      int err = 0;
      socklen_t len = sizeof err;
      // Once POLLOUT arrives, the outcome of the connect is read from SO_ERROR. A timeout skips
      // this and returns ETIMEDOUT.
      if (r == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) r = errno;
      if (r == 0) r = err;
    }
  }
  // On any failure the new descriptor is closed and FFd stays -1 from the earlier Close.
  if (r != 0) {
    ::close(fd);
    return r;
  }
  FFd = fd;
  return 0;
}

int TKvUnixStreamSocket::SendAll(const void* Data, size_t Size, int TimeoutMs) {
  if (FFd < 0) return ENOTCONN;
  TKvDeadline deadline(TimeoutMs);
  const char* p = static_cast<const char*>(Data);
  while (Size > 0) {
    ssize_t n = ::send(FFd, p, Size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      Size -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // A would-block result waits for writability. Every wait counts against the same deadline, so
    // the total time is bounded rather than each wait.
    if (int r = WaitFor(FFd, POLLOUT, deadline)) return r;
  }
  return 0;
}

int TKvUnixStreamSocket::ReceiveAll(void* Data, size_t Size, size_t& Received, int TimeoutMs) {
  Received = 0;
  if (FFd < 0) return ENOTCONN;
  TKvDeadline deadline(TimeoutMs);
  char* p = static_cast<char*>(Data);
  while (Received < Size) {
    ssize_t n = ::recv(FFd, p + Received, Size - Received, 0);
    if (n > 0) {
      Received += size_t(n);
      continue;
    }
    // End of stream returns 0 with Received short of Size, so callers must compare the two to tell
    // it from success.
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (int r = WaitFor(FFd, POLLIN, deadline)) return r;
  }
  return 0;
}

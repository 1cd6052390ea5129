/*
 * Installs a handler for SIGINT, SIGTERM and SIGHUP that writes the signal number as one byte to a
 * pipe. A socket notifier on the read end calls Read in the event loop, which passes each byte to
 * the callback. The pipe and the former handlers are process globals, hence one instance at a
 * time; the destructor restores the handlers and closes the pipe.
 */
#include "platform/ui/KvQuitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <stdexcept>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int GPipe[2] = {-1, -1};
struct sigaction GFormer[sizeof kSignals / sizeof kSignals[0]];

void OnSignal(int Signal) {
  // errno is saved and restored because write and sigaction may change it under the interrupted
  // code.
  const int Saved = errno;
  const unsigned char Byte = static_cast<unsigned char>(Signal);
  (void)!::write(GPipe[1], &Byte, 1);
  // A second one is the system's again.
  struct sigaction Default = {};
  Default.sa_handler = SIG_DFL;
  ::sigaction(Signal, &Default, nullptr);
  errno = Saved;
}

}  // namespace

TKvQuitSignals::TKvQuitSignals(std::function<void(int)> OnSignalCall, QObject* Parent)
    : QObject(Parent), FOnSignal(std::move(OnSignalCall)) {
  if (GPipe[0] >= 0) throw std::logic_error("TKvQuitSignals: one at a time");
  // Non-blocking ends keep the handler from blocking on a full pipe and let Read stop once it is
  // empty, when read fails with EAGAIN; O_CLOEXEC keeps the pipe out of started programs.
  if (::pipe2(GPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("TKvQuitSignals: no pipe");
  FNotifier = new QSocketNotifier(GPipe[0], QSocketNotifier::Read, this);
  connect(FNotifier, &QSocketNotifier::activated, this, [this] { Read(); });
  for (size_t I = 0; I < sizeof kSignals / sizeof kSignals[0]; ++I) {
    struct sigaction A = {};
    A.sa_handler = OnSignal;
    sigemptyset(&A.sa_mask);
    A.sa_flags = SA_RESTART;
    ::sigaction(kSignals[I], &A, &GFormer[I]);
  }
}

TKvQuitSignals::~TKvQuitSignals() {
  for (size_t I = 0; I < sizeof kSignals / sizeof kSignals[0]; ++I) ::sigaction(kSignals[I], &GFormer[I], nullptr);
  delete FNotifier;
  ::close(GPipe[0]);
  ::close(GPipe[1]);
  GPipe[0] = GPipe[1] = -1;
}

void TKvQuitSignals::Read() {
  unsigned char Buf[16];
  for (;;) {
    const ssize_t N = ::read(GPipe[0], Buf, sizeof Buf);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    for (ssize_t I = 0; I < N; ++I)
      if (FOnSignal) FOnSignal(Buf[I]);
  }
}

const char* TKvQuitSignals::Name(int Signal) {
  switch (Signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal";
}

/*
 * Wraps a non-blocking eventfd as an event. Set adds one to the counter, Reset reads it back to
 * zero, and a readable descriptor means signalled. A manual-reset event is checked by poll alone,
 * while an auto-reset one is taken by reading the counter in TryAcquire, which only one waiter can
 * win. WaitFor and KvWaitForAny poll against one TKvDeadline and poll again when they lose that
 * race.
 */
#include "platform/sync/KvEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

TKvEvent::TKvEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset) {
  FFd = eventfd(InitialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TKvEvent::~TKvEvent() {
  if (FFd >= 0) close(FFd);
}

void TKvEvent::Set() {
  uint64_t one = 1;
  // EAGAIN only when the counter is at its maximum, which is signalled anyway.
  while (write(FFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TKvEvent::Reset() {
  uint64_t value;
  // A read returns and zeroes the whole counter, so one Reset undoes any number of Sets. EAGAIN on
  // a zero counter leaves it as it is.
  while (read(FFd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool TKvEvent::IsSet() const {
  pollfd p{FFd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool TKvEvent::TryAcquire() {
  if (FManualReset) return IsSet();
  uint64_t value;
  for (;;) {
    // Zeroes the counter, so several Sets still let only one waiter take the event.
    if (read(FFd, &value, sizeof value) == sizeof value) return true;
    if (errno != EINTR) return false;
  }
}

TKvWaitResult TKvEvent::WaitFor(int TimeoutMs) {
  TKvDeadline deadline(TimeoutMs);
  for (;;) {
    pollfd p{FFd, POLLIN, 0};
    int r = KvPoll(&p, 1, deadline);
    if (r < 0) return TKvWaitResult::wrError;
    if (r == 0) return TKvWaitResult::wrTimeout;
    if (TryAcquire()) return TKvWaitResult::wrSignaled;
    // Another waiter took the auto-reset event: wait on for the rest of the time.
    if (deadline.Expired()) return TKvWaitResult::wrTimeout;
  }
}

int KvWaitForAny(std::initializer_list<TKvEvent*> Events, int TimeoutMs) {
  std::vector<pollfd> fds;
  std::vector<TKvEvent*> events;
  for (TKvEvent* e : Events) {
    if (!e) continue;
    fds.push_back(pollfd{e->Handle(), POLLIN, 0});
    events.push_back(e);
  }
  TKvDeadline deadline(TimeoutMs);
  for (;;) {
    for (auto& f : fds) f.revents = 0;
    int r = KvPoll(fds.data(), unsigned(fds.size()), deadline);
    if (r <= 0) return -1;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN) || !events[i]->TryAcquire()) continue;
      // Report the position in the caller's list, nulls included.
      int pos = 0;
      for (TKvEvent* e : Events) {
        if (e == events[i]) return pos;
        ++pos;
      }
    }
    if (deadline.Expired()) return -1;
  }
}

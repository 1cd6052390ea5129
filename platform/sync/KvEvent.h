#pragma once
// A wake-up event that a thread can wait on together with its sockets: an
// eventfd whose readability is the signalled state, so one poll() covers the
// sockets and the event (no busy waiting, no lost wake-ups).
//
// Manual-reset events stay signalled until Reset; auto-reset events are taken
// by the one waiter that WaitFor (or TryAcquire) returns signalled to.
#include <initializer_list>

#include "platform/sync/KvWait.h"

enum class TKvWaitResult { wrSignaled, wrTimeout, wrError };

class TKvEvent {
 public:
  explicit TKvEvent(bool ManualReset = true, bool InitialState = false);
  ~TKvEvent();
  TKvEvent(const TKvEvent&) = delete;
  TKvEvent& operator=(const TKvEvent&) = delete;

  void Set();
  void Reset();
  // Signalled now (does not take an auto-reset event).
  bool IsSet() const;
  TKvWaitResult WaitFor(int TimeoutMs);
  bool ManualReset() const { return FManualReset; }

  // The descriptor to poll for POLLIN; for waits written outside this class.
  int Handle() const { return FFd; }
  // After poll() saw Handle() readable: true when the event counts as
  // signalled for this waiter (an auto-reset event is taken, which fails when
  // another waiter took it first).
  bool TryAcquire();

 private:
  int FFd = -1;
  bool FManualReset;
};

// Waits until one of the events is signalled; returns its index (an
// auto-reset event is taken), -1 on time-out. Null entries are skipped.
int KvWaitForAny(std::initializer_list<TKvEvent*> Events, int TimeoutMs);

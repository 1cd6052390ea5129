// The hand-off of the forwarding component's events to the user-interface
// thread, and the lock that the user-interface thread waits for while it
// serves those hand-offs.
#include <chrono>
#include <functional>
#include <new>

#include "ssh_client/KvSSHForwarding.h"

// Decides which exceptions from a handler are passed on rather than swallowed: out-of-memory, this
// library's SSH errors and a call of an empty std::function count as fatal; a null pointer and
// anything else do not.
bool KvSSHIsFatalException(std::exception_ptr E) {
  if (!E) return false;
  try {
    std::rethrow_exception(E);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const EKvSSHAbstractError&) {
    return true;
  } catch (const std::bad_function_call&) {
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// The queues whose handlers the current thread is running, innermost last.
thread_local std::vector<const TKvSSHForwardingHandOff*> tHandlerStack;

// Marks this queue on the current thread's handler stack for as long as a handler runs, so
// InHandler can tell whether the thread is inside one of this queue's handlers; the destructor
// pops the entry even when the handler throws.
class THandlerScope {
 public:
  explicit THandlerScope(const TKvSSHForwardingHandOff* H) { tHandlerStack.push_back(H); }
  ~THandlerScope() { tHandlerStack.pop_back(); }
};

}  // namespace

// ---- Settings ----

void TKvSSHForwardingHandOff::SetDispatcher(TKvUIDispatcher* Dispatcher) {
  std::lock_guard<std::mutex> L(FMutex);
  FDispatcher = Dispatcher;
}

TKvUIDispatcher* TKvSSHForwardingHandOff::Dispatcher() const {
  std::lock_guard<std::mutex> L(FMutex);
  return FDispatcher;
}

void TKvSSHForwardingHandOff::SetUIThread(std::thread::id Id) {
  std::lock_guard<std::mutex> L(FMutex);
  FUIThread = Id;
}

// The caller holds FMutex. A dispatcher, when set, decides; otherwise only the thread given to
// SetUIThread counts, and a default id matches no thread.
bool TKvSSHForwardingHandOff::IsUIThreadLocked() const {
  if (FDispatcher) return FDispatcher->IsUIThread();
  return FUIThread != std::thread::id() && std::this_thread::get_id() == FUIThread;
}

bool TKvSSHForwardingHandOff::IsUIThread() const {
  std::lock_guard<std::mutex> L(FMutex);
  return IsUIThreadLocked();
}

// ---- Raising side ----

bool TKvSSHForwardingHandOff::Call(const std::function<void()>& Fn) {
  // On the user-interface thread Fn runs at once. On any other thread the item lives on this stack
  // frame, so Call must not return before Done or Dropped is set; the wait below ensures that. It
  // returns true once the handler has run and false once Detach has dropped the item.
  std::unique_lock<std::mutex> L(FMutex);
  if (FDetached) return false;
  if (IsUIThreadLocked()) {
    L.unlock();
    CallDirect(Fn);
    return true;
  }
  TItem It{&Fn};
  FQueue.push_back(&It);
  // Wakes a user-interface thread blocked in WaitServing so that it runs the new item.
  FWorkCond.notify_all();
  TKvUIDispatcher* post = nullptr;
  // Only one drain is posted until Drain clears FDrainPosted, so a burst of events costs the
  // dispatcher one post.
  if (FDispatcher && !FDrainPosted) {
    FDrainPosted = true;
    post = FDispatcher;
  }
  if (post) {
    // Outside our lock: the dispatcher may run the drain at once.
    L.unlock();
    // If the queue object has gone by the time the posted drain runs, the drain does nothing.
    std::weak_ptr<TKvSSHForwardingHandOff> weak = weak_from_this();
    post->Post([weak] {
      if (auto h = weak.lock()) h->Drain();
    });
    L.lock();
  }
  FDoneCond.wait(L, [&] { return It.Done || It.Dropped; });
  return It.Done;
}

void TKvSSHForwardingHandOff::CallDirect(const std::function<void()>& Fn) {
  THandlerScope scope(this);
  try {
    Fn();
  } catch (...) {
    // A handler's failure does not stop the thread that raised the event.
    if (KvSSHIsFatalException(std::current_exception())) throw;
  }
}

// ---- User-interface side ----

void TKvSSHForwardingHandOff::RunItem(TItem* It, std::unique_lock<std::mutex>& L) {
  // FMutex is released while the handler runs, so other threads can queue events and the handler
  // may raise events itself. A fatal exception is rethrown only after Done is set, so the raising
  // thread is released either way.
  L.unlock();
  std::exception_ptr fatal;
  {
    THandlerScope scope(this);
    try {
      (*It->Fn)();
    } catch (...) {
      if (KvSSHIsFatalException(std::current_exception())) fatal = std::current_exception();
    }
  }
  L.lock();
  // The raiser may return as soon as it sees Done: It is not touched again.
  It->Done = true;
  FDoneCond.notify_all();
  if (fatal) std::rethrow_exception(fatal);
}

int TKvSSHForwardingHandOff::Drain() {
  std::unique_lock<std::mutex> L(FMutex);
  // On any other thread Drain runs nothing and returns 0. Items queued while it runs are also run
  // before it returns.
  if (!IsUIThreadLocked()) return 0;
  FDrainPosted = false;
  int n = 0;
  while (!FQueue.empty()) {
    TItem* it = FQueue.front();
    FQueue.pop_front();
    RunItem(it, L);
    ++n;
  }
  return n;
}

bool TKvSSHForwardingHandOff::WaitServing(const std::function<bool()>& Done, int TimeoutMs) {
  std::unique_lock<std::mutex> L(FMutex);
  // A negative TimeoutMs means no limit; the clamp only keeps the unused deadline valid.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  for (;;) {
    // Queued events run before Done is checked on every pass, so a thread that the user-interface
    // thread waits for can finish raising its event. Done is called with FMutex held.
    if (!FQueue.empty() && IsUIThreadLocked()) {
      TItem* it = FQueue.front();
      FQueue.pop_front();
      RunItem(it, L);
      continue;
    }
    if (Done()) return true;
    if (TimeoutMs < 0) {
      FWorkCond.wait(L);
    } else if (FWorkCond.wait_until(L, deadline) == std::cv_status::timeout) {
      // At the deadline the result is Done's value at that moment.
      return Done();
    }
  }
}

void TKvSSHForwardingHandOff::WaitForSessions(const std::vector<uint64_t>& Ids) {
  // Returns once none of the given ids is still in FLive; SessionEnded's notify wakes the wait.
  WaitServing([&] {
    for (uint64_t id : Ids)
      if (FLive.count(id)) return false;
    return true;
  });
}

void TKvSSHForwardingHandOff::Wake() {
  std::lock_guard<std::mutex> L(FMutex);
  FWorkCond.notify_all();
}

void TKvSSHForwardingHandOff::Detach() {
  std::lock_guard<std::mutex> L(FMutex);
  // Any later Call returns false at once, and each dropped item releases its raiser with false.
  FDetached = true;
  for (TItem* it : FQueue) it->Dropped = true;
  FQueue.clear();
  FDoneCond.notify_all();
  FWorkCond.notify_all();
}

bool TKvSSHForwardingHandOff::Detached() const {
  std::lock_guard<std::mutex> L(FMutex);
  return FDetached;
}

bool TKvSSHForwardingHandOff::InHandler() const {
  for (const TKvSSHForwardingHandOff* h : tHandlerStack)
    if (h == this) return true;
  return false;
}

// ---- Sessions ----

uint64_t TKvSSHForwardingHandOff::SessionStarted() {
  std::lock_guard<std::mutex> L(FMutex);
  // Ids count up from FNextSession, so each live session has its own id.
  uint64_t id = FNextSession++;
  FLive.insert(id);
  return id;
}

void TKvSSHForwardingHandOff::SessionEnded(uint64_t Id) {
  std::lock_guard<std::mutex> L(FMutex);
  FLive.erase(Id);
  FWorkCond.notify_all();
}

std::vector<uint64_t> TKvSSHForwardingHandOff::LiveSessions() const {
  std::lock_guard<std::mutex> L(FMutex);
  return std::vector<uint64_t>(FLive.begin(), FLive.end());
}

// ---- Served lock ----

bool TKvSSHServedLock::TryLock() {
  std::lock_guard<std::mutex> L(FMutex);
  const std::thread::id me = std::this_thread::get_id();
  // The lock is reentrant per thread. For example, an owner that locks twice has FCount 2 and
  // needs two Unlocks.
  if (FCount == 0) {
    FOwner = me;
    FCount = 1;
    return true;
  }
  if (FOwner == me) {
    ++FCount;
    return true;
  }
  return false;
}

void TKvSSHServedLock::Lock() {
  if (TryLock()) return;
  // The user-interface thread serves events while it waits; FServedWaiters tells Unlock and
  // UnlockAll to call Wake so that WaitServing tries the lock again.
  if (FHandOff && FHandOff->IsUIThread()) {
    // The holder may be waiting for this thread to run its event.
    ++FServedWaiters;
    try {
      FHandOff->WaitServing([this] { return TryLock(); });
    } catch (...) {
      --FServedWaiters;
      throw;
    }
    --FServedWaiters;
    return;
  }
  std::unique_lock<std::mutex> L(FMutex);
  FCond.wait(L, [&] { return FCount == 0; });
  FOwner = std::this_thread::get_id();
  FCount = 1;
}

bool TKvSSHServedLock::HeldByCurrentThread() const {
  std::lock_guard<std::mutex> L(FMutex);
  return FCount > 0 && FOwner == std::this_thread::get_id();
}

int TKvSSHServedLock::UnlockAll() {
  int count;
  {
    std::lock_guard<std::mutex> L(FMutex);
    // Returns 0 when the current thread is not the owner. For example, an owner with FCount 3 gets
    // 3 here, and Relock(3) later locks once and adds 2, restoring a count of 3.
    if (FCount == 0 || FOwner != std::this_thread::get_id()) return 0;
    count = FCount;
    FCount = 0;
    FOwner = std::thread::id();
    FCond.notify_one();
  }
  if (FServedWaiters.load() > 0 && FHandOff) FHandOff->Wake();
  return count;
}

void TKvSSHServedLock::Relock(int Count) {
  // A count of 0, as UnlockAll returns to a thread that is not the owner, takes nothing.
  if (Count <= 0) return;
  Lock();
  std::lock_guard<std::mutex> L(FMutex);
  FCount += Count - 1;
}

void TKvSSHServedLock::Unlock() {
  {
    std::lock_guard<std::mutex> L(FMutex);
    // Only when the count reaches zero is the owner cleared and one waiter woken.
    if (--FCount > 0) return;
    FOwner = std::thread::id();
    FCond.notify_one();
  }
  if (FServedWaiters.load() > 0 && FHandOff) FHandOff->Wake();
}

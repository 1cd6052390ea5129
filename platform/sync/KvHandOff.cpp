// The hand-off queue: calls run on the user-interface thread, in order,
// while their raisers wait or go on.
#include "platform/sync/KvHandOff.h"

#include <chrono>

#include "platform/KvExceptionFilter.h"

namespace {

// The queues whose handlers the current thread is running, innermost last.
thread_local std::vector<const TKvHandOffQueue*> tHandlerStack;

class THandlerScope {
 public:
  explicit THandlerScope(const TKvHandOffQueue* H) { tHandlerStack.push_back(H); }
  ~THandlerScope() { tHandlerStack.pop_back(); }
};

}  // namespace

TKvHandOffQueue::~TKvHandOffQueue() {
  // Posted calls nobody ran (waiting raisers hold the queue, so none is left).
  for (TItem* it : FQueue)
    if (it->IsPosted) delete it;
}

// ---- Settings ----

void TKvHandOffQueue::SetDispatcher(TKvUIDispatcher* Dispatcher) {
  std::lock_guard<std::mutex> L(FMutex);
  FDispatcher = Dispatcher;
}

TKvUIDispatcher* TKvHandOffQueue::Dispatcher() const {
  std::lock_guard<std::mutex> L(FMutex);
  return FDispatcher;
}

void TKvHandOffQueue::SetUIThread(std::thread::id Id) {
  std::lock_guard<std::mutex> L(FMutex);
  FUIThread = Id;
}

bool TKvHandOffQueue::IsUIThreadLocked() const {
  if (FDispatcher) return FDispatcher->IsUIThread();
  return FUIThread != std::thread::id() && std::this_thread::get_id() == FUIThread;
}

bool TKvHandOffQueue::IsUIThread() const {
  std::lock_guard<std::mutex> L(FMutex);
  return IsUIThreadLocked();
}

// ---- Raising side ----

bool TKvHandOffQueue::Call(const std::function<void()>& Fn) {
  std::unique_lock<std::mutex> L(FMutex);
  if (FDetached) return false;
  if (IsUIThreadLocked()) {
    L.unlock();
    CallDirect(Fn);
    return true;
  }
  TItem It;
  It.Fn = &Fn;
  FQueue.push_back(&It);
  FWorkCond.notify_all();
  PostDrain(L);
  FDoneCond.wait(L, [&] { return It.Done || It.Dropped; });
  return It.Done;
}

bool TKvHandOffQueue::Post(std::function<void()> Fn, bool Bounded) {
  auto it = std::make_unique<TItem>();
  it->IsPosted = true;
  it->Posted = std::move(Fn);
  std::unique_lock<std::mutex> L(FMutex);
  if (Bounded && !IsUIThreadLocked())
    FDoneCond.wait(L, [&] { return FDetached || FPostedCount < MaxPosted; });
  if (FDetached) {
    L.unlock();
    return false;  // it goes here, outside the lock
  }
  FQueue.push_back(it.release());
  ++FPostedCount;
  FWorkCond.notify_all();
  PostDrain(L);
  return true;
}

void TKvHandOffQueue::PostDrain(std::unique_lock<std::mutex>& L) {
  if (!FDispatcher || FDrainPosted) return;
  FDrainPosted = true;
  TKvUIDispatcher* post = FDispatcher;
  // Outside our lock: the dispatcher may run the drain at once.
  L.unlock();
  std::weak_ptr<TKvHandOffQueue> weak = weak_from_this();
  post->Post([weak] {
    if (auto h = weak.lock()) h->Drain();
  });
  L.lock();
}

void TKvHandOffQueue::CallDirect(const std::function<void()>& Fn) {
  THandlerScope scope(this);
  // A handler's failure does not stop the thread that raised the event.
  KvGuard(Fn);
}

// ---- User-interface side ----

void TKvHandOffQueue::RunItem(TItem* It, std::unique_lock<std::mutex>& L) {
  L.unlock();
  std::exception_ptr fatal;
  {
    THandlerScope scope(this);
    try {
      KvGuard(It->IsPosted ? It->Posted : *It->Fn);
    } catch (...) {
      fatal = std::current_exception();
    }
  }
  if (It->IsPosted) {
    // What the call held (a connection, its worker) goes without our lock.
    delete It;
    L.lock();
    --FPostedCount;
  } else {
    L.lock();
    // The raiser may return as soon as it sees Done: It is not touched again.
    It->Done = true;
  }
  FDoneCond.notify_all();
  if (fatal) std::rethrow_exception(fatal);
}

int TKvHandOffQueue::Drain() {
  std::unique_lock<std::mutex> L(FMutex);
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

bool TKvHandOffQueue::WaitServing(const std::function<bool()>& Done, int TimeoutMs) {
  // Inside a handler (one that waits for a lock, say) only calls whose
  // raisers wait are run, and only in their turn: a posted call holds
  // nobody up, and running each one nested in the one before would nest
  // as deep as the queue is long. The outer level runs them afterwards.
  const bool nested = InHandler();
  std::unique_lock<std::mutex> L(FMutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  for (;;) {
    if (!FQueue.empty() && IsUIThreadLocked() && !(nested && FQueue.front()->IsPosted)) {
      TItem* it = FQueue.front();
      FQueue.pop_front();
      RunItem(it, L);
      continue;
    }
    if (Done()) return true;
    if (TimeoutMs < 0) {
      FWorkCond.wait(L);
    } else if (FWorkCond.wait_until(L, deadline) == std::cv_status::timeout) {
      return Done();
    }
  }
}

void TKvHandOffQueue::WaitForWorkers(const std::vector<uint64_t>& Ids) {
  WaitServing([&] {
    for (uint64_t id : Ids)
      if (FLive.count(id)) return false;
    return true;
  });
}

void TKvHandOffQueue::Wake() {
  std::lock_guard<std::mutex> L(FMutex);
  FWorkCond.notify_all();
}

void TKvHandOffQueue::Detach() {
  std::vector<TItem*> posted;
  {
    std::lock_guard<std::mutex> L(FMutex);
    FDetached = true;
    for (TItem* it : FQueue) {
      if (it->IsPosted)
        posted.push_back(it);
      else
        it->Dropped = true;
    }
    FQueue.clear();
    // Posted calls being run now still count until they end.
    FPostedCount -= posted.size();
    FDoneCond.notify_all();
    FWorkCond.notify_all();
  }
  // Dropped unrun; what they held goes without our lock.
  for (TItem* it : posted) delete it;
}

bool TKvHandOffQueue::Detached() const {
  std::lock_guard<std::mutex> L(FMutex);
  return FDetached;
}

bool TKvHandOffQueue::InHandler() const {
  for (const TKvHandOffQueue* h : tHandlerStack)
    if (h == this) return true;
  return false;
}

// ---- Workers ----

uint64_t TKvHandOffQueue::WorkerStarted() {
  std::lock_guard<std::mutex> L(FMutex);
  uint64_t id = FNextWorker++;
  FLive.insert(id);
  return id;
}

void TKvHandOffQueue::WorkerEnded(uint64_t Id) {
  std::lock_guard<std::mutex> L(FMutex);
  FLive.erase(Id);
  FWorkCond.notify_all();
}

std::vector<uint64_t> TKvHandOffQueue::LiveWorkers() const {
  std::lock_guard<std::mutex> L(FMutex);
  return std::vector<uint64_t>(FLive.begin(), FLive.end());
}

#pragma once
// The station's background work. What would hold the user-interface thread
// (a request to the update host, a program that is waited for, a file on a
// share) runs beside it, one lane per workflow. A lane runs its jobs one at a
// time, in the order they came; what a job hands back (log lines, progress,
// its result) reaches the user-interface thread through the dispatcher, in
// the order it was handed. A lane is busy from the start of a job until the
// job's landing has run on the user-interface thread, so a workflow can
// refuse, or keep for later, a second start while one is under way. Each
// lane that has work has a thread of its own: a slow workflow never holds
// up another.
//
// Stop raises every job's cancel flag and event (transfers and waits end
// early), waits a bounded time for the threads, and from then on nothing
// lands and nothing more is handed to the dispatcher: a window that is
// being destroyed hears nothing more. A job that has not ended by then is
// left to finish on its own; jobs therefore keep copies of what they use
// and touch windows and controllers only from what they post.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/KvUIDispatcher.h"

class TKvEvent;

// What a running job sees.
class TVeltra_Job {
 public:
  virtual ~TVeltra_Job() = default;
  // Fn runs on the user-interface thread after what this job posted before.
  virtual void Post(std::function<void()> Fn) = 0;
  // Raised by Stop: a client's cancel flag (TKvHTTPSClient::SetCancelFlag).
  virtual const std::atomic<bool>& CancelFlag() const = 0;
  // Readable once Stop ran: for the waits of the elevation layer.
  virtual int CancelHandle() const = 0;
  bool Cancelled() const { return CancelFlag().load(); }
};

class TVeltra_Worker {
 public:
  // Runs on the user-interface thread once every post of the job has.
  using TLanding = std::function<void()>;
  // Runs on the lane's thread; its landing may be empty. An exception
  // thrown here is raised again on the user-interface thread.
  using TWork = std::function<TLanding(TVeltra_Job& Job)>;

  explicit TVeltra_Worker(TKvUIDispatcher& Dispatcher);
  // Stops (bounded wait).
  ~TVeltra_Worker();
  TVeltra_Worker(const TVeltra_Worker&) = delete;
  TVeltra_Worker& operator=(const TVeltra_Worker&) = delete;

  // User-interface thread only, as Busy and Idle.
  // Queues Work behind the lane's jobs; false after Stop.
  bool Queue(const std::string& Lane, TWork Work);
  // Starts Work unless the lane is busy; false (nothing queued) then.
  bool Start(const std::string& Lane, TWork Work);
  // Runs Work now when the lane is free, else keeps it to run once the
  // lane's jobs have landed, in place of any work kept before (a poll, a
  // file for the newest choice: only the last one counts).
  bool StartOrReplace(const std::string& Lane, TWork Work);
  bool Busy(const std::string& Lane) const;
  // No lane busy, or stopped.
  bool Idle() const;

  // Fn on the user-interface thread: at once when called there; from a
  // job's thread, posted in order with the job's other posts; from any other
  // thread, posted. Dropped after Stop.
  void OnUIThread(std::function<void()> Fn);
  // A log function for code that may run on a lane (see OnUIThread).
  std::function<void(const std::string&, bool)> UILog(std::function<void(const std::string&, bool)> Log);

  // See above; a second call does nothing. True when every thread ended
  // within WaitMs.
  bool Stop(int WaitMs = kStopWaitMs);
  bool Stopped() const;
  static constexpr int kStopWaitMs = 5000;

  struct TShared;

 private:
  std::shared_ptr<TShared> FShared;
};

// Lane names shared by more than one workflow.
namespace VeltraLanes {
// The commands of the transfer service: the buttons and the restart after an update.
inline constexpr const char* Service = "service";
}  // namespace VeltraLanes

/*
 * Runs each command line with this process's own rights, one after another, keeping one status per
 * command in order; the outcome starts Accepted and becomes Failed when any command cannot start,
 * though the rest still run.
 */
#include "platform/os/KvElevatedRunner.h"

#include "platform/os/KvProcess.h"

bool TKvElevatedResult::AllSucceeded() const {
  if (!Accepted()) return false;
  for (int S : ExitStatus)
    if (S != 0) return false;
  return true;
}

TKvElevatedResult KvRunCommandsDirectly(const std::vector<TKvCommandLine>& Commands, int TimeoutMs) {
  TKvElevatedResult R;
  R.Outcome = TKvElevationOutcome::Accepted;
  for (const TKvCommandLine& C : Commands) {
    // A command that is empty or whose program is not an absolute path is never started: it gets
    // status -1 and marks the run Failed.
    if (C.empty() || C[0].empty() || C[0][0] != '/') {
      R.Outcome = TKvElevationOutcome::Failed;
      R.ExitStatus.push_back(-1);
      continue;
    }
    const TKvProcessResult P = KvRunAndCapture(C, TimeoutMs, 64 * 1024);
    if (!P.Started) R.Outcome = TKvElevationOutcome::Failed;
    // Status -1 also covers a program that started but did not exit by itself, so AllSucceeded is
    // false for it.
    R.ExitStatus.push_back(P.Started && P.Exited ? P.ExitCode : -1);
  }
  return R;
}

TKvElevatedRunner KvDirectRunner(int TimeoutMs) {
  // The timeout is captured by value, so the returned runner can outlive the caller's variable.
  return [TimeoutMs](const std::vector<TKvCommandLine>& Commands) { return KvRunCommandsDirectly(Commands, TimeoutMs); };
}

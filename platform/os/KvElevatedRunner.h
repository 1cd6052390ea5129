#pragma once
// Commands that need administrator rights travel as argument lists, run in
// order by whoever holds the rights: the elevation layer (a prompt for a
// user, directly for root) or, in tests, this process itself. No script file
// and no shell ever sees them.
#include <functional>
#include <string>
#include <vector>

using TKvCommandLine = std::vector<std::string>;

enum class TKvElevationOutcome {
  Accepted,  // the commands ran with the rights asked for
  Refused,   // the user or the policy said no: nothing ran
  Failed,    // a command could not be started
};

struct TKvElevatedResult {
  TKvElevationOutcome Outcome = TKvElevationOutcome::Failed;
  // One status per command that ran, in order; -1 for one that did not
  // start or was ended by a signal or the deadline.
  std::vector<int> ExitStatus;
  bool Accepted() const { return Outcome == TKvElevationOutcome::Accepted; }
  // Accepted, and every command exited with status 0.
  bool AllSucceeded() const;
};

// Runs Commands in order with administrator rights. Every command runs, also
// after one that failed, as the lines of a batch file do: an uninstall goes
// on when the stop before it finds the service stopped already.
using TKvElevatedRunner = std::function<TKvElevatedResult(const std::vector<TKvCommandLine>& Commands)>;

// Runs Commands with this process's own rights (for root, and for tests),
// each to its end or for at most TimeoutMs. A command whose program is not
// an absolute path is not started (no lookup in the current folder). The
// outcome is Accepted when every command started, else Failed.
TKvElevatedResult KvRunCommandsDirectly(const std::vector<TKvCommandLine>& Commands, int TimeoutMs = 120000);
TKvElevatedRunner KvDirectRunner(int TimeoutMs = 120000);

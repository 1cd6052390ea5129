#pragma once
// Starting programs with an argument vector: no shell ever sees the
// arguments, so no text from a settings file or a peer can become a command.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A program and its arguments. A bare name (no "/") is looked up in the
// absolute folders of PATH only, never in the current folder; a relative
// path with a "/" is taken from the current folder.
struct TKvCommand {
  std::string Program;
  std::vector<std::string> Args;
  bool operator==(const TKvCommand&) const = default;
};

// How a window program is asked to show itself. Linux has no start-up show
// command: a program started hidden finds kKvStartHiddenVariable set to "1"
// in its environment, and that variable is absent otherwise.
enum class TKvShowMode { Normal, Hidden };
inline constexpr const char* kKvStartHiddenVariable = "KV_START_HIDDEN";

struct TKvStartOptions {
  TKvShowMode Show = TKvShowMode::Normal;
  std::string WorkingDir;                // "" = this process's
  std::vector<std::string> Environment;  // "NAME=value", added or replacing
  // Run: how long to wait for the end (< 0: as long as it runs).
  // Start: how long to watch for an early end (0: only the start is checked).
  int DeadlineMs = -1;
  bool KillAtDeadline = true;  // Run: a program still running then is killed, with its process group
  bool CaptureOutput = false;  // Run: standard output is read into Output
  bool ErrorsToOutput = false; // Run, with CaptureOutput: standard error joins it (else it is this process's)
  size_t MaxOutput = 1 << 20;
};

struct TKvProcessResult {
  bool Started = false;  // the program file was executed
  bool Exited = false;   // it ended within the deadline
  int ExitCode = -1;     // its exit status, when it ended by itself
  int Signal = 0;        // the signal that ended it, if one did
  bool Killed = false;   // killed at the deadline
  std::string Output;    // standard output, when captured
  std::string Error;     // why it could not be started
  // Started, ended within the deadline, with status 0.
  bool Succeeded() const { return Started && Exited && Signal == 0 && ExitCode == 0; }
  // A start that did not fail: started, and not ended early with a failure.
  bool StartedWell() const { return Started && (!Exited || (Signal == 0 && ExitCode == 0)); }
};

// The absolute path a command's program runs from; nullopt when there is no
// such executable file.
std::optional<std::string> KvResolveProgram(const std::string& Program);

// Runs the command and waits for it (DeadlineMs), reading its output when asked.
TKvProcessResult KvRunProgram(const TKvCommand& Command, const TKvStartOptions& Options = {});

// Starts the command detached from this process (its own session; it leaves
// no zombie) and returns once it runs, or once it ended within DeadlineMs.
TKvProcessResult KvStartProgram(const TKvCommand& Command, const TKvStartOptions& Options = {});

// Argv[0] is the program. Detached; false when it could not be started.
bool KvStartDetached(const std::vector<std::string>& Argv);

// Runs Argv, reading its standard output (at most MaxOutput bytes) for at
// most TimeoutMs; a program still running then is killed.
TKvProcessResult KvRunAndCapture(const std::vector<std::string>& Argv, int TimeoutMs,
                                 size_t MaxOutput = 1 << 20);

// Splits a Windows-style parameter text into arguments (blanks separate,
// double quotes group, \" is a quote).
std::vector<std::string> KvSplitParameters(const std::string& Params);

// True when Name is found as an executable on PATH (absolute folders only),
// or is an executable path.
bool KvFindExecutable(const std::string& Name, std::string* Found = nullptr);

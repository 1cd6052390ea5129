#pragma once
// Running programs with administrator rights. A process that already runs
// as root starts them directly; any other asks the administrator's consent
// through pkexec. The answer is told apart: accepted (the program runs),
// refused (consent not given, also when no answer came in time) or failed
// (nothing could be started), so that a caller ends itself only when its
// elevated successor really runs.
//
// Every wait is bounded: the consent by ConsentTimeoutMs (and, for a run, by
// the command's deadline, which counts from its start, consent included); a
// consent tool still asking then is ended, so that a late answer runs
// nothing. A caller may also pass a descriptor that turns readable to cancel
// (an eventfd, see KvEvent.h): the call then returns at once, leaving a
// program that already runs to itself.
#include <optional>
#include <string>
#include <vector>

#include "platform/os/KvProcess.h"

enum class TKvElevation { Accepted, Refused, Failed };

struct TKvElevatedStart {
  TKvElevation Result = TKvElevation::Failed;
  std::string Error;  // why it was refused or failed
};

struct TKvElevatedRun {
  // Accepted when every command was started with the rights; else the
  // answer for the first one that was not (the later ones did not run).
  TKvElevation Result = TKvElevation::Failed;
  // The commands that ran, in order; each one's Output holds what it wrote
  // on its standard error (its first 4 KiB) until it ended, never this
  // process's terminal. Their standard output is dropped.
  std::vector<TKvProcessResult> Commands;
  std::string Error;
  // Accepted, and every command ended in time with status 0.
  bool Succeeded() const;
};

struct TKvElevationSettings {
  std::string ConsentTool = "/usr/bin/pkexec";
  std::string EnvTool = "/usr/bin/env";   // carries the display into a window program
  std::optional<bool> Administrator;      // unset: whether this process's effective user is root
  int ConsentTimeoutMs = 120000;          // how long the person is given to answer
};

class TKvElevator {
 public:
  explicit TKvElevator(TKvElevationSettings Settings = {});
  bool Administrator() const;

  // Starts a program with the rights and returns once it runs (or was
  // refused); a window program keeps this session's display and its
  // authority (DISPLAY, XAUTHORITY).
  TKvElevatedStart Start(const TKvCommand& Command, bool WindowProgram, int CancelFd = -1);

  // Runs the commands one after another, each waited for at most
  // DeadlineMs from its start, its consent included (< 0: the consent for
  // at most ConsentTimeoutMs, then as long as it runs). A command still
  // running at its deadline is left running and counts as not ended; a
  // consent that did not come in time is a refusal.
  TKvElevatedRun Run(const std::vector<TKvCommand>& Commands, int DeadlineMs, int CancelFd = -1);

  // The argument vector that asks for consent (exposed for tests).
  std::vector<std::string> ConsentArgv(const std::string& ProgramPath, const std::vector<std::string>& Args,
                                       bool WindowProgram) const;

 private:
  TKvElevationSettings FSettings;
};

const char* KvElevationText(TKvElevation E);

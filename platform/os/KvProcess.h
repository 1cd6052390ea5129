#pragma once
// Starting programs with an argument vector: no shell ever sees the
// arguments, so no text from a settings file or a peer can become a command.
#include <string>
#include <vector>

// Starts Argv[0] (looked up on PATH when it has no "/") detached from this
// process: it is not waited for and leaves no zombie. False when it could not
// be started.
bool KvStartDetached(const std::vector<std::string>& Argv);

struct TKvProcessResult {
  bool Started = false;
  bool Exited = false;   // ended within the time limit
  int ExitCode = -1;
  std::string Output;    // standard output read until the end or the limit
};

// Runs Argv, reading its standard output (at most MaxOutput bytes) for at
// most TimeoutMs; a program still running then is killed.
TKvProcessResult KvRunAndCapture(const std::vector<std::string>& Argv, int TimeoutMs,
                                 size_t MaxOutput = 1 << 20);

// Splits a Windows-style parameter text into arguments (blanks separate,
// double quotes group, \" is a quote).
std::vector<std::string> KvSplitParameters(const std::string& Params);

// True when Name is found as an executable on PATH (or is an executable path).
bool KvFindExecutable(const std::string& Name, std::string* Found = nullptr);

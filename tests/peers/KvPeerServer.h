#pragma once
// Base of the server fixtures: one outside server process on 127.0.0.1 with
// its own temporary folder and log file. RAII: the destructor stops the
// server (also when the test failed or threw) and, when the current test has
// failed, prints the server's log.
#include <string>
#include <vector>

#include "tests/peers/KvTestProcess.h"

class TKvPeerServer {
 public:
  explicit TKvPeerServer(const std::string& Name);
  virtual ~TKvPeerServer();
  TKvPeerServer(const TKvPeerServer&) = delete;
  TKvPeerServer& operator=(const TKvPeerServer&) = delete;

  const std::string& Name() const { return FName; }
  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return FPort; }
  bool Running() { return FProcess.Running(); }
  void Stop();

  const std::string& LogFile() const { return FLogFile; }
  std::string LogText() const;
  // Lines of the log that match Regex (ECMAScript syntax).
  std::vector<std::string> GrepLog(const std::string& Regex) const;
  // Waits until the log matches Regex (woken by the log's changes); false
  // when the time passed or the server ended first.
  bool WaitForLog(const std::string& Regex, int TimeoutMs = 10000);
  void PrintLog() const;
  const TKvTempDir& Dir() const { return FDir; }
  TKvTestProcess& Process() { return FProcess; }

 protected:
  // Throws std::runtime_error with Why and the end of the log.
  [[noreturn]] void FailStart(const std::string& Why) const;
  // Launches Argv with the output going to the log, and waits until the log
  // matches Ready or Failed, or the process ends. Returns true when ready;
  // false when it failed in a way that another port may mend (Retry).
  bool LaunchAndWait(const std::vector<std::string>& Argv, const std::string& Ready, const std::string& Retry,
                     int TimeoutMs, const std::vector<std::string>& Env = {});

  std::string FName;
  TKvTempDir FDir;
  std::string FLogFile;
  TKvTestProcess FProcess;
  int FPort = 0;
};

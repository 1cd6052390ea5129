/*
 * Shared life cycle of the server fixtures. The constructor names a temporary folder and a log
 * file after the server. LaunchAndWait starts the process with its output in that log and watches
 * the log for a ready or retry line. The destructor stops the process and prints the log when the
 * current test has failed.
 */
#include "tests/peers/KvPeerServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

TKvPeerServer::TKvPeerServer(const std::string& Name) : FName(Name), FDir("kvpeer-" + Name) {
  FLogFile = FDir.File(Name + ".log");
}

TKvPeerServer::~TKvPeerServer() {
  Stop();
  // HasFailure covers the whole current test, so the log is printed for any failure, not only one
  // caused by this server.
  if (::testing::Test::HasFailure()) PrintLog();
}

void TKvPeerServer::Stop() { FProcess.Stop(); }

std::string TKvPeerServer::LogText() const { return KvReadFile(FLogFile); }

std::vector<std::string> TKvPeerServer::GrepLog(const std::string& Regex) const {
  return KvGrepLines(LogText(), std::regex(Regex));
}

bool TKvPeerServer::WaitForLog(const std::string& Regex, int TimeoutMs) {
  return KvWaitForFileMatch(FLogFile, std::regex(Regex), TimeoutMs, &FProcess);
}

void TKvPeerServer::PrintLog() const {
  std::cerr << "----- " << FName << " log (" << FLogFile << ") -----\n"
            << LogText() << "\n----- end of " << FName << " log -----" << std::endl;
}

void TKvPeerServer::FailStart(const std::string& Why) const {
  std::string log = LogText();
  // Keeps the last 6000 characters: a 10000-character log is cut to "...\n" plus its final 6000.
  if (log.size() > 6000) log = "...\n" + log.substr(log.size() - 6000);
  throw std::runtime_error(FName + ": " + Why + "\n--- log ---\n" + log);
}

bool TKvPeerServer::LaunchAndWait(const std::vector<std::string>& Argv, const std::string& Ready,
                                  const std::string& Retry, int TimeoutMs, const std::vector<std::string>& Env) {
  // A retry starts on a fresh log; the earlier attempt's stays beside it.
  static int attempt = 0;
  // The counter is static, so the ".try" suffix numbers run on across every server in the process.
  if (!KvReadFile(FLogFile).empty()) std::rename(FLogFile.c_str(), (FLogFile + ".try" + std::to_string(++attempt)).c_str());
  FProcess.Start(Argv, FLogFile, Env);
  std::string text;
  std::regex any("(" + Ready + ")" + (Retry.empty() ? "" : "|(" + Retry + ")"));
  bool seen = KvWaitForFileMatch(FLogFile, any, TimeoutMs, &FProcess, &text);
  // The ready line counts only while the process still runs. Otherwise a match of Retry returns
  // false, and anything else throws.
  if (seen && std::regex_search(text, std::regex(Ready)) && FProcess.Running()) return true;
  bool retry = seen && !Retry.empty() && std::regex_search(text, std::regex(Retry));
  bool ended = !FProcess.Running();
  FProcess.Stop();
  if (retry) return false;
  if (ended) FailStart("ended with code " + std::to_string(FProcess.ExitCode()) + " before it was ready");
  FailStart(seen ? "reported a failure" : "not ready in time");
}

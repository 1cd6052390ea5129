#pragma once
// Outside programs for the tests: starting and stopping them (with every
// process they started), waiting on their log files without polling, running
// a command to its end, temporary folders and free ports.
#include <sys/types.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

class TKvTestProcess {
 public:
  TKvTestProcess() = default;
  ~TKvTestProcess();
  TKvTestProcess(const TKvTestProcess&) = delete;
  TKvTestProcess& operator=(const TKvTestProcess&) = delete;

  // Starts Argv (Argv[0] a path) with standard input from /dev/null and both
  // outputs appended to OutputFile ("" = /dev/null); Env entries "NAME=value"
  // are added to the environment. The process gets SIGTERM when the test
  // process dies (precisely: when the thread that started it ends, so start
  // servers from the test's own thread, not from a short-lived helper). Throws std::runtime_error when the program cannot start.
  void Start(const std::vector<std::string>& Argv, const std::string& OutputFile,
             const std::vector<std::string>& Env = {});
  pid_t Pid() const { return FPid; }
  bool Running();
  // Waits up to TimeoutMs for the process to end; true when it has.
  bool WaitExit(int TimeoutMs);
  // Exit code (0-255), or 128 + signal; -1 while running or never started.
  int ExitCode() const { return FExitCode; }
  // SIGTERM to the process and everything it started, SIGKILL after GraceMs.
  void Stop(int GraceMs = 3000);
  // For polls: readable when the process has ended (-1 when unavailable).
  int PidFd() const { return FPidFd; }

 private:
  void Reap(int Status);
  pid_t FPid = -1;
  int FPidFd = -1;
  int FExitCode = -1;
};

struct TKvCommandResult {
  int ExitCode = -1;   // as TKvTestProcess::ExitCode; -1 when it timed out (then killed)
  std::string Output;  // standard output and standard error, interleaved
};

// Runs a command to its end (killed after TimeoutMs).
TKvCommandResult KvRunCommand(const std::vector<std::string>& Argv, int TimeoutMs = 30000,
                              const std::vector<std::string>& Env = {});
// Runs a command that must succeed; throws with its output otherwise.
std::string KvRunChecked(const std::vector<std::string>& Argv, int TimeoutMs = 30000);

// Waits until the text of the file Path matches Pattern, Process (when given)
// has ended, or TimeoutMs passes; woken by inotify, not by polling. Returns
// true on a match; Text receives the file's last text.
bool KvWaitForFileMatch(const std::string& Path, const std::regex& Pattern, int TimeoutMs,
                        TKvTestProcess* Process = nullptr, std::string* Text = nullptr);

// Waits until something accepts TCP connections on 127.0.0.1:Port, with a
// short wait on the process's end between attempts; false when the process
// ended or TimeoutMs passed.
bool KvWaitForListening(int Port, int TimeoutMs, TKvTestProcess* Process = nullptr);

std::string KvReadFile(const std::string& Path);
void KvWriteFile(const std::string& Path, const std::string& Text, unsigned Mode = 0644);
// Lines of Text that match Pattern.
std::vector<std::string> KvGrepLines(const std::string& Text, const std::regex& Pattern);

// A port of 127.0.0.1 that was free a moment ago (the caller retries when a
// server finds it taken).
int KvFreePort();

// A folder under /tmp, removed with its content by the destructor (kept when
// the environment variable KV_KEEP_PEER_FILES is set).
class TKvTempDir {
 public:
  explicit TKvTempDir(const std::string& Prefix = "kvpeer");
  ~TKvTempDir();
  TKvTempDir(const TKvTempDir&) = delete;
  TKvTempDir& operator=(const TKvTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }

 private:
  std::string FPath;
};

// A script of the peers (tests/peers/Name) by its path in the source tree,
// whatever the working folder of the test.
std::string KvPeerScript(const std::string& Name);

// Root-owned folder of state shared by the test processes of this machine
// (the test account's password, cached host keys), with a lock for them.
std::string KvPeerStateDir();
class TKvStateLock {
 public:
  explicit TKvStateLock(const std::string& Name);
  ~TKvStateLock();

 private:
  int FFd = -1;
};

#pragma once
// The process layer's inside, shared by program starts and elevation: an
// exec image prepared before fork (nothing is allocated in a child of this
// multi-threaded process), the fork and exec, and the waits on a child.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/os/KvErrorText.h"
#include "platform/os/KvProcess.h"

// Everything a child needs, as flat C strings made before fork.
class TKvExecImage {
 public:
  TKvExecImage(std::string Path, std::vector<std::string> Argv, std::vector<std::string> Env, std::string Dir);
  const char* Path() const { return FPath.c_str(); }
  char* const* Argv() const { return const_cast<char* const*>(FArgvP.data()); }
  char* const* Env() const { return const_cast<char* const*>(FEnvP.data()); }
  const char* Dir() const { return FDir.empty() ? nullptr : FDir.c_str(); }

 private:
  std::string FPath, FDir;
  std::vector<std::string> FArgv, FEnv;
  std::vector<const char*> FArgvP, FEnvP;
};

struct TKvChildSetup {
  bool NewSession = false;  // setsid: detached from our terminal and group
  bool NewGroup = false;    // its own process group, so a kill reaches its children
  int StdoutFd = -1;        // its standard output; /dev/null when -1
  int StderrFd = -1;        // its standard error; this process's when -1
  int InheritFd = -1;       // a descriptor it keeps across its exec, as a descriptor >= 3
};

// Forks and execs. Returns the child's pid once the exec succeeded, or -1
// with *ExecErrno set (the child, if any, has been reaped). Only
// async-signal-safe calls run between fork and exec.
pid_t KvSpawnImage(const TKvExecImage& Image, const TKvChildSetup& Setup, int* ExecErrno);

// This process's environment with Options' additions and the start hint.
std::vector<std::string> KvChildEnvironment(const TKvStartOptions& Options);

int64_t KvNowMs();
// Waits at most TimeoutMs (< 0: without limit) for the child to end; true
// when it did (*Status is its wait status). Reaps it.
bool KvWaitChild(pid_t Pid, int TimeoutMs, int* Status);
// A child left running is still ours: a thread waits for it, so it leaves
// no zombie. With Output (non-blocking, this process's end of a pipe the
// child writes to), what it writes is read and dropped meanwhile, so that it
// never blocks on it nor dies of its closing; Output is closed at the end.
void KvReapInBackground(pid_t Pid);
void KvReapInBackground(pid_t Pid, int Output);
void KvFillExit(int Status, TKvProcessResult& R);

// Forks a relay that runs Body (async-signal-safe work only: it starts the
// program, which the relay leaves behind as nobody's child) and sends back
// the Size bytes at Report. Returns once the relay has reported and ended;
// false when no report came.
bool KvRelay(const std::function<void(void* Report)>& Body, void* Report, size_t Size);

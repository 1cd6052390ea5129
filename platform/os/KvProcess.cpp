#include "platform/os/KvProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

std::vector<char*> ArgvOf(const std::vector<std::string>& Argv) {
  std::vector<char*> Out;
  for (const auto& A : Argv) Out.push_back(const_cast<char*>(A.c_str()));
  Out.push_back(nullptr);
  return Out;
}

int64_t NowMs() {
  timespec Ts;
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<int64_t>(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

}  // namespace

bool KvStartDetached(const std::vector<std::string>& Argv) {
  if (Argv.empty()) return false;
  std::vector<char*> Args = ArgvOf(Argv);
  // A pipe reports whether the grandchild's exec succeeded (close-on-exec).
  int Fds[2];
  if (::pipe2(Fds, O_CLOEXEC) != 0) return false;
  const pid_t Child = ::fork();
  if (Child < 0) {
    ::close(Fds[0]);
    ::close(Fds[1]);
    return false;
  }
  if (Child == 0) {
    ::setsid();
    const pid_t Grand = ::fork();
    if (Grand < 0) _exit(1);
    if (Grand > 0) _exit(0);
    const int Null = ::open("/dev/null", O_RDWR);
    if (Null >= 0) {
      ::dup2(Null, 0);
      ::dup2(Null, 1);
      if (Null > 2) ::close(Null);
    }
    ::execvp(Args[0], Args.data());
    const int Err = errno;
    (void)!::write(Fds[1], &Err, sizeof Err);
    _exit(127);
  }
  ::close(Fds[1]);
  int Status = 0;
  while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
  }
  int Err = 0;
  ssize_t N;
  while ((N = ::read(Fds[0], &Err, sizeof Err)) < 0 && errno == EINTR) {
  }
  ::close(Fds[0]);
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0 && N == 0;
}

TKvProcessResult KvRunAndCapture(const std::vector<std::string>& Argv, int TimeoutMs, size_t MaxOutput) {
  TKvProcessResult R;
  if (Argv.empty()) return R;
  std::vector<char*> Args = ArgvOf(Argv);
  int Out[2];
  if (::pipe2(Out, O_CLOEXEC) != 0) return R;
  const pid_t Pid = ::fork();
  if (Pid < 0) {
    ::close(Out[0]);
    ::close(Out[1]);
    return R;
  }
  if (Pid == 0) {
    ::dup2(Out[1], 1);
    const int Null = ::open("/dev/null", O_RDONLY);
    if (Null >= 0) ::dup2(Null, 0);
    ::execvp(Args[0], Args.data());
    _exit(127);
  }
  ::close(Out[1]);
  R.Started = true;
  // The pidfd tells when the child ends, so the wait is one poll on both.
  const int PidFd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
  const int64_t Deadline = NowMs() + TimeoutMs;
  bool OutputOpen = true, Ended = false;
  char Buf[4096];
  while ((OutputOpen || !Ended) && NowMs() < Deadline) {
    pollfd P[2];
    int Count = 0;
    if (OutputOpen) P[Count++] = pollfd{Out[0], POLLIN, 0};
    if (!Ended && PidFd >= 0) P[Count++] = pollfd{PidFd, POLLIN, 0};
    if (Count == 0) break;  // no pidfd: the output has ended, wait below
    const int N = ::poll(P, Count, static_cast<int>(std::max<int64_t>(0, Deadline - NowMs())));
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    for (int K = 0; K < Count; ++K) {
      if (!P[K].revents) continue;
      if (P[K].fd == Out[0]) {
        const ssize_t Got = ::read(Out[0], Buf, sizeof Buf);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) {
          OutputOpen = false;
        } else if (R.Output.size() < MaxOutput) {
          R.Output.append(Buf, std::min(static_cast<size_t>(Got), MaxOutput - R.Output.size()));
        }
      } else {
        Ended = true;
      }
    }
  }
  ::close(Out[0]);
  int Status = 0;
  pid_t W = ::waitpid(Pid, &Status, WNOHANG);
  if (W == 0 && PidFd < 0 && !OutputOpen) {
    // No pidfd on this kernel: a child that closed its output is ending.
    W = ::waitpid(Pid, &Status, 0);
  }
  if (W != Pid) {
    ::kill(Pid, SIGKILL);
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
  } else {
    R.Exited = WIFEXITED(Status);
    R.ExitCode = R.Exited ? WEXITSTATUS(Status) : -1;
    if (R.Exited && R.ExitCode == 127) R.Started = false;
  }
  if (PidFd >= 0) ::close(PidFd);
  return R;
}

std::vector<std::string> KvSplitParameters(const std::string& Params) {
  std::vector<std::string> Out;
  std::string Cur;
  bool InArg = false, Quoted = false;
  for (size_t I = 0; I < Params.size(); ++I) {
    const char C = Params[I];
    if (C == '\\' && I + 1 < Params.size() && Params[I + 1] == '"') {
      Cur += '"';
      InArg = true;
      ++I;
    } else if (C == '"') {
      Quoted = !Quoted;
      InArg = true;
    } else if ((C == ' ' || C == '\t') && !Quoted) {
      if (InArg) Out.push_back(Cur);
      Cur.clear();
      InArg = false;
    } else {
      Cur += C;
      InArg = true;
    }
  }
  if (InArg) Out.push_back(Cur);
  return Out;
}

bool KvFindExecutable(const std::string& Name, std::string* Found) {
  auto IsExec = [](const std::string& P) {
    struct stat St;
    return ::stat(P.c_str(), &St) == 0 && S_ISREG(St.st_mode) && ::access(P.c_str(), X_OK) == 0;
  };
  if (Name.find('/') != std::string::npos) {
    if (!IsExec(Name)) return false;
    if (Found) *Found = Name;
    return true;
  }
  const char* Path = std::getenv("PATH");
  std::string P = Path ? Path : "/usr/bin:/bin";
  size_t Start = 0;
  while (Start <= P.size()) {
    size_t End = P.find(':', Start);
    if (End == std::string::npos) End = P.size();
    const std::string Dir = P.substr(Start, End - Start);
    const std::string Cand = (Dir.empty() ? std::string(".") : Dir) + "/" + Name;
    if (IsExec(Cand)) {
      if (Found) *Found = Cand;
      return true;
    }
    Start = End + 1;
  }
  return false;
}

/*
 * Starts programs with fork and execve, so no shell ever parses arguments. ImageOf resolves the
 * program through the PATH rules of KvResolveProgram and builds a TKvExecImage before any fork, so
 * the child only passes ready-made pointers. KvSpawnImage reports an execve failure back through a
 * close-on-exec pipe. KvRunProgram spawns into a new process group, then polls the output pipe and
 * the child's pidfd until it ends or the deadline passes. After that the child is killed or left
 * to a background reaper. KvStartProgram runs KvSpawnImage inside a forked relay (KvRelay) that
 * reports back over a pipe and exits, so the started program is never this process's child.
 */
#include "platform/os/KvProcess.h"

#include <fcntl.h>
#include <linux/close_range.h>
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
#include <cstring>
#include <thread>

#include "platform/os/KvSpawn.h"

// The inherited environment that KvChildEnvironment filters.
extern char** environ;

namespace {

// Only a regular file this process may execute; a folder with execute permission does not count.
bool IsExecutableFile(const std::string& P) {
  struct stat St;
  return ::stat(P.c_str(), &St) == 0 && S_ISREG(St.st_mode) && ::access(P.c_str(), X_OK) == 0;
}

// Empty when getcwd fails.
std::string CurrentDir() {
  char Buf[4096];
  return ::getcwd(Buf, sizeof Buf) ? std::string(Buf) : std::string();
}

void CloseFd(int& Fd) {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

// Returns Len, a shorter count when the writer closed early, or -1 on an error. Callers tell a
// full report from end-of-file by the count.
ssize_t ReadFull(int Fd, void* Buf, size_t Len) {
  size_t Got = 0;
  while (Got < Len) {
    const ssize_t N = ::read(Fd, static_cast<char*>(Buf) + Got, Len - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return N < 0 ? -1 : static_cast<ssize_t>(Got);
    Got += static_cast<size_t>(N);
  }
  return static_cast<ssize_t>(Got);
}

void WriteFull(int Fd, const void* Buf, size_t Len) {
  size_t Done = 0;
  while (Done < Len) {
    const ssize_t N = ::write(Fd, static_cast<const char*>(Buf) + Done, Len - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    Done += static_cast<size_t>(N);
  }
}

// -1 on kernels without pidfd_open; each caller has a path for that case.
int PidFd(pid_t Pid) { return static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0)); }

// What a relay tells the process that started it.
struct TRelayReport {
  // Written to the pipe as raw bytes, so it must hold only plain values.
  int Started = 0;
  int ExecErrno = 0;
  int Ended = 0;
  int Status = 0;
};

}  // namespace

namespace {
// The command's exec image; nullopt (and R.Error) when there is no such program.
std::optional<TKvExecImage> ImageOf(const TKvCommand& Command, const TKvStartOptions& Options, TKvProcessResult& R) {
  const auto Path = KvResolveProgram(Command.Program);
  if (!Path) {
    R.Error = "programme introuvable: " + Command.Program;
    return std::nullopt;
  }
  // Argv[0] is the command as written, not the resolved path.
  std::vector<std::string> Argv{Command.Program};
  Argv.insert(Argv.end(), Command.Args.begin(), Command.Args.end());
  return TKvExecImage(*Path, Argv, KvChildEnvironment(Options), Options.WorkingDir);
}
}  // namespace

TKvExecImage::TKvExecImage(std::string Path, std::vector<std::string> Argv, std::vector<std::string> Env,
                           std::string Dir)
    : FPath(std::move(Path)), FDir(std::move(Dir)), FArgv(std::move(Argv)), FEnv(std::move(Env)) {
  // The null-ended pointer arrays point into the strings this object owns.
  for (const auto& A : FArgv) FArgvP.push_back(A.c_str());
  FArgvP.push_back(nullptr);
  for (const auto& E : FEnv) FEnvP.push_back(E.c_str());
  FEnvP.push_back(nullptr);
}

pid_t KvSpawnImage(const TKvExecImage& Image, const TKvChildSetup& Setup, int* ExecErrno) {
  int Status[2];
  // Close-on-exec: a successful execve closes the write end, so the parent reads end-of-file. A
  // failure instead sends the errno.
  if (::pipe2(Status, O_CLOEXEC) != 0) {
    *ExecErrno = errno;
    return -1;
  }
  const pid_t Pid = ::fork();
  if (Pid < 0) {
    *ExecErrno = errno;
    ::close(Status[0]);
    ::close(Status[1]);
    return -1;
  }
  if (Pid == 0) {
    if (Setup.NewSession) ::setsid();
    else if (Setup.NewGroup) ::setpgid(0, 0);
    // Standard input is always /dev/null. Standard output goes to StdoutFd or /dev/null, and
    // standard error stays this process's unless StderrFd is set.
    const int Null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int Keep = -1;
    // Copied to descriptor 3 or above first, so the dup2 calls onto 0–2 cannot overwrite it.
    if (Setup.InheritFd >= 0) Keep = ::fcntl(Setup.InheritFd, F_DUPFD, 3);
    // dup2 leaves close-on-exec off on 0–2, so they survive execve even though Null has it set.
    if (Null >= 0) ::dup2(Null, 0);
    ::dup2(Setup.StdoutFd >= 0 ? Setup.StdoutFd : Null, 1);
    if (Setup.StderrFd >= 0) ::dup2(Setup.StderrFd, 2);
    // Nothing of ours leaks into the program but what it is given.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // Only this copy loses close-on-exec, so it alone survives execve past the standard three.
    if (Keep >= 0) ::fcntl(Keep, F_SETFD, 0);
    int Err = 0;
    // A failed chdir is reported like a failed execve.
    if (Image.Dir() && ::chdir(Image.Dir()) != 0) Err = errno;
    if (Err == 0) {
      ::execve(Image.Path(), Image.Argv(), Image.Env());
      Err = errno;
    }
    WriteFull(Status[1], &Err, sizeof Err);
    _exit(127);
  }
  ::close(Status[1]);
  int Err = 0;
  // Blocks until execve succeeds (end-of-file, N = 0) or the child sends its four-byte errno.
  const ssize_t N = ReadFull(Status[0], &Err, sizeof Err);
  ::close(Status[0]);
  if (N == static_cast<ssize_t>(sizeof Err)) {
    int Ignored;
    // The failed child is reaped here so it leaves no zombie.
    while (::waitpid(Pid, &Ignored, 0) < 0 && errno == EINTR) {
    }
    *ExecErrno = Err;
    return -1;
  }
  *ExecErrno = 0;
  return Pid;
}

// This process's variables, minus any named in Options.Environment and minus
// kKvStartHiddenVariable, then the options' entries. For example, LANG=fr_FR inherited with
// {"LANG=C"} given yields only LANG=C, at the end. The hidden variable is set only for a hidden
// start, never passed on.
std::vector<std::string> KvChildEnvironment(const TKvStartOptions& Options) {
  std::vector<std::string> Env;
  // A string without '=' is its own name.
  auto NameOf = [](const std::string& S) { return S.substr(0, S.find('=')); };
  std::vector<std::string> Replaced;
  for (const auto& E : Options.Environment) Replaced.push_back(NameOf(E));
  Replaced.push_back(kKvStartHiddenVariable);
  for (char** E = environ; E && *E; ++E) {
    const std::string S = *E;
    if (std::find(Replaced.begin(), Replaced.end(), NameOf(S)) == Replaced.end()) Env.push_back(S);
  }
  for (const auto& E : Options.Environment) Env.push_back(E);
  if (Options.Show == TKvShowMode::Hidden) Env.push_back(std::string(kKvStartHiddenVariable) + "=1");
  return Env;
}

int64_t KvNowMs() {
  timespec Ts;
  // The monotonic clock, so deadlines do not move when the wall clock is set.
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<int64_t>(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

bool KvWaitChild(pid_t Pid, int TimeoutMs, int* Status) {
  // A negative timeout waits until the child is reaped; false only on a wait error other than
  // EINTR.
  if (TimeoutMs < 0) {
    while (::waitpid(Pid, Status, 0) < 0)
      if (errno != EINTR) return false;
    return true;
  }
  // With a pidfd, waits until it turns readable or the time is up. Without one there is no
  // waiting, only the single non-blocking check.
  const int Fd = PidFd(Pid);
  if (Fd >= 0) {
    const int64_t End = KvNowMs() + TimeoutMs;
    for (;;) {
      pollfd P{Fd, POLLIN, 0};
      // After EINTR the remaining time is recomputed, never negative.
      const int N = ::poll(&P, 1, static_cast<int>(std::max<int64_t>(0, End - KvNowMs())));
      if (N < 0 && errno == EINTR) continue;
      break;
    }
    ::close(Fd);
  }
  // True only if the child was reaped; Status is set only then.
  return ::waitpid(Pid, Status, WNOHANG) == Pid;
}

void KvFillExit(int Status, TKvProcessResult& R) {
  R.Exited = true;
  // ExitCode keeps its default when a signal ended the child.
  if (WIFEXITED(Status)) R.ExitCode = WEXITSTATUS(Status);
  else if (WIFSIGNALED(Status)) R.Signal = WTERMSIG(Status);
}

// A detached thread owns the blocking wait so the child does not stay a zombie.
void KvReapInBackground(pid_t Pid) {
  std::thread([Pid] {
    int Status;
    KvWaitChild(Pid, -1, &Status);
  }).detach();
}

// Reads and discards the child's output until the pipe closes or the child ends, so the child
// never blocks on a full pipe, then reaps it.
void KvReapInBackground(pid_t Pid, int Output) {
  std::thread([Pid, Output] {
    const int Fd = PidFd(Pid);
    bool Open = true;
    char Buf[4096];
    while (Open) {
      pollfd P[2] = {{Output, POLLIN, 0}, {Fd, POLLIN, 0}};
      const int N = ::poll(P, Fd >= 0 ? 2 : 1, -1);
      if (N < 0 && errno == EINTR) continue;
      if (N < 0) break;
      if (P[0].revents) {
        for (;;) {
          const ssize_t Got = ::read(Output, Buf, sizeof Buf);
          if (Got > 0 || (Got < 0 && errno == EINTR)) continue;
          // Only EAGAIN, when no data is left for now, keeps polling; end-of-file or an error
          // stops.
          Open = Got < 0 && errno == EAGAIN;
          break;
        }
      }
      // Once the child has ended, draining stops even if a descendant still holds the pipe open.
      if (Fd >= 0 && P[1].revents) break;
    }
    if (Fd >= 0) ::close(Fd);
    ::close(Output);
    int Status;
    KvWaitChild(Pid, -1, &Status);
  }).detach();
}

// Body fills Report in a forked relay, which writes it raw to the pipe. False when the pipe or
// fork fails, or when fewer than Size bytes arrive.
bool KvRelay(const std::function<void(void* Report)>& Body, void* Report, size_t Size) {
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) return false;
  const pid_t Relay = ::fork();
  if (Relay < 0) {
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    return false;
  }
  if (Relay == 0) {
    ::close(Pipe[0]);
    // Body's writes to Report happen in the relay's memory; only the pipe carries them back.
    Body(Report);
    WriteFull(Pipe[1], Report, Size);
    // _exit skips exit handlers and stdio buffers copied from this process.
    _exit(0);
  }
  ::close(Pipe[1]);
  const bool Got = ReadFull(Pipe[0], Report, Size) == static_cast<ssize_t>(Size);
  ::close(Pipe[0]);
  int Ignored;
  // Once the relay is reaped, a program it started is orphaned and no longer a child of this
  // process.
  KvWaitChild(Relay, -1, &Ignored);
  return Got;
}

std::optional<std::string> KvResolveProgram(const std::string& Program) {
  if (Program.empty()) return std::nullopt;
  if (Program.find('/') != std::string::npos) {
    // A path with a '/' is taken as is, or from the current folder; PATH is not searched.
    const std::string P = Program[0] == '/' ? Program : CurrentDir() + "/" + Program;
    if (IsExecutableFile(P)) return P;
    return std::nullopt;
  }
  const char* Path = std::getenv("PATH");
  // Used only when PATH is unset.
  const std::string List = Path ? Path : "/usr/local/bin:/usr/bin:/bin";
  size_t Start = 0;
  // Less-or-equal also visits a trailing empty entry. For example, with "/usr/bin:bin:" only
  // /usr/bin is tried.
  while (Start <= List.size()) {
    size_t End = List.find(':', Start);
    if (End == std::string::npos) End = List.size();
    const std::string Dir = List.substr(Start, End - Start);
    // An empty or relative entry would mean the current folder.
    if (!Dir.empty() && Dir[0] == '/') {
      // No doubled slash when the entry already ends in '/'.
      const std::string Cand = Dir + (Dir.back() == '/' ? "" : "/") + Program;
      if (IsExecutableFile(Cand)) return Cand;
    }
    Start = End + 1;
  }
  return std::nullopt;
}

TKvProcessResult KvRunProgram(const TKvCommand& Command, const TKvStartOptions& Options) {
  TKvProcessResult R;
  const auto Found = ImageOf(Command, Options, R);
  if (!Found) return R;
  const TKvExecImage& Image = *Found;

  int Out[2] = {-1, -1};
  // Without capture Out stays {-1, -1}, so the child's standard output goes to /dev/null.
  if (Options.CaptureOutput && ::pipe2(Out, O_CLOEXEC) != 0) {
    R.Error = KvErrnoText(errno);
    return R;
  }
  TKvChildSetup Setup;
  // Its own group, so the kill at the deadline also reaches its children.
  Setup.NewGroup = true;
  Setup.StdoutFd = Out[1];
  if (Options.ErrorsToOutput) Setup.StderrFd = Out[1];
  int Err = 0;
  const pid_t Pid = KvSpawnImage(Image, Setup, &Err);
  // The parent's write end is closed at once, so end-of-file comes when the child and its
  // descendants close theirs.
  CloseFd(Out[1]);
  if (Pid < 0) {
    CloseFd(Out[0]);
    R.Error = KvErrnoText(Err);
    return R;
  }
  R.Started = true;

  // One poll on the output and on the child's end (its pidfd).
  int ChildFd = PidFd(Pid);
  // An absolute monotonic time; -1 means no deadline.
  const int64_t Deadline = Options.DeadlineMs < 0 ? -1 : KvNowMs() + Options.DeadlineMs;
  bool Ended = false;
  int Status = 0;
  char Buf[4096];
  // Block true reads one chunk after poll reported data. False switches to non-blocking and drains
  // what is there. Bytes past MaxOutput are still read and dropped. For example, with MaxOutput 10
  // a 4096-byte chunk keeps 10.
  auto ReadOutput = [&](bool Block) {
    if (Out[0] < 0) return;
    if (!Block) ::fcntl(Out[0], F_SETFL, O_NONBLOCK);
    for (;;) {
      const ssize_t Got = ::read(Out[0], Buf, sizeof Buf);
      if (Got < 0 && errno == EINTR) continue;
      if (Got < 0 && errno == EAGAIN) return;
      // End-of-file or an error closes the read end, which drops it from later polls.
      if (Got <= 0) {
        CloseFd(Out[0]);
        return;
      }
      if (R.Output.size() < Options.MaxOutput)
        R.Output.append(Buf, std::min(static_cast<size_t>(Got), Options.MaxOutput - R.Output.size()));
      if (Block) return;
    }
  };
  while (!Ended) {
    // Recomputed each round and never below 0, so a passed deadline makes poll return at once.
    const int Left = Deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, Deadline - KvNowMs()));
    if (ChildFd < 0) {
      // No pidfd on this kernel: the output's end comes first, then the wait.
      if (Out[0] >= 0) {
        pollfd P{Out[0], POLLIN, 0};
        const int N = ::poll(&P, 1, Left);
        if (N < 0 && errno == EINTR) continue;
        // The deadline passed with the pipe still open.
        if (N == 0) break;
        ReadOutput(true);
        continue;
      }
      // After end-of-file, waits out what is left of the deadline.
      Ended = KvWaitChild(Pid, Left, &Status);
      break;
    }
    pollfd P[2];
    int Count = 0;
    // The pidfd is always P[0]; the pipe, while open, is P[1].
    P[Count++] = pollfd{ChildFd, POLLIN, 0};
    if (Out[0] >= 0) P[Count++] = pollfd{Out[0], POLLIN, 0};
    const int N = ::poll(P, Count, Left);
    if (N < 0 && errno == EINTR) continue;
    if (N == 0) break;  // the deadline
    if (Count > 1 && P[1].revents) ReadOutput(true);
    // A readable pidfd means the child ended, so it can be reaped without blocking.
    if (P[0].revents) Ended = ::waitpid(Pid, &Status, WNOHANG) == Pid;
  }
  if (ChildFd >= 0) ::close(ChildFd);
  if (Ended) {
    // What it wrote before it ended; a child of its own holding the pipe is not waited for.
    ReadOutput(false);
    KvFillExit(Status, R);
  } else if (Options.KillAtDeadline) {
    ::kill(-Pid, SIGKILL);
    ::kill(Pid, SIGKILL);
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    R.Killed = true;
  } else {
    // Left running with Exited false; a background thread reaps it later.
    KvReapInBackground(Pid);
  }
  CloseFd(Out[0]);
  return R;
}

TKvProcessResult KvStartProgram(const TKvCommand& Command, const TKvStartOptions& Options) {
  TKvProcessResult R;
  const auto Found = ImageOf(Command, Options, R);
  if (!Found) return R;
  const TKvExecImage& Image = *Found;

  TRelayReport Rep;
  const bool Got = KvRelay(
      [&](void* Out) {
        auto* Report = static_cast<TRelayReport*>(Out);
        TKvChildSetup Setup;
        // A new session detaches it from this process's terminal and group.
        Setup.NewSession = true;
        const pid_t Pid = KvSpawnImage(Image, Setup, &Report->ExecErrno);
        if (Pid < 0) return;
        Report->Started = 1;
        // Only a positive DeadlineMs makes the relay watch for an early end; the relay exits
        // afterwards either way.
        if (Options.DeadlineMs > 0 && KvWaitChild(Pid, Options.DeadlineMs, &Report->Status)) Report->Ended = 1;
      },
      &Rep, sizeof Rep);
  // The relay could not be forked or ended before its full report.
  if (!Got) {
    R.Error = "le lancement n'a pas abouti";
    return R;
  }
  R.Started = Rep.Started != 0;
  if (!R.Started) R.Error = KvErrnoText(Rep.ExecErrno);
  if (Rep.Ended) KvFillExit(Rep.Status, R);
  return R;
}

bool KvStartDetached(const std::vector<std::string>& Argv) {
  if (Argv.empty()) return false;
  // Default options: DeadlineMs -1, so only the start is checked.
  return KvStartProgram({Argv[0], std::vector<std::string>(Argv.begin() + 1, Argv.end())}).Started;
}

TKvProcessResult KvRunAndCapture(const std::vector<std::string>& Argv, int TimeoutMs, size_t MaxOutput) {
  // Empty Argv gives a default result with Started false.
  if (Argv.empty()) return {};
  TKvStartOptions O;
  O.DeadlineMs = TimeoutMs;
  O.CaptureOutput = true;
  O.MaxOutput = MaxOutput;
  return KvRunProgram({Argv[0], std::vector<std::string>(Argv.begin() + 1, Argv.end())}, O);
}

// For example, a "b c" \"d splits into a, b c and "d. An empty "" pair still yields an empty
// argument, since it sets InArg. A backslash before anything other than a quote is kept.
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
  const auto P = KvResolveProgram(Name);
  if (!P) return false;
  // Found is written only on success.
  if (Found) *Found = *P;
  return true;
}

#include "platform/os/KvElevation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os/KvSpawn.h"

namespace {

// How long a program is watched once the consent tool let go of it: an end
// within it tells a refusal (the tool's own status) from a program that
// runs, and a successor that dies on start is no successor.
constexpr int kSettleMs = 300;

// pkexec's own answers: 126 consent dismissed, 127 not authorised.
bool IsConsentRefusal(int Status) {
  return WIFEXITED(Status) && (WEXITSTATUS(Status) == 126 || WEXITSTATUS(Status) == 127);
}

int64_t NowMs() {
  timespec Ts;
  ::clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<int64_t>(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}

// How a wait for the consent ended.
enum TConsent { kConsentGiven = 0, kConsentUnanswered = 1, kConsentCancelled = 2 };

// The consent tool keeps StatusRead's other end open, close-on-exec, until it
// replaces itself with the program or ends; that end is waited for at most
// TimeoutMs (< 0: without limit) and until CancelFd (when >= 0) turns
// readable. A tool still asking then is ended with its process group, so
// that an answer that comes later runs nothing. Async-signal-safe (runs in
// a relay).
int WaitForConsent(pid_t Pid, int StatusRead, int CancelFd, int TimeoutMs) {
  const int64_t End = TimeoutMs < 0 ? -1 : NowMs() + TimeoutMs;
  char Buf[64];
  for (;;) {
    pollfd P[2] = {{StatusRead, POLLIN, 0}, {CancelFd, POLLIN, 0}};
    const int Left = End < 0 ? -1 : static_cast<int>(End - NowMs() > 0 ? End - NowMs() : 0);
    const int N = ::poll(P, CancelFd >= 0 ? 2 : 1, Left);
    if (N < 0 && errno == EINTR) continue;
    if (N > 0 && P[0].revents) {
      const ssize_t Got = ::read(StatusRead, Buf, sizeof Buf);
      if (Got < 0 && errno == EINTR) continue;
      if (Got <= 0) return kConsentGiven;
      continue;
    }
    const int Why = N > 0 ? kConsentCancelled : kConsentUnanswered;
    // An answer that came with the deadline counts.
    pollfd Last{StatusRead, POLLIN, 0};
    if (::poll(&Last, 1, 0) > 0 && ::read(StatusRead, Buf, sizeof Buf) == 0) return kConsentGiven;
    ::kill(-Pid, SIGKILL);
    ::kill(Pid, SIGKILL);
    int Status;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    return Why;
  }
}

// What of a command's standard error is kept for its outcome.
constexpr size_t kMaxErrors = 4096;

// Reads what Errors holds now into *Text (kept up to kMaxErrors, the rest
// read and dropped); false once its writers have all closed it.
bool ReadErrors(int Errors, std::string* Text) {
  char Buf[4096];
  for (;;) {
    const ssize_t Got = ::read(Errors, Buf, sizeof Buf);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) return errno == EAGAIN;
    if (Got == 0) return false;
    if (Text->size() < kMaxErrors)
      Text->append(Buf, std::min(static_cast<size_t>(Got), kMaxErrors - Text->size()));
  }
}

// Waits at most TimeoutMs (< 0: without limit) for the child to end, and
// until CancelFd (when >= 0) turns readable, reading its standard error from
// the non-blocking Errors meanwhile; true when it ended (*Status is its wait
// status, and it is reaped).
bool WaitChildReading(pid_t Pid, int TimeoutMs, int CancelFd, int Errors, std::string* Text, int* Status) {
  const int Fd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
  if (Fd < 0) return KvWaitChild(Pid, TimeoutMs, Status);
  const int64_t End = TimeoutMs < 0 ? -1 : NowMs() + TimeoutMs;
  bool Open = true;
  for (;;) {
    pollfd P[3] = {{Fd, POLLIN, 0}, {CancelFd, POLLIN, 0}, {Open ? Errors : -1, POLLIN, 0}};
    const int Left = End < 0 ? -1 : static_cast<int>(End - NowMs() > 0 ? End - NowMs() : 0);
    const int N = ::poll(P, 3, Left);
    if (N < 0 && errno == EINTR) continue;
    if (N > 0 && P[2].revents) Open = ReadErrors(Errors, Text);
    if (N > 0 && !P[0].revents && !P[1].revents) continue;
    break;
  }
  ::close(Fd);
  return ::waitpid(Pid, Status, WNOHANG) == Pid;
}

// What the relay of an elevated start sends back.
struct TConsentReport {
  int Started = 0, Err = 0, Running = 0, Status = 0, Consent = kConsentGiven;
};

std::string UnansweredText(int Ms) {
  return "pas de réponse à la demande d'élévation après " + std::to_string((Ms + 999) / 1000) + " s";
}

std::string ConsentRefusedText(int Status) {
  return WEXITSTATUS(Status) == 126 ? "l'élévation a été refusée" : "l'élévation n'a pas été autorisée";
}

}  // namespace

bool TKvElevatedRun::Succeeded() const {
  if (Result != TKvElevation::Accepted) return false;
  for (const auto& C : Commands)
    if (!C.Succeeded()) return false;
  return true;
}

const char* KvElevationText(TKvElevation E) {
  switch (E) {
    case TKvElevation::Accepted: return "acceptée";
    case TKvElevation::Refused: return "refusée";
    case TKvElevation::Failed: return "échouée";
  }
  return "";
}

TKvElevator::TKvElevator(TKvElevationSettings Settings) : FSettings(std::move(Settings)) {}

bool TKvElevator::Administrator() const { return FSettings.Administrator.value_or(::geteuid() == 0); }

std::vector<std::string> TKvElevator::ConsentArgv(const std::string& ProgramPath, const std::vector<std::string>& Args,
                                                  bool WindowProgram) const {
  std::vector<std::string> Argv{FSettings.ConsentTool};
  const char* Display = std::getenv("DISPLAY");
  if (WindowProgram && Display && *Display) {
    // The consent tool clears the environment; the display goes in by name.
    Argv.push_back(FSettings.EnvTool);
    Argv.push_back(std::string("DISPLAY=") + Display);
    std::string Auth;
    if (const char* X = std::getenv("XAUTHORITY"); X && *X) {
      Auth = X;
    } else if (const char* Home = std::getenv("HOME"); Home && *Home) {
      struct stat St;
      const std::string P = std::string(Home) + "/.Xauthority";
      if (::stat(P.c_str(), &St) == 0) Auth = P;
    }
    if (!Auth.empty()) Argv.push_back("XAUTHORITY=" + Auth);
  }
  Argv.push_back(ProgramPath);
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return Argv;
}

TKvElevatedStart TKvElevator::Start(const TKvCommand& Command, bool WindowProgram, int CancelFd) {
  TKvElevatedStart R;
  const auto Path = KvResolveProgram(Command.Program);
  if (!Path) {
    R.Error = "programme introuvable: " + Command.Program;
    return R;
  }
  if (Administrator()) {
    TKvStartOptions O;
    O.DeadlineMs = kSettleMs;
    const TKvProcessResult P = KvStartProgram({*Path, Command.Args}, O);
    if (!P.Started) R.Error = P.Error;
    else if (!P.StartedWell()) R.Error = "le programme s'est terminé aussitôt (" + std::to_string(P.ExitCode) + ")";
    else R.Result = TKvElevation::Accepted;
    return R;
  }
  if (!KvResolveProgram(FSettings.ConsentTool)) {
    R.Error = FSettings.ConsentTool + " est introuvable (paquet pkexec)";
    return R;
  }
  const TKvExecImage Image(FSettings.ConsentTool, ConsentArgv(*Path, Command.Args, WindowProgram),
                           KvChildEnvironment({}), std::string());
  const int Timeout = FSettings.ConsentTimeoutMs;
  TConsentReport Rep;
  const bool Got = KvRelay(
      [&](void* Out) {
        auto* Report = static_cast<TConsentReport*>(Out);
        // The relay alone holds the consent pipe: its end is what it waits for.
        int Consent[2];
        if (::pipe2(Consent, O_CLOEXEC) != 0) {
          Report->Err = errno;
          return;
        }
        TKvChildSetup Setup;
        Setup.NewSession = true;
        Setup.InheritFd = Consent[1];
        const pid_t Pid = KvSpawnImage(Image, Setup, &Report->Err);
        ::close(Consent[1]);
        if (Pid < 0) return;
        Report->Started = 1;
        Report->Consent = WaitForConsent(Pid, Consent[0], CancelFd, Timeout);
        if (Report->Consent == kConsentGiven) Report->Running = KvWaitChild(Pid, kSettleMs, &Report->Status) ? 0 : 1;
      },
      &Rep, sizeof Rep);
  if (!Got) {
    R.Error = "l'élévation n'a pas abouti";
  } else if (!Rep.Started) {
    R.Error = KvErrnoText(Rep.Err);
  } else if (Rep.Consent == kConsentCancelled) {
    R.Error = "demande d'élévation abandonnée";
  } else if (Rep.Consent == kConsentUnanswered) {
    R.Result = TKvElevation::Refused;
    R.Error = UnansweredText(Timeout);
  } else if (Rep.Running || (WIFEXITED(Rep.Status) && WEXITSTATUS(Rep.Status) == 0)) {
    R.Result = TKvElevation::Accepted;
  } else if (IsConsentRefusal(Rep.Status)) {
    R.Result = TKvElevation::Refused;
    R.Error = ConsentRefusedText(Rep.Status);
  } else {
    R.Error = "le programme s'est terminé aussitôt (" + std::to_string(WEXITSTATUS(Rep.Status)) + ")";
  }
  return R;
}

TKvElevatedRun TKvElevator::Run(const std::vector<TKvCommand>& Commands, int DeadlineMs, int CancelFd) {
  TKvElevatedRun R;
  R.Result = TKvElevation::Accepted;
  auto Cancelled = [CancelFd] {
    pollfd P{CancelFd, POLLIN, 0};
    return CancelFd >= 0 && ::poll(&P, 1, 0) > 0;
  };
  for (const TKvCommand& C : Commands) {
    const int64_t Start = NowMs();
    // What is left of the command's deadline (< 0: none).
    auto Left = [&] { return DeadlineMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, Start + DeadlineMs - NowMs())); };
    const auto Path = KvResolveProgram(C.Program);
    if (!Path) {
      R.Result = TKvElevation::Failed;
      R.Error = "programme introuvable: " + C.Program;
      return R;
    }
    if (Cancelled()) {
      R.Result = TKvElevation::Failed;
      R.Error = "demande d'élévation abandonnée";
      return R;
    }
    const bool Direct = Administrator();
    if (!Direct && !KvResolveProgram(FSettings.ConsentTool)) {
      R.Result = TKvElevation::Failed;
      R.Error = FSettings.ConsentTool + " est introuvable (paquet pkexec)";
      return R;
    }
    std::vector<std::string> Argv{C.Program};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    const TKvExecImage Image = Direct ? TKvExecImage(*Path, Argv, KvChildEnvironment({}), std::string())
                                      : TKvExecImage(FSettings.ConsentTool, ConsentArgv(*Path, C.Args, false),
                                                     KvChildEnvironment({}), std::string());
    int Consent[2] = {-1, -1};
    // Its standard error goes into its outcome, never to this terminal.
    int Errors[2] = {-1, -1};
    if ((!Direct && ::pipe2(Consent, O_CLOEXEC) != 0) || ::pipe2(Errors, O_CLOEXEC | O_NONBLOCK) != 0) {
      for (int Fd : {Consent[0], Consent[1]})
        if (Fd >= 0) ::close(Fd);
      R.Result = TKvElevation::Failed;
      R.Error = KvErrnoText(errno);
      return R;
    }
    // The program's end of the pipe blocks as any standard error does.
    ::fcntl(Errors[1], F_SETFL, ::fcntl(Errors[1], F_GETFL) & ~O_NONBLOCK);
    TKvChildSetup Setup;
    Setup.NewGroup = true;
    Setup.InheritFd = Consent[1];
    Setup.StderrFd = Errors[1];
    int Err = 0;
    const pid_t Pid = KvSpawnImage(Image, Setup, &Err);
    ::close(Errors[1]);
    if (Consent[1] >= 0) ::close(Consent[1]);
    if (Pid < 0) {
      if (Consent[0] >= 0) ::close(Consent[0]);
      ::close(Errors[0]);
      R.Result = TKvElevation::Failed;
      R.Error = KvErrnoText(Err);
      return R;
    }
    int Status = 0;
    bool Running = true;
    if (!Direct) {
      const int ConsentMs = DeadlineMs < 0 ? FSettings.ConsentTimeoutMs : std::min(Left(), FSettings.ConsentTimeoutMs);
      const int Consent0 = WaitForConsent(Pid, Consent[0], CancelFd, ConsentMs);
      ::close(Consent[0]);
      if (Consent0 != kConsentGiven) {
        ::close(Errors[0]);
        R.Result = Consent0 == kConsentCancelled ? TKvElevation::Failed : TKvElevation::Refused;
        R.Error = Consent0 == kConsentCancelled ? "demande d'élévation abandonnée" : UnansweredText(ConsentMs);
        return R;
      }
      Running = !KvWaitChild(Pid, DeadlineMs < 0 ? kSettleMs : std::min(kSettleMs, Left()), &Status);
      if (!Running && IsConsentRefusal(Status)) {
        ::close(Errors[0]);
        R.Result = TKvElevation::Refused;
        R.Error = ConsentRefusedText(Status);
        return R;
      }
    }
    TKvProcessResult P;
    P.Started = true;
    if (!Running || WaitChildReading(Pid, Left(), CancelFd, Errors[0], &P.Output, &Status)) {
      // What it wrote before it ended; a child of its own that keeps the pipe is not waited for.
      ReadErrors(Errors[0], &P.Output);
      ::close(Errors[0]);
      KvFillExit(Status, P);
    } else {
      // A root program is not ours to kill: it is reaped, and what it still writes read, once it ends.
      KvReapInBackground(Pid, Errors[0]);
    }
    R.Commands.push_back(std::move(P));
    if (Cancelled()) {
      R.Result = TKvElevation::Failed;
      R.Error = "demande d'élévation abandonnée";
      return R;
    }
  }
  return R;
}

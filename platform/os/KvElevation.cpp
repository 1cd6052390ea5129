#include "platform/os/KvElevation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

// The consent tool keeps StatusRead's other end open, close-on-exec, until it
// replaces itself with the program or ends. Then the program, if any, is
// watched for SettleMs. True when it still runs; else *Status is the wait
// status of the tool or of the program. Async-signal-safe (runs in a relay).
bool WatchConsent(pid_t Pid, int StatusRead, int SettleMs, int* Status) {
  char Buf[64];
  for (;;) {
    const ssize_t N = ::read(StatusRead, Buf, sizeof Buf);
    if (N == 0) break;
    if (N < 0 && errno != EINTR) break;
  }
  return !KvWaitChild(Pid, SettleMs, Status);
}

// What the relay of an elevated start sends back.
struct TConsentReport {
  int Started = 0, Err = 0, Running = 0, Status = 0;
};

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

TKvElevatedStart TKvElevator::Start(const TKvCommand& Command, bool WindowProgram) {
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
        Report->Running = WatchConsent(Pid, Consent[0], kSettleMs, &Report->Status) ? 1 : 0;
      },
      &Rep, sizeof Rep);
  if (!Got) {
    R.Error = "l'élévation n'a pas abouti";
  } else if (!Rep.Started) {
    R.Error = KvErrnoText(Rep.Err);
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

TKvElevatedRun TKvElevator::Run(const std::vector<TKvCommand>& Commands, int DeadlineMs) {
  TKvElevatedRun R;
  R.Result = TKvElevation::Accepted;
  for (const TKvCommand& C : Commands) {
    const auto Path = KvResolveProgram(C.Program);
    if (!Path) {
      R.Result = TKvElevation::Failed;
      R.Error = "programme introuvable: " + C.Program;
      return R;
    }
    if (Administrator()) {
      TKvStartOptions O;
      O.DeadlineMs = DeadlineMs;
      O.KillAtDeadline = false;
      TKvProcessResult P = KvRunProgram({*Path, C.Args}, O);
      const bool Started = P.Started;
      if (!Started) R.Error = P.Error;
      R.Commands.push_back(std::move(P));
      if (!Started) {
        R.Result = TKvElevation::Failed;
        return R;
      }
      continue;
    }
    if (!KvResolveProgram(FSettings.ConsentTool)) {
      R.Result = TKvElevation::Failed;
      R.Error = FSettings.ConsentTool + " est introuvable (paquet pkexec)";
      return R;
    }
    const TKvExecImage Image(FSettings.ConsentTool, ConsentArgv(*Path, C.Args, false), KvChildEnvironment({}),
                             std::string());
    int Consent[2];
    if (::pipe2(Consent, O_CLOEXEC) != 0) {
      R.Result = TKvElevation::Failed;
      R.Error = KvErrnoText(errno);
      return R;
    }
    TKvChildSetup Setup;
    Setup.NewGroup = true;
    Setup.InheritFd = Consent[1];
    int Err = 0;
    const pid_t Pid = KvSpawnImage(Image, Setup, &Err);
    ::close(Consent[1]);
    if (Pid < 0) {
      ::close(Consent[0]);
      R.Result = TKvElevation::Failed;
      R.Error = KvErrnoText(Err);
      return R;
    }
    int Status = 0;
    // The deadline counts from the consent: the person may take their time.
    const bool Running = WatchConsent(Pid, Consent[0], kSettleMs, &Status);
    ::close(Consent[0]);
    if (!Running && IsConsentRefusal(Status)) {
      R.Result = TKvElevation::Refused;
      R.Error = ConsentRefusedText(Status);
      return R;
    }
    TKvProcessResult P;
    P.Started = true;
    if (!Running || KvWaitChild(Pid, DeadlineMs, &Status)) KvFillExit(Status, P);
    else KvReapInBackground(Pid);  // a root program is not ours to kill
    R.Commands.push_back(std::move(P));
  }
  return R;
}

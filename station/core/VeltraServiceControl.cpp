/*
 * Runs the transfer service's state poll and its four button commands on worker lanes and brings
 * their results back to the user-interface thread. Poll asks the service manager on the poll lane
 * and shows the view it gets, logging each new read error once. Act refuses while the service lane
 * is busy. It saves the settings before an install, then queues a job that fetches and verifies
 * the service program where needed. The job runs the action's commands in one elevated run and
 * collects log lines into an outcome. The outcome's landing logs the lines, then sets the state
 * text or polls again.
 */
#include "station/core/VeltraServiceControl.h"

#include <optional>
#include <vector>

#include "station/core/VeltraOutsidePrograms.h"

namespace {

// Program and arguments joined by single spaces; used only to name a command in log lines.
std::string CommandText(const TKvCommand& C) {
  std::string T = C.Program;
  for (const auto& A : C.Args) T += " " + A;
  return T;
}

// A log line for the user-interface thread.
struct TLine {
  std::string Text;
  bool IsError = false;
};

// What a button's job found, for its landing.
struct TActionOutcome {
  std::vector<TLine> Lines;
  std::optional<std::string> StateText;  // Label12, when the command did not run
};

}  // namespace

TVeltra_ServiceControl::TVeltra_ServiceControl(TVeltra_ServiceControlServices Services)
    : FServices(std::move(Services)) {}

// Stop, and any value the switch does not list, fall through to the stop text.
const char* TVeltra_ServiceControl::ActionText(TVeltra_ServiceAction Action) {
  switch (Action) {
    case TVeltra_ServiceAction::Install:
      return "Installer le service";
    case TVeltra_ServiceAction::Uninstall:
      return "Désinstaller le service";
    case TVeltra_ServiceAction::Start:
      return "Démarrer le service";
    case TVeltra_ServiceAction::Stop:
      break;
  }
  return "Arrêter le service";
}

void TVeltra_ServiceControl::Poll(const std::string& Name) {
  TKvServiceManager* Manager = &FServices.Manager;
  const TKvProgramFolder* Folder = &FServices.Folder;
  // The job reaches the manager and folder through pointers into FServices; Name is copied because
  // the caller's string may be gone when the job runs.
  FServices.Worker.StartOrReplace(
      VeltraServiceLanes::Poll, [this, Manager, Folder, Name](TVeltra_Job&) -> TVeltra_Worker::TLanding {
        const TVeltra_ServicePoll P = VeltraPollService(*Manager, *Folder, Name);
        return [this, P] {
          TVeltra_ServiceView V = P.View;
          if (!P.Status.Answered) {
            // No answer is no state: the page says so, the log once.
            const bool NoManager = P.Status.Error == "systemctl not found";
            V.StateText = NoManager ? VeltraServiceControlTexts::NoManager : VeltraServiceControlTexts::Unknown;
            // An error is logged only when it differs from the last one. A state that can be read
            // clears the remembered error, so the next failure is logged again.
            if (P.Status.Error != FLastPollError) {
              FLastPollError = P.Status.Error;
              if (FServices.AddLog) FServices.AddLog("Config- " + V.StateText + " (" + P.Status.Error + ")", true);
            }
          } else {
            FLastPollError.clear();
          }
          FServices.View.ShowService(V);
        };
      });
}

void TVeltra_ServiceControl::Act(TVeltra_ServiceAction Action, const std::string& Name) {
  using A = TVeltra_ServiceAction;
  const std::string Head = std::string("Config- ") + ActionText(Action) + " " + Name;
  auto Log = [this](const std::string& Text, bool IsError) {
    if (FServices.AddLog) FServices.AddLog(Text, IsError);
  };
  // A second press during a running install, start, stop or uninstall is refused here rather than
  // queued behind it.
  if (FServices.Worker.Busy(VeltraLanes::Service)) {
    Log(Head + ": une commande du service est déjà en cours", true);
    return;
  }
  // The service program reads the settings file it is installed with.
  if (Action == A::Install && !FServices.View.SaveSettings()) {
    Log(Head + ": la configuration n'a pas pu être sauvée, le service n'est pas installé", true);
    return;
  }
  const TKvProgramFolder* Folder = &FServices.Folder;
  TKvShell* Shell = &FServices.Shell;
  TKvServiceManager* Manager = &FServices.Manager;
  const std::string Program = VeltraProgramNames(TVeltra_Program::Pontil).File;
  // Checked on the user-interface thread to decide the plan; the job looks in the folder again,
  // because the file may change in between.
  const bool Present = VeltraFindInFolder(*Folder, Program).has_value();
  // Installing and starting fetch a missing program; uninstalling runs the one there is.
  const bool NeedsProgram = Action == A::Install || Action == A::Start || (Action == A::Uninstall && Present);
  // Only Install and Start download, and only when the program is absent; Uninstall with no
  // program present runs its commands without any program check.
  const bool Fetch = NeedsProgram && Action != A::Uninstall && !Present;
  // The download settings are taken now, on the user-interface thread, and copied into the job;
  // without PrepareFetch they are default-constructed.
  const TVeltra_ConfigFetch Download = FServices.PrepareFetch ? FServices.PrepareFetch() : TVeltra_ConfigFetch{};
  FServices.Worker.Queue(VeltraLanes::Service, [=, this](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
    TActionOutcome Out;
    // Posts a log line to the user-interface thread while the job still runs, so download progress
    // appears before the outcome.
    auto Say = [&Job, this](const std::string& Text, bool IsError) {
      Job.Post([this, Text, IsError] {
        if (FServices.AddLog) FServices.AddLog(Text, IsError);
      });
    };
    // The landing copies Out at the moment Land is called, so every line must be pushed before the
    // return that calls it.
    auto Land = [this, &Out, Name]() -> TVeltra_Worker::TLanding {
      return [this, Out, Name] {
        for (const TLine& L : Out.Lines)
          if (FServices.AddLog) FServices.AddLog(L.Text, L.IsError);
        // A state text means the commands never ran, so it stands on the label instead of a poll;
        // otherwise the page is polled, but only while it is shown.
        if (Out.StateText) FServices.View.SetStateText(*Out.StateText);
        // The outcome shows on the page at once.
        else if (FServices.View.PageShown()) Poll(Name);
      };
    };
    std::optional<std::string> Path = VeltraFindInFolder(*Folder, Program);
    if (Fetch && !Path) {
      // A download without a configured folder fails at once, without contacting the update host.
      if (!Download.Folder || !VeltraFetchServiceProgram(*Download.MakeClient(Job), Download.UpdateHost, *Folder,
                                                         Download.Verifier, Say)) {
        Out.StateText = VeltraServiceTexts::ProgramNotFetched;
        return Land();
      }
      // The path is looked up again after a successful fetch; if the file is still absent, the
      // NeedsProgram check below reports it missing.
      Path = VeltraFindInFolder(*Folder, Program);
    }
    if (NeedsProgram) {
      if (!Path) {
        Out.StateText = VeltraServiceTexts::ProgramMissing;
        return Land();
      }
      // The program runs with administrator rights: only the provider's.
      const TVeltra_VerifiedProgram P = VeltraMakeRunnable(Download.Verifier, *Path, Folder->FileSystem());
      if (!P) {
        Out.Lines.push_back({"Config- " + P.Message, true});
        Out.StateText = P.Message;
        return Land();
      }
    }
    // No command list means an invalid service name or no service manager; the label is left for
    // the next poll.
    const auto Commands = VeltraServiceCommands(Action, *Manager, *Folder, Name);
    if (!Commands) {
      Out.Lines.push_back(
          {Head + ": nom de service invalide ou gestionnaire de services introuvable", true});
      return Land();
    }
    // All of the action's commands go through one elevation, bounded by kCommandMs and cancellable
    // with the job.
    const TKvElevatedRun R = Shell->RunElevated(*Commands, kCommandMs, Job.CancelHandle());
    if (R.Result != TKvElevation::Accepted) {
      Out.Lines.push_back(
          {Head + ": élévation " + KvElevationText(R.Result) + (R.Error.empty() ? "" : " (" + R.Error + ")"), true});
      return Land();
    }
    bool Ok = true;
    std::string Said;  // what the commands that went well wrote on their standard error
    // R.Commands can hold fewer results than there were commands; a result past the command list
    // gets an empty command text.
    for (size_t I = 0; I < R.Commands.size(); ++I) {
      const TKvProcessResult& C = R.Commands[I];
      const std::string Line = I < Commands->size() ? CommandText((*Commands)[I]) : std::string();
      const std::string Errors = VeltraCommandErrorsText(C);
      if (C.Succeeded()) {
        // Standard-error text from commands that succeeded is gathered, "; "-separated, for the
        // final "fait" line.
        if (!Errors.empty()) Said += (Said.empty() ? "" : "; ") + Line + ": " + Errors;
        continue;
      }
      Ok = false;
      // A command killed by a signal reports the signal, a normal exit reports its code, and one
      // still running reports the limit (120000 ms gives "120 s").
      Out.Lines.push_back({Head + ": " + Line +
                               (C.Exited ? (C.Signal != 0 ? " a été arrêté par le signal " + std::to_string(C.Signal)
                                                          : " a terminé avec le code " + std::to_string(C.ExitCode))
                                         : " n'est pas terminé après " + std::to_string(kCommandMs / 1000) + " s") +
                               (Errors.empty() ? "" : " (" + Errors + ")"),
                           true});
    }
    // "fait" is logged only when no command failed and every command produced a result.
    if (Ok && R.Commands.size() == Commands->size())
      Out.Lines.push_back({Head + ": fait" + (Said.empty() ? "" : " (" + Said + ")"), false});
    return Land();
  });
}

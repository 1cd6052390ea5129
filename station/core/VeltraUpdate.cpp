/*
 * Runs the update check and the support tool. Run asks the update host for the station's date and
 * then lets UpdateSteps download newer or missing program copies, swap each new copy through
 * VeltraSwapProgram in the order Docara, Pontil, Veltra, and restart the transfer service after
 * Pontil's swap. The workstation report is sent at the end of every run whose first query got an
 * answer. The copying constructor lets worker jobs run the same setup with a client and log of
 * their own. The Start functions queue such copies on the worker's lanes, and their landing
 * functions bring results back to the user-interface thread.
 */
#include "station/core/VeltraUpdate.h"

#include <stdexcept>

#include "station/core/VeltraPontilService.h"
#include "station/core/VeltraText.h"

namespace {

// A failure of the update steps that is not the network's or a file's.
class EVeltra_UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string NameOf(TVeltra_Program P) { return VeltraProgramNames(P).Name; }

// What the log says of a command that did not end well.
std::string Outcome(const TKvProcessResult& P) {
  if (!P.Started) return P.Error.empty() ? "non démarré" : P.Error;
  // A command that has not exited was still running when the RestartCommandMs limit ran out; with
  // 60000 ms the text reads "60 s".
  if (!P.Exited)
    return "toujours en cours après " + std::to_string(VeltraUpdateSchedule::RestartCommandMs / 1000) + " s";
  if (P.Signal != 0) return "arrêté par le signal " + std::to_string(P.Signal);
  return "code de sortie " + std::to_string(P.ExitCode);
}

// Only the program's file name is shown, then each argument after a space: "/bin/tool" with the
// arguments "a" and "b" gives "tool a b".
std::string CommandText(const TKvCommand& C) {
  std::string T = KvExtractFileName(C.Program);
  for (const std::string& A : C.Args) T += " " + A;
  return T;
}

}  // namespace

// The tables are built once and live for the whole program. Pontil's ProgramNotMoved is null, and
// VeltraSwapProgram reads that as "a failed rename is not a stop".
const TVeltra_SwapTexts& VeltraSwapTexts(TVeltra_Program P) {
  static const TVeltra_SwapTexts Docara{
      "Veltra - Mise à jour  de DOCARA",
      "Veltra - delete Docara.old",
      "Veltra - impossible de delete Docara.old",
      "Veltra - rename Docara.exe to Docara.old",
      "Veltra - impossible de rename Docara.exe to Docara.old",
      "Veltra - rename Docaranew.exe to Docara.exe",
      "Veltra - impossible de rename Docaranew.exe to Docara.exe",
  };
  static const TVeltra_SwapTexts Pontil{
      "Veltra - Mise à jour  de Pontil",
      "Veltra - delete Pontil.old",
      "Veltra - impossible de delete Pontil.old",
      "Veltra - rename Pontil.exe to Pontil.old",
      nullptr,
      "Veltra - rename Pontilnew.exe to Pontil.exe",
      "Veltra - impossible de rename Pontilnew.exe to Pontil.exe",
  };
  static const TVeltra_SwapTexts Veltra{
      "Veltra - Mise à jour de Veltra",
      "Veltra - delete Veltra.old",
      "Veltra - impossible de delete Veltra.old",
      "Veltra - rename Veltra.exe to Veltra.old",
      "Veltra - impossible de rename Veltra.exe to Veltra.old",
      "Veltra - rename Veltranew.exe to Veltra.exe",
      "Veltra - impossible de rename Veltranew.exe to Veltra.exe",
  };
  switch (P) {
    case TVeltra_Program::Docara:
      return Docara;
    case TVeltra_Program::Pontil:
      return Pontil;
    case TVeltra_Program::Veltra:
      // Falls through to Veltra's texts, so any value other than Docara or Pontil gets them.
      break;
  }
  return Veltra;
}

TVeltra_SwapOutcome VeltraSwapProgram(TVeltra_Program P, const TKvProgramFolder& Folder,
                                      const TVeltra_ProgramVerifier& Verifier, const TVeltra_LogFn& AddLog) {
  const TVeltra_ProgramNames& N = VeltraProgramNames(P);
  const TVeltra_SwapTexts& T = VeltraSwapTexts(P);
  TKvFileSystem& Fs = Folder.FileSystem();
  auto Log = [&AddLog](const std::string& Text, bool IsError) {
    if (AddLog) AddLog(Text, IsError);
  };
  const std::string NewCopy = Folder.Path(N.NewCopy), OldCopy = Folder.Path(N.OldCopy), Program = Folder.Path(N.File);
  Log(T.Heading, false);
  // Read once: these bytes, and no later state of the file, are what goes in.
  const TVeltra_VerifiedProgram Checked = Verifier.VerifyFile(NewCopy);
  // A copy that fails the check returns before any file is touched, so the new copy stays where it
  // is.
  if (!Checked) {
    Log(Checked.Message, true);
    return TVeltra_SwapOutcome::NotVerified;
  }
  // The old copy is removed first because the program file is then moved onto its name. If it
  // cannot be removed, nothing else happens.
  if (Fs.PathExists(OldCopy)) {
    if (!Fs.DeleteFile(OldCopy)) {
      Log(T.OldNotRemoved, true);
      return TVeltra_SwapOutcome::OldNotRemoved;
    }
    Log(T.OldRemoved, false);
  }
  const bool Moved = Fs.MoveFile(Program, OldCopy);
  if (Moved) {
    Log(T.ProgramMoved, false);
  } else if (T.ProgramNotMoved) {
    Log(T.ProgramNotMoved, true);
    return TVeltra_SwapOutcome::ProgramNotMoved;
  }
  try {
    // The bytes kept in Checked are written, not the new copy read again.
    VeltraPlaceVerifiedProgram(Checked, Program, false, Fs);
  } catch (const std::exception&) {
    Log(T.NewNotInPlace, true);
    // The program file is not left missing: the next run would delete its
    // only copy as the old one.
    if (Moved && Fs.MoveFile(OldCopy, Program))
      Log("Veltra - rename " + std::string(N.Name) + ".old to " + N.File, false);
    // The new copy is kept, so the next run's Swap step tries again.
    return TVeltra_SwapOutcome::NewNotInPlace;
  }
  Log(T.NewInPlace, false);
  // A new copy that cannot be deleted is only logged: the outcome is still Swapped, and the next
  // run swaps it again because it still exists.
  if (!Fs.DeleteFile(NewCopy)) Log("Veltra - impossible de delete " + std::string(N.NewCopy), true);
  return TVeltra_SwapOutcome::Swapped;
}

TVeltra_UpdateSettings VeltraUpdateSettings(const TVeltra_ConfigValues& V) {
  TVeltra_UpdateSettings S;
  S.UpdateHost = V.urlmaj.Text;
  S.ServiceSuffix = V.serviceName;
  // One user code per slot, in slot order.
  for (const TVeltra_Slot& Slot : V.Slots) S.UserCodes.push_back(Slot.o);
  return S;
}

// The answer of the update host to a HEAD of one program.
struct TVeltra_UpdateCheck::TServerDate {
  std::string File;
  int Status = 0;
  std::string Text;  // the "Update" header of a 2xx answer; empty when none
  // Only a 2xx status counts as an answer. Any other status leaves Text empty, so no download
  // follows.
  bool Answered() const { return Status >= 200 && Status <= 299; }
  // The date, when the answer gave one; raises when it is not a date of the
  // one format "yyyy.mm.dd hh:nn:ss", the only one whose texts compare in
  // the order of time.
  std::optional<TKvDateTime> Date() const {
    // No "Update" header gives no date, and NewerThan is then false.
    if (Text.empty()) return std::nullopt;
    TKvDateTime T;
    if (!VeltraParseDateText(Text, T))
      throw EVeltra_UpdateError("Date de mise à jour de " + File + " invalide: \"" + Text.substr(0, 64) + "\"");
    return T;
  }
  // Newer than a local file of that date.
  bool NewerThan(const std::optional<TKvDateTime>& Local) const {
    // Date() runs first, so a malformed header raises here. The comparison is between texts: both
    // use fixed-width fields from year down to second, so text order is time order.
    return Date().has_value() && Text > VeltraDateText(Local);
  }
};

TVeltra_UpdateCheck::TVeltra_UpdateCheck(TKvHTTPSClient& Client, const TKvProgramFolder& Folder, TKvShell& Shell,
                                         TVeltra_LogFn AddLog)
    : FClient(Client), FFolder(Folder), FShell(Shell), FAddLog(std::move(AddLog)) {
  // A manager and a report of its own are made at once, so FManager and FReport are never null.
  SetServiceManager(nullptr);
  SetReport(nullptr);
}

TVeltra_UpdateCheck::TVeltra_UpdateCheck(const TVeltra_UpdateCheck& Config, TKvHTTPSClient& Client,
                                         TVeltra_LogFn AddLog)
    : FClient(Client),
      FFolder(Config.FFolder),
      FShell(Config.FShell),
      FAddLog(std::move(AddLog)),
      FVerifier(Config.FVerifier),
      FCredentialsFile(Config.FCredentialsFile) {
  // A copy shares the manager and report only when Config was given outside ones. Config's own
  // ones stay with Config, and the copy makes new ones, with the report bound to the copy's client
  // and log.
  SetServiceManager(Config.FManager == Config.FOwnManager.get() ? nullptr : Config.FManager);
  SetReport(Config.FReport == Config.FOwnReport.get() ? nullptr : Config.FReport);
}

TVeltra_UpdateCheck::~TVeltra_UpdateCheck() = default;

void TVeltra_UpdateCheck::SetServiceManager(TKvServiceManager* M) {
  if (!M) {
    // Made only once: a later nullptr falls back to the same owned manager.
    if (!FOwnManager) FOwnManager = std::make_unique<TKvSystemdServiceManager>();
    M = FOwnManager.get();
  }
  FManager = M;
}

void TVeltra_UpdateCheck::SetReport(TVeltra_WorkstationReport* R) {
  if (!R) {
    if (!FOwnReport) FOwnReport = std::make_unique<TVeltra_WorkstationReport>(FClient, FFolder, FAddLog);
    R = FOwnReport.get();
  }
  FReport = R;
}

TVeltra_UpdateCheck::TServerDate TVeltra_UpdateCheck::Head(const std::string& UpdateHost, TVeltra_Program P) {
  TServerDate D;
  D.File = VeltraProgramNames(P).File;
  // A failure of the client itself raises out of Head. Run catches it for the first query, and
  // UpdateSteps lets it end the steps.
  D.Status = FClient.Head(VeltraProviderFileURL(UpdateHost, D.File));
  if (!D.Answered()) {
    FAddLog(D.File + ": le serveur de mise à jour a répondu " + std::to_string(D.Status), true);
    return D;
  }
  // Text stays empty when the answer has no such header.
  FClient.FindHeaderValue("Update", D.Text);
  return D;
}

void TVeltra_UpdateCheck::Download(const std::string& UpdateHost, TVeltra_Program P, const TServerDate& Date,
                                   TVeltra_UpdateRun& Run) {
  const TVeltra_ProgramNames& N = VeltraProgramNames(P);
  FAddLog("Téléchargement de " + NameOf(P), false);
  // Saved as it came, without the run bit: the swap checks it.
  TVeltra_DownloadOptions O;
  // For a missing Pontil only Answered was checked before this, so a malformed date raises here
  // and nothing is downloaded.
  O.FileDate = Date.Date();
  O.FileSystem = &FFolder.FileSystem();
  O.OnReceived = [&] { FAddLog("Enregistrement de " + NameOf(P), false); };
  VeltraDownloadFile(FClient, VeltraProviderFileURL(UpdateHost, N.File), FFolder.Path(N.NewCopy), O);
  // Recorded only when VeltraDownloadFile returned without raising.
  Run.Downloaded.push_back(P);
}

void TVeltra_UpdateCheck::UpdateSteps(const TVeltra_UpdateSettings& Settings, const TServerDate& Station,
                                      TVeltra_UpdateRun& Run) {
  TKvFileSystem& Fs = FFolder.FileSystem();
  const std::string& Host = Settings.UpdateHost;
  auto Exists = [&](TVeltra_Program P) { return VeltraFindInFolder(FFolder, VeltraProgramNames(P).File).has_value(); };
  auto NewCopyExists = [&](TVeltra_Program P) { return Fs.FileExists(FFolder.Path(VeltraProgramNames(P).NewCopy)); };
  auto LocalDate = [&](TVeltra_Program P) { return VeltraReadProgramFile(FFolder, VeltraProgramNames(P).File).Date; };

  // The station itself, on the answer of the version query.
  const auto StationDate = LocalDate(TVeltra_Program::Veltra);
  // The station's own file must give a date; without one the steps stop before anything is
  // downloaded.
  if (!StationDate)
    throw EVeltra_UpdateError("Date de Veltra.exe illisible: le fichier est absent du dossier du programme");
  // Station is the answer Run already got, so the station costs no second HEAD.
  if (Station.NewerThan(StationDate)) Download(Host, TVeltra_Program::Veltra, Station, Run);

  // The transfer service; a missing one is fetched on its own date.
  if (Exists(TVeltra_Program::Pontil)) {
    FAddLog("Vérifier mise à jour de Pontil", false);
    const TServerDate D = Head(Host, TVeltra_Program::Pontil);
    if (D.NewerThan(LocalDate(TVeltra_Program::Pontil))) Download(Host, TVeltra_Program::Pontil, D, Run);
  } else {
    const TServerDate D = Head(Host, TVeltra_Program::Pontil);
    // A missing service is downloaded on any 2xx answer, with or without a date.
    if (D.Answered()) Download(Host, TVeltra_Program::Pontil, D, Run);
  }

  // The scanning program only when it is there: the scan fetches a missing one.
  if (Exists(TVeltra_Program::Docara)) {
    FAddLog("Vérifier mise à jour de Docara", false);
    const TServerDate D = Head(Host, TVeltra_Program::Docara);
    if (D.NewerThan(LocalDate(TVeltra_Program::Docara))) Download(Host, TVeltra_Program::Docara, D, Run);
  }

  // A new copy left by an earlier run is swapped too. True means a swap was tried, whatever its
  // outcome.
  auto Swap = [&](TVeltra_Program P) {
    if (!NewCopyExists(P)) return false;
    Run.Swaps.emplace_back(P, VeltraSwapProgram(P, FFolder, FVerifier, FAddLog));
    return true;
  };
  Swap(TVeltra_Program::Docara);
  // The service is restarted whatever came of its swap; handed over, the
  // run does not wait for it.
  if (Swap(TVeltra_Program::Pontil)) {
    if (OnRestart) {
      FAddLog(VeltraUpdateTexts::Restart, false);
      OnRestart(Settings.ServiceSuffix);
      Run.RestartHandedOver = true;
    } else {
      // Without OnRestart the restart runs here and the run waits for it.
      Run.Restarted = RestartPontil(Settings.ServiceSuffix);
    }
  }
  // The running station goes on with its own copy: the new one runs from the next start.
  Swap(TVeltra_Program::Veltra);
}

TVeltra_UpdateRun TVeltra_UpdateCheck::Run(const TVeltra_UpdateSettings& Settings) {
  TVeltra_UpdateRun R;
  FAddLog("Vérifier mise à jour de Veltra", false);
  TServerDate Station;
  try {
    Station = Head(Settings.UpdateHost, TVeltra_Program::Veltra);
  } catch (const std::exception& E) {
    // No answer (or no host to ask): nothing else this run, no report.
    FAddLog(std::string(VeltraUpdateTexts::CheckFailed) + ": " + E.what(), true);
    // No version answer means no update steps and no report, and VersionQueried stays false.
    return R;
  }
  R.VersionQueried = true;
  try {
    UpdateSteps(Settings, Station, R);
  } catch (const std::exception& E) {
    // A failure of the steps is recorded and logged, and the report below is still sent.
    R.Failure = E.what();
    FAddLog(E.what(), true);
  }
  // A report that cannot be built (no settings file) is logged and waits for the next run.
  R.ReportSent = FReport->Send(Settings.UserCodes, Settings.UpdateHost).Sent();
  return R;
}

TVeltra_UpdateRun TVeltra_UpdateCheck::TimermajTimer(TVeltra_Timer& Timer, const TVeltra_UpdateSettings& Settings) {
  // The timer is off during the run, so a tick cannot start a second run on top of this one.
  Timer.SetEnabled(false);
  TVeltra_UpdateRun R;
  try {
    R = Run(Settings);
  } catch (...) {
    // The timer is armed again whatever went wrong.
  }
  Timer.SetInterval(VeltraUpdateSchedule::PeriodMs);
  Timer.SetEnabled(true);
  return R;
}

bool TVeltra_UpdateCheck::RestartPontil(const std::string& Suffix, bool Announce) {
  if (Announce) FAddLog(VeltraUpdateTexts::Restart, false);
  const std::string Name = VeltraPontil::ServiceName(Suffix);
  auto Fail = [&](const std::string& Why) {
    FAddLog("Redémarrage du service " + Name + " impossible: " + Why, true);
    return false;
  };
  // Both commands are asked for before anything runs; a missing or empty one fails without asking
  // for elevation.
  const auto Stop = FManager->StopCommand(Name, TKvServiceWait::UntilDone);
  const auto Start = FManager->StartCommand(Name, TKvServiceWait::UntilDone);
  if (!Stop || !Start || Stop->Program.empty() || Start->Program.empty())
    return Fail("nom de service invalide ou gestionnaire de services introuvable");
  // Stop, then start, handed over together as one elevated run.
  const std::vector<TKvCommand> Commands{*Stop, *Start};
  const TKvElevatedRun R = FShell.RunElevated(Commands, VeltraUpdateSchedule::RestartCommandMs, FCancelFd);
  if (R.Result != TKvElevation::Accepted) {
    const std::string Text = KvElevationText(R.Result);
    // The error detail is added only when it says more than the elevation text.
    return Fail("élévation " + Text + (R.Error.empty() || R.Error == Text ? "" : " (" + R.Error + ")"));
  }
  std::string Said;  // what the commands wrote on their standard error
  for (size_t I = 0; I < Commands.size(); ++I) {
    // The results follow the commands' order; fewer results than commands means the rest never
    // started.
    if (I >= R.Commands.size()) return Fail(CommandText(Commands[I]) + ": non démarré");
    const std::string Errors = VeltraCommandErrorsText(R.Commands[I]);
    if (!R.Commands[I].Succeeded())
      return Fail(CommandText(Commands[I]) + ": " + Outcome(R.Commands[I]) + (Errors.empty() ? "" : " (" + Errors + ")"));
    // A command that succeeded but wrote on its standard error does not fail the restart; its text
    // goes in brackets on the success line.
    if (!Errors.empty()) Said += (Said.empty() ? "" : "; ") + CommandText(Commands[I]) + ": " + Errors;
  }
  FAddLog("Service " + Name + " redémarré" + (Said.empty() ? "" : " (" + Said + ")"), false);
  return true;
}

TVeltra_StartResult TVeltra_UpdateCheck::versioClick() {
  const std::string Local = FFolder.Path(VeltraProviderFiles::Mivex);
  TKvFileSystem& Fs = FFolder.FileSystem();
  // A failed download is silent: an earlier copy is started instead.
  try {
    TVeltra_CredentialsLoad C = VeltraLoadCredentials(Fs, FCredentialsFile);
    for (const std::string& P : C.Problems) FAddLog(P, true);
    const std::string Host = VeltraSupportHost(C.Values);
    // Credentials are sent only to a host that passes VeltraValidUpdateHost; any other host is
    // logged and no download is tried.
    if (VeltraValidUpdateHost(Host)) {
      TVeltra_CredentialsScope Scope(FClient, C.Values.SupportUser, C.Values.SupportPassword);
      TVeltra_DownloadOptions O;
      O.Verifier = &FVerifier;
      O.FileSystem = &Fs;
      VeltraDownloadFile(FClient, "https://" + Host + VeltraProviderFiles::MivexPath, Local, O);
    } else {
      FAddLog("Serveur d'assistance refusé: \"" + Host + "\" n'est pas un nom d'hôte[:port]", true);
    }
  } catch (const std::exception&) {
  }
  TVeltra_StartResult R;
  // The copy in the program folder is checked whether or not a download happened just now, so an
  // earlier copy can still start.
  const TVeltra_VerifiedProgram P = VeltraMakeRunnable(FVerifier, Local, Fs);
  if (!P) {
    R.Message = P.Message;
    return R;
  }
  TKvStartOptions O;
  O.WorkingDir = FFolder.Folder();
  // A failed start is not reported.
  R.Started = FShell.StartProgram({Local, {}}, O).Started;
  return R;
}

// ---------------------------------------------------------------------------
// Beside the user-interface thread.

namespace {

// One request's client, made on the user-interface thread like Template.
std::shared_ptr<TKvHTTPSClient> ClientLike(const TKvHTTPSClient& Template) {
  // Only the settings are copied, so each job gets a client of its own that nothing else uses.
  auto C = std::make_shared<TKvHTTPSClient>();
  C->SetSettings(Template.Settings());
  return C;
}

}  // namespace

void TVeltra_UpdateCheck::StartTimermaj(TVeltra_Worker& Worker, TVeltra_Timer& Timer,
                                        const TVeltra_UpdateSettings& Settings) {
  // While an update job is busy the tick changes nothing, not even the timer.
  if (Worker.Busy(VeltraUpdateLanes::Update)) return;
  Timer.SetEnabled(false);
  const auto Client = ClientLike(FClient);
  const auto Run = std::make_shared<TVeltra_UpdateCheck>(*this, *Client, Worker.UILog(FAddLog));
  // Restart is a separate copy, so the service job gets a cancel handle of its own. Client stays
  // alive through the shared pointers the lambdas capture.
  const auto Restart = std::make_shared<TVeltra_UpdateCheck>(*this, *Client, Worker.UILog(FAddLog));
  TVeltra_Worker* W = &Worker;
  Worker.Queue(
      VeltraUpdateLanes::Update, [Client, Run, Restart, Settings, W, &Timer](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
        Client->SetCancelFlag(&Job.CancelFlag());
        Run->SetCancelHandle(Job.CancelHandle());
        // Job is captured by reference, so this hook is cleared below before the job ends. The
        // restart is posted to the user-interface thread, which queues it on the service lane.
        Run->OnRestart = [&Job, W, Restart](const std::string& Suffix) {
          // Queued from the user-interface thread, after the lines of the run so far.
          Job.Post([W, Restart, Suffix] {
            W->Queue(VeltraLanes::Service, [Restart, Suffix](TVeltra_Job& J) -> TVeltra_Worker::TLanding {
              Restart->SetCancelHandle(J.CancelHandle());
              Restart->RestartPontil(Suffix, false);
              return nullptr;
            });
          });
        };
        try {
          Run->Run(Settings);
        } catch (...) {
          // The timer is armed again whatever went wrong.
        }
        // Cleared so that Run keeps no reference to the finished job.
        Run->OnRestart = nullptr;
        // Timer is captured by reference, so it must outlive the job. This landing re-arms it on
        // the user-interface thread.
        return [&Timer] {
          Timer.SetInterval(VeltraUpdateSchedule::PeriodMs);
          Timer.SetEnabled(true);
        };
      });
}

void TVeltra_UpdateCheck::StartSupportTool(TVeltra_Worker& Worker,
                                           std::function<void(const TVeltra_StartResult&)> Done) {
  const auto Client = ClientLike(FClient);
  const auto Copy = std::make_shared<TVeltra_UpdateCheck>(*this, *Client, Worker.UILog(FAddLog));
  Worker.Start(VeltraUpdateLanes::Support,
               [Client, Copy, Done = std::move(Done)](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
                 Client->SetCancelFlag(&Job.CancelFlag());
                 const TVeltra_StartResult R = Copy->versioClick();
                 // The result is copied into the landing, and Done is called there only when it is
                 // set.
                 return [Done, R] {
                   if (Done) Done(R);
                 };
               });
}

void TVeltra_UpdateCheck::StartReport(TVeltra_Worker& Worker, const TVeltra_UpdateSettings& Settings) {
  const auto Client = ClientLike(FClient);
  const auto Copy = std::make_shared<TVeltra_UpdateCheck>(*this, *Client, Worker.UILog(FAddLog));
  // StartOrReplace keeps only the newest pending report when one is already under way.
  Worker.StartOrReplace(VeltraUpdateLanes::Report,
                        [Client, Copy, Settings](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
                          Client->SetCancelFlag(&Job.CancelFlag());
                          // The report's result is not used, and nothing lands afterwards.
                          Copy->Report().Send(Settings.UserCodes, Settings.UpdateHost);
                          return nullptr;
                        });
}

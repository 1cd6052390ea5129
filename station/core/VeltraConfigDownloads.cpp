/*
 * Sets up the configuration window's HTTPS clients and runs its downloads on worker lanes. Prepare
 * copies the window client's settings, the update host, the credentials file and the verifier into
 * a TVeltra_ConfigFetch. The lane job builds its own client from that with MakeClient, downloads,
 * and returns a landing that ends the bar and logs or reports the outcome. Progress goes through
 * one shared TVeltra_ProgressRelay, which merges lane reports into single posts to the view.
 */
#include "station/core/VeltraConfigDownloads.h"

#include <atomic>
#include <mutex>

#include "station/core/VeltraCredentials.h"
#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraIniLines.h"
#include "station/core/VeltraScan.h"
#include "station/core/VeltraText.h"

TVeltra_BasicCredentials VeltraReadBasicCredentials(TKvFileSystem& Fs, const std::string& Path) {
  const TVeltra_CredentialsLoad L = VeltraLoadCredentials(Fs, Path);
  // Only the two update fields of the credentials load are kept.
  return {L.Values.UpdateUser, L.Values.UpdatePassword};
}

void VeltraConfigureClient(TKvHTTPSClient& Client) {
  Client.SetSocketTimeout(5000);
  Client.SetHTTPVersion(TKvHTTPVersion::hv10);
  Client.RequestParameters().UserAgent = "Kovra";
}

void VeltraSetBasicCredentials(TKvHTTPSClient& Client, const TVeltra_BasicCredentials& Credentials) {
  Client.RequestParameters().Username = Credentials.User;
  Client.RequestParameters().Password = Credentials.Password;
}

TVeltra_Download VeltraDownloadBeta(TKvHTTPSClient& Client, const std::string& UpdateHost,
                                    const TKvProgramFolder& Folder, TVeltra_Program Program) {
  const std::string Name = VeltraProgramNames(Program).Beta;
  return VeltraDownloadProviderFile(Client, UpdateHost, Name, Folder.Path(Name));
}

bool VeltraFetchServiceProgram(TKvHTTPSClient& Client, const std::string& UpdateHost, const TKvProgramFolder& Folder,
                               const TVeltra_ProgramVerifier& Verifier,
                               const std::function<void(const std::string& Text, bool IsError)>& AddLog) {
  namespace T = VeltraServiceFetchTexts;
  const std::string Name = VeltraProgramNames(TVeltra_Program::Pontil).File;
  // Both lines are logged before any request; the host named is the default one even when
  // UpdateHost differs.
  AddLog(T::Missing, true);
  AddLog(std::string(T::Trying) + VeltraDefaults::UpdateHost, false);
  try {
    TVeltra_DownloadOptions O;
    O.Verifier = &Verifier;
    // The returned download is not used: success is the absence of an exception.
    VeltraDownloadProviderFile(Client, UpdateHost, Name, Folder.Path(Name), O);
  } catch (const std::exception& E) {
    AddLog(std::string("Config- ") + E.what(), true);
    AddLog(T::NotFetched, true);
    return false;
  }
  AddLog(T::Fetched, false);
  return true;
}

// ---------------------------------------------------------------------------

// The bar's newest value from a lane: one hand-over at a time, which then
// shows whatever is newest when it runs.
struct TVeltra_ProgressRelay : std::enable_shared_from_this<TVeltra_ProgressRelay> {
  explicit TVeltra_ProgressRelay(TVeltra_DownloadView& V) : View(V) {}
  TVeltra_DownloadView& View;
  std::mutex M;
  int64_t Total = 0, Current = 0;  // under M
  std::atomic<bool> Pending{false};

  void Report(TVeltra_Job& Job, int64_t T, int64_t C) {
    {
      std::lock_guard<std::mutex> L(M);
      Total = T;
      Current = C;
    }
    // Only the first report since the last hand-over posts: reports of 10, 20 and 30 bytes before
    // the view runs give one post that shows 30.
    if (Pending.exchange(true)) return;
    // The posted closure holds a shared reference that keeps the relay alive; shared_from_this
    // needs the relay to be owned by a shared_ptr, as make_shared in the constructor provides.
    Job.Post([Self = shared_from_this()] {
      // Cleared before the values are read, so a report that arrives meanwhile posts again rather
      // than being lost.
      Self->Pending = false;
      int64_t T = 0, C = 0;
      {
        std::lock_guard<std::mutex> L(Self->M);
        T = Self->Total;
        C = Self->Current;
      }
      Self->View.SetProgress(T, C);
    });
  }
};

std::unique_ptr<TKvHTTPSClient> TVeltra_ConfigFetch::MakeClient(TVeltra_Job& Job) const {
  auto C = std::make_unique<TKvHTTPSClient>();
  C->SetSettings(ClientSettings);
  // Credentials are read from the file here, on the lane, at each download.
  VeltraSetBasicCredentials(*C, VeltraReadBasicCredentials(Folder->FileSystem(), CredentialsFile));
  // The client watches the job's cancel flag.
  C->SetCancelFlag(&Job.CancelFlag());
  if (Progress)
    C->OnProgress = [P = Progress, &Job](TKvHTTPSClient*, int64_t Total, int64_t Current) {
      P->Report(Job, Total, Current);
    };
  return C;
}

TVeltra_ConfigDownloads::TVeltra_ConfigDownloads(TVeltra_ConfigDownloadServices Services)
    : FServices(std::move(Services)), FProgress(std::make_shared<TVeltra_ProgressRelay>(FServices.View)) {}

TVeltra_ConfigFetch TVeltra_ConfigDownloads::Prepare() const {
  TVeltra_ConfigFetch F;
  F.ClientSettings = FServices.Client.Settings();
  // A missing callback gives an empty value rather than a failure.
  F.CredentialsFile = FServices.CredentialsFile ? FServices.CredentialsFile() : std::string();
  F.UpdateHost = FServices.UpdateHost ? FServices.UpdateHost() : std::string();
  F.Verifier = FServices.Verifier ? FServices.Verifier() : TVeltra_ProgramVerifier();
  F.Folder = &FServices.Folder;
  F.Progress = FProgress;
  return F;
}

void TVeltra_ConfigDownloads::Beta(TVeltra_Program Program) {
  const std::string Name = VeltraProgramNames(Program).Beta;
  // While the lane is busy, the press is refused and logged as information, not as an error.
  if (FServices.Worker.Busy(VeltraConfigLanes::Beta)) {
    FServices.AddLog("Config- " + Name + ": un téléchargement est déjà en cours", false);
    return;
  }
  const TVeltra_ConfigFetch F = Prepare();
  TVeltra_DownloadView* View = &FServices.View;
  const auto Log = FServices.AddLog;
  FServices.Worker.Start(VeltraConfigLanes::Beta, [F, Program, Name, View, Log](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
    std::string Error;
    try {
      VeltraDownloadBeta(*F.MakeClient(Job), F.UpdateHost, *F.Folder, Program);
    } catch (const std::exception& E) {
      Error = E.what();
    }
    return [View, Log, Name, Error] {
      // The bar is ended before either outcome is shown, with Whole false on failure.
      View->EndProgress(Error.empty());
      // A failure goes to the general error report; the beta file is never run.
      if (!Error.empty()) View->ReportError(Error);
      else Log("Config- " + Name + " récupéré", false);
    };
  });
}

void TVeltra_ConfigDownloads::FetchScanningProgram(bool SourceChosen) {
  if (!SourceChosen) return;
  // Nothing is fetched when no source is chosen, when the scanning program is already in the
  // folder, or when a fetch runs.
  if (VeltraFindInFolder(FServices.Folder, VeltraProgramNames(TVeltra_Program::Docara).File)) return;
  if (FServices.Worker.Busy(VeltraConfigLanes::ScanningProgram)) return;
  const TVeltra_ConfigFetch F = Prepare();
  TVeltra_DownloadView* View = &FServices.View;
  const auto Log = FServices.AddLog;
  // Shown before the job starts and hidden only by its landing, so it stays up until the outcome
  // is known.
  View->ShowFetching(true);
  FServices.Worker.Start(VeltraConfigLanes::ScanningProgram, [F, View, Log](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
    std::string Error;
    try {
      // The verifier decides whether the downloaded program is saved.
      VeltraDownloadDocara(*F.MakeClient(Job), F.UpdateHost, *F.Folder, F.Verifier);
    } catch (const std::exception& E) {
      Error = E.what();
    }
    return [View, Log, Error] {
      View->ShowFetching(false);
      View->EndProgress(Error.empty());
      if (Error.empty()) Log("Config- Docara.exe récupéré", false);
      else Log("Config- Docara.exe n'a pas pu être récupéré: " + Error, true);
    };
  });
}

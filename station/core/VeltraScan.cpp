/*
 * Drives the scanning program from the main window's scan buttons and watch timer. NLumoClick
 * brings a running program's window forward. Otherwise, when the scan settings file exists, it
 * fetches a missing program (on the worker's Program lane when one is given, else at once) and
 * hands over to StartScan, which swaps in a newer copy, writes the job file and starts the
 * program. Watching wraps each step so that the watch restarts even when the step throws.
 * FFetching is shared by a click and the fetch's landing: while it is set, a press starts nothing
 * and Watching leaves the watch off.
 */
#include "station/core/VeltraScan.h"

#include <exception>

#include "station/core/VeltraDocuments.h"
#include "station/core/VeltraIniLines.h"
#include "station/core/VeltraUpdate.h"

void VeltraDownloadDocara(TKvHTTPSClient& Client, const std::string& UpdateHost, const TKvProgramFolder& Folder,
                          const TVeltra_ProgramVerifier& Verifier) {
  const std::string Name = VeltraProgramNames(TVeltra_Program::Docara).File;
  TVeltra_DownloadOptions O;
  O.Verifier = &Verifier;
  O.FileSystem = &Folder.FileSystem();
  VeltraDownloadProviderFile(Client, UpdateHost, Name, Folder.Path(Name), O);
}

TVeltra_ScanControl::TVeltra_ScanControl(TVeltra_ScanServices Services) : FServices(std::move(Services)) {}

void TVeltra_ScanControl::Log(const std::string& Text, bool IsError) {
  if (FServices.AddLog) FServices.AddLog(Text, IsError);
}

void TVeltra_ScanControl::NLumoClick(bool Manual) {
  TVeltra_ScanView& V = FServices.View;
  // Running already: its window comes forward, nothing else starts.
  if (const auto W = FServices.Windows.TopLevelWindow(VeltraDocara::WindowTitle)) {
    FServices.Windows.ShowWindow(W->Id);
    // The buttons stay off and the watch restarts, so the buttons come back only once the window
    // is gone.
    V.SetButtons(false, false);
    V.SetWatch(true);
    return;
  }
  V.SetButtons(false, true);
  // The fetch under way starts its own scan once it has landed.
  if (FFetching) return;
  Watching([&] {
    const TKvProgramFolder& Folder = FServices.Folder;
    // Without the scan settings file nothing starts, but Watching still turns the watch on, and
    // its next tick re-enables the buttons when no window is found.
    if (!Folder.FileSystem().FileExists(FServices.ScanSettingsPath)) return;
    if (!VeltraFindInFolder(Folder, VeltraProgramNames(TVeltra_Program::Docara).File)) {
      Log(VeltraScanTexts::Downloading);
      // FetchThenScan records the queued fetch in FFetching before Watching checks it, so the
      // watch stays off until the landing.
      if (FServices.Worker) {
        FetchThenScan(Manual);
        return;
      }
      // Without a worker the download blocks this thread, and a failure escapes through Watching
      // after the watch has been restarted.
      VeltraDownloadDocara(FServices.Client, FServices.UpdateHost ? FServices.UpdateHost() : std::string(), Folder,
                           FVerifier);
      Log(VeltraScanTexts::Saving);
    }
    StartScan(Manual);
  });
}

void TVeltra_ScanControl::Watching(const std::function<void()>& Step) {
  TVeltra_ScanView& V = FServices.View;
  try {
    Step();
  } catch (...) {
    // On a throw only the watch is restarted, and the buttons keep whatever the step left them at.
    V.SetWatch(true);
    throw;
  }
  // A fetch under way keeps the buttons off, without the watch that would bring them back.
  if (FFetching) return;
  V.SetButtons(false, true);
  V.SetWatch(true);
}

void TVeltra_ScanControl::FetchThenScan(bool Manual) {
  // These are copies because the job body uses only them beside the user-interface thread; this is
  // used only in the landing.
  const TKvHTTPSSettings Settings = FServices.Client.Settings();
  const std::string Host = FServices.UpdateHost ? FServices.UpdateHost() : std::string();
  const TKvProgramFolder* Folder = &FServices.Folder;
  const TVeltra_ProgramVerifier Verifier = FVerifier;
  // Behind a fetch of the save's, if one is under way: then nothing is fetched again.
  // Until its result is back, a press starts nothing more.
  FFetching = FServices.Worker->Queue(VeltraScanLanes::Program, [=, this](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
    std::exception_ptr Failed;
    try {
      if (!VeltraFindInFolder(*Folder, VeltraProgramNames(TVeltra_Program::Docara).File)) {
        // A fresh client with the main client's settings, which the job's cancel flag can stop.
        TKvHTTPSClient Client;
        Client.SetSettings(Settings);
        Client.SetCancelFlag(&Job.CancelFlag());
        VeltraDownloadDocara(Client, Host, *Folder, Verifier);
      }
    } catch (...) {
      // The failure is captured rather than thrown on the worker, and the landing rethrows it on
      // the user-interface thread.
      Failed = std::current_exception();
    }
    // The landing captures this, so the control must still exist when the landing runs.
    return [this, Manual, Failed] {
      // Cleared before Watching, so that Watching turns the watch on once this step ends.
      FFetching = false;
      Watching([&] {
        // Rethrown inside Watching, so the watch is on again before the error leaves the landing.
        if (Failed) std::rethrow_exception(Failed);
        Log(VeltraScanTexts::Saving);
        // The scan settings may have gone meanwhile (a save without a source).
        if (FServices.Folder.FileSystem().FileExists(FServices.ScanSettingsPath)) StartScan(Manual);
      });
    };
  });
}

bool TVeltra_ScanControl::StartScan(bool Manual) {
  const TKvProgramFolder& Folder = FServices.Folder;
  TKvFileSystem& Fs = Folder.FileSystem();
  const TVeltra_ProgramNames& N = VeltraProgramNames(TVeltra_Program::Docara);
  // A newer copy left by the update check: in place only once it passes, the former copy kept.
  if (VeltraFindInFolder(Folder, N.NewCopy)) {
    try {
      VeltraSwapProgram(TVeltra_Program::Docara, Folder, FVerifier, FServices.AddLog);
    } catch (const std::exception& E) {
      // A failed swap is logged and the scan goes on with the copy already in place.
      Log(E.what(), true);
    }
  }

  const TVeltra_IniLines Settings = TVeltra_IniLines::Load(Fs, FServices.ScanSettingsPath);
  const std::optional<std::string> Directory = FServices.View.AccountFolder();
  // With no account folder, no job is written and nothing starts.
  if (!Directory) return false;
  const TVeltra_ScanJob Job = VeltraBuildScanJob(Settings, FServices.View.Panel(), Manual, *Directory);
  if (!Job.Lossless) {
    // Docara would look for another folder than the account's.
    Log(std::string(VeltraDocara::JobFile) + " ne peut pas contenir le dossier " + *Directory +
            " (caractères hors Windows-1252): numérisation annulée",
        true);
    return false;
  }
  // Reached only when every line converted without loss; the file is replaced atomically through
  // the folder's file system.
  Fs.WriteFileAtomic(Folder.Path(VeltraDocara::JobFile), Job.Bytes);

  // The panel is rebuilt from the settings: only recto and plateau are taken, each true only for
  // "O", and the other fields keep a default-constructed panel's values.
  TVeltra_ScanPanel P;
  P.recto = Settings.Values("ScanRecto") == "O";
  P.plateau = Settings.Values("ScanPlateau") == "O";
  FServices.View.SetPanel(P);

  // The program is hidden only for exactly "O"; any other value shows it.
  const bool Hidden = Settings.Values(VeltraDocara::HiddenKey) == "O";
  const TVeltra_StartResult R = VeltraStartDocara(FServices.Shell, Folder, FVerifier, Hidden);
  if (!R.Started) Log(R.Message, true);
  return R.Started;
}

// While the window exists the buttons stay off; once it is gone they come back and the watch stops
// itself, so each start or fetch must turn the watch on again.
void TVeltra_ScanControl::TimerscanTimer() {
  TVeltra_ScanView& V = FServices.View;
  if (FServices.Windows.FindTopLevelWindow(VeltraDocara::WindowTitle)) {
    V.SetButtons(false, true);
    return;
  }
  V.SetButtons(true, false);
  V.SetWatch(false);
}

void TVeltra_ScanControl::killdocaraClick() {
  const TKvEndedPrograms R = FServices.Shell.EndPrograms(VeltraDocara::ImageName);
  Log("Arrêt forcé de la numérisation: " + std::to_string(R.Ended) + " processus " + VeltraDocara::ImageName +
      " arrêté(s)");
  // The failed count gets its own line, logged as an error, only when some process could not be
  // ended.
  if (R.Failed > 0)
    Log("Arrêt forcé de la numérisation: " + std::to_string(R.Failed) + " processus " + VeltraDocara::ImageName +
            " n'ont pas pu être arrêtés",
        true);
}

void TVeltra_ScanControl::AdvGlassButton1Click() {
  const std::optional<std::string> Directory = FServices.View.AccountFolder();
  if (!Directory) return;
  Log(*Directory);
  // The opening may run on the worker, so the callback holds its own copy of the folder path
  // instead of referring to the local Directory.
  VeltraOpenDocument(FServices.Worker, FServices.Shell, *Directory, [this, Dir = *Directory](bool Opened) {
    if (!Opened) Log("Impossible d'ouvrir le dossier " + Dir, true);
  });
}

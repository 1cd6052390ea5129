#pragma once
// The scanning program on the main window: the two scan buttons prepare the
// job file from the scan settings, the scan panel and the chosen account's
// folder, fetch the program when it is missing, put a newer copy left by the
// update check in place (only once it passes the provider's check, keeping
// the former copy), and start it once it passes the check; the watch timer
// brings the buttons back when its window has gone. The stop button ends
// this user's processes of the program at once; the folder button opens the
// account folder with the desktop's handler.
//
// Everything here runs on the user-interface thread but the fetch of a
// missing program and the folder's opening, which run beside it when a
// worker is given (the scan goes on once the program has landed); the
// windows plug their controls in through TVeltra_ScanView.
#include <functional>
#include <optional>
#include <string>

#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvShell.h"
#include "platform/os/KvWindowFinder.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraOutsidePrograms.h"
#include "station/core/VeltraScanJob.h"
#include "station/core/VeltraWorker.h"

namespace VeltraScanLanes {
// The fetch of the scanning program, by a scan or by a save of the settings.
inline constexpr const char* Program = "scanning-program";
}  // namespace VeltraScanLanes

namespace VeltraScanTexts {
inline constexpr const char* Downloading = "Téléchargement de Docara";
inline constexpr const char* Saving = "Enregistrement de Docara";
}  // namespace VeltraScanTexts

class TVeltra_ScanView {
 public:
  virtual ~TVeltra_ScanView() = default;
  virtual TVeltra_ScanPanel Panel() = 0;
  virtual void SetPanel(const TVeltra_ScanPanel& Panel) = 0;
  // Both scan buttons, and the "Numérisation en cours..." label.
  virtual void SetButtons(bool Enabled, bool InProgressShown) = 0;
  // The watch timer (Timerscan).
  virtual void SetWatch(bool On) = 0;
  // The chosen account's folder; nullopt when no slot holds the chosen
  // entry (the view has said so).
  virtual std::optional<std::string> AccountFolder() = 0;
};

struct TVeltra_ScanServices {
  const TKvProgramFolder& Folder;
  std::string ScanSettingsPath;  // the scan-settings file
  TKvShell& Shell;
  TKvWindowFinder& Windows;
  TKvHTTPSClient& Client;  // the main window's: a fetch beside the window gets one made like it
  std::function<std::string()> UpdateHost;
  TVeltra_ScanView& View;
  std::function<void(const std::string& Text, bool IsError)> AddLog;
  // Where the fetch and the folder button's opening run; none: at once.
  TVeltra_Worker* Worker = nullptr;
};

// "Docara.exe" from the update host into the program folder, saved only once
// it passes the check. Raises as VeltraDownloadFile does.
void VeltraDownloadDocara(TKvHTTPSClient& Client, const std::string& UpdateHost, const TKvProgramFolder& Folder,
                          const TVeltra_ProgramVerifier& Verifier);

class TVeltra_ScanControl {
 public:
  explicit TVeltra_ScanControl(TVeltra_ScanServices Services);

  // Who signs the scanning program (the provider's key of this build by default).
  void SetVerifier(TVeltra_ProgramVerifier V) { FVerifier = std::move(V); }
  const TVeltra_ProgramVerifier& Verifier() const { return FVerifier; }

  // A scan button: Manual for "Numérisation Manuelle". A missing program is
  // fetched first, the buttons off and the watch stopped meanwhile; a press
  // then starts nothing more. A failed download raises (out of here, or out
  // of its landing for the crash reporter), once the watch runs again.
  void NLumoClick(bool Manual);
  // A tick of the watch.
  void TimerscanTimer();
  // The stop button: this user's processes of the program end at once.
  void killdocaraClick();
  // The folder button.
  void AdvGlassButton1Click();

 private:
  bool DocaraWindowShown();
  void Log(const std::string& Text, bool IsError = false);
  // The scan from the program on: its newer copy, the job file, the start.
  bool StartScan(bool Manual);
  // Runs Step; whatever happens, the watch brings the buttons back once no window is there.
  void Watching(const std::function<void()>& Step);
  void FetchThenScan(bool Manual);

  TVeltra_ScanServices FServices;
  TVeltra_ProgramVerifier FVerifier;
  bool FFetching = false;
};

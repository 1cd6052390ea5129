#pragma once
// The installation of a new workstation from a running station that has no
// settings file: the current program file is fetched from the update host
// into the chosen folder, a one-line marker is left at the place of the
// future settings file, and the installed program is started with
// administrator rights; its first start finds the marker and writes the full
// settings file.
//
// Nothing in the folder changes until the program is whole and checked: it
// is downloaded into a temporary file of the folder and verified there; only
// then is the former program kept as "veltra_old.exe", the new one renamed
// into place with the update host's date, the marker written and the program
// started. A failed request, a missing or unreadable date, a failed write or
// a program that fails the check leaves the folder's files as they were.
#include <functional>
#include <string>

#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvFileSystem.h"
#include "platform/os/KvShell.h"
#include "station/core/VeltraConfigDownloads.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraRdpHandler.h"
#include "station/core/VeltraReport.h"
#include "station/core/VeltraWorker.h"

namespace VeltraInstallerTexts {
inline constexpr const char* RefusedFolder =
    "Le dossier d'installation contient des caractères indésirables!\r\nles espaces ou accents ne sont pas acceptés.";
inline constexpr const char* Trying = "Tentative de récupérer Veltra.exe sur ";
inline constexpr const char* NoServer = "Impossible de communiquer avec le serveur ";
inline constexpr const char* Restarting = "Redémarage du programme ";
inline constexpr const char* Rtss = "RTSS";     // ends the marker line inside the health network
inline constexpr const char* Done = "Terminé";  // the application title once installed
}  // namespace VeltraInstallerTexts

// The files of the installation folder.
namespace VeltraInstallerFiles {
inline constexpr const char* Program = "Veltra.exe";
inline constexpr const char* OldProgram = "veltra_old.exe";
inline constexpr const char* Settings = "Veltra.ini";  // the marker, then the settings file
// A settings file found there (not a marker) is kept under this name before
// the marker takes its place.
inline constexpr const char* OldSettings = "veltra_old.ini";
inline constexpr const char* Download = ".Veltra.exe.install";  // until it has passed the check
}  // namespace VeltraInstallerFiles

// What the installer reads and sets in its window: the folder field, the two
// server lists, the progress memo and the application title.
class TVeltra_InstallerView {
 public:
  virtual ~TVeltra_InstallerView() = default;
  // The folder field takes the folder as it is used.
  virtual void SetFolder(const std::string& Folder) = 0;
  // The SSH server list and the update-host list select entry 1 (inside the
  // health network) or entry 0; the update-host field's text then.
  virtual std::string SelectServers(bool Rtss) = 0;
  // That text, without selecting anything.
  virtual std::string ServerHost(bool Rtss) = 0;
  // A progress line.
  virtual void AddLine(const std::string& Line) = 0;
  // The memo's text becomes the marker's line.
  virtual void SetMarkerText(const std::string& Text) = 0;
  // The application title, set before the installed program starts so that
  // it does not take this process for a running instance.
  virtual void SetTitle(const std::string& Title) = 0;
};

struct TVeltra_InstallRequest {
  std::string Folder;  // the folder field's text as typed
  bool Rtss = false;   // "Je suis à l'intérieur du RTSS"
};

enum class TVeltra_InstallOutcome {
  RefusedFolder,   // a character outside the folder alphabet: nothing created
  FolderFailed,    // the folder could not be created (or is not a full path)
  NoServer,        // the HEAD got no 2xx answer: nothing written
  BadDate,         // no or unreadable "Update" date: nothing written
  DownloadFailed,  // the GET got no whole 2xx answer: nothing written
  NotVerified,     // the program failed the check: nothing written
  WriteFailed,     // a file of the folder could not be written: the former program kept in place
  Placed,          // the program and its marker in place, not started yet
  StartFailed,     // installed, but the elevated start was refused or failed
  Installed,       // installed and started
};

struct TVeltra_InstallResult {
  TVeltra_InstallOutcome Outcome = TVeltra_InstallOutcome::FolderFailed;
  std::string Folder;      // the installation folder, without a trailing separator
  std::string Program;     // the installed program file
  std::string MarkerText;  // the marker's line, once written
  std::string Message;     // what to show (or report), French
  // Shown in a message box; the other failures go to the general error
  // report. The reason of a failed request is logged as an error.
  bool IsMessage() const;
  // The program is in place with its marker (started or not).
  bool Installed() const;
};

struct TVeltra_InstallerServices {
  TKvHTTPSClient& Client;  // the configuration window's
  TKvFileSystem& Fs;
  const TVeltra_ProgramVerifier& Verifier;
  TKvShell& Shell;
  TVeltra_LogFn AddLog;  // what the messages do not say, as errors
  // Where the handler of the connection files is registered once the program
  // is in place (a failure is logged; the installation goes on).
  TKvDocumentTypePlace RdpHandler = VeltraRdpHandlerPlaceOfProcess();
};

class TVeltra_Installer {
 public:
  explicit TVeltra_Installer(TVeltra_InstallerServices Services);

  // "Installer": every step in order; each failure stops there and says why.
  // A folder it created is removed again when the installation fails.
  TVeltra_InstallResult Install(const TVeltra_InstallRequest& Request, TVeltra_InstallerView& View);
  // Every step but the title and the start: Placed when the program and its
  // marker are in place.
  TVeltra_InstallResult Place(const TVeltra_InstallRequest& Request, TVeltra_InstallerView& View);

 private:
  TVeltra_InstallResult InstallIn(const TVeltra_InstallRequest& Request, TVeltra_InstallerView& View, bool& Created);
  TVeltra_InstallResult PlaceFiles(TVeltra_InstallResult R, const TKvDateTime& Date, const ByteArray& Body,
                                   bool Rtss, TVeltra_InstallerView& View);
  void Log(const std::string& Text) const;
  TVeltra_InstallerServices FS;
};

// The elevated start of a placed program (CancelFd ends the consent's wait,
// see KvElevation.h): Installed, or StartFailed with its message.
TVeltra_InstallResult VeltraStartInstalled(TKvShell& Shell, TVeltra_InstallResult Placed, int CancelFd = -1);

// ---------------------------------------------------------------------------
// "Installer" beside the user-interface thread: the requests, the files, the
// handler's registration and the consent to the start run on a lane; the
// panel's lines come back in order, the title is set before the start, and
// Done gets the outcome. A press while an installation is under way does
// nothing.

struct TVeltra_InstallControlServices {
  TVeltra_Worker& Worker;
  TVeltra_InstallerView& View;  // the panel, on the user-interface thread
  TKvFileSystem& Fs;
  TKvShell& Shell;
  TVeltra_LogFn AddLog;  // user-interface thread
  // The download's client like the configuration window's, with its
  // credentials and the progress bar.
  std::function<TVeltra_ConfigFetch()> PrepareFetch;
  std::function<TKvDocumentTypePlace()> RdpHandler;
  std::function<void(const TVeltra_InstallResult& Result)> Done;  // user-interface thread
};

class TVeltra_InstallControl {
 public:
  explicit TVeltra_InstallControl(TVeltra_InstallControlServices Services);
  void Install(const TVeltra_InstallRequest& Request);
  bool Busy() const;
  static constexpr const char* Lane = "install";

 private:
  void Placed(const TVeltra_InstallResult& R);
  TVeltra_InstallControlServices FServices;
};

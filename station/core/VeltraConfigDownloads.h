#pragma once
// The configuration window's downloads, made with its own HTTPS client: the
// beta files (saved as they come and never run, so without the run bit), the
// transfer service's program when it is missing (saved only once it passed
// the provider's signature check), and the basic credentials that client
// sends, read from the administrator's credentials file.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvProgramFolder.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraOutsidePrograms.h"
#include "station/core/VeltraScan.h"
#include "station/core/VeltraWorker.h"

struct TVeltra_BasicCredentials {
  std::string User, Password;
  bool operator==(const TVeltra_BasicCredentials&) const = default;
};

// The configuration client's credentials (UpdateUser, UpdatePassword) of the
// administrator's credentials file at Path (see VeltraCredentials.h): none
// when it is missing or not kept private.
TVeltra_BasicCredentials VeltraReadBasicCredentials(TKvFileSystem& Fs, const std::string& Path);

// The client's settings (the main window's client has the same, without
// credentials): 5000 ms socket time-out, HTTP/1.0, user agent "Kovra".
void VeltraConfigureClient(TKvHTTPSClient& Client);
void VeltraSetBasicCredentials(TKvHTTPSClient& Client, const TVeltra_BasicCredentials& Credentials);

// Program's beta file ("Veltra_beta.exe" ...) from the update host into the
// program folder under its own name. Raises as VeltraDownloadFile does; the
// file that was there stays as it was then.
TVeltra_Download VeltraDownloadBeta(TKvHTTPSClient& Client, const std::string& UpdateHost,
                                    const TKvProgramFolder& Folder, TVeltra_Program Program);

namespace VeltraServiceFetchTexts {
inline constexpr const char* Missing = "Config- Le fichier Pontil.exe est absent";
inline constexpr const char* Trying = "Config- Tentative de récupérer Pontil.exe sur ";
inline constexpr const char* Fetched = "Config- Le fichier Pontil.exe récupéré";
inline constexpr const char* NotFetched = "Config- Le fichier Pontil.exe n'a pas pu être récupéré";
}  // namespace VeltraServiceFetchTexts

// The transfer service's program "Pontil.exe", missing from the program
// folder, fetched from UpdateHost. Logs each step (the host named in the log
// is the default update host); a failed request, another status than 2xx or
// a program that fails the check writes nothing and is logged with its
// reason. True when the program is now in place.
bool VeltraFetchServiceProgram(TKvHTTPSClient& Client, const std::string& UpdateHost, const TKvProgramFolder& Folder,
                               const TVeltra_ProgramVerifier& Verifier,
                               const std::function<void(const std::string& Text, bool IsError)>& AddLog);

// ---------------------------------------------------------------------------
// The window's downloads beside the user-interface thread. Each download has
// a client of its own, made like the window's (its settings taken when the
// download is asked for, its credentials read from the file at the
// download) and cancelled when the station stops; its progress moves the
// window's bar, coalesced so that the user-interface thread is never
// flooded, and the bar is left still (never busy) once the download ends.

class TVeltra_DownloadView {
 public:
  virtual ~TVeltra_DownloadView() = default;
  // The bar of the "Version beta" page: bytes expected (0: not known) and so far.
  virtual void SetProgress(int64_t Total, int64_t Current) = 0;
  // A download ended, Whole when it came in full.
  virtual void EndProgress(bool Whole) = 0;
  // "recupo": the scanning program is being fetched.
  virtual void ShowFetching(bool Shown) = 0;
  // A failure for the general error report.
  virtual void ReportError(const std::string& Text) = 0;
};

struct TVeltra_ConfigDownloadServices {
  TVeltra_Worker& Worker;
  const TKvProgramFolder& Folder;
  TVeltra_DownloadView& View;
  std::function<void(const std::string& Text, bool IsError)> AddLog;  // user-interface thread
  const TKvHTTPSClient& Client;  // the window's client, whose settings each download takes
  std::function<std::string()> UpdateHost;
  std::function<std::string()> CredentialsFile;
  std::function<TVeltra_ProgramVerifier()> Verifier;
};

// One download, prepared on the user-interface thread for a lane.
struct TVeltra_ConfigFetch {
  TKvHTTPSSettings ClientSettings;
  std::string CredentialsFile;
  std::string UpdateHost;
  TVeltra_ProgramVerifier Verifier;
  const TKvProgramFolder* Folder = nullptr;
  std::shared_ptr<struct TVeltra_ProgressRelay> Progress;
  // On the lane: the client of this download (credentials read now).
  std::unique_ptr<TKvHTTPSClient> MakeClient(TVeltra_Job& Job) const;
};

namespace VeltraConfigLanes {
inline constexpr const char* Beta = "beta";
inline constexpr const char* ScanningProgram = VeltraScanLanes::Program;
}  // namespace VeltraConfigLanes

class TVeltra_ConfigDownloads {
 public:
  explicit TVeltra_ConfigDownloads(TVeltra_ConfigDownloadServices Services);

  // A beta file (Button1 to Button3); a press while one comes is refused
  // and said. A failure goes to the general error report.
  void Beta(TVeltra_Program Program);
  // The scanning program fetched when a source is chosen and it is missing
  // ("recupo" shown meanwhile), saved once it passes the check; a failure
  // is logged. Nothing when a fetch is already under way.
  void FetchScanningProgram(bool SourceChosen);
  // A download for another workflow (the transfer service's program).
  TVeltra_ConfigFetch Prepare() const;

 private:
  TVeltra_ConfigDownloadServices FServices;
  std::shared_ptr<TVeltra_ProgressRelay> FProgress;
};

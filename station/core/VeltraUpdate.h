#pragma once
// The update check that the main window's timer runs: the date of each
// provider program on the update host ("Update" header of a HEAD) against
// the file's own, newer copies downloaded beside the programs, swapped in
// once they pass the provider's signature check, the transfer service
// restarted after its swap, and the workstation report sent after every run
// whose version query got an answer. Then the support tool, which is only
// ever started from a copy that passed the check.
//
// A swap never renames a downloaded file into place: the bytes that passed
// the check are written as the program file (which must be free by then), so
// what runs is exactly what was checked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvServiceManager.h"
#include "platform/os/KvShell.h"
#include "station/core/VeltraConfigValues.h"
#include "station/core/VeltraCredentials.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraOutsidePrograms.h"
#include "station/core/VeltraReport.h"
#include "station/core/VeltraWorker.h"

namespace VeltraUpdateSchedule {
inline constexpr int FirstMs = 15000;      // after start
inline constexpr int PeriodMs = 14400000;  // four hours after the end of each run
// How long each command of the transfer service's restart may take.
inline constexpr int RestartCommandMs = 60000;
}  // namespace VeltraUpdateSchedule

namespace VeltraUpdateTexts {
inline constexpr const char* CheckFailed = "Impossible de vérifier les mises à jour";
inline constexpr const char* Restart = "Tentative de redémarrage du service Pontil";
}  // namespace VeltraUpdateTexts

// The activity log lines of one program's swap, in the order they can come.
struct TVeltra_SwapTexts {
  const char* Heading;
  const char* OldRemoved;
  const char* OldNotRemoved;
  const char* ProgramMoved;
  const char* ProgramNotMoved;  // none for Pontil: its failed rename is not logged
  const char* NewInPlace;
  const char* NewNotInPlace;
};
const TVeltra_SwapTexts& VeltraSwapTexts(TVeltra_Program P);

enum class TVeltra_SwapOutcome {
  NotVerified,      // the new copy failed the check: nothing moved
  OldNotRemoved,    // the old copy is still there: nothing moved
  ProgramNotMoved,  // the program file could not become the old copy
  NewNotInPlace,    // the checked copy could not be written as the program file
  Swapped,
};

// The swap of program P in Folder: the new copy is checked, the old copy
// removed, the program file moved to the old copy (never over a file), then
// the checked bytes written as the program file with the run bit and the new
// copy's date, and the new copy removed. Each step logs its line (a failure
// as an error) and a failed step stops the sequence; the new copy stays for a
// later run until it is in place.
TVeltra_SwapOutcome VeltraSwapProgram(TVeltra_Program P, const TKvProgramFolder& Folder,
                                      const TVeltra_ProgramVerifier& Verifier, const TVeltra_LogFn& AddLog);

// What the update check does with its timer (the main window's Timermaj).
class TVeltra_Timer {
 public:
  virtual ~TVeltra_Timer() = default;
  virtual void SetEnabled(bool Enabled) = 0;
  virtual void SetInterval(int Ms) = 0;
};

// The settings one run reads.
struct TVeltra_UpdateSettings {
  std::string UpdateHost;              // the urlmaj field's text, trimmed when it is used
  std::string ServiceSuffix;           // the serviceName field: the service is PONTIL[_suffix]
  std::vector<std::string> UserCodes;  // slots 1 to 16, for the report
};
TVeltra_UpdateSettings VeltraUpdateSettings(const TVeltra_ConfigValues& V);

// What one run did.
struct TVeltra_UpdateRun {
  bool VersionQueried = false;  // the first HEAD got an answer
  std::vector<TVeltra_Program> Downloaded;
  std::vector<std::pair<TVeltra_Program, TVeltra_SwapOutcome>> Swaps;
  std::optional<bool> Restarted;  // the transfer service's restart, when it was tried here
  bool RestartHandedOver = false;  // the restart was handed to OnRestart, not waited for
  std::optional<std::string> Failure;  // the error that ended the update steps early
  bool ReportSent = false;        // the report was sent (a 2xx answer)
};

class TVeltra_UpdateCheck {
 public:
  // Client: the main window's h1 (also the report's). The report, service
  // manager, verifier and credentials file are the program's own unless set.
  TVeltra_UpdateCheck(TKvHTTPSClient& Client, const TKvProgramFolder& Folder, TKvShell& Shell, TVeltra_LogFn AddLog);
  // A check set up as Config (verifier, credentials file, service manager,
  // a report of its own unless Config was given one) for one run with
  // another client and log.
  TVeltra_UpdateCheck(const TVeltra_UpdateCheck& Config, TKvHTTPSClient& Client, TVeltra_LogFn AddLog);
  ~TVeltra_UpdateCheck();

  void SetVerifier(TVeltra_ProgramVerifier V) { FVerifier = std::move(V); }
  const TVeltra_ProgramVerifier& Verifier() const { return FVerifier; }
  void SetServiceManager(TKvServiceManager* M);  // nullptr: systemd
  void SetReport(TVeltra_WorkstationReport* R);  // nullptr: this workstation's
  TVeltra_WorkstationReport& Report() { return *FReport; }  // also sent after each save
  void SetCredentialsFile(std::string Path) { FCredentialsFile = std::move(Path); }
  const std::string& CredentialsFile() const { return FCredentialsFile; }

  // One tick of the timer: the timer is off while the run goes on, then
  // armed for PeriodMs, whatever happened.
  TVeltra_UpdateRun TimermajTimer(TVeltra_Timer& Timer, const TVeltra_UpdateSettings& Settings);
  // The run itself, without the timer.
  TVeltra_UpdateRun Run(const TVeltra_UpdateSettings& Settings);

  // The transfer service PONTIL[_Suffix] stopped and started again through
  // the elevation layer; false (logged as an error) when it failed.
  // Announce: the "Tentative de redémarrage" line first.
  bool RestartPontil(const std::string& Suffix, bool Announce = true);
  // When set, a run hands the restart over to it (with the suffix) and goes
  // on without waiting for it.
  std::function<void(const std::string& Suffix)> OnRestart;
  // Ends the elevation's waits once readable (see KvElevation.h); -1: none.
  void SetCancelHandle(int Fd) { FCancelFd = Fd; }

  // The timer's tick beside the user-interface thread: the timer is off
  // until the run has landed, then armed for PeriodMs; the run has a client
  // made like this check's, its log lines land in order, and the transfer
  // service's restart goes to the service lane, not waited for. A tick
  // while a run is under way does nothing.
  void StartTimermaj(TVeltra_Worker& Worker, TVeltra_Timer& Timer, const TVeltra_UpdateSettings& Settings);
  // The support tool the same way; a click while one is under way does
  // nothing. Done gets the result on the user-interface thread.
  void StartSupportTool(TVeltra_Worker& Worker, std::function<void(const TVeltra_StartResult&)> Done);
  // The workstation report on its lane, with a client like this check's;
  // a report asked for while one is under way is sent once it has landed
  // (only the newest).
  void StartReport(TVeltra_Worker& Worker, const TVeltra_UpdateSettings& Settings);

  // The support tool (the click on the version label): downloaded from the
  // support host with its credentials (a failure there is silent and keeps
  // the earlier copy), then started in a normal window only when the copy in
  // the program folder passes the check. Message: why it was not started.
  TVeltra_StartResult versioClick();

 private:
  struct TServerDate;
  TServerDate Head(const std::string& UpdateHost, TVeltra_Program P);
  void Download(const std::string& UpdateHost, TVeltra_Program P, const TServerDate& Date, TVeltra_UpdateRun& Run);
  void UpdateSteps(const TVeltra_UpdateSettings& Settings, const TServerDate& Station, TVeltra_UpdateRun& Run);

  TKvHTTPSClient& FClient;
  const TKvProgramFolder& FFolder;
  TKvShell& FShell;
  TVeltra_LogFn FAddLog;
  TVeltra_ProgramVerifier FVerifier;
  std::unique_ptr<TKvServiceManager> FOwnManager;
  TKvServiceManager* FManager;
  std::unique_ptr<TVeltra_WorkstationReport> FOwnReport;
  TVeltra_WorkstationReport* FReport;
  std::string FCredentialsFile = VeltraCredentialsFile;
  int FCancelFd = -1;
};

namespace VeltraUpdateLanes {
inline constexpr const char* Update = "update";
inline constexpr const char* Support = "support";
inline constexpr const char* Report = "report";
}  // namespace VeltraUpdateLanes

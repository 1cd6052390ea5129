#pragma once
// The workstation report: which workstation this is and how it is set up
// (its first account, adapter address, computer name, accounts, program
// versions, last boot and the whole settings file), posted to the update
// host and kept as "info.dat" in the program folder.
//
// The report is Windows-1252 text, as the settings file it carries; the body
// sent is the same text in UTF-8, every byte of it converted and kept. Only a
// 2xx answer counts as sent, and only then is "info.dat" written (for the
// owner only): any other answer or a failed request is logged as an error
// and leaves the earlier copy as it was.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvProgramFolder.h"
#include "station/core/VeltraOutsidePrograms.h"

using TVeltra_LogFn = std::function<void(const std::string& Text, bool IsError)>;

namespace VeltraReport {
inline constexpr const char* Copy = "info.dat";          // in the program folder
inline constexpr const char* SettingsFile = "veltra.ini";  // its lines are sent as they stand
inline constexpr const char* ContentType = "text/plain; charset=utf-8";
inline constexpr const char* FailedText = "Impossible de transmettre configuration";
}  // namespace VeltraReport

// A name as the provider's server files it: a to z upper-cased, then the
// accented letters of French replaced by their plain capitals ("Élève-Poste"
// gives "ELEVE-POSTE"); every other character unchanged. UTF-8 in and out.
std::string chksql(const std::string& Text);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX: for one segment of a URL path.
std::string VeltraPercentEncode(const std::string& Text);

// What the report is made of, as plain values.
struct TVeltra_ReportValues {
  // The user-code fields of slots 1 to 16 in order, as the fields hold them.
  std::vector<std::string> UserCodes;
  // Adapter addresses as "00-1A-2B-3C-4D-5E"; the first is reported, and
  // none (or a failed query) leaves the "Mac=" line out.
  std::vector<std::string> AdapterAddresses;
  std::string ComputerName;  // folded (chksql)
  std::string VeltraVersion, PontilVersion, DocaraVersion;
  // "yyyy.mm.dd hh:nn:ss", empty when the system gives none; none when the
  // query failed, which leaves the "ClasseurT=" line out.
  std::optional<std::string> LastBoot;
  // The settings file's bytes as stored; each of its lines is sent.
  std::string SettingsFile;
};

// The report as Windows-1252 bytes, every line ended by CR LF. Texts held
// as UTF-8 are converted; a character the code page lacks becomes "?".
std::string VeltraBuildReport(const TVeltra_ReportValues& V);

// "https://" + trimmed update host + "/tavoro/" + percent-encoded name +
// ".inf". The name is taken as the report carries it (Windows-1252, then
// back to UTF-8), so the server files it under the "Poste=" text. Raises
// EVeltra_DownloadError when the host is not host[:port].
std::string VeltraReportURL(const std::string& UpdateHost, const std::string& ComputerName);

enum class TVeltra_ReportOutcome {
  Sent,     // a 2xx answer
  Refused,  // the update host value, or the answer's status, was not accepted
  Failed,   // no whole answer (connection, TLS, certificate, time-out)
};

struct TVeltra_ReportResult {
  TVeltra_ReportOutcome Outcome = TVeltra_ReportOutcome::Failed;
  int StatusCode = 0;        // of the answer; 0 when there was none
  bool CopyWritten = false;  // "info.dat" holds this report
  bool Sent() const { return Outcome == TVeltra_ReportOutcome::Sent; }
};

// Posts Report (Windows-1252) as UTF-8 text to the update host and, after a
// 2xx answer, writes it to CopyPath of Fs atomically, readable by the owner
// only. Every failure, the copy's included, goes to AddLog as an error.
TVeltra_ReportResult VeltraPostReport(TKvHTTPSClient& Client, const std::string& UpdateHost,
                                      const std::string& ComputerName, const std::string& Report, TKvFileSystem& Fs,
                                      const std::string& CopyPath, const TVeltra_LogFn& AddLog);

// Where the machine is read: made-up trees in tests.
struct TVeltra_MachineRoots {
  std::string SysClassNet = "/sys/class/net";
  std::string Proc = "/proc";
};

// The report of the workstation the program runs on: its readers and the
// send, for the main window's client and the activity log.
class TVeltra_WorkstationReport {
 public:
  TVeltra_WorkstationReport(TKvHTTPSClient& Client, const TKvProgramFolder& Folder, TVeltra_LogFn AddLog,
                            TVeltra_MachineRoots Roots = {});

  // Adapter addresses as "00-1A-2B-3C-4D-5E"; raises EKvFileError when the
  // adapters cannot be listed.
  std::vector<std::string> GetMACAdress() const;
  // The computer name, folded (chksql); empty when the system gives none.
  std::string ComputerName() const;
  // The last boot, "yyyy.mm.dd hh:nn:ss" in local time; empty when the
  // system gives none; raises EKvFileError when it cannot be read.
  std::string GetWin32_OperatingSystemInfo() const;
  // The version of a program file of the program folder ("%d.%d.%d.%d"),
  // empty for a file that is missing or carries none.
  std::string ProgramVersion(TVeltra_Program P) const;

  // The report's values for these user-code fields (slots 1 to 16) and this
  // settings file; a failed adapter or boot query leaves its line out.
  TVeltra_ReportValues Gather(const std::vector<std::string>& UserCodes, std::string SettingsFile) const;

  // Builds the report from the settings file "veltra.ini" of the program
  // folder, posts it to UpdateHost and keeps "info.dat" after a 2xx answer.
  // Raises EKvFileError when the settings file cannot be read (nothing is
  // sent then); every other failure is logged.
  TVeltra_ReportResult sendinfo(const std::vector<std::string>& UserCodes, const std::string& UpdateHost);
  // sendinfo with every failure logged as an error, a settings file that
  // cannot be read included (nothing is sent then): after a save and after
  // an update check.
  TVeltra_ReportResult Send(const std::vector<std::string>& UserCodes, const std::string& UpdateHost);

 private:
  TKvHTTPSClient& FClient;
  const TKvProgramFolder& FFolder;
  TVeltra_LogFn FAddLog;
  TVeltra_MachineRoots FRoots;
};

#pragma once
// What the station relies on of the provider's programs: the station itself,
// the scanning program Docara and the transfer service Pontil (file names in
// the program folder and their update companions, Docara's start, job file,
// window and image name, Pontil's registration arguments and service name),
// the other files fetched from the update host, and what the station reads
// of each program file (its date and its version). Whatever takes Docara's
// or Pontil's place must keep these names.
#include <optional>
#include <string>
#include <vector>

#include "platform/os/KvClock.h"
#include "platform/os/KvFileVersion.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvShell.h"
#include "station/core/VeltraDownloads.h"

enum class TVeltra_Program { Veltra, Pontil, Docara };
inline constexpr TVeltra_Program VeltraPrograms[] = {TVeltra_Program::Veltra, TVeltra_Program::Pontil,
                                                     TVeltra_Program::Docara};

struct TVeltra_ProgramNames {
  const char* Name;     // "Veltra", "Pontil", "Docara"
  const char* File;     // the program file, also its name on the update host
  const char* NewCopy;  // a newer copy left by the update check
  const char* OldCopy;  // the former copy after a swap
  const char* Beta;     // downloaded on request, never run
};
const TVeltra_ProgramNames& VeltraProgramNames(TVeltra_Program P);

// Other files of the update host and the support host.
namespace VeltraProviderFiles {
inline constexpr const char* Pwseal = "Pwseal.exe";
inline constexpr const char* Mivex = "Mivex.exe";
inline constexpr const char* MivexPath = "/Mivex.exe";  // on the support host
}  // namespace VeltraProviderFiles

namespace VeltraDocara {
inline constexpr const char* Argument = "GO";         // its single argument
inline constexpr const char* JobFile = "Docara.ini";  // in the program folder, written before each start
inline constexpr const char* WindowTitle = "Docara";  // exact title of its top-level window while it runs
inline constexpr const char* ImageName = "docara.exe";  // every process of this name is ended to stop it
inline constexpr const char* HiddenKey = "ScanCache";   // scan setting: "O" starts it hidden
}  // namespace VeltraDocara

namespace VeltraPontil {
inline constexpr const char* InstallArgument = "/install";
inline constexpr const char* UninstallArgument = "/uninstall";
inline constexpr const char* ServiceNameBase = "PONTIL";
inline constexpr const char* SettingsKey = "serviceName";  // the suffix, in the settings file
inline constexpr const char* LogMask = "*.log";
// "PONTIL", or "PONTIL_" + the trimmed suffix when that is not empty.
std::string ServiceName(const std::string& Suffix);
}  // namespace VeltraPontil

// The path of Name in the program folder when a file of that name exists,
// found ignoring ASCII case ("docara.exe" finds "Docara.exe").
std::optional<std::string> VeltraFindInFolder(const TKvProgramFolder& Folder, const std::string& Name);

// What the station reads of one program file.
struct TVeltra_ProgramFileInfo {
  std::string Path;                        // empty when the file is missing
  std::optional<TKvDateTime> Date;         // last-write time, to the second
  std::optional<TKvFileVersion> Version;   // none for a file without a stamp
  bool Exists() const { return !Path.empty(); }
};
TVeltra_ProgramFileInfo VeltraReadProgramFile(const TKvProgramFolder& Folder, const std::string& Name);

// A local date as the update check compares it with the server's:
// "yyyy.mm.dd hh:nn:ss" (empty for none).
std::string VeltraDateText(const std::optional<TKvDateTime>& Date);
// The update host's date of a file (its "Update" header) read with the
// process-wide date settings; false for any text that is not exactly of that
// one form, the only one whose texts compare in the order of time.
bool VeltraParseDateText(const std::string& Text, TKvDateTime& Out);
// The version as Format with four numbers ("%d.%d.%d.%d"); empty for none.
std::string VeltraVersionText(const std::optional<TKvFileVersion>& Version,
                              const std::string& Format = "%d.%d.%d.%d");

struct TVeltra_StartResult {
  bool Started = false;
  std::string Message;  // why not, ready for the log
};
// Starts Docara of the program folder with its single argument, hidden or in
// a normal window, once it has passed the check (VeltraMakeRunnable).
TVeltra_StartResult VeltraStartDocara(TKvShell& Shell, const TKvProgramFolder& Folder,
                                      const TVeltra_ProgramVerifier& Verifier, bool Hidden);

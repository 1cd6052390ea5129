#pragma once
// The transfer service's control: the commands behind the four buttons, as
// argument lists for the elevation layer, and what the state poll shows
// (state text, file text and which buttons are enabled).
#include <optional>
#include <string>
#include <vector>

#include "platform/os/KvProcess.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvServiceManager.h"

enum class TVeltra_ServiceAction {
  Install,    // "Installer le service": register, then start
  Uninstall,  // "Désinstaller le service": stop (to its end), then unregister
  Start,      // "Démarrer le service"
  Stop,       // "Arrêter le service"
};

// The commands of Action for the service Name ("PONTIL" or "PONTIL_<suffix>",
// VeltraPontil::ServiceName), with the service program of the program
// folder. None when the name is not a valid service name or the service
// manager's program cannot be found. The service program's "/install" leaves
// the service registered with the manager (on systemd: its unit written,
// enabled and loaded) and "/uninstall" removes it.
std::optional<std::vector<TKvCommand>> VeltraServiceCommands(TVeltra_ServiceAction Action,
                                                                 TKvServiceManager& Manager,
                                                                 const TKvProgramFolder& Folder,
                                                                 const std::string& Name);

// What a command of the service wrote on its standard error, for the log
// line of its outcome: one line (line breaks and control characters become
// blanks, runs of blanks one), at most 300 bytes; empty when it wrote nothing.
std::string VeltraCommandErrorsText(const TKvProcessResult& Command);

namespace VeltraServiceTexts {
inline constexpr const char* Stopped = "Le Service est arrêté";
inline constexpr const char* StartPending = "Tentative de démarrage";
inline constexpr const char* StopPending = "Tentative d'arrête";
inline constexpr const char* Running = "Le service est démarré";
inline constexpr const char* ContinuePending = "SERVICE_CONTINUE_PENDING";
inline constexpr const char* PausePending = "SERVICE_PAUSE_PENDING";
inline constexpr const char* Paused = "SERVICE_PAUSED";
inline constexpr const char* NotInstalled = "Service non-installé";
inline constexpr const char* ProgramMissing = "Le fichier Pontil.exe est absent";
inline constexpr const char* ProgramNotFetched = "Le fichier Pontil.exe n'a pas pu être récupéré";
}  // namespace VeltraServiceTexts

// A button's or label's change after a poll.
enum class TVeltra_Switch { Unchanged, On, Off };

struct TVeltra_ServiceView {
  std::string StateText;  // Label12
  // Label19: set when the file check ran ("" when the program is there).
  std::optional<std::string> FileText;
  TVeltra_Switch Start = TVeltra_Switch::Unchanged;      // start
  TVeltra_Switch Stop = TVeltra_Switch::Unchanged;       // stop
  TVeltra_Switch Uninstall = TVeltra_Switch::Unchanged;  // detruit
  TVeltra_Switch Install = TVeltra_Switch::Unchanged;    // creer
  bool operator==(const TVeltra_ServiceView&) const = default;
};

// What the group shows for State; ProgramPresent: "Pontil.exe" is in the
// program folder (looked at only for a stopped or running service).
TVeltra_ServiceView VeltraServiceView(TKvServiceState State, bool ProgramPresent);

struct TVeltra_ServicePoll {
  TKvServiceStatus Status;
  TVeltra_ServiceView View;
};
// One poll: the state of Name asked of the manager, the file check in the
// program folder, and the view.
TVeltra_ServicePoll VeltraPollService(TKvServiceManager& Manager, const TKvProgramFolder& Folder,
                                      const std::string& Name);

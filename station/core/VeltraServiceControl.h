#pragma once
// The transfer service's group on the configuration window, beside the
// user-interface thread. The state poll asks the service manager on a lane
// of its own (a poll asked for while one runs is made once it has landed);
// the four buttons' commands run on the service lane through the elevation
// layer and return at once; each outcome is logged once it is known ("fait"
// only when every command ended with status 0), then the state is polled
// again. A press while a command of the service is under way is refused and
// said. "Installer le service" saves the settings first and goes no further
// when the save is refused. A state that cannot be read is shown as unknown
// and said once in the log, not at every poll.
#include <functional>
#include <string>

#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvServiceManager.h"
#include "platform/os/KvShell.h"
#include "station/core/VeltraConfigDownloads.h"
#include "station/core/VeltraPontilService.h"
#include "station/core/VeltraWorker.h"

namespace VeltraServiceControlTexts {
inline constexpr const char* Unknown = "Etat du service inconnu";
inline constexpr const char* NoManager = "Etat du service inconnu: gestionnaire de services introuvable";
}  // namespace VeltraServiceControlTexts

class TVeltra_ServiceControlView {
 public:
  virtual ~TVeltra_ServiceControlView() = default;
  // The group after a poll: Label12, Label19 and the four buttons.
  virtual void ShowService(const TVeltra_ServiceView& View) = 0;
  // Label12 alone.
  virtual void SetStateText(const std::string& Text) = 0;
  // Whether the service page is shown in the open window.
  virtual bool PageShown() = 0;
  // The save sequence; false when the settings files were not written.
  virtual bool SaveSettings() = 0;
};

struct TVeltra_ServiceControlServices {
  TVeltra_Worker& Worker;
  const TKvProgramFolder& Folder;
  TKvShell& Shell;
  TKvServiceManager& Manager;  // asked from the lanes
  TVeltra_ServiceControlView& View;
  std::function<void(const std::string& Text, bool IsError)> AddLog;  // user-interface thread
  // The download of a missing service program, prepared when a button is pressed.
  std::function<TVeltra_ConfigFetch()> PrepareFetch;
};

namespace VeltraServiceLanes {
inline constexpr const char* Poll = "service-poll";
}

class TVeltra_ServiceControl {
 public:
  explicit TVeltra_ServiceControl(TVeltra_ServiceControlServices Services);

  // One poll of the service Name (the tick of Timer3).
  void Poll(const std::string& Name);
  // A button for the service Name.
  void Act(TVeltra_ServiceAction Action, const std::string& Name);
  // A button's command runs until then from its start, consent included.
  static constexpr int kCommandMs = 120000;

  static const char* ActionText(TVeltra_ServiceAction Action);

 private:
  TVeltra_ServiceControlServices FServices;
  std::string FLastPollError;  // said once until the state can be read again
};

#pragma once
// "Charger la configuration centralisée ": the central settings file read
// beside the user-interface thread (it lies on a share, which may be slow
// or gone), its text and password fields then set in the model on the
// user-interface thread, the central folder's own text kept. Nothing is
// written: the values become the settings when the user saves. A press
// while a load is under way does nothing. The save's copy to the share is
// written on the same lane, after what runs there, and a failure is shown
// once it is known.
#include <functional>
#include <string>

#include "platform/os/KvProgramFolder.h"
#include "station/core/VeltraSettings.h"
#include "station/core/VeltraSettingsModel.h"
#include "station/core/VeltraWorker.h"

namespace VeltraCentralTexts {
inline constexpr const char* NotSet = "Emplacement non configurée!";
inline constexpr const char* NotFound = "Fichier central non-retrouvé!\r\n";
inline constexpr const char* Loaded = "Fichier chargé avec succès.";
}  // namespace VeltraCentralTexts

class TVeltra_CentralCopyView {
 public:
  virtual ~TVeltra_CentralCopyView() = default;
  virtual void ShowMessage(const std::string& Text) = 0;
  // A file that could not be read, for the general error report.
  virtual void ReportError(const std::string& Text) = 0;
  // The values are in the model: the base folder read from the file is checked.
  virtual void Loaded() = 0;
};

struct TVeltra_CentralCopyServices {
  TVeltra_Worker& Worker;
  const TKvProgramFolder& Folder;
  TVeltra_Settings& Settings;
  const TVeltra_SettingsStore& Store;
  TVeltra_CentralCopyView& View;
};

class TVeltra_CentralCopy {
 public:
  explicit TVeltra_CentralCopy(TVeltra_CentralCopyServices Services);
  // Loads from the trimmed centralDir of the model.
  void Load();
  // Writes a save's central copy.
  void Save(TVeltra_CentralWrite Write);
  static constexpr const char* Lane = "central-copy";

 private:
  TVeltra_CentralCopyServices FServices;
};

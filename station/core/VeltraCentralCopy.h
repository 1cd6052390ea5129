#pragma once
// The central copy of the settings, on a share that may be slow or gone:
// every read and write of it runs beside the user-interface thread, on one
// lane, so they happen in the order they were asked.
//
// At start the station runs on the local settings file while the load's
// central copy is read; once it comes it is applied as the load applies it
// (every field replaced, the local file saved from it), unless the settings
// were changed or saved meanwhile: the user's later choice stands and the
// log says the copy was passed over. An absent copy is passed over silently.
//
// "Charger la configuration centralisée ": the file read, its text and
// password fields then set in the model, the central folder's own text kept.
// Nothing is written: the values become the settings when the user saves. A
// press while a load is under way does nothing. The save's copy to the share
// is written after what runs there, and a failure is shown once it is known.
#include <functional>
#include <optional>
#include <string>

#include "platform/os/KvProgramFolder.h"
#include "station/core/VeltraSettings.h"
#include "station/core/VeltraSettingsModel.h"
#include "station/core/VeltraWorker.h"

namespace VeltraCentralTexts {
inline constexpr const char* NotSet = "Emplacement non configurée!";
inline constexpr const char* NotFound = "Fichier central non-retrouvé!\r\n";
inline constexpr const char* Loaded = "Fichier chargé avec succès.";
inline constexpr const char* PassedOver =
    "Config- copie centralisée non appliquée: la configuration a été modifiée ou sauvegardée depuis le démarrage";
}  // namespace VeltraCentralTexts

class TVeltra_CentralCopyView {
 public:
  virtual ~TVeltra_CentralCopyView() = default;
  virtual void ShowMessage(const std::string& Text) = 0;
  // A file that could not be read, for the general error report.
  virtual void ReportError(const std::string& Text) = 0;
  // The values are in the model: the base folder read from the file is checked.
  virtual void Loaded() = 0;
  // The start's central copy is in the model: what the load does after it
  // (the main window's scan settings, the account list, the base folder's
  // check when the copy changed it).
  virtual void StartCopyApplied(const TVeltra_LoadResult& R, bool BaseDirChanged) = 0;
};

struct TVeltra_CentralCopyServices {
  TVeltra_Worker& Worker;
  const TKvProgramFolder& Folder;
  TVeltra_Settings& Settings;
  const TVeltra_SettingsStore& Store;
  TVeltra_CentralCopyView& View;
  std::function<void(const std::string& Text, bool IsError)> Log;
};

class TVeltra_CentralCopy {
 public:
  explicit TVeltra_CentralCopy(TVeltra_CentralCopyServices Services);
  // The load's central copy (Start.CentralDir), once the start's values are
  // in the model; nothing when no central folder is set.
  void ReadAtStart(const TVeltra_LoadResult& Start);
  // Loads from the trimmed centralDir of the model.
  void Load();
  // Writes a save's central copy.
  void Save(TVeltra_CentralWrite Write);
  // A save wrote the settings files: the start's copy, still to come, is
  // passed over.
  void Saved();
  static constexpr const char* Lane = "central-copy";

 private:
  void StartCopyCame(const std::optional<TVeltra_IniLines>& Lines, const std::string& Error);
  TVeltra_CentralCopyServices FServices;
  bool FLoading = false;
  bool FStartPending = false;
  bool FStartSuperseded = false;
  TVeltra_LoadResult FStart;
  TVeltra_ConfigValues FStartValues;  // the model as the start left it
};

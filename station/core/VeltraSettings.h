#pragma once
// The settings file, the scan-settings file, the installer's marker and the
// central copy. The settings themselves are TVeltra_ConfigValues (held by
// the model, VeltraSettingsModel.h); this class reads the files into such a
// struct and writes them from one, every field by the rules of the field
// table (VeltraFields.h).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/KvProgramFolder.h"
#include "station/core/VeltraConfigValues.h"
#include "station/core/VeltraFields.h"
#include "station/core/VeltraIniLines.h"
#include "station/core/VeltraSlots.h"

class TKvDialogs;

// Unreadable: a settings file is there but cannot be read; nothing is saved
// over it until a later start reads it.
enum class TVeltra_StartMode { NewInstallation, Marker, Normal, Unreadable };

struct TVeltra_LoadResult {
  TVeltra_StartMode Mode = TVeltra_StartMode::Normal;
  bool Rtss = false;             // marker mode: the internal-network servers
  // Normal mode with a central folder: its trimmed text. The central copy is
  // read beside the window (ReadCentralCopy) and applied once it comes
  // (ApplyCentralCopy); until then the local file's values stand.
  std::string CentralDir;
  bool CentralUsed = false;      // the central copy was applied
  bool ScanFileFound = false;    // the scan panel is shown
  std::optional<bool> MainRecto, MainPlateau;  // the main window's boxes
  std::string Error;             // Unreadable: what to show
};

// The central copy that a save writes once the user said Yes.
struct TVeltra_CentralWrite {
  std::string CentralDir;  // trimmed
  std::string FileName;    // the settings file's name
  TVeltra_IniLines Lines;
};
// Writes it, on any thread (the share may be slow or hang); the message to
// show when it could not be written or is not found afterwards, else empty.
std::string VeltraWriteCentralCopy(TKvFileSystem& Fs, const TVeltra_CentralWrite& Write);

struct TVeltra_SaveResult {
  bool Saved = false;            // false: refused (a password, an unreadable file), nothing written
  bool ScanShown = false;        // a scanner source is chosen
};

class TVeltra_SettingsStore {
 public:
  using TLog = std::function<void(const std::string& Text, bool IsError)>;
  TVeltra_SettingsStore(const TKvProgramFolder& Folder, TLog AddLog);

  // Names made from the program file's name: every ".exe" replaced.
  std::string SettingsFileName() const;      // "Veltra.ini"
  std::string ScanSettingsFileName() const;  // "Veltra_Scan.ini"
  std::string SettingsPath() const;          // in the program folder
  std::string ScanSettingsPath() const;

  // The load sequence: decides the start mode and reads the files into V.
  // Marker mode returns before anything is read (the caller saves). A file
  // that is there but cannot be read is logged, and blocks the saves. The
  // central copy is left to the caller (R.CentralDir): it lies on a share.
  TVeltra_LoadResult LoadConfig(TVeltra_ConfigValues& V, const std::vector<std::string>& ScannerSources);
  // The load's central copy, on any thread: its lines, nullopt when the
  // folder holds no settings file. Raises EKvFileError when it cannot be read.
  static std::optional<TVeltra_IniLines> ReadCentralCopy(TKvFileSystem& Fs, const std::string& CentralDir,
                                                         const std::string& FileName);
  // Then, on the user-interface thread, into values loaded by LoadConfig: the
  // copy applied as the load applies it (its migration, every field read
  // again, the local file saved from it, the base folder tidied, the scan
  // keys read again from the lines in hand) and R updated.
  void ApplyCentralCopy(TVeltra_IniLines L, TVeltra_ConfigValues& V, TVeltra_LoadResult& R) const;
  // A central copy that could not be read, logged as the load logs it.
  void CentralCopyUnreadable(const std::string& What) const;
  // The defaults filled after the load, each only when its field is empty.
  static void FillDefaults(TVeltra_ConfigValues& V);

  // The save sequence's files: refuses a password that would not survive the
  // file, and any save over a settings file that could not be read (message,
  // nothing written); writes the settings file readable by its owner only, a
  // new one or one that replaces the marker (raises EKvFileError on failure), offers the central copy, writes or
  // deletes the scan-settings file (raises on a failed write). The central
  // copy goes to WriteCentral when given (to be written beside the window),
  // else it is written at once and a failure shown.
  TVeltra_SaveResult SaveConfig(const TVeltra_ConfigValues& V, TKvDialogs& Dialogs,
                                const std::function<void(TVeltra_CentralWrite)>& WriteCentral = nullptr);
  bool SavingBlocked() const { return FSettingsUnreadable; }

  // The pieces, for the window and the tests.
  int RefusedPasswordSlot(const TVeltra_ConfigValues& V) const;  // 0 when none
  static std::string RefusedPasswordMessage(int Slot);
  TVeltra_IniLines BuildSettingsLines(const TVeltra_ConfigValues& V) const;
  TVeltra_IniLines BuildScanLines(const TVeltra_ConfigValues& V) const;
  void ReadKeys(const TVeltra_IniLines& L, TVeltra_ConfigValues& V) const;  // keys 1 to 18
  // The keys of the text fields only (the central load button).
  void ReadTextFields(const TVeltra_IniLines& L, TVeltra_ConfigValues& V) const;
  void ReadScanKeys(const TVeltra_IniLines& L, TVeltra_ConfigValues& V, TVeltra_LoadResult& R) const;
  static void ApplyMigration(TVeltra_IniLines& L);

  // The saved activity log's name for a time stamp "yyyymmdd_hhnnsszzz".
  std::string SavedLogPath(const std::string& Stamp) const;

 private:
  std::string NameFromProgram(const std::string& Replacement, const std::string& NewExtension) const;
  std::optional<long> Number(const TVeltra_IniLookup& L, const std::string& Key) const;
  void ReadField(const TVeltra_IniLookup& L, const TVeltra_FieldDef& D, TVeltra_ConfigValues& V) const;
  void Log(const std::string& Text) const;
  const TKvProgramFolder& FFolder;
  TLog FLog;
  bool FSettingsUnreadable = false;
  bool FScanUnreadable = false;
  bool FMarker = false;  // the file in place is the installer's marker
  std::optional<TVeltra_IniLines> FScanLines;  // the scan-settings file's, as the load read them
  std::string FUnreadableText;
};

#pragma once
// The settings file, the scan-settings file, the installer's marker and the
// central copy. The configuration window's controls hold the settings; this
// class reads them into and writes them from a plain copy of those controls
// (TVeltra_ConfigValues), which the window takes from and gives back to its
// controls.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/KvProgramFolder.h"
#include "station/core/VeltraIniLines.h"
#include "station/core/VeltraSlots.h"

class TKvDialogs;

// A list control: its entries, the selected one and its text.
struct TVeltra_ComboValue {
  std::vector<std::string> Items;
  int ItemIndex = -1;
  std::string Text;
  void Select(int I);                   // out of range: no selection, empty text
  void SetText(const std::string& S);   // selects the entry of that text, if any
  int IndexOf(const std::string& S) const;
};

struct TVeltra_ConfigValues {
  TVeltra_ComboValue UrlServer, urlmaj;  // editable lists: their text is the setting
  std::string info;                      // lines joined by CR LF
  std::string UrlPort, LocalPort, DestIp, DestPort;
  TVeltra_Slots Slots;
  std::string baseDir, serviceName, centralDir, instdos;
  std::string delai;                     // editable list of seconds
  int delarc = 1;                        // fixed list "1".."6"
  bool autoscan = false, autoSize = true;
  int pppCouleur = 1, pppnb = 3;         // fixed lists of resolutions
  TVeltra_ComboValue Sources;            // scanner sources, entry 0 empty
  bool recto = true, vide = true, dialogue = false, plateau = false, cache = false, manual = false;

  // The window's design values.
  static TVeltra_ConfigValues Design();
  void SetCache(bool V);   // ticking one of cache and manual clears the other
  void SetManual(bool V);
};

extern const char* const kVeltraDelaiItems[7];
extern const char* const kVeltraDelarcItems[6];
extern const char* const kVeltraResolutionItems[6];

enum class TVeltra_StartMode { NewInstallation, Marker, Normal };

struct TVeltra_LoadResult {
  TVeltra_StartMode Mode = TVeltra_StartMode::Normal;
  bool Rtss = false;             // marker mode: the internal-network servers
  bool CentralUsed = false;      // the central copy was read
  bool ScanFileFound = false;    // the scan panel is shown
  std::optional<bool> MainRecto, MainPlateau;  // the main window's boxes
};

struct TVeltra_SaveResult {
  bool Saved = false;            // false: a password was refused, nothing written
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
  std::string CentralPath(const std::string& CentralDir) const;

  // The load sequence: decides the start mode and reads the files into V.
  // Marker mode returns before anything is read (the caller saves).
  TVeltra_LoadResult LoadConfig(TVeltra_ConfigValues& V, const std::vector<std::string>& ScannerSources);
  // The defaults filled after the load, each only when its field is empty.
  static void FillDefaults(TVeltra_ConfigValues& V);

  // The save sequence's files: refuses a password that would not survive the
  // file (message, nothing written); writes the settings file (raises
  // EKvFileError on failure), offers the central copy, writes or deletes the
  // scan-settings file (raises on a failed write).
  TVeltra_SaveResult SaveConfig(const TVeltra_ConfigValues& V, TKvDialogs& Dialogs);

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
  std::optional<long> Number(const TVeltra_IniLines& L, const char* Key) const;
  const TKvProgramFolder& FFolder;
  TLog FLog;
};

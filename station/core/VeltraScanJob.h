#pragma once
// The scanning program's job file "Docara.ini": every line of the
// scan-settings file in its order, then the values of the main window's scan
// panel, the manual-save flag and the account folder, each replacing the
// line of that name (ASCII case ignored) or appended in that order. A value
// set to the empty text removes its line instead.
#include <string>

#include "station/core/VeltraIniLines.h"

// The four boxes of the main window's scan panel.
struct TVeltra_ScanPanel {
  bool couleur = false, legal = false, plateau = false, recto = false;
  bool operator==(const TVeltra_ScanPanel&) const = default;
};

struct TVeltra_ScanJob {
  TVeltra_IniLines Lines;
  std::string Bytes;     // Windows-1252, every line ended by CR LF
  bool Lossless = true;  // false: a character the code page cannot hold became "?"
};

// Manual: the manual scan button ("ScanManual=O"); the automatic one leaves
// that line as the scan settings have it. Directory: the account folder
// ("directory"); empty removes the line.
TVeltra_ScanJob VeltraBuildScanJob(const TVeltra_IniLines& ScanSettings, const TVeltra_ScanPanel& Panel, bool Manual,
                                   const std::string& Directory);

// Sets Name=Value over the first line of that name, or appends it; an empty
// Value removes that line.
void VeltraSetIniValue(TVeltra_IniLines& Lines, const std::string& Name, const std::string& Value);

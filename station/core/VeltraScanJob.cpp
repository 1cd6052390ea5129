/*
 * Turns the scan settings, the panel, the manual flag and the account folder into the job file's
 * Windows-1252 lines, noting whether any character was lost.
 */
#include "station/core/VeltraScanJob.h"

#include "platform/os/KvWin1252.h"

void VeltraSetIniValue(TVeltra_IniLines& Lines, const std::string& Name, const std::string& Value) {
  const int I = Lines.IndexOfName(Name);
  // An empty value removes the name's line rather than writing "name=", so an empty directory
  // drops the line.
  if (Value.empty()) {
    if (I >= 0) Lines.Lines.erase(Lines.Lines.begin() + I);
    return;
  }
  if (I >= 0) Lines.Lines[static_cast<size_t>(I)] = Name + "=" + Value;
  else Lines.Add(Name, Value);
}

TVeltra_ScanJob VeltraBuildScanJob(const TVeltra_IniLines& ScanSettings, const TVeltra_ScanPanel& Panel, bool Manual,
                                   const std::string& Directory) {
  auto YesNo = [](bool B) { return std::string(B ? "O" : "N"); };
  TVeltra_ScanJob J;
  J.Lines = ScanSettings;
  VeltraSetIniValue(J.Lines, "couleur", YesNo(Panel.couleur));
  VeltraSetIniValue(J.Lines, "legal", YesNo(Panel.legal));
  VeltraSetIniValue(J.Lines, "plateau", YesNo(Panel.plateau));
  VeltraSetIniValue(J.Lines, "recto", YesNo(Panel.recto));
  // ScanManual is only ever set to "O"; an automatic scan keeps whatever the settings hold.
  if (Manual) VeltraSetIniValue(J.Lines, "ScanManual", "O");
  VeltraSetIniValue(J.Lines, "directory", Directory);
  for (const std::string& L : J.Lines.Lines) {
    bool Fits = true;
    J.Bytes += KvUtf8ToWin1252(L, &Fits);
    J.Bytes += "\r\n";
    // One line that does not fit makes the whole job lossy, but the bytes are still built.
    J.Lossless = J.Lossless && Fits;
  }
  return J;
}

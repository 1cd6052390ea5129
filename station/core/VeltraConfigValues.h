#pragma once
// The station's settings as one plain struct: what the configuration
// window's fields hold. Passing the settings on is an assignment; the field
// table (VeltraFields.h) says, for each member, its key in the files, its
// kind, its design value and the control it binds to.
#include <string>
#include <vector>

#include "station/core/VeltraSlots.h"

// A list control: its entries, the selected one and its text.
struct TVeltra_ComboValue {
  std::vector<std::string> Items;
  int ItemIndex = -1;
  std::string Text;
  void Select(int I);                   // out of range: no selection, empty text
  void SetText(const std::string& S);   // selects the entry of that text, if any
  int IndexOf(const std::string& S) const;
  bool operator==(const TVeltra_ComboValue&) const = default;
};

struct TVeltra_ConfigValues {
  TVeltra_ComboValue UrlServer, urlmaj;  // editable lists: their text is the setting
  std::string info;                      // lines joined by CR LF
  std::string UrlPort, LocalPort, DestIp, DestPort;
  TVeltra_Slots Slots;
  std::string baseDir, serviceName, centralDir, instdos;
  std::string delai;                     // editable list of seconds
  int delarc = -1;                       // fixed list "1".."6"
  bool autoscan = false, autoSize = false;
  int pppCouleur = -1, pppnb = -1;       // fixed lists of resolutions
  TVeltra_ComboValue Sources;            // scanner sources, entry 0 empty
  bool recto = false, vide = false, dialogue = false, plateau = false, cache = false, manual = false;

  // The window's design values (the field table's defaults).
  static TVeltra_ConfigValues Design();
  void SetCache(bool V);   // ticking one of cache and manual clears the other
  void SetManual(bool V);
};

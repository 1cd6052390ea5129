#pragma once
// The table of the station's settings fields: for each field its name (the
// configuration window's control of that name binds to it), its kind, its
// design value, its key and rules in the settings file and in the scan-
// settings file, and the member of TVeltra_ConfigValues that holds it. The
// file layer, the windows and every module that reads a setting go through it.
// The table's order is the settings file's write order.
#include <optional>
#include <string>
#include <vector>

#include "station/core/VeltraConfigValues.h"

enum class TVeltra_FieldId : int {
  UrlServer,
  urlmaj,
  info,
  UrlPort,
  LocalPort,
  DestIp,
  DestPort,
  SlotFirst,                          // w1, o1, p1, d1, w2 ... d16
  SlotLast = SlotFirst + 4 * kVeltraSlotCount - 1,
  baseDir,
  serviceName,
  centralDir,
  instdos,
  delai,
  delarc,
  autoscan,
  autoSize,
  pppCouleur,
  pppnb,
  Sources,
  recto,
  vide,
  dialogue,
  plateau,
  cache,
  manual,
  Count
};

// The field of slot n (1..16) of kind 'w', 'o', 'p' or 'd'.
TVeltra_FieldId VeltraSlotField(char Kind, int Slot);
// The slot (1..16) of a slot field, 0 for any other field.
int VeltraSlotOfField(TVeltra_FieldId F);

enum class TVeltra_FieldKind {
  Text,       // a single-line field
  Password,   // a single-line field shown as "*"; the settings file holds it scrambled
  Memo,       // lines of text joined by CR LF; one line in the file, breaks as byte 0xFA
  EditList,   // an editable list: its text is the value
  FixedList,  // a list that cannot be edited: its selected entry is the value
  Check,      // a box, "O" or "N" in the files
};

// When a field is written to the settings file.
enum class TVeltra_WriteRule { None, Always, WhenNotEmpty, Twice };

// What a value read from the settings file does to the field. An absent key
// reads as the empty text.
enum class TVeltra_ReadRule {
  None,
  Replace,          // the field takes the value
  NonEmpty,         // only a non-empty value counts (boxes: only "O" and "N")
  TrimmedNonEmpty,  // only a value that is not blank counts
  TextElseFirst,    // a non-empty value is the text; else the first entry
  TextElseFollow,   // a non-blank value is the text; else the entry of Follows' index
  EntryOfNumber,    // the entry numbered by the value (1 = the first); empty: the design entry
};

// A field's value in one shape for every kind.
struct TVeltra_FieldValue {
  std::string Text;                // text kinds: the text; lists: the text shown
  int ItemIndex = -1;              // lists: the selected entry
  std::vector<std::string> Items;  // lists: the entries
  bool Checked = false;            // boxes
  bool operator==(const TVeltra_FieldValue&) const = default;
};

struct TVeltra_FieldDef {
  TVeltra_FieldId Id;
  std::string Name;  // the control's name
  TVeltra_FieldKind Kind;
  TVeltra_FieldValue Default;  // the window's design value
  // The settings file.
  std::string Key;
  TVeltra_WriteRule Write = TVeltra_WriteRule::None;
  TVeltra_ReadRule Read = TVeltra_ReadRule::None;
  bool StoredAsIndex = false;  // a fixed list stored as its entry's index, not its text
  bool FillWhenEmpty = false;  // after the load an empty field takes its design value
  // The scan-settings file.
  std::string ScanKey;
  int ScanOrder = -1;
  // Rules between fields.
  std::optional<TVeltra_FieldId> Excludes;  // ticking this box clears that one
  std::optional<TVeltra_FieldId> Follows;   // TextElseFollow: the list whose index it takes
  // A text field's own rule: whatever sets its text (a file, code, the
  // keyboard), the field keeps what this leaves of it.
  std::string (*Filter)(const std::string&) = nullptr;
  // Where TVeltra_ConfigValues holds it: one of these is set.
  std::string TVeltra_ConfigValues::*Str = nullptr;
  TVeltra_ComboValue TVeltra_ConfigValues::*Combo = nullptr;
  int TVeltra_ConfigValues::*Index = nullptr;
  bool TVeltra_ConfigValues::*Flag = nullptr;
  std::string TVeltra_Slot::*SlotCell = nullptr;
  int Slot = 0;
  // Entries of a list whose entries are fixed (the design's).
  const std::vector<std::string>& Items() const { return Default.Items; }
  bool IsList() const { return Kind == TVeltra_FieldKind::EditList || Kind == TVeltra_FieldKind::FixedList; }
};

// Every field, indexed by its id.
const std::vector<TVeltra_FieldDef>& VeltraFields();
const TVeltra_FieldDef& VeltraField(TVeltra_FieldId F);
std::optional<TVeltra_FieldId> VeltraFieldByName(const std::string& Name);
// The fields of the scan-settings file, in its write order.
const std::vector<TVeltra_FieldId>& VeltraScanFields();

// A field of a values struct, read and set in the field's own rules.
TVeltra_FieldValue VeltraGetField(const TVeltra_ConfigValues& V, TVeltra_FieldId F);
void VeltraSetField(TVeltra_ConfigValues& V, TVeltra_FieldId F, const TVeltra_FieldValue& X);
// The text shown: text kinds their text, lists their text, boxes "O" or "N".
std::string VeltraFieldText(const TVeltra_ConfigValues& V, TVeltra_FieldId F);
// Text kinds take the text; lists take it as their text and select the
// entry of that text (ASCII case ignored), if any.
void VeltraSetFieldText(TVeltra_ConfigValues& V, TVeltra_FieldId F, const std::string& Text);
// Lists: the entry (out of range: none) and its text.
void VeltraSelectEntry(TVeltra_ConfigValues& V, TVeltra_FieldId F, int Index);
// Boxes; a ticked box clears the one it excludes.
void VeltraSetChecked(TVeltra_ConfigValues& V, TVeltra_FieldId F, bool Checked);

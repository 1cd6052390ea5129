#pragma once
// The settings model: the one copy of the station's settings in memory. The
// load fills it, the configuration window's controls are bound to it both
// ways, and every module reads its settings here (never from a control).
// Every change, whoever makes it (a file, code, the keyboard), runs the
// change handlers after it, field by field; a handler may change fields in
// turn. A value set to what it already is changes nothing and runs nothing.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "station/core/VeltraFields.h"

class TVeltra_Settings {
 public:
  using THandler = std::function<void(TVeltra_Settings& Sender, TVeltra_FieldId Field)>;

  TVeltra_Settings();  // the design values

  const TVeltra_ConfigValues& Values() const { return FValues; }
  TVeltra_FieldValue Field(TVeltra_FieldId F) const { return VeltraGetField(FValues, F); }
  std::string Text(TVeltra_FieldId F) const { return VeltraFieldText(FValues, F); }
  int ItemIndex(TVeltra_FieldId F) const { return Field(F).ItemIndex; }
  bool Checked(TVeltra_FieldId F) const { return Field(F).Checked; }
  const TVeltra_Slots& Slots() const { return FValues.Slots; }

  void SetField(TVeltra_FieldId F, const TVeltra_FieldValue& Value);
  // Text kinds: the text. Lists: their text, and the entry of that text.
  void SetText(TVeltra_FieldId F, const std::string& Text);
  // Lists: the entry (-1 or out of range: none) and its text.
  void SetItemIndex(TVeltra_FieldId F, int Index);
  // Boxes: ticking one clears the box it excludes (cache and manual).
  void SetChecked(TVeltra_FieldId F, bool Checked);
  // Lists with entries of their own (the scanner sources): the entries; the
  // text stays, the selection follows it.
  void SetItems(TVeltra_FieldId F, const std::vector<std::string>& Items);
  // Every field from V, in the table's order.
  void Assign(const TVeltra_ConfigValues& V);

  // Handlers run in the order they were added. The token removes one.
  int Subscribe(THandler Handler);
  void Unsubscribe(int Token);

 private:
  template <class F>
  void Change(TVeltra_FieldId Field, F&& Apply);
  void Notify(TVeltra_FieldId F);
  TVeltra_ConfigValues FValues;
  std::map<int, THandler> FHandlers;
  int FNextToken = 1;
};

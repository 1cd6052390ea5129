/*
 * Builds once, on first use, the table describing every settings field in id order, and reads and
 * writes a TVeltra_ConfigValues through the member pointer each entry holds. Get and set act on
 * the first pointer set, in the order slot cell, combo, index, flag, string; box values set here
 * go through VeltraSetChecked, which applies the cache and manual exclusion. The scan-file order
 * is derived from the entries' ScanOrder numbers, and design values come from applying each
 * default in table order.
 */
#include "station/core/VeltraFields.h"

#include <cstdlib>

#include "station/core/VeltraConfigChecks.h"
#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraText.h"

namespace {

using K = TVeltra_FieldKind;
using W = TVeltra_WriteRule;
using R = TVeltra_ReadRule;
using Id = TVeltra_FieldId;
using V = TVeltra_ConfigValues;

TVeltra_FieldValue TextValue(const std::string& T) { return {T, -1, {}, false}; }
TVeltra_FieldValue ListValue(std::vector<std::string> Items, int Index) {
  TVeltra_FieldValue X;
  // An out-of-range index keeps its value but gives empty text: ListValue({"a"}, 5) has Text ""
  // and ItemIndex 5. Text is read before Items is moved into X.
  X.Text = Index >= 0 && Index < static_cast<int>(Items.size()) ? Items[Index] : std::string();
  X.ItemIndex = Index;
  X.Items = std::move(Items);
  return X;
}
TVeltra_FieldValue CheckValue(bool B) { return {std::string(), -1, {}, B}; }

const std::vector<std::string> kResolutions = {"100", "150", "200", "300", "400", "600"};

std::vector<TVeltra_FieldDef> BuildTable() {
  std::vector<TVeltra_FieldDef> T;
  // Reserving Count entries keeps push_back from reallocating, so the references Add and the
  // helpers return stay valid while later fields are appended.
  T.reserve(static_cast<size_t>(Id::Count));
  // Appends an entry with its id, control name, kind and design value and returns it for further
  // setup; entries must come in id order.
  auto Add = [&](Id F, const char* Name, K Kind, TVeltra_FieldValue Default) -> TVeltra_FieldDef& {
    TVeltra_FieldDef D{};
    D.Id = F;
    D.Name = Name;
    D.Kind = Kind;
    D.Default = std::move(Default);
    T.push_back(std::move(D));
    return T.back();
  };
  auto InFile = [](TVeltra_FieldDef& D, const char* Key, W Write, R Read) -> TVeltra_FieldDef& {
    D.Key = Key;
    D.Write = Write;
    D.Read = Read;
    return D;
  };
  auto InScan = [](TVeltra_FieldDef& D, const char* Key, int Order) {
    D.ScanKey = Key;
    D.ScanOrder = Order;
  };

  // Held as a combo, so its entries live in the values struct and can change, unlike the design
  // entries that other lists use.
  auto& Server = InFile(Add(Id::UrlServer, "UrlServer", K::EditList,
                            ListValue({VeltraDefaults::SshServer, VeltraDefaults::SshServerInternal}, 0)),
                        "UrlServer", W::Always, R::TextElseFirst);
  Server.Combo = &V::UrlServer;
  Server.FillWhenEmpty = true;
  auto& Maj = InFile(Add(Id::urlmaj, "urlmaj", K::EditList,
                         ListValue({VeltraDefaults::UpdateHost, VeltraDefaults::UpdateHostInternal}, 0)),
                     "UrlMaj", W::Always, R::TextElseFollow);
  Maj.Combo = &V::urlmaj;
  // Its file key "UrlMaj" differs from its control name "urlmaj".
  Maj.Follows = Id::UrlServer;
  InFile(Add(Id::info, "info", K::Memo,
             TextValue("Nom de la clinique: \r\n\r\nNom d'une personne contact:\r\n# de t\xC3\xA9l\xC3\xA9phone:\r\n\r\n"
                       "Nom d'une personne contact:\r\n# de t\xC3\xA9l\xC3\xA9phone:")),
         "Info", W::Always, R::TrimmedNonEmpty)
      .Str = &V::info;

  // The single-line text fields, in the order the window creates them.
  auto TextField = [&](Id F, const char* Name, std::string V::*Member, const std::string& Default, bool Fill) {
    auto& D = InFile(Add(F, Name, K::Text, TextValue(Default)), Name, W::WhenNotEmpty, R::Replace);
    D.Str = Member;
    D.FillWhenEmpty = Fill;
  };
  TextField(Id::UrlPort, "UrlPort", &V::UrlPort, "22", true);
  TextField(Id::LocalPort, "LocalPort", &V::LocalPort, "5001", true);
  TextField(Id::DestIp, "DestIp", &V::DestIp, VeltraDefaults::RemoteDesktopHost, true);
  TextField(Id::DestPort, "DestPort", &V::DestPort, "3389", true);
  // Each slot adds its four cells in the order w, o, p, d, the order VeltraSlotField counts in, so
  // slot N's cells get ids SlotFirst + 4(N-1) to SlotFirst + 4(N-1) + 3.
  for (int N = 1; N <= kVeltraSlotCount; ++N) {
    struct {
      char Kind;
      const char* Key;
      std::string TVeltra_Slot::*Cell;
    } const Cells[4] = {{'w', "Compte_Windows_", &TVeltra_Slot::w},
                        {'o', "Compte_Tavoro_", &TVeltra_Slot::o},
                        {'p', "Password_Tavoro_", &TVeltra_Slot::p},
                        {'d', "Dossier_pers_", &TVeltra_Slot::d}};
    for (const auto& P : Cells) {
      const Id F = VeltraSlotField(P.Kind, N);
      const std::string Name = P.Kind + std::to_string(N);
      // Only the 'p' cells are password fields, and only slot 1's 'w' cell has a non-empty design
      // text.
      auto& D = Add(F, "", P.Kind == 'p' ? K::Password : K::Text,
                    TextValue(P.Kind == 'w' && N == 1 ? "D\xC3\xA9" "faut" : ""));
      D.Name = Name;
      D.Key = P.Key + std::to_string(N);
      D.Write = W::WhenNotEmpty;
      D.Read = R::Replace;
      D.SlotCell = P.Cell;
      D.Slot = N;
    }
  }
  TextField(Id::baseDir, "baseDir", &V::baseDir, VeltraDefaults::BaseDir, true);
  TextField(Id::serviceName, "serviceName", &V::serviceName, "", false);
  // Only upper-case letters and digits name a service.
  T.back().Filter = &VeltraFilterServiceName;
  TextField(Id::centralDir, "centralDir", &V::centralDir, "", false);
  TextField(Id::instdos, "instdos", &V::instdos, VeltraDefaults::InstallDir, false);

  // Held as a plain string, not a combo: VeltraGetField finds the entry by its text, "20" giving
  // index 3 and an unlisted "25" giving -1.
  auto& Delai = InFile(Add(Id::delai, "delai", K::EditList, ListValue({"5", "10", "15", "20", "30", "45", "60"}, 3)),
                       "Service_Delai", W::Always, R::Replace);
  Delai.Str = &V::delai;
  // A file value "2" selects index 1; the design entry is also index 1, "2".
  InFile(Add(Id::delarc, "delarc", K::FixedList, ListValue({"1", "2", "3", "4", "5", "6"}, 1)), "Destruction_archive",
         W::Always, R::EntryOfNumber)
      .Index = &V::delarc;
  InFile(Add(Id::autoscan, "autoscan", K::Check, CheckValue(false)), "ScanAuto", W::Always, R::NonEmpty).Flag =
      &V::autoscan;
  auto& AutoSize = InFile(Add(Id::autoSize, "autoSize", K::Check, CheckValue(true)), "ScanAutoSize", W::Always,
                          R::NonEmpty);
  AutoSize.Flag = &V::autoSize;
  InScan(AutoSize, "ScanAutoSize", 9);
  auto& Colour = InFile(Add(Id::pppCouleur, "pppCouleur", K::FixedList, ListValue(kResolutions, 1)),
                        "ScanPPPCouleur", W::Always, R::NonEmpty);
  Colour.Index = &V::pppCouleur;
  // The file then holds 1 for the design entry "150", not the text.
  Colour.StoredAsIndex = true;
  InScan(Colour, "ScanPPPCouleur", 7);
  auto& Bw = InFile(Add(Id::pppnb, "pppnb", K::FixedList, ListValue(kResolutions, 3)), "ScanPPPNB", W::Twice,
                    R::NonEmpty);
  Bw.Index = &V::pppnb;
  Bw.StoredAsIndex = true;
  InScan(Bw, "ScanPPPNB", 8);

  // Only in the scan-settings file.
  auto& Sources = Add(Id::Sources, "Sources", K::EditList, ListValue({""}, 0));
  Sources.Combo = &V::Sources;
  InScan(Sources, "ScanSource", 0);
  auto Box = [&](Id F, const char* Name, bool V::*Member, bool Default, const char* ScanKey, int Order) {
    auto& D = Add(F, Name, K::Check, CheckValue(Default));
    D.Flag = Member;
    InScan(D, ScanKey, Order);
    return &D;
  };
  Box(Id::recto, "recto", &V::recto, true, "ScanRecto", 1);
  Box(Id::vide, "vide", &V::vide, true, "ScanPageVide", 2);
  // Table order puts dialogue before plateau, but scan orders 4 and 3 make VeltraScanFields list
  // plateau first.
  Box(Id::dialogue, "dialogue", &V::dialogue, false, "Scandialogue", 4);
  Box(Id::plateau, "plateau", &V::plateau, false, "ScanPlateau", 3);
  // cache and manual exclude each other: ticking either clears the other through VeltraSetChecked.
  Box(Id::cache, "cache", &V::cache, false, "ScanCache", 5)->Excludes = Id::manual;
  Box(Id::manual, "manual", &V::manual, false, "ScanManual", 6)->Excludes = Id::cache;
  // The table is indexed by id.
  for (size_t I = 0; I < T.size(); ++I)
    if (static_cast<size_t>(T[I].Id) != I) std::abort();
  if (T.size() != static_cast<size_t>(Id::Count)) std::abort();
  return T;
}

const TVeltra_FieldDef& Def(Id F) { return VeltraField(F); }

// A combo's entries come from the values struct, every other list's from its design value.
const std::vector<std::string>& ItemsOf(const V& X, const TVeltra_FieldDef& D) {
  return D.Combo ? (X.*D.Combo).Items : D.Items();
}

int IndexOfText(const std::vector<std::string>& Items, const std::string& S) {
  for (size_t I = 0; I < Items.size(); ++I)
    if (VeltraSameText(Items[I], S)) return static_cast<int>(I);
  return -1;
}

}  // namespace

// Any kind other than 'w', 'o' or 'p' maps to the 'd' cell; ('p', 2) gives SlotFirst + 4 + 2 =
// SlotFirst + 6.
TVeltra_FieldId VeltraSlotField(char Kind, int Slot) {
  int K = 0;
  switch (Kind) {
    case 'w': K = 0; break;
    case 'o': K = 1; break;
    case 'p': K = 2; break;
    default: K = 3; break;
  }
  return static_cast<Id>(static_cast<int>(Id::SlotFirst) + (Slot - 1) * 4 + K);
}

// Inverse of VeltraSlotField: SlotFirst + 6 gives 6 / 4 + 1 = 2.
int VeltraSlotOfField(TVeltra_FieldId F) {
  const int I = static_cast<int>(F);
  if (I < static_cast<int>(Id::SlotFirst) || I > static_cast<int>(Id::SlotLast)) return 0;
  return (I - static_cast<int>(Id::SlotFirst)) / 4 + 1;
}

// A function-local static, so the table is built once on the first call, even under concurrent
// first calls.
const std::vector<TVeltra_FieldDef>& VeltraFields() {
  static const std::vector<TVeltra_FieldDef> Table = BuildTable();
  return Table;
}

const TVeltra_FieldDef& VeltraField(TVeltra_FieldId F) { return VeltraFields()[static_cast<size_t>(F)]; }

std::optional<TVeltra_FieldId> VeltraFieldByName(const std::string& Name) {
  for (const auto& D : VeltraFields())
    if (D.Name == Name) return D.Id;
  return std::nullopt;
}

// Places each scan field at index ScanOrder, growing the vector as needed; the orders 0 to 9 give
// ten ids.
const std::vector<TVeltra_FieldId>& VeltraScanFields() {
  static const std::vector<TVeltra_FieldId> Order = [] {
    std::vector<TVeltra_FieldId> O;
    for (const auto& D : VeltraFields())
      if (D.ScanOrder >= 0) {
        if (O.size() <= static_cast<size_t>(D.ScanOrder)) O.resize(D.ScanOrder + 1);
        O[D.ScanOrder] = D.Id;
      }
    return O;
  }();
  return Order;
}

// Fills only the parts the field's storage has; a box keeps empty Text and a plain text field
// ItemIndex -1.
TVeltra_FieldValue VeltraGetField(const V& X, TVeltra_FieldId F) {
  const TVeltra_FieldDef& D = Def(F);
  TVeltra_FieldValue Out;
  if (D.SlotCell) {
    Out.Text = X.Slots[D.Slot - 1].*D.SlotCell;
  } else if (D.Combo) {
    const TVeltra_ComboValue& C = X.*D.Combo;
    Out.Text = C.Text;
    Out.ItemIndex = C.ItemIndex;
    Out.Items = C.Items;
  } else if (D.Index) {
    Out.Items = D.Items();
    Out.ItemIndex = X.*D.Index;
    if (Out.ItemIndex >= 0 && Out.ItemIndex < static_cast<int>(Out.Items.size())) Out.Text = Out.Items[Out.ItemIndex];
  } else if (D.Flag) {
    Out.Checked = X.*D.Flag;
  } else if (D.Str) {
    Out.Text = X.*D.Str;
    // A list held as a string, such as delai, derives its index from its text.
    if (D.IsList()) {
      Out.Items = D.Items();
      Out.ItemIndex = IndexOfText(Out.Items, Out.Text);
    }
  }
  return Out;
}

// Writes through the same pointer VeltraGetField reads; a combo takes Items, ItemIndex and Text as
// given, without checking that they agree.
void VeltraSetField(V& X, TVeltra_FieldId F, const TVeltra_FieldValue& Value) {
  const TVeltra_FieldDef& D = Def(F);
  if (D.SlotCell) {
    X.Slots[D.Slot - 1].*D.SlotCell = Value.Text;
  } else if (D.Combo) {
    TVeltra_ComboValue& C = X.*D.Combo;
    C.Items = Value.Items;
    C.ItemIndex = Value.ItemIndex;
    C.Text = Value.Text;
  } else if (D.Index) {
    X.*D.Index = Value.ItemIndex;
  } else if (D.Flag) {
    // Goes through VeltraSetChecked so ticking cache or manual clears the other.
    VeltraSetChecked(X, F, Value.Checked);
  } else if (D.Str) {
    X.*D.Str = D.Filter ? D.Filter(Value.Text) : Value.Text;
  }
}

// Boxes give "O" or "N" here, since VeltraGetField leaves a box's Text empty.
std::string VeltraFieldText(const V& X, TVeltra_FieldId F) {
  const TVeltra_FieldDef& D = Def(F);
  if (D.Kind == K::Check) return X.*D.Flag ? "O" : "N";
  return VeltraGetField(X, F).Text;
}

void VeltraSetFieldText(V& X, TVeltra_FieldId F, const std::string& Text) {
  const TVeltra_FieldDef& D = Def(F);
  if (D.Kind == K::Check) {
    if (Text == "O" || Text == "N") VeltraSetChecked(X, F, Text == "O");
  } else if (D.Combo) {
    (X.*D.Combo).SetText(Text);
  } else if (D.Index) {
    X.*D.Index = IndexOfText(D.Items(), Text);
  } else {
    // Through VeltraSetField, so a field's filter applies; a list held as a string stores the text
    // only.
    VeltraSetField(X, F, TextValue(Text));
  }
}

void VeltraSelectEntry(V& X, TVeltra_FieldId F, int Index) {
  const TVeltra_FieldDef& D = Def(F);
  // Entries are looked up before any change; out of range, a combo is cleared, a fixed list gets
  // -1 and a string field empty text.
  const std::vector<std::string>& Items = ItemsOf(X, D);
  const bool In = Index >= 0 && Index < static_cast<int>(Items.size());
  if (D.Combo) (X.*D.Combo).Select(Index);
  else if (D.Index) X.*D.Index = In ? Index : -1;
  else if (D.Str) X.*D.Str = In ? Items[Index] : std::string();
}

void VeltraSetChecked(V& X, TVeltra_FieldId F, bool Checked) {
  const TVeltra_FieldDef& D = Def(F);
  if (!D.Flag) return;
  X.*D.Flag = Checked;
  // Only ticking clears the excluded box; unticking leaves it as it is.
  if (Checked && D.Excludes) X.*Def(*D.Excludes).Flag = false;
}

void TVeltra_ComboValue::Select(int I) {
  if (I >= 0 && I < static_cast<int>(Items.size())) {
    ItemIndex = I;
    Text = Items[I];
  } else {
    ItemIndex = -1;
    Text.clear();
  }
}

int TVeltra_ComboValue::IndexOf(const std::string& S) const { return IndexOfText(Items, S); }

void TVeltra_ComboValue::SetText(const std::string& S) {
  Text = S;
  ItemIndex = IndexOf(S);
}

// Every default goes through VeltraSetField in table order, so filters and box exclusion act on
// design values too.
TVeltra_ConfigValues TVeltra_ConfigValues::Design() {
  TVeltra_ConfigValues X;
  for (const auto& D : VeltraFields()) VeltraSetField(X, D.Id, D.Default);
  return X;
}

void TVeltra_ConfigValues::SetCache(bool B) { VeltraSetChecked(*this, Id::cache, B); }
void TVeltra_ConfigValues::SetManual(bool B) { VeltraSetChecked(*this, Id::manual, B); }

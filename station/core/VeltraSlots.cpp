/*
 * Works out which account slots are set, which of them the account list shows for the logged-on
 * user, which slot a list entry belongs to, and a slot's scan folder. The list is built from the
 * slots, and each entry keeps the number of its slot. VeltraSlotOfEntry later maps the entry's
 * text back to that slot, even after edits, and VeltraAccountFolder derives the folder from it.
 */
#include "station/core/VeltraSlots.h"

#include "platform/os/KvFileSystem.h"
#include "station/core/VeltraText.h"

// Untrimmed, so a user code of a single blank still counts as set.
bool VeltraIsSlotSet(const TVeltra_Slot& S) { return !S.o.empty() && !S.p.empty(); }

TVeltra_AccountList VeltraFillAccountList(const TVeltra_Slots& Slots, const std::string& CurrentUserName) {
  TVeltra_AccountList L;
  int Sel = 0;
  // Names are compared trimmed and upper-cased in a to z only.
  const std::string Cur = VeltraUpperAscii(VeltraTrim(CurrentUserName));
  for (int N = 1; N <= kVeltraSlotCount; ++N) {
    const TVeltra_Slot& S = Slots[N - 1];
    if (!VeltraIsSlotSet(S)) continue;
    const std::string WU = VeltraUpperAscii(VeltraTrim(S.w));
    const std::string OU = VeltraUpperAscii(VeltraTrim(S.o));
    // Slot 1 and the current user's slots are listed by Windows name; other slots only when their
    // Windows name is empty or equals their code, and then by code.
    if (WU == Cur || N == 1) {
      L.Entries.push_back({S.w, N});
    } else if (WU.empty() || WU == OU) {
      L.Entries.push_back({S.o, N});
    } else {
      continue;  // another Windows user's slot
    }
    // The last entry matching the current user wins. Example: slot 1 w "ANA" and slot 3 w "bob"
    // are set, the user is "Bob": entries [ANA/1, bob/3], Selected 1.
    if (WU == Cur) Sel = static_cast<int>(L.Entries.size()) - 1;
  }
  // With no match, Sel stays 0, which selects the first entry, or -1 when the list is empty.
  L.Selected = Sel < static_cast<int>(L.Entries.size()) ? Sel : -1;
  return L;
}

namespace {
bool SlotHolds(const TVeltra_Slot& S, const std::string& Upper) {
  // Upper must already be upper-cased; the slot's texts are compared untrimmed.
  return VeltraUpperAscii(S.o) == Upper || VeltraUpperAscii(S.w) == Upper;
}
}  // namespace

int VeltraSlotOfEntry(const TVeltra_Slots& Slots, const std::string& Text, int EntrySlot) {
  const std::string U = VeltraUpperAscii(Text);
  // The entry's own slot, as long as it still holds the entry (edits not yet saved).
  if (EntrySlot >= 1 && EntrySlot <= kVeltraSlotCount && SlotHolds(Slots[EntrySlot - 1], U)) return EntrySlot;
  // An empty text would otherwise match any slot with an empty code or Windows name.
  if (Text.empty()) return 0;
  for (int N = 1; N <= kVeltraSlotCount; ++N)
    if (SlotHolds(Slots[N - 1], U)) return N;
  return 0;
}

std::optional<std::string> VeltraAccountFolder(const TVeltra_Slots& Slots, const std::string& BaseDir, int Slot) {
  if (Slot < 1 || Slot > kVeltraSlotCount) return std::nullopt;
  const TVeltra_Slot& S = Slots[Slot - 1];
  const std::string Personal = VeltraTrim(S.d);
  if (!Personal.empty()) return Personal;
  // The slot need not be set. Example: BaseDir "/srv/scan" and code " ab12 " give "/srv/scan" +
  // separator + "PDF-ab12".
  return BaseDir + KvPathSep + "PDF-" + VeltraTrim(S.o);
}

// Trimming first lets a separator followed by blanks still be cut.
std::string VeltraTidyFolder(const std::string& Text) { return VeltraCutTrailingSeparators(VeltraTrim(Text)); }

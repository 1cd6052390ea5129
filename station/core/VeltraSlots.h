#pragma once
// The sixteen account slots, the account list built from them and the
// account folder. Every entry of the list carries its slot, so the folder,
// the tunnel and the scanning job of one entry all come from one slot.
#include <array>
#include <optional>
#include <string>
#include <vector>

constexpr int kVeltraSlotCount = 16;

struct TVeltra_Slot {
  std::string w;  // Windows user name
  std::string o;  // provider user code
  std::string p;  // provider password (clear)
  std::string d;  // personal scan folder
};
using TVeltra_Slots = std::array<TVeltra_Slot, kVeltraSlotCount>;

// Both the user code and the password are non-empty (untrimmed texts).
bool VeltraIsSlotSet(const TVeltra_Slot& S);

struct TVeltra_AccountEntry {
  std::string Text;  // the slot's Windows user name or user code, untrimmed
  int Slot = 0;      // 1..16
  bool operator==(const TVeltra_AccountEntry&) const = default;
};

struct TVeltra_AccountList {
  std::vector<TVeltra_AccountEntry> Entries;
  int Selected = -1;  // -1 when the list is empty
};

// The main window's account list for the logged-on user CurrentUserName.
TVeltra_AccountList VeltraFillAccountList(const TVeltra_Slots& Slots, const std::string& CurrentUserName);

// The slot of an entry: its own slot while that slot's user code or Windows
// user name still equals Text (ASCII case ignored, untrimmed); else the first
// slot whose does; 0 when none.
int VeltraSlotOfEntry(const TVeltra_Slots& Slots, const std::string& Text, int EntrySlot);

// The account folder of slot n (1..16): its trimmed personal folder when set,
// else BaseDir + separator + "PDF-" + trimmed user code. nullopt for no slot.
std::optional<std::string> VeltraAccountFolder(const TVeltra_Slots& Slots, const std::string& BaseDir, int Slot);

// Leaving a personal-folder field: trimmed, then trailing separators cut.
std::string VeltraTidyFolder(const std::string& Text);

/*
 * Holds a terminal description: its type, size in characters and pixels, and a 160-entry table of
 * mode values by opcode. Setting the type or size runs every registered handler, while SetMode
 * changes the table without notifying anyone. Each table entry starts as ModeNotSent and is then
 * overlaid by the default modes.
 */
#include "ssh_client/KvSSHTerm.h"

#include "ssh_client/KvSSHConstants.h"

TKvTerminalInfo::TKvTerminalInfo(TKvComponent* AOwner) : TKvComponent(AOwner) {
  FModes.fill(uint16_t(ModeNotSent));
  for (const auto& m : SSHDefaultTerminalModes) FModes[m.Opcode] = uint16_t(m.Value);
}

void TKvTerminalInfo::Changed() {
  // A handler may remove itself: walk a copy.
  auto handlers = FHandlers;
  for (auto& h : handlers)
    if (h.second) h.second(this);
}

void TKvTerminalInfo::SetTerminalType(const std::string& Value) { FTerminalType = Value; Changed(); }
void TKvTerminalInfo::SetCols(int Value) { FCols = Value; Changed(); }
void TKvTerminalInfo::SetWidth(int Value) { FWidth = Value; Changed(); }
void TKvTerminalInfo::SetRows(int Value) { FRows = Value; Changed(); }
void TKvTerminalInfo::SetHeight(int Value) { FHeight = Value; Changed(); }

int TKvTerminalInfo::GetMode(int Opcode) const {
  // Opcode 0 and anything at 160 or above fall outside the table, so they read as ModeNotSent.
  if (Opcode <= 0 || Opcode >= 160) return ModeNotSent;
  return FModes[Opcode];
}

void TKvTerminalInfo::SetMode(int Opcode, int Value) {
  if (Opcode <= 0 || Opcode >= 160) return;
  // The value is stored in 16 bits; ModeNotSent (32768) fits.
  FModes[Opcode] = uint16_t(Value);
}

void TKvTerminalInfo::AddChangeHandler(const void* Key, TChangeHandler Handler) {
  // An empty handler is ignored. The same key can be added more than once.
  if (Handler) FHandlers.emplace_back(Key, std::move(Handler));
}

void TKvTerminalInfo::RemoveChangeHandler(const void* Key) {
  for (auto it = FHandlers.begin(); it != FHandlers.end(); ++it)
    if (it->first == Key) {
      // Only the first entry with this key is removed, so a key added twice needs two calls.
      FHandlers.erase(it);
      return;
    }
}

#pragma once
// Terminal description for the "pty-req" of a shell channel.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/KvComponent.h"

// A component: a shell tunnel that uses it hears of its destruction.
class TKvTerminalInfo : public TKvComponent {
 public:
  using TChangeHandler = std::function<void(TKvTerminalInfo* Sender)>;
  // Value of a mode that is not sent.
  static constexpr int ModeNotSent = 32768;

  explicit TKvTerminalInfo(TKvComponent* AOwner = nullptr);

  const std::string& TerminalType() const { return FTerminalType; }
  void SetTerminalType(const std::string& Value);
  int Cols() const { return FCols; }
  void SetCols(int Value);
  int Width() const { return FWidth; }
  void SetWidth(int Value);
  int Rows() const { return FRows; }
  void SetRows(int Value);
  int Height() const { return FHeight; }
  void SetHeight(int Value);

  // Mode value for an opcode 1..159; ModeNotSent for any other opcode.
  int GetMode(int Opcode) const;
  void SetMode(int Opcode, int Value);

  // Handlers are identified by a key (usually the listening object).
  void AddChangeHandler(const void* Key, TChangeHandler Handler);
  void RemoveChangeHandler(const void* Key);

 private:
  void Changed();
  std::string FTerminalType = "vt100";
  int FCols = 80, FWidth = 0, FRows = 24, FHeight = 0;
  std::array<uint16_t, 160> FModes;
  std::vector<std::pair<const void*, TChangeHandler>> FHandlers;
};

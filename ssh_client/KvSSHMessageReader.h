#pragma once
// Small helpers of the message readers: a bounded reader opened after the
// message number, and the unsigned integers a server sends.
#include <cstddef>
#include <cstdint>

#include "ssh_client/KvSSHUtils.h"

// A reader over the fields after the message number; a payload of another
// number (or none) raises EKvSSHError("Invalid size").
inline TKvSSHReader SSHOpenMessage(const uint8_t* Payload, size_t Length, uint8_t Number) {
  if (!Payload || Length < 1 || Payload[0] != Number) throw EKvSSHError("Invalid size");
  return TKvSSHReader(Payload + 1, Length - 1);
}

// An mpint that must be unsigned (a server's public value, a group): Value
// gets its magnitude without leading zero bytes. False when the sign bit is
// set without a zero byte in front (a negative number, never in range).
inline bool SSHReadUnsignedMPInt(TKvSSHReader& R, ByteArray& Value) {
  Value = R.String();
  if (!Value.empty() && (Value[0] & 0x80)) {
    Value.clear();
    return false;
  }
  size_t zeros = 0;
  while (zeros < Value.size() && Value[zeros] == 0) ++zeros;
  Value.erase(Value.begin(), Value.begin() + ptrdiff_t(zeros));
  return true;
}

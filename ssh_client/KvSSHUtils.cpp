/*
 * Converts values to and from the SSH wire format: big-endian uint32 and uint64, booleans,
 * length-prefixed strings, SSH-2 mpints and SSH-1 bit-count mpints. Writers build new byte arrays
 * or append to one; the free readers and TKvSSHReader check each length against the bytes left
 * before copying. Every size failure raises EKvSSHError through InvalidSize. TKvSSHReader keeps a
 * position that only advances after its check passes, and TKvSSHWriter builds a message with the
 * same appenders.
 */
#include "ssh_client/KvSSHUtils.h"

#include <cstring>

static const char* const kInvalidSize = "Invalid size";

[[noreturn]] static void InvalidSize() { throw EKvSSHError(kInvalidSize); }

void AppendUINT32(ByteArray& Out, uint32_t Value) {
  Out.push_back(uint8_t(Value >> 24));
  Out.push_back(uint8_t(Value >> 16));
  Out.push_back(uint8_t(Value >> 8));
  Out.push_back(uint8_t(Value));
}

void AppendString(ByteArray& Out, const uint8_t* Data, size_t Size) {
  AppendUINT32(Out, uint32_t(Size));
  // The insert is skipped for an empty string, so Data may be null when Size is 0.
  if (Size) Out.insert(Out.end(), Data, Data + Size);
}

void AppendString(ByteArray& Out, std::string_view Text) {
  AppendString(Out, reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
}

void AppendBytes(ByteArray& Out, const ByteArray& Data) { Out.insert(Out.end(), Data.begin(), Data.end()); }

ByteArray WriteUINT32(uint32_t Value) {
  ByteArray r;
  AppendUINT32(r, Value);
  return r;
}

ByteArray WriteString(const ByteArray& Data, bool AsInteger) {
  ByteArray r;
  // Only the high bit decides the extra zero; leading zero bytes are kept, unlike WriteMPInt. For
  // {0x80} this gives 00 00 00 02 00 80.
  if (AsInteger && !Data.empty() && Data[0] >= 0x80) {
    AppendUINT32(r, uint32_t(Data.size() + 1));
    r.push_back(0);
    AppendBytes(r, Data);
  } else {
    AppendString(r, Data);
  }
  return r;
}

ByteArray WriteString(const std::string& Data) {
  ByteArray r;
  AppendString(r, Data);
  return r;
}

ByteArray WriteBoolean(bool Value) { return ByteArray{uint8_t(Value ? 1 : 0)}; }

ByteArray WriteMPInt(const uint8_t* Data, size_t Size) {
  // Strips leading zeros. For {00 00 80 01}, i = 2 and n = 2; 0x80 has its high bit set, so the
  // output is 00 00 00 03 00 80 01. An all-zero or empty input encodes as a zero length with no
  // bytes.
  size_t i = 0;
  while (i < Size && Data[i] == 0) ++i;
  size_t n = Size - i;
  ByteArray r;
  if (n == 0) {
    AppendUINT32(r, 0);
    return r;
  }
  if (Data[i] >= 0x80) {
    AppendUINT32(r, uint32_t(n + 1));
    r.push_back(0);
  } else {
    AppendUINT32(r, uint32_t(n));
  }
  r.insert(r.end(), Data + i, Data + Size);
  return r;
}

ByteArray WriteBitCount(const uint8_t* Data, size_t Size) {
  size_t i = 0;
  while (i < Size && Data[i] == 0) ++i;
  uint32_t bits = 0;
  if (i < Size) {
    int top = 8;
    while (top > 0 && !(Data[i] & (1u << (top - 1)))) --top;
    bits = uint32_t(top) + 8u * uint32_t(Size - i - 1);
  }
  return ByteArray{uint8_t(bits >> 8), uint8_t(bits)};
}

ByteArray EncodeMPIntString(const ByteArray& Data) { return WriteString(Data, true); }

int32_t ReadUINT32(const uint8_t* Buffer, ptrdiff_t Size) {
  if (Size < 4) InvalidSize();
  return int32_t(LoadBE32(Buffer));
}

// A missing byte reads as false instead of raising.
bool ReadBoolean(const uint8_t* Buffer, ptrdiff_t Size) { return Size >= 1 && Buffer[0] != 0; }

// Length of a string field, checked against what remains and the limit.
static uint32_t CheckedLength(const uint8_t* Buffer, ptrdiff_t Size, uint32_t Limit) {
  if (Size < 4) InvalidSize();
  uint32_t len = LoadBE32(Buffer);
  // Size - 4 cannot go negative here because Size >= 4. Comparing in 64 bits stops a length near
  // 2^32 from wrapping.
  if (uint64_t(len) > uint64_t(Size - 4) || len > Limit) InvalidSize();
  return len;
}

ByteArray ReadString(const uint8_t* Buffer, ptrdiff_t Size) {
  uint32_t len = CheckedLength(Buffer, Size, SSH_MAX_READ_STRING);
  return ByteArray(Buffer + 4, Buffer + 4 + len);
}

std::string ReadText(const uint8_t* Buffer, ptrdiff_t Size) {
  uint32_t len = CheckedLength(Buffer, Size, SSH_MAX_READ_STRING);
  return std::string(reinterpret_cast<const char*>(Buffer + 4), len);
}

ByteArray ReadMPInt(const uint8_t* Buffer, ptrdiff_t Size, int& HeaderLength) {
  // Needs one byte past the length, so four bytes alone are rejected here, unlike
  // TKvSSHReader::MPInt.
  if (Size < 5) InvalidSize();
  uint32_t len = CheckedLength(Buffer, Size, SSH_MAX_READ_STRING);
  // One leading zero is dropped, and HeaderLength tells the caller how many bytes the header used.
  if (len > 0 && Buffer[4] == 0) {
    HeaderLength = 5;
    return ByteArray(Buffer + 5, Buffer + 4 + len);
  }
  HeaderLength = 4;
  return ByteArray(Buffer + 4, Buffer + 4 + len);
}

ByteArray ReadSSH1MPInt(const uint8_t* Buffer, ptrdiff_t Size) {
  if (Size < 2) InvalidSize();
  uint32_t bits = (uint32_t(Buffer[0]) << 8) | Buffer[1];
  // Rounds bits up to whole bytes: 257 bits gives (257 + 7) / 8 = 33 bytes.
  uint32_t n = (bits + 7) / 8;
  if (uint64_t(n) > uint64_t(Size - 2)) InvalidSize();
  return ByteArray(Buffer + 2, Buffer + 2 + n);
}

void TKvSSHReader::Need(size_t Count) const {
  // FPos never passes FSize, so FSize - FPos cannot wrap. Writing the test this way also avoids an
  // overflow in FPos + Count.
  if (Count > FSize - FPos) InvalidSize();
}

uint8_t TKvSSHReader::Byte() {
  Need(1);
  return FData[FPos++];
}

uint32_t TKvSSHReader::UInt32() {
  Need(4);
  uint32_t v = LoadBE32(FData + FPos);
  FPos += 4;
  return v;
}

uint64_t TKvSSHReader::UInt64() {
  // The high word is read in its own statement because the order in which the operands of | are
  // evaluated is unspecified.
  uint64_t hi = UInt32();
  return (hi << 32) | UInt32();
}

bool TKvSSHReader::Boolean() { return Byte() != 0; }

ByteArray TKvSSHReader::LongString(uint32_t Limit) {
  uint32_t len = CheckedLength(FData + FPos, ptrdiff_t(FSize - FPos), Limit);
  ByteArray r(FData + FPos + 4, FData + FPos + 4 + len);
  // The position moves only after CheckedLength has passed, so a failed read leaves the reader
  // where it was.
  FPos += 4 + size_t(len);
  return r;
}

ByteArray TKvSSHReader::String() { return LongString(SSH_MAX_READ_STRING); }

std::string TKvSSHReader::Text() {
  ByteArray b = String();
  return std::string(b.begin(), b.end());
}

ByteArray TKvSSHReader::MPInt() {
  // A zero mpint (four zero bytes) is valid at the very end of a message.
  uint32_t len = CheckedLength(FData + FPos, ptrdiff_t(FSize - FPos), SSH_MAX_READ_STRING);
  const uint8_t* p = FData + FPos + 4;
  FPos += 4 + size_t(len);
  if (len > 0 && p[0] == 0) return ByteArray(p + 1, p + len);
  return ByteArray(p, p + len);
}

ByteArray TKvSSHReader::SSH1MPInt() {
  ByteArray r = ReadSSH1MPInt(FData + FPos, ptrdiff_t(FSize - FPos));
  // Skips the two-byte bit count and the bytes it covered.
  FPos += 2 + r.size();
  return r;
}

ByteArray TKvSSHReader::Bytes(size_t Count) {
  Need(Count);
  ByteArray r(FData + FPos, FData + FPos + Count);
  FPos += Count;
  return r;
}

void TKvSSHReader::Skip(size_t Count) {
  Need(Count);
  FPos += Count;
}

TKvSSHWriter& TKvSSHWriter::UInt64(uint64_t Value) {
  // Writes the high word first, so the result is big-endian like UInt32.
  AppendUINT32(FData, uint32_t(Value >> 32));
  AppendUINT32(FData, uint32_t(Value));
  return *this;
}

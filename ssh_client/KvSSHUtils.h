#pragma once
// SSH wire encoding: uint32, boolean, string, mpint (SSH-2 and SSH-1).
// Readers take a pointer and the bytes that remain, check before they copy
// and raise EKvSSHError("Invalid size") on short or oversized fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/KvTypes.h"
#include "ssh_client/KvSSHExceptions.h"

// Longest string or mpint a reader accepts.
constexpr uint32_t SSH_MAX_READ_STRING = 32768;

// Writers: each returns a new byte array.
ByteArray WriteUINT32(uint32_t Value);
ByteArray WriteString(const ByteArray& Data, bool AsInteger = false);
ByteArray WriteString(const std::string& Data);
ByteArray WriteBoolean(bool Value);
ByteArray WriteMPInt(const uint8_t* Data, size_t Size);
inline ByteArray WriteMPInt(const ByteArray& Data) { return WriteMPInt(Data.data(), Data.size()); }
ByteArray WriteBitCount(const uint8_t* Data, size_t Size);
// uint32 length and the bytes unchanged, with one zero byte in front when the
// first byte has its high bit set; leading zero bytes are kept.
ByteArray EncodeMPIntString(const ByteArray& Data);

// Appenders used by the message builders.
void AppendUINT32(ByteArray& Out, uint32_t Value);
void AppendString(ByteArray& Out, const uint8_t* Data, size_t Size);
inline void AppendString(ByteArray& Out, const ByteArray& Data) { AppendString(Out, Data.data(), Data.size()); }
void AppendString(ByteArray& Out, std::string_view Text);
void AppendBytes(ByteArray& Out, const ByteArray& Data);

// Readers.
int32_t ReadUINT32(const uint8_t* Buffer, ptrdiff_t Size);
bool ReadBoolean(const uint8_t* Buffer, ptrdiff_t Size);
ByteArray ReadString(const uint8_t* Buffer, ptrdiff_t Size);
std::string ReadText(const uint8_t* Buffer, ptrdiff_t Size);
ByteArray ReadMPInt(const uint8_t* Buffer, ptrdiff_t Size, int& HeaderLength);
ByteArray ReadSSH1MPInt(const uint8_t* Buffer, ptrdiff_t Size);

// A bounded cursor over one message: every read checks what is left and
// raises EKvSSHError("Invalid size"), so a parser never indexes raw bytes.
class TKvSSHReader {
 public:
  TKvSSHReader(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  explicit TKvSSHReader(const ByteArray& Data) : FData(Data.data()), FSize(Data.size()) {}

  uint8_t Byte();
  uint32_t UInt32();           // unsigned, for lengths and counts
  uint64_t UInt64();
  bool Boolean();              // a missing byte is an error here
  ByteArray String();          // limited to SSH_MAX_READ_STRING
  ByteArray LongString(uint32_t Limit);  // for data fields larger than the string limit
  std::string Text();
  ByteArray MPInt();           // SSH-2 mpint, one leading zero byte dropped
  ByteArray SSH1MPInt();
  ByteArray Bytes(size_t Count);
  void Skip(size_t Count);

  size_t Remaining() const { return FSize - FPos; }
  size_t Position() const { return FPos; }
  const uint8_t* Current() const { return FData + FPos; }
  bool AtEnd() const { return FPos == FSize; }

 private:
  void Need(size_t Count) const;
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

// Builder of one message payload.
class TKvSSHWriter {
 public:
  TKvSSHWriter() = default;
  explicit TKvSSHWriter(uint8_t MessageNumber) { FData.push_back(MessageNumber); }
  TKvSSHWriter& Byte(uint8_t Value) { FData.push_back(Value); return *this; }
  TKvSSHWriter& UInt32(uint32_t Value) { AppendUINT32(FData, Value); return *this; }
  TKvSSHWriter& UInt64(uint64_t Value);
  TKvSSHWriter& Boolean(bool Value) { FData.push_back(Value ? 1 : 0); return *this; }
  TKvSSHWriter& String(const ByteArray& Value) { AppendString(FData, Value); return *this; }
  TKvSSHWriter& String(std::string_view Value) { AppendString(FData, Value); return *this; }
  TKvSSHWriter& String(const uint8_t* Data, size_t Size) { AppendString(FData, Data, Size); return *this; }
  TKvSSHWriter& MPInt(const ByteArray& Value) { AppendBytes(FData, WriteMPInt(Value)); return *this; }
  TKvSSHWriter& Raw(const ByteArray& Value) { AppendBytes(FData, Value); return *this; }
  TKvSSHWriter& Raw(const uint8_t* Data, size_t Size) { FData.insert(FData.end(), Data, Data + Size); return *this; }
  const ByteArray& Data() const { return FData; }
  ByteArray& Data() { return FData; }
  ByteArray Take() { return std::move(FData); }

 private:
  ByteArray FData;
};

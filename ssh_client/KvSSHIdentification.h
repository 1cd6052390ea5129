#pragma once
// The scan for the server's identification line (RFC 4253, 4.2) in the
// bytes that come before the first packet. The line is the first one that
// starts with "SSH-"; the text lines a server may send before it are
// dropped. Every line, CR LF included, is at most 255 bytes, and a server
// gets 1024 text lines: one that sends more, or a line that never ends,
// fails the scan instead of holding the connection.
#include <cstddef>
#include <cstdint>

class TKvSSHHandshakeFilter;

class TKvSSHIdentificationScanner {
 public:
  static constexpr size_t MaxLine = 255;
  static constexpr int MaxTextLines = 1024;

  enum class TResult {
    More,    // every byte taken, no identification line yet
    Line,    // the line has ended: Line(), LineSize(), CRLF()
    Failed,  // a line that never ends, or too many text lines
  };

  void Reset();
  // Takes bytes up to the LF that ends the identification line and no
  // further: Taken says how many, and what follows belongs to the packets.
  // Filter, when set, sees each byte once as it is taken (the obfuscated
  // handshake), one at a time so that none behind the line passes it here.
  TResult Feed(const uint8_t* Data, size_t Size, size_t& Taken, TKvSSHHandshakeFilter* Filter);

  // After Line: the identification from "SSH-" up to its first CR or LF
  // (excluded), and whether the server ended it with CR LF.
  const uint8_t* Line() const { return FLine; }
  size_t LineSize() const { return FLineSize; }
  bool CRLF() const { return FCRLF; }

 private:
  // The line being read: FLength bytes, never a whole MaxLine without LF.
  uint8_t FLine[MaxLine] = {};
  size_t FLength = 0;
  int FTextLines = 0;
  size_t FLineSize = 0;
  bool FCRLF = false;
};

/*
 * Copies incoming bytes into FLine up to each LF. A finished line that begins with the SSH prefix
 * is reported, and Feed stops right after its LF. Any other line is counted as a text line and
 * dropped. FLength and FTextLines carry over between calls until Reset.
 */
#include "ssh_client/KvSSHIdentification.h"

#include <algorithm>
#include <cstring>

#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHHandshakeFilter.h"

void TKvSSHIdentificationScanner::Reset() {
  FLength = 0;
  FTextLines = 0;
  FLineSize = 0;
  FCRLF = false;
}

TKvSSHIdentificationScanner::TResult TKvSSHIdentificationScanner::Feed(const uint8_t* Data, size_t Size,
                                                                        size_t& Taken,
                                                                        TKvSSHHandshakeFilter* Filter) {
  Taken = 0;
  while (Taken < Size) {
    const uint8_t* from = Data + Taken;
    // Capped by the room left in FLine, so the unfiltered copy never writes past MaxLine bytes.
    size_t n = std::min(Size - Taken, MaxLine - FLength);
    bool ended = false;
    if (Filter) {
      // A filtered byte is known only once it has passed the filter.
      n = 1;
      FLine[FLength] = *from;
      Filter->Incoming(FLine + FLength, 1);
      ended = FLine[FLength] == '\n';
    } else {
      if (const void* lf = std::memchr(from, '\n', n)) {
        n = size_t(static_cast<const uint8_t*>(lf) - from) + 1;
        ended = true;
      }
      std::memcpy(FLine + FLength, from, n);
    }
    FLength += n;
    Taken += n;
    if (!ended) {
      // A line that fills all 255 bytes without an LF fails the scan.
      if (FLength >= MaxLine) return TResult::Failed;
      continue;
    }
    const size_t lf = FLength - 1;
    const ByteArray& prefix = SSHStr::SSHPrefix;
    // "Welcome to SSH-gw" is one of the text lines before it.
    if (lf >= prefix.size() && std::equal(prefix.begin(), prefix.end(), FLine)) {
      FCRLF = lf > 0 && FLine[lf - 1] == 13;
      // Example: "SSH-2.0-x\r\n" gives lf 10, FCRLF true and FLineSize 9.
      FLineSize = size_t(std::find(FLine, FLine + lf, uint8_t(13)) - FLine);
      FLength = 0;
      return TResult::Line;
    }
    // The 1025th line that is not an identification line fails the scan.
    if (++FTextLines > MaxTextLines) return TResult::Failed;
    FLength = 0;
  }
  return TResult::More;
}

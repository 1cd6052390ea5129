/*
 * Runs one zlib deflate stream and one inflate stream that persist across payloads. Init opens a
 * stream, each Deflate or Inflate call continues it with the state left by earlier calls, and
 * Finish or the destructor closes it. Every zlib failure is raised as EKvCompressionError carrying
 * zlib's return code.
 */
#include "platform/crypto/KvZlib.h"

#include <climits>
#include <string>

namespace {

// Output grows in steps of this size, which also bounds how far an inflate may overshoot
// MaxOutput.
constexpr size_t kChunk = 65536;

[[noreturn]] void DeflateFailed(int Code) {
  throw EKvCompressionError("Compression failed, deflate returned [" + std::to_string(Code) + "]", Code);
}

[[noreturn]] void InflateFailed(int Code) {
  throw EKvCompressionError("Decompression failed, inflate returned [" + std::to_string(Code) + "]", Code);
}

// zlib counts in uInt; a payload larger than that is fed in pieces.
uInt Piece(size_t Left) { return Left > UINT_MAX ? UINT_MAX : static_cast<uInt>(Left); }

}  // namespace

TKvDeflateContext::TKvDeflateContext() = default;
TKvDeflateContext::~TKvDeflateContext() {
  if (FActive) deflateEnd(&FStream);
}

void TKvDeflateContext::Init(int Level) {
  if (FActive) Finish();
  // A zeroed stream leaves zalloc and zfree null, which makes zlib use its default allocator.
  FStream = z_stream{};
  int rc = deflateInit(&FStream, Level);
  if (rc != Z_OK) DeflateFailed(rc);
  FActive = true;
}

void TKvDeflateContext::Deflate(const uint8_t* In, size_t Size, ByteArray& Out) {
  if (!FActive) DeflateFailed(Z_STREAM_ERROR);
  Out.clear();
  size_t used = 0;
  size_t left = Size;
  FStream.next_in = const_cast<Bytef*>(In);
  for (;;) {
    // A payload above UINT_MAX bytes goes in several pieces, and only the final piece gets the
    // partial flush.
    uInt piece = Piece(left);
    FStream.avail_in = piece;
    bool last = piece == left;
    // Work in 64 KiB output chunks until the flush has written everything.
    do {
      Out.resize(used + kChunk);
      FStream.next_out = Out.data() + used;
      FStream.avail_out = static_cast<uInt>(kChunk);
      int rc = deflate(&FStream, last ? Z_PARTIAL_FLUSH : Z_NO_FLUSH);
      // Z_BUF_ERROR only says no progress was possible: the flush is done.
      if (rc != Z_OK && rc != Z_BUF_ERROR) DeflateFailed(rc);
      used += kChunk - FStream.avail_out;
    } while (FStream.avail_out == 0);
    // piece minus avail_in is what deflate consumed; with room left in the output it has taken the
    // whole piece.
    left -= piece - FStream.avail_in;
    if (last) break;
  }
  // Drops the unused tail of the last chunk.
  Out.resize(used);
}

ByteArray TKvDeflateContext::Deflate(const ByteArray& In) {
  ByteArray out;
  Deflate(In.data(), In.size(), out);
  return out;
}

void TKvDeflateContext::Finish() {
  if (!FActive) return;
  // The final bytes Z_FINISH produces are written here and thrown away.
  uint8_t scratch[4096];
  FStream.next_in = nullptr;
  FStream.avail_in = 0;
  int rc;
  do {
    FStream.next_out = scratch;
    FStream.avail_out = sizeof scratch;
    rc = deflate(&FStream, Z_FINISH);
  } while (rc == Z_OK);
  deflateEnd(&FStream);
  FActive = false;
}

TKvInflateContext::TKvInflateContext() = default;
TKvInflateContext::~TKvInflateContext() {
  if (FActive) inflateEnd(&FStream);
}

void TKvInflateContext::Init() {
  if (FActive) Finish();
  FStream = z_stream{};
  int rc = inflateInit(&FStream);
  if (rc != Z_OK) InflateFailed(rc);
  FActive = true;
}

void TKvInflateContext::Inflate(const uint8_t* In, size_t Size, ByteArray& Out, size_t MaxOutput) {
  if (!FActive) InflateFailed(Z_STREAM_ERROR);
  const size_t start = Out.size();
  size_t left = Size;
  FStream.next_in = const_cast<Bytef*>(In);
  while (left > 0) {
    uInt piece = Piece(left);
    FStream.avail_in = piece;
    int rc;
    do {
      size_t at = Out.size();
      Out.resize(at + kChunk);
      FStream.next_out = Out.data() + at;
      FStream.avail_out = static_cast<uInt>(kChunk);
      rc = inflate(&FStream, Z_SYNC_FLUSH);
      // Out is shrunk back to what inflate actually wrote before the limit is checked. With
      // MaxOutput 100000, a payload that keeps inflating raises after the second full chunk, at
      // 131072 bytes.
      Out.resize(at + (kChunk - FStream.avail_out));
      if (Out.size() - start > MaxOutput)
        throw EKvCompressionError(
            "Decompression failed, payload inflates beyond " + std::to_string(MaxOutput) + " bytes", 0);
      if (rc == Z_STREAM_END) {
        // The SSH stream never ends: bytes behind an end are an error.
        if (FStream.avail_in > 0 || left > piece) InflateFailed(rc);
        return;
      }
      if (rc == Z_BUF_ERROR && FStream.avail_in == 0) break;  // all input used, nothing pending
      if (rc != Z_OK) InflateFailed(rc);
    } while (FStream.avail_out == 0 || FStream.avail_in > 0);
    left -= piece;
  }
}

void TKvInflateContext::Finish() {
  if (!FActive) return;
  inflateEnd(&FStream);
  FActive = false;
}

#pragma once
// zlib contexts of the SSH packet path: one deflate stream and one inflate
// stream per connection, each payload flushed so that the peer can inflate it
// at once.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "platform/KvTypes.h"

// Raised on a zlib failure; ZlibCode() is zlib's return value (0 when the
// failure is the output limit of an inflate).
class EKvCompressionError : public std::runtime_error {
 public:
  EKvCompressionError(const std::string& Message, int ZlibCode) : std::runtime_error(Message), FCode(ZlibCode) {}
  int ZlibCode() const { return FCode; }

 private:
  int FCode;
};

class TKvDeflateContext {
 public:
  TKvDeflateContext();
  ~TKvDeflateContext();
  TKvDeflateContext(const TKvDeflateContext&) = delete;
  TKvDeflateContext& operator=(const TKvDeflateContext&) = delete;

  // Starts a new stream (ends a running one first). Level: zlib's -1 to 9.
  void Init(int Level);
  bool Active() const { return FActive; }
  // Deflates a whole payload and ends it with a partial flush; Out is
  // replaced by the compressed bytes.
  void Deflate(const uint8_t* In, size_t Size, ByteArray& Out);
  ByteArray Deflate(const ByteArray& In);
  // Ends the stream: its pending output is flushed and dropped.
  void Finish();

 private:
  z_stream FStream{};
  bool FActive = false;
};

class TKvInflateContext {
 public:
  TKvInflateContext();
  ~TKvInflateContext();
  TKvInflateContext(const TKvInflateContext&) = delete;
  TKvInflateContext& operator=(const TKvInflateContext&) = delete;

  void Init();
  bool Active() const { return FActive; }
  // Inflates a payload and appends the result to Out. A payload that would
  // inflate to more than MaxOutput bytes raises, with at most MaxOutput
  // plus one chunk (64 KiB) appended: a peer cannot make memory grow beyond
  // what the caller allows.
  void Inflate(const uint8_t* In, size_t Size, ByteArray& Out, size_t MaxOutput);
  void Finish();

 private:
  z_stream FStream{};
  bool FActive = false;
};

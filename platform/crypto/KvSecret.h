#pragma once
// Storage for secret bytes: private key material, passphrases, the text of a
// private key file and everything decoded or derived from them.
//
// The allocator zeroes every block before it goes back to the heap, so a
// copy made while the container grows or is reassigned is wiped as well as
// the last one. The containers are vectors (no small-string buffer that
// would keep bytes inside the object). ByteArray stays the type of public
// data; a secret becomes a ByteArray only by an explicit copy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KvTypes.h"

// OPENSSL_cleanse: zeroes Size bytes in a way the compiler cannot drop.
void KvSecureZero(void* Data, size_t Size);

template <class T>
struct TKvWipingAllocator {
  using value_type = T;
  TKvWipingAllocator() noexcept = default;
  template <class U>
  TKvWipingAllocator(const TKvWipingAllocator<U>&) noexcept {}
  T* allocate(size_t Count) { return std::allocator<T>().allocate(Count); }
  void deallocate(T* Block, size_t Count) noexcept {
    KvSecureZero(Block, Count * sizeof(T));
    std::allocator<T>().deallocate(Block, Count);
  }
  template <class U>
  bool operator==(const TKvWipingAllocator<U>&) const noexcept {
    return true;
  }
};

class TKvSecretBytes : public std::vector<uint8_t, TKvWipingAllocator<uint8_t>> {
 public:
  using Base = std::vector<uint8_t, TKvWipingAllocator<uint8_t>>;
  using Base::Base;
  TKvSecretBytes() = default;
  explicit TKvSecretBytes(std::span<const uint8_t> Bytes) : Base(Bytes.begin(), Bytes.end()) {}

  // Zeroes the bytes now and gives the block back (clear() keeps it).
  void Wipe() noexcept { TKvSecretBytes().swap(*this); }
  void Append(std::span<const uint8_t> Bytes) { insert(end(), Bytes.begin(), Bytes.end()); }

  friend bool operator==(const TKvSecretBytes& A, const ByteArray& B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin());
  }
};

// Text that is secret: a passphrase, Base64 or PEM text of a private key.
class TKvSecretText {
 public:
  TKvSecretText() = default;
  explicit TKvSecretText(std::string_view Text) : FChars(Text.begin(), Text.end()) {}

  std::string_view View() const { return std::string_view(FChars.data(), FChars.size()); }
  const char* data() const { return FChars.data(); }
  size_t size() const { return FChars.size(); }
  bool empty() const { return FChars.empty(); }
  std::span<const uint8_t> Bytes() const {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(FChars.data()), FChars.size());
  }
  void reserve(size_t Size) { FChars.reserve(Size); }
  void resize(size_t Size) { FChars.resize(Size); }
  char* data() { return FChars.data(); }
  void clear() { FChars.clear(); }
  void Wipe() noexcept { std::vector<char, TKvWipingAllocator<char>>().swap(FChars); }

  TKvSecretText& operator+=(std::string_view Text) {
    FChars.insert(FChars.end(), Text.begin(), Text.end());
    return *this;
  }
  TKvSecretText& operator+=(char C) {
    FChars.push_back(C);
    return *this;
  }
  bool operator==(std::string_view Text) const { return View() == Text; }

 private:
  std::vector<char, TKvWipingAllocator<char>> FChars;
};

// Zeroes a public container that held secret bytes, then empties it (for
// buffers that belong to a caller or a wire format).
void KvSecureWipe(ByteArray& Data);
void KvSecureWipe(std::string& Data);

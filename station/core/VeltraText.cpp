/*
 * Provides the station's text helpers: ASCII-only case folding, trimming of control bytes,
 * code-point slicing, replacing, strict integer parsing and cutting of trailing separators. Bytes
 * of 0x80 and above are never changed or trimmed, so UTF-8 sequences stay whole.
 */
#include "station/core/VeltraText.h"

#include <cerrno>
#include <cstdlib>

#include "platform/os/KvFileSystem.h"
#include "platform/os/KvWin1252.h"

std::string VeltraUpperAscii(const std::string& S) {
  std::string R = S;
  for (char& C : R)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
  return R;
}

std::string VeltraTrim(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 0x20) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 0x20) --E;
  return S.substr(B, E - B);
}

bool VeltraSameText(const std::string& A, const std::string& B) { return VeltraUpperAscii(A) == VeltraUpperAscii(B); }

bool VeltraContainsUpper(const std::string& S, const std::string& UpperNeedle) {
  return VeltraUpperAscii(S).find(UpperNeedle) != std::string::npos;
}

std::string VeltraCopy(const std::string& S, size_t Start, size_t Count) {
  // A Start of 0 counts as 1. Example: "été", Start 2, Count 5 gives "té", because substr stops at
  // the end.
  if (Start < 1) Start = 1;
  const std::u32string Cp = KvUtf8ToCodePoints(S);
  if (Start > Cp.size()) return std::string();
  return KvCodePointsToUtf8(Cp.substr(Start - 1, Count));
}

std::string VeltraReplaceAll(std::string S, const std::string& From, const std::string& To) {
  // An empty From would never advance, so the text is returned unchanged.
  if (From.empty()) return S;
  size_t P = 0;
  while ((P = S.find(From, P)) != std::string::npos) {
    S.replace(P, From.size(), To);
    // Searching resumes after the inserted text: "aa" with "a" to "aa" gives "aaaa" rather than
    // looping.
    P += To.size();
  }
  return S;
}

std::optional<long> VeltraParseInt(const std::string& S) {
  const std::string T = VeltraTrim(S);
  if (T.empty()) return std::nullopt;
  size_t I = (T[0] == '+' || T[0] == '-') ? 1 : 0;
  if (I == T.size()) return std::nullopt;
  for (size_t K = I; K < T.size(); ++K)
    if (T[K] < '0' || T[K] > '9') return std::nullopt;
  errno = 0;
  const long V = std::strtol(T.c_str(), nullptr, 10);
  // Limited to 32-bit range even where long is wider: "2147483648" gives nullopt.
  if (errno == ERANGE || V > 0x7FFFFFFF || V < -0x7FFFFFFFL - 1) return std::nullopt;
  return V;
}

std::string VeltraCutTrailingSeparators(std::string S) {
  for (;;) {
    const std::string T = VeltraTrim(S);
    // Each round drops S's last byte, which may be a blank after the separator. Example: "/a// "
    // gives "/a".
    if (T.empty() || T.back() != KvPathSep) return S;
    S.pop_back();
  }
}

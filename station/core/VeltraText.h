#pragma once
// Text rules of the station: names compare after upper-casing a to z only,
// trimming drops every character up to the blank at both ends, and
// character positions count characters, not bytes. Texts are UTF-8.
#include <optional>
#include <string>

std::string VeltraUpperAscii(const std::string& S);
std::string VeltraTrim(const std::string& S);
bool VeltraSameText(const std::string& A, const std::string& B);  // ASCII case ignored
bool VeltraContainsUpper(const std::string& S, const std::string& UpperNeedle);
// Characters Start (1-based) to Start + Count - 1, as far as they go.
std::string VeltraCopy(const std::string& S, size_t Start, size_t Count);
std::string VeltraReplaceAll(std::string S, const std::string& From, const std::string& To);
// A whole decimal number (sign allowed, blanks around allowed).
std::optional<long> VeltraParseInt(const std::string& S);
// While the trimmed text ends with the path separator, its last character is cut.
std::string VeltraCutTrailingSeparators(std::string S);

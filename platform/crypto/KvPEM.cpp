#include "platform/crypto/KvPEM.h"

#include <string_view>

#include "platform/crypto/KvBase64.h"

std::string KvPEMEncode(const TKvPEMBlock& Block, const char* LineEnd) {
  std::string r = "-----BEGIN " + Block.Label + "-----" + LineEnd;
  for (const auto& h : Block.Headers) r += h + LineEnd;
  if (!Block.Headers.empty()) r += LineEnd;
  std::string b64 = KvBase64Encode(Block.Data);
  for (size_t i = 0; i < b64.size(); i += 64) r += b64.substr(i, 64) + LineEnd;
  r += "-----END " + Block.Label + "-----" + LineEnd;
  return r;
}

static std::string_view View(const uint8_t* Text, size_t Size) {
  return std::string_view(reinterpret_cast<const char*>(Text), Size);
}

bool KvPEMLooksLikePEM(const uint8_t* Text, size_t Size) {
  std::string_view t = View(Text, Size);
  size_t i = t.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && t.substr(i).starts_with("-----BEGIN ");
}

bool KvPEMDecode(const uint8_t* Text, size_t Size, TKvPEMBlock& Block) {
  std::string_view t = View(Text, Size);
  size_t begin = t.find("-----BEGIN ");
  if (begin == std::string_view::npos) return false;
  size_t labelStart = begin + 11;
  size_t labelEnd = t.find("-----", labelStart);
  if (labelEnd == std::string_view::npos) return false;
  std::string_view label = t.substr(labelStart, labelEnd - labelStart);
  if (label.find_first_of("\r\n") != std::string_view::npos) return false;
  std::string endLine = "-----END " + std::string(label) + "-----";
  size_t bodyStart = labelEnd + 5;
  size_t end = t.find(endLine, bodyStart);
  if (end == std::string_view::npos) return false;
  std::string_view body = t.substr(bodyStart, end - bodyStart);

  TKvPEMBlock r;
  r.Label = std::string(label);
  // Header lines (with a colon) come first and end at a blank line.
  std::string b64;
  size_t pos = 0;
  bool inHeaders = true;
  while (pos < body.size()) {
    size_t eol = body.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = body.size();
    std::string_view line = body.substr(pos, eol - pos);
    pos = eol;
    if (pos < body.size() && body[pos] == '\r') ++pos;
    if (pos < body.size() && body[pos] == '\n') ++pos;
    if (inHeaders && line.find(':') != std::string_view::npos) {
      r.Headers.emplace_back(line);
      continue;
    }
    if (!line.empty()) inHeaders = false;
    b64 += line;
  }
  if (!KvBase64Decode(b64, r.Data)) return false;
  Block = std::move(r);
  return true;
}

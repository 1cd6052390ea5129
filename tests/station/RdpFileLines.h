#pragma once
// The last lines of a connection file (CR LF line ends).
#include <string>
#include <vector>

inline std::vector<std::string> RdpFileLastLines(const std::string& Bytes, size_t N) {
  std::vector<std::string> Lines;
  for (size_t Pos = 0; Pos < Bytes.size();) {
    const size_t End = Bytes.find("\r\n", Pos);
    if (End == std::string::npos) break;
    Lines.push_back(Bytes.substr(Pos, End - Pos));
    Pos = End + 2;
  }
  return Lines.size() <= N ? Lines : std::vector<std::string>(Lines.end() - N, Lines.end());
}

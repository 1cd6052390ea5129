#pragma once
// The stand-ins of the provider's outside programs, for the station's tests:
// where they are built, the versions they carry, how to put one into a
// program folder (signed as the provider signs) and how to read what it
// recorded about its run (tests/standins/StandinRecord.h writes it).
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvFileVersion.h"
#include "tests/peers/KvTestProcess.h"

namespace KvStandins {

inline std::string Docara() { return std::string(KV_BINARY_DIR) + "/tests/standins/Docara.exe"; }
inline std::string Pontil() { return std::string(KV_BINARY_DIR) + "/tests/standins/Pontil.exe"; }
// Stand-ins of the password helper (shell scripts): "prints" prints "N HEX"
// (its argument count and its first argument's bytes) and ends with 0,
// "sleeps" prints a line and never ends, "fails" prints a line and ends with 3.
inline std::string PwsealScript(const std::string& Kind) {
  return std::string(KV_SOURCE_DIR) + "/tests/standins/pwseal_" + Kind + ".sh";
}
// What the "prints" stand-in prints for Password.
inline std::string PwsealPrints(const std::string& Password) {
  static const char* Digits = "0123456789abcdef";
  std::string Out = "1 ";
  for (unsigned char C : Password) Out += std::string{Digits[C >> 4], Digits[C & 15]};
  return Out + "\n";
}
// As tests/standins/CMakeLists.txt stamps them.
inline constexpr TKvFileVersion DocaraVersion{{3, 2, 1, 7}};
inline constexpr TKvFileVersion PontilVersion{{2, 5, 0, 11}};

// Copies Program into Folder as Name with its run bit; with a private key
// the copy carries the appended signature. Returns the copy's path.
inline std::string Install(const std::string& Program, const std::string& Folder, const std::string& Name,
                           const std::string& SigningKeyPEM = std::string()) {
  const std::string Path = (std::filesystem::path(Folder) / Name).string();
  ByteArray Bytes = BytesOf(KvReadFile(Program));
  if (!SigningKeyPEM.empty()) Bytes = KvAppendSignature(Bytes, SigningKeyPEM);
  KvWriteFile(Path, StringOf(Bytes), 0755);
  ::chmod(Path.c_str(), 0755);
  return Path;
}

// The record of one or more runs: "start", "exe", "cwd", "arg", "job",
// "window", "closed", "installed", "uninstalled", "service", "error", "end".
struct TRecord {
  std::vector<std::string> Lines;
  // The rest of every line that starts with Key and a blank.
  std::vector<std::string> Values(const std::string& Key) const {
    std::vector<std::string> Out;
    for (const auto& L : Lines)
      if (L.rfind(Key + " ", 0) == 0) Out.push_back(L.substr(Key.size() + 1));
    return Out;
  }
  std::string Value(const std::string& Key) const {
    const auto V = Values(Key);
    return V.empty() ? std::string() : V.front();
  }
};

inline TRecord ReadRecord(const std::string& Path) {
  TRecord R;
  std::istringstream In(KvReadFile(Path));
  for (std::string L; std::getline(In, L);) R.Lines.push_back(L);
  return R;
}

// The record file beside a stand-in copy: "<folder>/Docara.record".
inline std::string RecordFile(const std::string& Folder, const std::string& Name) {
  return (std::filesystem::path(Folder) / (Name + ".record")).string();
}

// Waits until the record holds a line matching Line (a regex for one whole
// line), or Process ends; woken by the file's changes.
inline bool WaitForRecord(const std::string& Path, const std::string& Line, int TimeoutMs,
                          TKvTestProcess* Process = nullptr) {
  return KvWaitForFileMatch(Path, std::regex("(^|\n)" + Line + "\n"), TimeoutMs, Process);
}

}  // namespace KvStandins

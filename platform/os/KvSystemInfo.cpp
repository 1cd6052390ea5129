/*
 * Reads the user name from the password database and the computer name from the kernel's host name
 * file, and cuts each to a fixed size.
 */
#include "platform/os/KvSystemInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/os/KvFileSystem.h"
#include "platform/os/KvWin1252.h"

std::string KvUserName() {
  std::string Name;
  std::vector<char> Buf(16384);
  passwd Pw;
  passwd* Res = nullptr;
  // The lookup uses the effective user id; USER is used only when that lookup gives no name.
  if (::getpwuid_r(::geteuid(), &Pw, Buf.data(), Buf.size(), &Res) == 0 && Res) Name = Res->pw_name;
  if (Name.empty()) {
    if (const char* U = std::getenv("USER")) Name = U;
  }
  if (Name.size() > 252) Name.resize(252);
  return Name;
}

std::string KvComputerName(const std::string& Proc) {
  std::ifstream In(KvJoinPath(Proc, "sys/kernel/hostname"), std::ios::binary);
  std::string Name;
  // A host name has at most 64 bytes; a made-up longer one is cut anyway.
  char Buf[256];
  In.read(Buf, sizeof Buf);
  Name.assign(Buf, static_cast<size_t>(In.gcount()));
  // Keeps the part before the first dot or line end: "station7.lan" followed by a newline gives
  // "station7". The 15-character cut below counts code points, not bytes.
  const size_t End = Name.find_first_of(".\r\n");
  if (End != std::string::npos) Name.resize(End);
  std::u32string Chars = KvUtf8ToCodePoints(Name);
  if (Chars.size() > 15) Chars.resize(15);
  return KvCodePointsToUtf8(Chars);
}

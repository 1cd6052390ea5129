#include "platform/os/KvSystemInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

std::string KvUserName() {
  std::string Name;
  std::vector<char> Buf(16384);
  passwd Pw;
  passwd* Res = nullptr;
  if (::getpwuid_r(::geteuid(), &Pw, Buf.data(), Buf.size(), &Res) == 0 && Res) Name = Res->pw_name;
  if (Name.empty()) {
    if (const char* U = std::getenv("USER")) Name = U;
  }
  if (Name.size() > 252) Name.resize(252);
  return Name;
}

std::string KvComputerName() {
  char Buf[256] = {0};
  if (::gethostname(Buf, sizeof Buf - 1) != 0) return std::string();
  std::string Name = Buf;
  const size_t Dot = Name.find('.');
  if (Dot != std::string::npos) Name.resize(Dot);
  if (Name.size() > 15) Name.resize(15);
  return Name;
}

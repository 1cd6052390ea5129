/*
 * Lists the machine's network adapters' hardware addresses and reads its boot time from the Linux
 * sysfs and procfs trees. Both readers go through ReadBounded, which caps how much of a file is
 * read and keeps errno for the error text. KvAdapterAddresses reads each interface folder's
 * "ifindex", "type", "flags" and "address" attributes with ReadAttribute and ParseNumber. It drops
 * loopback and device-less interfaces, then sorts by index and formats the addresses. KvBootTime
 * scans the stat file line by line for "btime".
 */
#include "platform/os/KvMachineInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os/KvErrorText.h"
#include "platform/os/KvFileSystem.h"

namespace {

// The sysfs "type" value of a loopback interface.
constexpr unsigned kArpLoopback = 772;  // ARPHRD_LOOPBACK
// The loopback bit of the sysfs "flags" value.
constexpr unsigned long kIffLoopback = 0x8;

// At most Max bytes of a file (sysfs and procfs report no size, so it is
// read to its end); none when it cannot be read, with errno kept.
std::optional<std::string> ReadBounded(const std::string& Path, size_t Max) {
  // O_CLOEXEC keeps the descriptor out of any program started meanwhile on another thread.
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return std::nullopt;
  char Buf[4096];
  std::string Text;
  while (Text.size() < Max) {
    // Each read asks for at most what is left of Max, so Text never grows past Max. A longer file
    // is cut at Max bytes without an error.
    const ssize_t N = ::read(Fd, Buf, std::min(sizeof Buf, Max - Text.size()));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      // close may overwrite errno, so the read's errno is saved and put back for the caller's
      // KvErrnoText(errno).
      const int Err = errno;
      ::close(Fd);
      errno = Err;
      return std::nullopt;
    }
    if (N == 0) break;
    Text.append(Buf, static_cast<size_t>(N));
  }
  ::close(Fd);
  return Text;
}

// An interface's attribute: one short line.
std::optional<std::string> ReadAttribute(const std::string& Path) {
  auto Text = ReadBounded(Path, 4096);
  // Trailing newline, carriage return and spaces are dropped, so "0x1003\n" parses.
  if (Text)
    while (!Text->empty() && (Text->back() == '\n' || Text->back() == '\r' || Text->back() == ' ')) Text->pop_back();
  return Text;
}

// Decimal or, with "0x", hexadecimal.
std::optional<unsigned long> ParseNumber(const std::string& S) {
  // "0x" alone is not taken as hexadecimal: it goes the decimal way and fails on the 'x'.
  const bool Hex = S.size() > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X');
  const std::string Digits = Hex ? S.substr(2) : S;
  // At most 15 digits keeps V below 16^15, so the loop cannot overflow a 64-bit value.
  if (Digits.empty() || Digits.size() > 15) return std::nullopt;
  unsigned long V = 0;
  for (char C : Digits) {
    int D;
    if (C >= '0' && C <= '9')
      D = C - '0';
    else if (Hex && C >= 'a' && C <= 'f')
      D = C - 'a' + 10;
    else if (Hex && C >= 'A' && C <= 'F')
      D = C - 'A' + 10;
    else
      return std::nullopt;
    // For example "0x1003" gives 1, 16, 256, then 4099.
    V = V * (Hex ? 16 : 10) + static_cast<unsigned long>(D);
  }
  return V;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// "00:1a:2b:3c:4d:5e" -> six bytes; none for any other form or length.
std::optional<std::array<uint8_t, 6>> ParseHardwareAddress(const std::string& S) {
  // 17 characters are six two-digit pairs and five colons.
  if (S.size() != 17) return std::nullopt;
  std::array<uint8_t, 6> A{};
  for (size_t I = 0; I < 6; ++I) {
    const int Hi = HexDigit(S[I * 3]), Lo = HexDigit(S[I * 3 + 1]);
    if (Hi < 0 || Lo < 0 || (I < 5 && S[I * 3 + 2] != ':')) return std::nullopt;
    A[I] = static_cast<uint8_t>(Hi * 16 + Lo);
  }
  return A;
}

std::string FormatHardwareAddress(const std::array<uint8_t, 6>& A) {
  // Upper-case digits joined by dashes: byte 26 becomes "1A".
  static const char Digits[] = "0123456789ABCDEF";
  std::string S;
  for (size_t I = 0; I < A.size(); ++I) {
    if (I) S += '-';
    S += Digits[A[I] >> 4];
    S += Digits[A[I] & 15];
  }
  return S;
}

bool EntryExists(const std::string& Path) {
  struct stat St;
  // lstat tests the entry itself, so a "device" link counts even when its target does not resolve.
  return ::lstat(Path.c_str(), &St) == 0;
}

}  // namespace

std::vector<std::string> KvAdapterAddresses(const std::string& SysClassNet) {
  DIR* D = ::opendir(SysClassNet.c_str());
  if (!D) throw EKvFileError("Impossible de lire " + SysClassNet + ": " + KvErrnoText(errno));
  std::vector<std::pair<unsigned long, std::array<uint8_t, 6>>> Found;
  // readdir returns names in no set order, hence the sort below.
  while (const dirent* E = ::readdir(D)) {
    const std::string Name = E->d_name;
    if (Name == "." || Name == "..") continue;
    const std::string Dir = KvJoinPath(SysClassNet, Name) + "/";
    const auto Index = ReadAttribute(Dir + "ifindex");
    const auto IfIndex = Index ? ParseNumber(*Index) : std::nullopt;
    // An interface whose index cannot be read or parsed is skipped, since it cannot be placed in
    // order.
    if (!IfIndex) continue;
    const auto Type = ReadAttribute(Dir + "type");
    const auto Flags = ReadAttribute(Dir + "flags");
    const auto TypeValue = Type ? ParseNumber(*Type) : std::nullopt;
    const auto FlagsValue = Flags ? ParseNumber(*Flags) : std::nullopt;
    // An unreadable "type" or "flags" does not mark an interface as loopback; either sign alone
    // does. For example, flags "0x9" has bit 0x8 set.
    if ((TypeValue && *TypeValue == kArpLoopback) || (FlagsValue && (*FlagsValue & kIffLoopback))) continue;
    if (!EntryExists(Dir + "device")) continue;
    const auto Text = ReadAttribute(Dir + "address");
    const auto Address = Text ? ParseHardwareAddress(*Text) : std::nullopt;
    if (!Address) continue;
    Found.emplace_back(*IfIndex, *Address);
  }
  ::closedir(D);
  // After sorting by index, the duplicate check below keeps each address at its lowest-index
  // interface.
  std::sort(Found.begin(), Found.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
  std::vector<std::string> Out;
  for (const auto& F : Found) {
    const std::string S = FormatHardwareAddress(F.second);
    if (S == "00-00-00-00-00-00" || std::find(Out.begin(), Out.end(), S) != Out.end()) continue;
    Out.push_back(S);
  }
  return Out;
}

std::optional<int64_t> KvBootTime(const std::string& Proc) {
  const std::string Path = KvJoinPath(Proc, "stat");
  // A few KiB, more with many processors.
  const auto Text = ReadBounded(Path, 16u << 20);
  if (!Text) throw EKvFileError("Impossible de lire " + Path + ": " + KvErrnoText(errno));
  for (size_t B = 0; B < Text->size();) {
    size_t E = Text->find('\n', B);
    if (E == std::string::npos) E = Text->size();
    // A remainder shorter than six characters compares unequal, so short lines are skipped.
    if (Text->compare(B, 6, "btime ") == 0) {
      // The rest of the line must be digits only, or "0x" and hex digits, or the value is rejected
      // and raised.
      const std::string Value = Text->substr(B + 6, E - B - 6);
      const auto V = ParseNumber(Value);
      if (!V || *V > static_cast<unsigned long>(INT64_MAX))
        throw EKvFileError("Valeur btime invalide dans " + Path + ": " + Value);
      return static_cast<int64_t>(*V);
    }
    // Past the newline. After the last line B reaches the size and the loop ends.
    B = E + 1;
  }
  return std::nullopt;
}

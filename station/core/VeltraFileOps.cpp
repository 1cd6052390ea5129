/*
 * Implements with POSIX calls the reading and setting of a modification time in local time to the
 * second, a rename that never overwrites, and a whole-file write that stages the bytes in a
 * dot-named temporary file beside the target, sets its mode and time, flushes it and then renames
 * it into place.
 */
#include "station/core/VeltraFileOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/os/KvFileSystem.h"

namespace {

bool ToLocalTimespec(const TKvDateTime& D, timespec& Out) {
  if (D.Month < 1 || D.Month > 12 || D.Day < 1 || D.Day > 31 || D.Hour < 0 || D.Hour > 23 || D.Minute < 0 ||
      D.Minute > 59 || D.Second < 0 || D.Second > 59)
    return false;
  std::tm T{};
  T.tm_year = D.Year - 1900;
  T.tm_mon = D.Month - 1;
  T.tm_mday = D.Day;
  T.tm_hour = D.Hour;
  T.tm_min = D.Minute;
  T.tm_sec = D.Second;
  // tm_isdst -1 lets mktime decide whether daylight saving time applies to the date.
  T.tm_isdst = -1;
  const time_t S = std::mktime(&T);
  if (S == static_cast<time_t>(-1)) return false;
  Out.tv_sec = S;
  Out.tv_nsec = 0;
  return true;
}

[[noreturn]] void Raise(const std::string& Path, int Err) {
  throw EKvFileError("Impossible d'écrire " + Path + ": " + std::strerror(Err));
}

}  // namespace

std::optional<TKvDateTime> VeltraFileDate(const std::string& Path) {
  struct stat St;
  if (::stat(Path.c_str(), &St) != 0) return std::nullopt;
  return KvLocalDateTime(St.st_mtim.tv_sec, 0);
}

bool VeltraSetFileDate(const std::string& Path, const TKvDateTime& Date) {
  timespec Times[2];
  if (!ToLocalTimespec(Date, Times[1])) return false;
  Times[0].tv_sec = 0;
  // Only the modification time changes; UTIME_OMIT leaves the access time as it is.
  Times[0].tv_nsec = UTIME_OMIT;
  return ::utimensat(AT_FDCWD, Path.c_str(), Times, 0) == 0;
}

bool VeltraMoveNoReplace(const std::string& From, const std::string& To) {
  if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Any error other than the flag being unsupported fails at once.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails as well when To exists.
  if (::link(From.c_str(), To.c_str()) != 0) return false;
  if (::unlink(From.c_str()) != 0) {
    const int Err = errno;
    ::unlink(To.c_str());
    errno = Err;
    return false;
  }
  return true;
}

void VeltraWriteWholeFile(const std::string& Path, const uint8_t* Data, size_t Size, mode_t Mode,
                          const TKvDateTime* Date, bool Replace) {
  // The temporary file sits in Path's own folder, so the final rename stays within one file
  // system.
  std::string Tmp = KvExtractFileDir(Path) + "." + KvExtractFileName(Path) + ".part-XXXXXX";
  std::vector<char> Name(Tmp.begin(), Tmp.end());
  Name.push_back('\0');
  const int Fd = ::mkostemp(Name.data(), O_CLOEXEC);
  if (Fd < 0) Raise(Path, errno);
  Tmp = Name.data();
  auto Abandon = [&](int Err) {
    ::close(Fd);
    ::unlink(Tmp.c_str());
    Raise(Path, Err);
  };
  // umask can only be read by setting it, so it is restored at once; with 022, mode 0777 becomes
  // 0755.
  const mode_t Mask = ::umask(0);
  ::umask(Mask);
  if (::fchmod(Fd, Mode & ~Mask) != 0) Abandon(errno);
  for (size_t Done = 0; Done < Size;) {
    const ssize_t N = ::write(Fd, Data + Done, Size - Done);
    if (N < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as EIO, so the loop cannot spin.
    if (N <= 0) Abandon(N < 0 ? errno : EIO);
    Done += static_cast<size_t>(N);
  }
  if (Date) {
    timespec Times[2];
    if (!ToLocalTimespec(*Date, Times[1])) Abandon(EINVAL);
    Times[0].tv_sec = 0;
    Times[0].tv_nsec = UTIME_OMIT;
    if (::futimens(Fd, Times) != 0) Abandon(errno);
  }
  // The data is flushed to disk before the rename makes the file appear as Path.
  if (::fsync(Fd) != 0) Abandon(errno);
  if (::close(Fd) != 0) {
    const int Err = errno;
    ::unlink(Tmp.c_str());
    Raise(Path, Err);
  }
  const bool Moved = Replace ? ::rename(Tmp.c_str(), Path.c_str()) == 0 : VeltraMoveNoReplace(Tmp, Path);
  if (!Moved) {
    const int Err = errno;
    ::unlink(Tmp.c_str());
    Raise(Path, Err);
  }
}

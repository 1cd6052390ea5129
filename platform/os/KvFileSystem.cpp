#include "platform/os/KvFileSystem.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/os/KvErrorText.h"

namespace {

std::string ErrText(int Err) { return KvErrnoText(Err); }

bool WriteAll(int Fd, const char* Data, size_t Len) {
  while (Len > 0) {
    const ssize_t N = ::write(Fd, Data, Len);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += N;
    Len -= static_cast<size_t>(N);
  }
  return true;
}

// Re-entrant: a notice may write to the log, which may write a file.
std::recursive_mutex GLinkNoticeLock;
std::function<void(const std::string&)> GLinkNotice;

void NoticeLink(const std::string& Text) {
  std::lock_guard<std::recursive_mutex> L(GLinkNoticeLock);
  if (GLinkNotice) GLinkNotice(Text);
}

std::string AccountName(uid_t Uid) {
  passwd Pw;
  passwd* Found = nullptr;
  char Buf[4096];
  if (::getpwuid_r(Uid, &Pw, Buf, sizeof Buf, &Found) == 0 && Found && Found->pw_name)
    return std::string(Found->pw_name) + " (" + std::to_string(Uid) + ")";
  return std::to_string(Uid);
}

void NoticeReplacedLink(const std::string& Path, const std::string& Owner) {
  NoticeLink("Le lien " + Path + " appartient à un autre compte (" + Owner +
             "): il n'est pas suivi, le fichier prend sa place");
}

std::string CannotWrite(const std::string& Path, const std::string& Why) {
  return "Impossible d'écrire " + Path + ": " + Why;
}

// What a link of another account at the start of the chain becomes.
enum class TForeignLink {
  Replaced,  // the write puts the file in its place
  Refused,   // the change is refused (a file's date or mode: there is no file to change)
};

// Where a write or change of Path lands. A link is followed only when it
// belongs to the user this process runs as, the rule of the kernel's
// protected links: a program run as root in a folder that belongs to someone
// else never writes through a link that account planted. Another account's
// link further along the chain always refuses the write. Raises EKvFileError.
std::string WriteTarget(const std::string& Path, TForeignLink AtPath = TForeignLink::Replaced) {
  std::string Cur = Path;
  for (int Hops = 0;; ++Hops) {
    struct stat St;
    if (::lstat(Cur.c_str(), &St) != 0 || !S_ISLNK(St.st_mode)) return Cur;
    if (St.st_uid != ::geteuid()) {
      const std::string Owner = AccountName(St.st_uid);
      if (Hops == 0 && AtPath == TForeignLink::Replaced) {
        NoticeReplacedLink(Path, Owner);
        return Cur;
      }
      throw EKvFileError(CannotWrite(Path, "le lien " + Cur + " appartient à un autre compte (" + Owner +
                                               ") et n'est pas suivi"));
    }
    if (Hops >= 40) throw EKvFileError(CannotWrite(Path, KvErrnoText(ELOOP)));
    std::string To(PATH_MAX + 1, '\0');
    const ssize_t N = ::readlink(Cur.c_str(), To.data(), To.size());
    if (N < 0 || static_cast<size_t>(N) >= To.size()) throw EKvFileError(CannotWrite(Path, KvErrnoText(errno)));
    To.resize(static_cast<size_t>(N));
    Cur = !To.empty() && To[0] == KvPathSep ? To : KvExtractFileDir(Cur) + To;
  }
}

// The same for a call that answers true or false: a refusal is told.
std::optional<std::string> WriteTargetOrTell(const std::string& Path, TForeignLink AtPath) {
  try {
    return WriteTarget(Path, AtPath);
  } catch (const EKvFileError& E) {
    NoticeLink(E.what());
    return std::nullopt;
  }
}

// A new file beside Target created with Mode (the umask applies).
int CreateTemp(const std::string& Target, mode_t Mode, std::string& Tmp, int& Err) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string Base = KvExtractFileDir(Target) + "." + KvExtractFileName(Target) + ".tmp-";
  for (int Try = 0; Try < 100; ++Try) {
    unsigned char R[8];
    if (::getrandom(R, sizeof R, 0) != static_cast<ssize_t>(sizeof R)) {
      Err = errno;
      return -1;
    }
    Tmp = Base;
    for (unsigned char C : R) Tmp += kChars[C % (sizeof kChars - 1)];
    const int Fd = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (Fd >= 0) return Fd;
    if (errno != EEXIST) break;
  }
  Err = errno;
  return -1;
}

void KeepOwnerAndMode(int Fd, const struct stat& Old) {
  // Only root can give a file to another owner; anyone else keeps the bits.
  if (::geteuid() == 0) (void)!::fchown(Fd, Old.st_uid, Old.st_gid);
  ::fchmod(Fd, Old.st_mode & 07777);
}

void SyncDir(const std::string& Target) {
  const std::string Dir = KvExtractFileDir(Target);
  const int D = ::open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (D < 0) return;
  ::fsync(D);
  ::close(D);
}

// Closes the temporary file and, when all went well, renames it over the
// target; on any failure the temporary file is removed.
bool CloseAndCommit(int Fd, bool Ok, int& Err, const std::string& Tmp, const std::string& Target) {
  if (::close(Fd) != 0 && Ok) {
    Ok = false;
    Err = errno;
  }
  if (Ok && ::rename(Tmp.c_str(), Target.c_str()) != 0) {
    Ok = false;
    Err = errno;
  }
  if (!Ok) {
    ::unlink(Tmp.c_str());
    return false;
  }
  SyncDir(Target);
  return true;
}

// A copy of From beside Target with From's permission bits.
bool CopyToTemp(const std::string& From, const std::string& Target, std::string& Tmp) {
  const int In = ::open(From.c_str(), O_RDONLY | O_CLOEXEC);
  if (In < 0) return false;
  struct stat St;
  int Err = 0;
  const int Out = ::fstat(In, &St) == 0 && S_ISREG(St.st_mode) ? CreateTemp(Target, 0600, Tmp, Err) : -1;
  if (Out < 0) {
    ::close(In);
    return false;
  }
  ::fchmod(Out, St.st_mode & 0777);
  bool Ok = true;
  char Buf[65536];
  for (;;) {
    const ssize_t N = ::read(In, Buf, sizeof Buf);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) Ok = false;
    if (N <= 0) break;
    if (!WriteAll(Out, Buf, static_cast<size_t>(N))) {
      Ok = false;
      break;
    }
  }
  ::close(In);
  Ok = Ok && ::fsync(Out) == 0;
  if (::close(Out) != 0) Ok = false;
  if (!Ok) ::unlink(Tmp.c_str());
  return Ok;
}

// A local date and time as a point of the system's clock. False for a date
// that does not exist: a time the clock skips (29 February of a common year,
// the hour lost to summer time) comes back moved.
bool LocalTimespec(const TKvDateTime& D, timespec& Out) {
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (D.Month < 1 || D.Month > 12 || D.Day < 1 || D.Day > kDays[D.Month - 1] || D.Hour < 0 || D.Hour > 23 ||
      D.Minute < 0 || D.Minute > 59 || D.Second < 0 || D.Second > 59 || D.Millisecond < 0 || D.Millisecond > 999)
    return false;
  tm Local{};
  Local.tm_year = D.Year - 1900;
  Local.tm_mon = D.Month - 1;
  Local.tm_mday = D.Day;
  Local.tm_hour = D.Hour;
  Local.tm_min = D.Minute;
  Local.tm_sec = D.Second;
  Local.tm_isdst = -1;
  const time_t T = ::mktime(&Local);
  if (T == static_cast<time_t>(-1) || Local.tm_mday != D.Day || Local.tm_hour != D.Hour || Local.tm_min != D.Minute)
    return false;
  Out.tv_sec = T;
  Out.tv_nsec = static_cast<long>(D.Millisecond) * 1000000;
  return true;
}

// Renames From to To only while To does not exist. A file system without
// the no-replace rename gets a hard link, which cannot replace either.
bool RenameNoReplace(const std::string& From, const std::string& To) {
  if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(From.c_str(), To.c_str()) != 0) return false;
  if (::unlink(From.c_str()) != 0) {
    // Never two names for one file: the move did not happen.
    const int Err = errno;
    ::unlink(To.c_str());
    errno = Err;
    return false;
  }
  return true;
}

}  // namespace

bool TKvLocalFileSystem::PathExists(const std::string& Path) {
  struct stat St;
  return !Path.empty() && ::lstat(Path.c_str(), &St) == 0;
}

bool TKvLocalFileSystem::FileExists(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool TKvLocalFileSystem::DirectoryExists(const std::string& Path) {
  struct stat St;
  return !Path.empty() && ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

std::optional<TKvFileIdentity> TKvLocalFileSystem::Identity(const std::string& Path) {
  struct stat St;
  if (::stat(Path.c_str(), &St) != 0) return std::nullopt;
  TKvFileIdentity Id;
  Id.Device = St.st_dev;
  Id.Inode = St.st_ino;
  Id.Size = static_cast<uint64_t>(St.st_size);
  Id.ModifiedNs = static_cast<int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  return Id;
}

namespace {

// Reads an open file to its end or MaxBytes, then closes it.
std::string ReadOpenFile(int Fd, const std::string& Path, size_t MaxBytes, bool* Truncated) {
  std::string Out;
  char Buf[65536];
  bool More = false;
  for (;;) {
    const size_t Want = Out.size() < MaxBytes ? std::min(sizeof Buf, MaxBytes - Out.size()) : 1;
    const ssize_t N = ::read(Fd, Buf, Want);
    if (N < 0) {
      if (errno == EINTR) continue;
      const int Err = errno;
      ::close(Fd);
      throw EKvFileError("Impossible de lire " + Path + ": " + ErrText(Err), Err);
    }
    if (N == 0) break;
    if (Out.size() >= MaxBytes) {
      More = true;
      break;
    }
    Out.append(Buf, static_cast<size_t>(N));
  }
  ::close(Fd);
  if (Truncated) *Truncated = More;
  return Out;
}

// A path's components, empty ones and "." left out.
void PushComponents(const std::string& Path, std::deque<std::string>& Into, bool Front) {
  std::vector<std::string> Parts;
  for (size_t B = 0; B <= Path.size();) {
    const size_t E = std::min(Path.find(KvPathSep, B), Path.size());
    std::string C = Path.substr(B, E - B);
    if (!C.empty() && C != ".") Parts.push_back(std::move(C));
    B = E + 1;
  }
  if (Front) Into.insert(Into.begin(), Parts.begin(), Parts.end());
  else Into.insert(Into.end(), Parts.begin(), Parts.end());
}

// Opens Path for reading one component at a time on descriptors, so the
// link whose owner is checked is the very one followed, whatever is renamed
// meanwhile. A link is followed when it belongs to this process's user or
// to root; another account's stops the open (Why says which, Err is 0).
// Only a regular file is opened, without blocking on the way: a pipe planted
// at the name does not hold the reader.
int OpenNoForeignLinks(const std::string& Path, std::string& Why, int& Err) {
  auto Fail = [&Why, &Err](int E) {
    Err = E;
    Why = ErrText(E);
    return -1;
  };
  if (Path.empty()) return Fail(ENOENT);
  std::deque<std::string> Left;
  PushComponents(Path, Left, false);
  const bool Absolute = Path[0] == KvPathSep;
  int Dir = ::open(Absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (Dir < 0) return Fail(errno);
  std::string Where = Absolute ? std::string(1, KvPathSep) : std::string();  // Dir's path, for the messages
  int Links = 0;
  auto Done = [&Dir](int Result) {
    ::close(Dir);
    return Result;
  };
  if (Left.empty()) return Done(Fail(EISDIR));
  while (!Left.empty()) {
    const std::string C = Left.front();
    Left.pop_front();
    const bool Last = Left.empty();
    if (Last) {
      const int Fd = ::openat(Dir, C.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (Fd >= 0) {
        struct stat St;
        const int E = ::fstat(Fd, &St) != 0 ? errno : S_ISREG(St.st_mode) ? 0 : S_ISDIR(St.st_mode) ? EISDIR : EINVAL;
        if (E != 0) {
          ::close(Fd);
          Fail(E);
          if (E == EINVAL) Why = "ce n'est pas un fichier";
          return Done(-1);
        }
        const int Flags = ::fcntl(Fd, F_GETFL);
        if (Flags >= 0) ::fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK);
        return Done(Fd);
      }
      // Anything but a link: the system's answer.
      if (errno != ELOOP) return Done(Fail(errno));
    }
    const int Fd = ::openat(Dir, C.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0) return Done(Fail(errno));
    struct stat St;
    if (::fstat(Fd, &St) != 0) {
      const int E = errno;
      ::close(Fd);
      return Done(Fail(E));
    }
    if (S_ISLNK(St.st_mode)) {
      std::string To(PATH_MAX + 1, '\0');
      const ssize_t N = St.st_uid == ::geteuid() || St.st_uid == 0 ? ::readlinkat(Fd, "", To.data(), To.size()) : 0;
      const int LinkErr = errno;
      ::close(Fd);
      if (St.st_uid != ::geteuid() && St.st_uid != 0) {
        Err = 0;
        Why = "le lien " + Where + C + " appartient à un autre compte (" + AccountName(St.st_uid) + ") et n'est pas suivi";
        return Done(-1);
      }
      if (N < 0 || static_cast<size_t>(N) >= To.size()) return Done(Fail(N < 0 ? LinkErr : ENAMETOOLONG));
      if (++Links > 40) return Done(Fail(ELOOP));
      To.resize(static_cast<size_t>(N));
      if (!To.empty() && To[0] == KvPathSep) {
        const int Root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (Root < 0) return Done(Fail(errno));
        ::close(Dir);
        Dir = Root;
        Where = std::string(1, KvPathSep);
      }
      PushComponents(To, Left, true);
      if (Left.empty()) return Done(Fail(EISDIR));
      continue;
    }
    if (!S_ISDIR(St.st_mode)) {
      ::close(Fd);
      return Done(Fail(ENOTDIR));
    }
    ::close(Dir);
    Dir = Fd;
    Where += C + KvPathSep;
  }
  return Done(Fail(EISDIR));
}

}  // namespace

std::string TKvLocalFileSystem::ReadFile(const std::string& Path, size_t MaxBytes, bool* Truncated) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    const int Err = errno;
    throw EKvFileError("Impossible de lire " + Path + ": " + ErrText(Err), Err);
  }
  return ReadOpenFile(Fd, Path, MaxBytes, Truncated);
}

std::string TKvLocalFileSystem::ReadFileNoForeignLinks(const std::string& Path, size_t MaxBytes, bool* Truncated) {
  std::string Why;
  int Err = 0;
  const int Fd = OpenNoForeignLinks(Path, Why, Err);
  if (Fd < 0) throw EKvFileError("Impossible de lire " + Path + ": " + Why, Err);
  return ReadOpenFile(Fd, Path, MaxBytes, Truncated);
}

int KvOpenNoForeignLinks(const std::string& Path, std::string& Why) {
  int Err = 0;
  return OpenNoForeignLinks(Path, Why, Err);
}

void TKvLocalFileSystem::WriteFileAtomic(const std::string& Path, const std::string& Bytes, TKvFileAccess Access) {
  const std::string Target = WriteTarget(Path);
  struct stat Old;
  // Not followed: a link left in place of the file is no file to take after.
  const bool Replaces = ::lstat(Target.c_str(), &Old) == 0 && S_ISREG(Old.st_mode);
  if (Replaces && Access == TKvFileAccess::OwnerOnlyAlways) Old.st_mode = (Old.st_mode & ~07777) | 0600;
  std::string Tmp;
  int Err = 0;
  const int Fd = CreateTemp(Target, Access != TKvFileAccess::Shared || Replaces ? 0600 : 0666, Tmp, Err);
  if (Fd < 0) throw EKvFileError(CannotWrite(Path, ErrText(Err)), Err);
  if (Replaces) KeepOwnerAndMode(Fd, Old);
  bool Ok = WriteAll(Fd, Bytes.data(), Bytes.size()) && ::fsync(Fd) == 0;
  Err = errno;
  if (!CloseAndCommit(Fd, Ok, Err, Tmp, Target))
    throw EKvFileError(CannotWrite(Path, ErrText(Err)), Err);
}

void TKvLocalFileSystem::WriteWholeFile(const std::string& Path, const void* Data, size_t Size,
                                        const TKvWholeFile& File) {
  auto Raise = [&Path](int Err) { throw EKvFileError(CannotWrite(Path, ErrText(Err)), Err); };
  // A link at Path is replaced, whoever made it; another account's is told.
  if (struct stat L; ::lstat(Path.c_str(), &L) == 0 && S_ISLNK(L.st_mode) && L.st_uid != ::geteuid())
    NoticeReplacedLink(Path, AccountName(L.st_uid));
  timespec Times[2] = {{0, UTIME_OMIT}, {0, 0}};
  if (File.Date && !LocalTimespec(*File.Date, Times[1])) Raise(EINVAL);
  std::string Tmp;
  int Err = 0;
  // Created with the mode asked for: the umask applies as to any new file.
  const int Fd = CreateTemp(Path, File.Mode & 07777, Tmp, Err);
  if (Fd < 0) Raise(Err);
  bool Ok = WriteAll(Fd, static_cast<const char*>(Data), Size) && (!File.Date || ::futimens(Fd, Times) == 0) &&
            ::fsync(Fd) == 0;
  Err = errno;
  if (::close(Fd) != 0 && Ok) {
    Ok = false;
    Err = errno;
  }
  if (Ok && !(File.Replace ? ::rename(Tmp.c_str(), Path.c_str()) == 0 : RenameNoReplace(Tmp, Path))) {
    Ok = false;
    Err = errno;
  }
  if (!Ok) {
    ::unlink(Tmp.c_str());
    Raise(Err);
  }
  SyncDir(Path);
}

bool TKvLocalFileSystem::DeleteFile(const std::string& Path) { return ::unlink(Path.c_str()) == 0; }

bool TKvLocalFileSystem::RenameFile(const std::string& From, const std::string& To) {
  return ::rename(From.c_str(), To.c_str()) == 0;
}

bool TKvLocalFileSystem::MoveFile(const std::string& From, const std::string& To) {
  if (RenameNoReplace(From, To)) return true;
  if (errno != EXDEV) return false;
  // Another device: a full copy beside the target, linked into place only if
  // the name is still free, then the source goes.
  std::string Tmp;
  if (!CopyToTemp(From, To, Tmp)) return false;
  const bool Placed = ::link(Tmp.c_str(), To.c_str()) == 0;
  ::unlink(Tmp.c_str());
  if (Placed) ::unlink(From.c_str());
  return Placed;
}

bool TKvLocalFileSystem::CopyFile(const std::string& From, const std::string& To) {
  std::string Tmp;
  const std::optional<std::string> Target = WriteTargetOrTell(To, TForeignLink::Replaced);
  if (!Target || !CopyToTemp(From, *Target, Tmp)) return false;
  if (::rename(Tmp.c_str(), Target->c_str()) != 0) {
    ::unlink(Tmp.c_str());
    return false;
  }
  SyncDir(*Target);
  return true;
}

std::optional<TKvDateTime> TKvLocalFileSystem::FileDate(const std::string& Path) {
  struct stat St;
  if (::stat(Path.c_str(), &St) != 0) return std::nullopt;
  return KvLocalDateTime(St.st_mtim.tv_sec, St.st_mtim.tv_nsec);
}

bool TKvLocalFileSystem::SetFileDate(const std::string& Path, const TKvDateTime& D) {
  timespec Times[2] = {{0, UTIME_OMIT}, {0, 0}};
  if (!LocalTimespec(D, Times[1])) return false;
  const std::optional<std::string> Target = WriteTargetOrTell(Path, TForeignLink::Refused);
  return Target && ::utimensat(AT_FDCWD, Target->c_str(), Times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<uint32_t> TKvLocalFileSystem::FileMode(const std::string& Path) {
  struct stat St;
  if (::stat(Path.c_str(), &St) != 0) return std::nullopt;
  return static_cast<uint32_t>(St.st_mode & 07777);
}

std::optional<uint32_t> TKvLocalFileSystem::FileOwner(const std::string& Path) {
  struct stat St;
  if (::stat(Path.c_str(), &St) != 0) return std::nullopt;
  return static_cast<uint32_t>(St.st_uid);
}

bool TKvLocalFileSystem::SetExecutable(const std::string& Path, bool Executable) {
  const std::optional<std::string> Target = WriteTargetOrTell(Path, TForeignLink::Refused);
  struct stat St;
  if (!Target || ::lstat(Target->c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return false;
  mode_t M = St.st_mode & 07777;
  M = Executable ? M | ((M & 0444) >> 2) : M & ~static_cast<mode_t>(0111);
  return ::chmod(Target->c_str(), M) == 0;
}

bool TKvLocalFileSystem::CreateDir(const std::string& Path) { return ::mkdir(Path.c_str(), 0777) == 0; }

bool TKvLocalFileSystem::RemoveDir(const std::string& Path) { return ::rmdir(Path.c_str()) == 0; }

bool TKvLocalFileSystem::ListDir(const std::string& Dir,
                                 const std::function<bool(const TKvDirEntry&)>& Visit) {
  DIR* D = ::opendir(Dir.empty() ? "." : Dir.c_str());
  if (!D) return false;
  while (dirent* E = ::readdir(D)) {
    const std::string Name = E->d_name;
    if (Name == "." || Name == "..") continue;
    TKvDirEntry Entry;
    Entry.Name = Name;
    Entry.IsHidden = Name[0] == '.';
    struct stat St;
    if (::fstatat(::dirfd(D), E->d_name, &St, AT_SYMLINK_NOFOLLOW) == 0) Entry.IsLink = S_ISLNK(St.st_mode);
    if (::fstatat(::dirfd(D), E->d_name, &St, 0) == 0) {
      Entry.IsRegularFile = S_ISREG(St.st_mode);
      Entry.IsDirectory = S_ISDIR(St.st_mode);
    }
    if (!Visit(Entry)) break;
  }
  ::closedir(D);
  return true;
}

void KvSetLinkNotice(std::function<void(const std::string& Text)> Notice) {
  std::lock_guard<std::recursive_mutex> L(GLinkNoticeLock);
  GLinkNotice = std::move(Notice);
}

TKvFileSystem& KvLocalFileSystem() {
  static TKvLocalFileSystem Fs;
  return Fs;
}

std::string KvIncludeTrailingSep(const std::string& Dir) {
  if (Dir.empty() || Dir.back() == KvPathSep) return Dir;
  return Dir + KvPathSep;
}

std::string KvJoinPath(const std::string& Dir, const std::string& Name) {
  if (Dir.empty()) return Name;
  return KvIncludeTrailingSep(Dir) + Name;
}

std::string KvExtractFileName(const std::string& Path) {
  const size_t P = Path.rfind(KvPathSep);
  return P == std::string::npos ? Path : Path.substr(P + 1);
}

std::string KvExtractFileDir(const std::string& Path) {
  const size_t P = Path.rfind(KvPathSep);
  return P == std::string::npos ? std::string() : Path.substr(0, P + 1);
}

bool KvSameNameIgnoringCase(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 32);
    if (X != Y) return false;
  }
  return true;
}

std::string KvResolveInDir(TKvFileSystem& Fs, const std::string& Dir, const std::string& Name) {
  const std::string Exact = KvJoinPath(Dir, Name);
  if (Fs.FileExists(Exact) || Fs.DirectoryExists(Exact)) return Exact;
  std::string Found;
  Fs.ListDir(Dir, [&](const TKvDirEntry& E) {
    if (KvSameNameIgnoringCase(E.Name, Name)) {
      Found = E.Name;
      return false;
    }
    return true;
  });
  return KvJoinPath(Dir, Found.empty() ? Name : Found);
}

#include "platform/os/KvFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string ErrText(int Err) { return std::strerror(Err); }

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

}  // namespace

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

std::string TKvLocalFileSystem::ReadFile(const std::string& Path, size_t MaxBytes, bool* Truncated) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw EKvFileError("Impossible de lire " + Path + ": " + ErrText(errno));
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
      throw EKvFileError("Impossible de lire " + Path + ": " + ErrText(Err));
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

void TKvLocalFileSystem::WriteFileAtomic(const std::string& Path, const std::string& Bytes) {
  const std::string Dir = KvExtractFileDir(Path);
  std::string Tmp = (Dir.empty() ? std::string() : Dir) + "." + KvExtractFileName(Path) + ".tmp-XXXXXX";
  std::vector<char> Name(Tmp.begin(), Tmp.end());
  Name.push_back('\0');
  const int Fd = ::mkostemp(Name.data(), O_CLOEXEC);
  if (Fd < 0) throw EKvFileError("Impossible d'écrire " + Path + ": " + ErrText(errno));
  Tmp = Name.data();
  // mkostemp makes the file private; give it the mode a plain create would.
  const mode_t Mask = ::umask(0);
  ::umask(Mask);
  ::fchmod(Fd, 0666 & ~Mask);
  bool Ok = WriteAll(Fd, Bytes.data(), Bytes.size()) && ::fsync(Fd) == 0;
  int Err = errno;
  if (::close(Fd) != 0 && Ok) {
    Ok = false;
    Err = errno;
  }
  if (Ok && ::rename(Tmp.c_str(), Path.c_str()) != 0) {
    Ok = false;
    Err = errno;
  }
  if (!Ok) {
    ::unlink(Tmp.c_str());
    throw EKvFileError("Impossible d'écrire " + Path + ": " + ErrText(Err));
  }
}

bool TKvLocalFileSystem::DeleteFile(const std::string& Path) { return ::unlink(Path.c_str()) == 0; }

bool TKvLocalFileSystem::RenameFile(const std::string& From, const std::string& To) {
  return ::rename(From.c_str(), To.c_str()) == 0;
}

bool TKvLocalFileSystem::CopyFile(const std::string& From, const std::string& To) {
  try {
    WriteFileAtomic(To, ReadFile(From));
    return true;
  } catch (const EKvFileError&) {
    return false;
  }
}

bool TKvLocalFileSystem::CreateDir(const std::string& Path) { return ::mkdir(Path.c_str(), 0777) == 0; }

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
    if (::fstatat(::dirfd(D), E->d_name, &St, 0) == 0) {
      Entry.IsRegularFile = S_ISREG(St.st_mode);
      Entry.IsDirectory = S_ISDIR(St.st_mode);
    }
    if (!Visit(Entry)) break;
  }
  ::closedir(D);
  return true;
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

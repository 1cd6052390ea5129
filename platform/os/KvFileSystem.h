#pragma once
// Files and folders as the station uses them, behind one interface so that
// tests can put faults in (a file that cannot be deleted, a full disk).
// Paths are UTF-8 file-system paths; the separator is KvPathSep.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/os/KvClock.h"

constexpr char KvPathSep = '/';

// Raised when a write, rename or read that must succeed fails; Errno is the
// system's reason (0 when it was none of the system's).
class EKvFileError : public std::runtime_error {
 public:
  explicit EKvFileError(const std::string& What, int Err = 0) : std::runtime_error(What), FErrno(Err) {}
  int Errno() const { return FErrno; }

 private:
  int FErrno;
};

// What identifies one file's contents for "have I seen this already".
struct TKvFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Size = 0;
  int64_t ModifiedNs = 0;
  bool operator==(const TKvFileIdentity&) const = default;
};

// Who may read a file that a write creates. A file that is replaced keeps
// the mode (and, for root, the owner) of the one it replaces.
enum class TKvFileAccess {
  Shared,     // 0666 less the umask, as a plain create
  OwnerOnly,  // 0600: files that hold passwords or their scrambled form
  // 0600 even over a file that was open to others: a file that starts
  // holding passwords where it held none.
  OwnerOnlyAlways,
};

// What a whole-file write gives the file it makes.
struct TKvWholeFile {
  uint32_t Mode = 0666;              // permission bits, less the umask
  std::optional<TKvDateTime> Date;   // last-write time (local time)
  bool Replace = true;               // false: fails when the target exists
};

struct TKvDirEntry {
  std::string Name;
  bool IsRegularFile = false;  // what the entry leads to, a link followed
  bool IsDirectory = false;
  bool IsHidden = false;  // a name starting with "."
  bool IsLink = false;    // the entry itself is a link
};

class TKvFileSystem {
 public:
  virtual ~TKvFileSystem() = default;

  virtual bool FileExists(const std::string& Path) = 0;       // a regular file
  virtual bool DirectoryExists(const std::string& Path) = 0;
  // Anything at that path (a file, a folder, a dangling link ...).
  virtual bool PathExists(const std::string& Path) = 0;
  virtual std::optional<TKvFileIdentity> Identity(const std::string& Path) = 0;

  // Reads at most MaxBytes (Truncated tells whether more was there).
  // Raises EKvFileError when the file cannot be opened or read.
  virtual std::string ReadFile(const std::string& Path, size_t MaxBytes = SIZE_MAX,
                               bool* Truncated = nullptr) = 0;
  // ReadFile for a file of a folder that another account may own (the
  // program folder): a link anywhere on the way is followed only when it
  // belongs to the user this process runs as or to root; another account's
  // fails the read (EKvFileError naming the link) and nothing is read
  // through it. Root's links are no lesser account's trap, and the system's
  // own links are root's.
  virtual std::string ReadFileNoForeignLinks(const std::string& Path, size_t MaxBytes = SIZE_MAX,
                                             bool* Truncated = nullptr) = 0;

  // Writes a temporary file in the target's folder and renames it over the
  // target, so the target is either the old or the whole new content. A
  // link of the user this process runs as is followed, so the file it points
  // at is the one replaced; another account's link is not (the rule of the
  // kernel's protected links): at Path it is replaced by the file and
  // KvSetLinkNotice's receiver is told, further along the chain the write is
  // refused. Raises EKvFileError on any failure (the temporary file is removed).
  virtual void WriteFileAtomic(const std::string& Path, const std::string& Bytes,
                               TKvFileAccess Access = TKvFileAccess::Shared) = 0;

  // Writes Size bytes as Path through a temporary file in Path's folder that
  // gets the mode and date asked for before it is renamed into place, so Path
  // is either untouched or the whole new file. The new file has exactly that
  // mode (not the replaced file's) and a link at Path is itself replaced
  // (another account's is told, as for WriteFileAtomic).
  // Raises EKvFileError on any failure (the temporary file is removed); with
  // Replace false, also when Path exists.
  virtual void WriteWholeFile(const std::string& Path, const void* Data, size_t Size,
                              const TKvWholeFile& File) = 0;

  virtual bool DeleteFile(const std::string& Path) = 0;
  // Replaces an existing target.
  virtual bool RenameFile(const std::string& From, const std::string& To) = 0;
  // Never replaces: false when the target exists (or the move fails).
  virtual bool MoveFile(const std::string& From, const std::string& To) = 0;
  // Replaces the target as WriteFileAtomic does, links included; the copy has
  // the source's permission bits, its run bit included. False when the
  // source cannot be read or the target written (a refused link is told).
  virtual bool CopyFile(const std::string& From, const std::string& To) = 0;
  virtual bool CreateDir(const std::string& Path) = 0;  // one level
  virtual bool RemoveDir(const std::string& Path) = 0;  // only an empty one

  // The last-write time in local time, to the millisecond.
  virtual std::optional<TKvDateTime> FileDate(const std::string& Path) = 0;
  // Sets the last-write time from a local time (seconds and milliseconds
  // kept). False for a date that does not exist or a file that cannot be set.
  // This and SetExecutable follow links as writes do; another account's link
  // anywhere on the way refuses the change (and is told).
  virtual bool SetFileDate(const std::string& Path, const TKvDateTime& LocalTime) = 0;
  // The permission bits (07777), nullopt when there is no such entry.
  virtual std::optional<uint32_t> FileMode(const std::string& Path) = 0;
  // The owner's user id, nullopt when there is no such entry.
  virtual std::optional<uint32_t> FileOwner(const std::string& Path) = 0;
  // Sets (or clears) the run bit for each of owner, group and others who
  // may read the file.
  virtual bool SetExecutable(const std::string& Path, bool Executable) = 0;

  // Lists a folder in the order the file system gives; Visit returns false to
  // stop early. False when the folder cannot be opened.
  virtual bool ListDir(const std::string& Dir,
                       const std::function<bool(const TKvDirEntry&)>& Visit) = 0;
};

// The real file system.
class TKvLocalFileSystem : public TKvFileSystem {
 public:
  bool FileExists(const std::string& Path) override;
  bool DirectoryExists(const std::string& Path) override;
  bool PathExists(const std::string& Path) override;
  std::optional<TKvFileIdentity> Identity(const std::string& Path) override;
  std::string ReadFile(const std::string& Path, size_t MaxBytes = SIZE_MAX,
                       bool* Truncated = nullptr) override;
  std::string ReadFileNoForeignLinks(const std::string& Path, size_t MaxBytes = SIZE_MAX,
                                     bool* Truncated = nullptr) override;
  void WriteFileAtomic(const std::string& Path, const std::string& Bytes,
                       TKvFileAccess Access = TKvFileAccess::Shared) override;
  void WriteWholeFile(const std::string& Path, const void* Data, size_t Size, const TKvWholeFile& File) override;
  bool DeleteFile(const std::string& Path) override;
  bool RenameFile(const std::string& From, const std::string& To) override;
  bool MoveFile(const std::string& From, const std::string& To) override;
  bool CopyFile(const std::string& From, const std::string& To) override;
  bool CreateDir(const std::string& Path) override;
  bool RemoveDir(const std::string& Path) override;
  std::optional<TKvDateTime> FileDate(const std::string& Path) override;
  bool SetFileDate(const std::string& Path, const TKvDateTime& LocalTime) override;
  std::optional<uint32_t> FileMode(const std::string& Path) override;
  std::optional<uint32_t> FileOwner(const std::string& Path) override;
  bool SetExecutable(const std::string& Path, bool Executable) override;
  bool ListDir(const std::string& Dir,
               const std::function<bool(const TKvDirEntry&)>& Visit) override;
};

// Who hears, on the writing thread, that a write did not follow another
// account's link (a French text); nullptr: nobody. The receiver may write
// files itself.
void KvSetLinkNotice(std::function<void(const std::string& Text)> Notice);

// Opens Path for reading by ReadFileNoForeignLinks' rule, for a reader of
// its own; -1 with Why (French) when it cannot.
int KvOpenNoForeignLinks(const std::string& Path, std::string& Why);

// Process-wide real file system.
TKvFileSystem& KvLocalFileSystem();

// Path helpers.
std::string KvIncludeTrailingSep(const std::string& Dir);
std::string KvJoinPath(const std::string& Dir, const std::string& Name);
std::string KvExtractFileName(const std::string& Path);
std::string KvExtractFileDir(const std::string& Path);  // with trailing separator, "" if none

// ASCII-case-insensitive comparison of two names (other bytes exact).
bool KvSameNameIgnoringCase(const std::string& A, const std::string& B);

// The path of Name in Dir: an existing entry whose name differs only in ASCII
// case is taken when there is no exact one; else Dir + Name as given.
std::string KvResolveInDir(TKvFileSystem& Fs, const std::string& Dir, const std::string& Name);

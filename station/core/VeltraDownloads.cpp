/*
 * Builds provider URLs from a checked host[:port] and saves downloads through a hidden part file
 * beside the target. The client's response sink is swapped for one that writes that part file, and
 * the sink is restored before the status is judged. A plain file's part file is renamed over the
 * target. A program's part file is reread by TVeltra_ProgramVerifier, which checks the Ed25519
 * appended signature against the key it holds, and only the checked bytes are written to the
 * target with the run bit. Part file names carry the writer's pid, so VeltraRemoveStaleDownloads
 * can remove those left by processes that no longer exist.
 */
#include "station/core/VeltraDownloads.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/crypto/KvAppendedSignature.h"
#include "platform/os/KvErrorText.h"
#include "platform/os/KvFileSystem.h"
#include "station/core/VeltraText.h"

#ifndef VELTRA_PROVIDER_PUBLIC_KEY
#define VELTRA_PROVIDER_PUBLIC_KEY ""
#endif

namespace {

// Each dot-separated label must hold 1 to 63 letters, digits or hyphens and may not start or end
// with a hyphen. The loop runs to I == size to close the last label. "a..b" fails at the empty
// label, "-a.b" at its first hyphen. A dotted IPv4 address passes as all-digit labels.
bool ValidHostName(const std::string& H) {
  if (H.empty() || H.size() > 253) return false;
  size_t Label = 0;
  for (size_t I = 0; I <= H.size(); ++I) {
    if (I == H.size() || H[I] == '.') {
      // H[I - Label] is the label's first character and H[I - 1] its last. Label == 0 is tested
      // first, so an empty name or a leading dot never reads H[-1].
      if (Label == 0 || Label > 63 || H[I - 1] == '-' || H[I - Label] == '-') return false;
      Label = 0;
      continue;
    }
    const char C = H[I];
    if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-')) return false;
    ++Label;
  }
  return true;
}

bool ValidPort(const std::string& P) {
  // Five digits at most, so V cannot overflow. "0" and "65536" fail, while "08080" passes as 8080.
  if (P.empty() || P.size() > 5) return false;
  long V = 0;
  for (char C : P) {
    if (C < '0' || C > '9') return false;
    V = V * 10 + (C - '0');
  }
  return V >= 1 && V <= 65535;
}

}  // namespace

bool VeltraValidUpdateHost(const std::string& HostPort) {
  std::string Host = HostPort, Port;
  // "[::1]:8443" splits into Inner "::1" and Rest ":8443". Zone suffixes with '%' are refused.
  if (!Host.empty() && Host[0] == '[') {
    const size_t Close = Host.find(']');
    if (Close == std::string::npos) return false;
    const std::string Inner = Host.substr(1, Close - 1);
    const std::string Rest = Host.substr(Close + 1);
    in6_addr A;
    if (Inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, Inner.c_str(), &A) != 1) return false;
    if (Rest.empty()) return true;
    return Rest[0] == ':' && ValidPort(Rest.substr(1));
  }
  // An unbracketed IPv6 address such as "::1" fails here, since its port part ":1" is not digits.
  const size_t Colon = Host.find(':');
  if (Colon != std::string::npos) {
    Port = Host.substr(Colon + 1);
    Host.resize(Colon);
    if (!ValidPort(Port)) return false;
  }
  return ValidHostName(Host);
}

std::string VeltraProviderFileURL(const std::string& UpdateHost, const std::string& FileName) {
  const std::string Host = VeltraTrim(UpdateHost);
  if (!VeltraValidUpdateHost(Host))
    throw EVeltra_DownloadError("Serveur de mise à jour refusé: \"" + UpdateHost + "\" n'est pas un nom d'hôte[:port]");
  // The trimmed host goes into the URL; the error above quotes the value as it was given.
  return "https://" + Host + "/tavoro/" + FileName;
}

ByteArray VeltraProviderPublicKey() {
  ByteArray K;
  // A key text that does not parse gives an empty key, which VerifyBytes refuses by its size.
  if (!KvParseEd25519PublicKey(VELTRA_PROVIDER_PUBLIC_KEY, K)) K.clear();
  return K;
}

TVeltra_ProgramVerifier::TVeltra_ProgramVerifier() : FKey(VeltraProviderPublicKey()) {}
TVeltra_ProgramVerifier::TVeltra_ProgramVerifier(ByteArray PublicKey) : FKey(std::move(PublicKey)) {}

TVeltra_VerifiedProgram TVeltra_ProgramVerifier::VerifyBytes(ByteArray Bytes, const std::string& Name) const {
  TVeltra_VerifiedProgram R;
  // Any length other than an Ed25519 public key's refuses before the signature is looked at.
  if (FKey.size() != KvEd25519PublicKeySize) {
    R.Message = Name + " refusé: aucune clé publique du fournisseur dans cette version du programme";
    return R;
  }
  switch (KvCheckAppendedSignature(Bytes, FKey)) {
    case TKvSignatureStatus::Valid:
      R.Valid = true;
      R.Bytes = std::move(Bytes);
      return R;
    case TKvSignatureStatus::NotSigned:
      R.Message = Name + " refusé: le fichier ne porte pas la signature du fournisseur";
      return R;
    case TKvSignatureStatus::BadSignature:
      R.Message = Name + " refusé: la signature du fournisseur est invalide";
      return R;
    // NoKey, and any status the switch does not name, ends in the invalid-key message below.
    case TKvSignatureStatus::NoKey:
      break;
  }
  R.Message = Name + " refusé: la clé publique du fournisseur est invalide";
  return R;
}

TVeltra_VerifiedProgram TVeltra_ProgramVerifier::VerifyFile(const std::string& Path) const {
  const std::string Name = KvExtractFileName(Path);
  TVeltra_VerifiedProgram R;
  auto Refuse = [&](const std::string& Why) {
    R.Message = Name + " refusé: " + Why;
    return R;
  };
  // A program of the program folder: never another account's file behind a link of theirs.
  std::string Why;
  const int Fd = KvOpenNoForeignLinks(Path, Why);
  // Why holds the reason the open refused the path.
  if (Fd < 0) return Refuse(Why);
  struct stat Before, After;
  ByteArray Bytes;
  // Only a regular file is read; anything else reaches the errno refusal below.
  bool ReadOk = ::fstat(Fd, &Before) == 0 && S_ISREG(Before.st_mode);
  if (ReadOk && static_cast<uint64_t>(Before.st_size) > MaxProgramSize) {
    ::close(Fd);
    return Refuse("fichier trop grand");
  }
  if (ReadOk) {
    // One byte more than the stat size lets growth show: a 100-byte file gets a 101-byte buffer,
    // and if it grew to 120 bytes, Done becomes 101 and the size comparison refuses it.
    Bytes.resize(static_cast<size_t>(Before.st_size) + 1);
    size_t Done = 0;
    while (Done < Bytes.size()) {
      const ssize_t N = ::read(Fd, Bytes.data() + Done, Bytes.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) {
        // End of file (N == 0) ends a good read; N < 0 is a failure.
        ReadOk = N == 0;
        break;
      }
      Done += static_cast<size_t>(N);
    }
    Bytes.resize(Done);
  }
  // Saved before fstat and close can overwrite errno.
  const int Err = errno;
  ReadOk = ReadOk && ::fstat(Fd, &After) == 0;
  ::close(Fd);
  if (!ReadOk) return Refuse(KvErrnoText(Err));
  // The byte count, the size and the nanosecond modification time must all match before and after
  // the read.
  if (Bytes.size() != static_cast<size_t>(Before.st_size) || After.st_size != Before.st_size ||
      After.st_mtim.tv_sec != Before.st_mtim.tv_sec || After.st_mtim.tv_nsec != Before.st_mtim.tv_nsec)
    return Refuse("le fichier a changé pendant sa lecture");
  R = VerifyBytes(std::move(Bytes), Name);
  R.Date = KvLocalDateTime(Before.st_mtim.tv_sec, 0);
  // Runnable records only the owner's run bit.
  R.Runnable = (Before.st_mode & S_IXUSR) != 0;
  return R;
}

void VeltraPlaceVerifiedProgram(const TVeltra_VerifiedProgram& Program, const std::string& Target, bool Replace,
                                TKvFileSystem& Fs) {
  if (!Program.Valid) throw EVeltra_DownloadError(KvExtractFileName(Target) + " refusé: programme non vérifié");
  // Mode 0777 gives the file its run bit, subject to the umask.
  Fs.WriteWholeFile(Target, Program.Bytes.data(), Program.Bytes.size(), {0777, Program.Date, Replace});
}

TVeltra_VerifiedProgram VeltraMakeRunnable(const TVeltra_ProgramVerifier& Verifier, const std::string& Path,
                                           TKvFileSystem& Fs) {
  TVeltra_VerifiedProgram P = Verifier.VerifyFile(Path);
  // Only a valid program without its run bit is rewritten. A failed write makes the result invalid
  // with the error as its message, so the caller does not start it.
  if (P && !P.Runnable) {
    try {
      VeltraPlaceVerifiedProgram(P, Path, true, Fs);
      P.Runnable = true;
    } catch (const std::exception& E) {
      P.Valid = false;
      P.Message = E.what();
    }
  }
  return P;
}

ByteArray VeltraFetchFile(TKvHTTPSClient& Client, const std::string& URL, const std::string& Name) {
  const int Status = Client.Get(URL);
  // The body is taken before the status check, so the client's buffer is emptied even when the
  // status fails.
  ByteArray Body = Client.TakeResponseStream();
  if (Status < 200 || Status > 299)
    throw EVeltra_DownloadError(Name + " non récupéré: le serveur a répondu " + std::to_string(Status));
  return Body;
}

void VeltraSaveDownload(ByteArray Body, const std::string& LocalPath, const TVeltra_DownloadOptions& Options) {
  TKvFileSystem& Fs = Options.FileSystem ? *Options.FileSystem : KvLocalFileSystem();
  if (!Options.Verifier) {
    // A plain file is written as 0666, so it gets no run bit.
    Fs.WriteWholeFile(LocalPath, Body.data(), Body.size(), {0666, Options.FileDate, true});
    return;
  }
  TVeltra_VerifiedProgram P = Options.Verifier->VerifyBytes(std::move(Body), KvExtractFileName(LocalPath));
  if (!P) throw EVeltra_DownloadError(P.Message);
  Fs.WriteWholeFile(LocalPath, P.Bytes.data(), P.Bytes.size(), {0777, Options.FileDate, true});
}

namespace {

// Between a download's target name and the process that writes it.
constexpr const char* kPartMark = ".part-";

// The file a download is written to as it arrives: hidden, beside its
// target, removed unless it was renamed into place.
class TPartFile {
 public:
  explicit TPartFile(const std::string& Target) {
    static std::atomic<unsigned> Counter{0};
    const std::string Dir = KvExtractFileDir(Target);
    for (int Try = 0; Try < 100 && FFd < 0; ++Try) {
      // Target "a.exe", pid 4242 and counter 7 give ".a.exe.part-4242-7" in the target's folder.
      // The atomic counter keeps concurrent downloads of one process apart, and O_EXCL retries up
      // to 100 times on EEXIST only.
      FPath = Dir + "." + KvExtractFileName(Target) + kPartMark + std::to_string(::getpid()) + "-" +
              std::to_string(Counter++);
      // The umask applies, as to any file the station makes.
      FFd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (FFd < 0 && errno != EEXIST) break;
    }
    // errno comes from the last open attempt.
    if (FFd < 0) throw EKvFileError("Impossible d'écrire " + Target + ": " + std::strerror(errno));
  }
  ~TPartFile() {
    if (FFd >= 0) ::close(FFd);
    // Removes the part file unless it was renamed into place.
    if (!FKept) ::unlink(FPath.c_str());
  }
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;

  const std::string& Path() const { return FPath; }
  void Write(const uint8_t* Data, size_t Size) {
    while (Size > 0) {
      const ssize_t N = ::write(FFd, Data, Size);
      if (N < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as a failure, so the loop cannot spin.
      if (N <= 0) throw EKvFileError("Impossible d'écrire " + FPath + ": " + std::strerror(errno));
      Data += N;
      Size -= static_cast<size_t>(N);
    }
  }
  // On the disk before it takes the target's place.
  void Finish() {
    // Data is synced before the rename, and errno is saved because close may change it.
    const bool Ok = ::fsync(FFd) == 0;
    const int Err = errno;
    ::close(FFd);
    FFd = -1;
    if (!Ok) throw EKvFileError("Impossible d'écrire " + FPath + ": " + std::strerror(Err));
  }
  void Keep() { FKept = true; }

 private:
  std::string FPath;
  int FFd = -1;
  bool FKept = false;
};

// The client's sink for one request, put back as it was afterwards.
class TSinkScope {
 public:
  TSinkScope(TKvHTTPSClient& Client, std::function<void(const uint8_t*, size_t)> Sink)
      : FClient(Client), FOld(std::move(Client.ResponseSink)) {
    Client.ResponseSink = std::move(Sink);
  }
  ~TSinkScope() { FClient.ResponseSink = std::move(FOld); }

 private:
  TKvHTTPSClient& FClient;
  std::function<void(const uint8_t*, size_t)> FOld;
};

}  // namespace

TVeltra_Download VeltraDownloadFile(TKvHTTPSClient& Client, const std::string& URL, const std::string& LocalPath,
                                    const TVeltra_DownloadOptions& Options) {
  TKvFileSystem& Fs = Options.FileSystem ? *Options.FileSystem : KvLocalFileSystem();
  const std::string Name = KvExtractFileName(LocalPath);
  // Written as it arrives: however large the answer, it is never held in memory.
  TPartFile Part(LocalPath);
  TVeltra_Download D;
  {
    TSinkScope Sink(Client, [&](const uint8_t* Data, size_t Size) {
      Part.Write(Data, Size);
      D.Size += Size;
    });
    // The inner block ends here, so the client's own sink is back before any of the throws below.
    D.StatusCode = Client.Get(URL);
  }
  // A non-2xx body was written to the part file too; throwing lets Part's destructor remove it.
  if (D.StatusCode < 200 || D.StatusCode > 299)
    throw EVeltra_DownloadError(Name + " non récupéré: le serveur a répondu " + std::to_string(D.StatusCode));
  Part.Finish();
  // Called after the sync and before the check or the rename.
  if (Options.OnReceived) Options.OnReceived();
  if (Options.Verifier) {
    // A program: the bytes that passed the check are the ones saved, with the run bit.
    TVeltra_VerifiedProgram P = Options.Verifier->VerifyFile(Part.Path());
    if (!P) {
      // Named after the file it would have been.
      const std::string PartName = KvExtractFileName(Part.Path());
      // ".a.exe.part-4242-7 refusé: ..." becomes "a.exe refusé: ...".
      throw EVeltra_DownloadError(P.Message.rfind(PartName, 0) == 0 ? Name + P.Message.substr(PartName.size())
                                                                     : P.Message);
    }
    // The part file is not kept, so its destructor removes it after the target is written.
    Fs.WriteWholeFile(LocalPath, P.Bytes.data(), P.Bytes.size(), {0777, Options.FileDate, true});
    return D;
  }
  // The part file is dated before the rename, so the target carries its date as soon as it
  // appears.
  if (Options.FileDate && !Fs.SetFileDate(Part.Path(), *Options.FileDate))
    throw EKvFileError("Impossible de dater " + LocalPath);
  if (!Fs.RenameFile(Part.Path(), LocalPath)) throw EKvFileError("Impossible d'écrire " + LocalPath);
  Part.Keep();
  return D;
}

namespace {

// The writer's process id of a name of TPartFile's pattern; 0 for any other name.
pid_t PartFileWriter(const std::string& Name) {
  const size_t Mark = Name.rfind(kPartMark);
  // The name needs a leading dot and at least one character before the last ".part-". The tail
  // must be "<digits>-<digits>" of at most 18 digits each, so stoll cannot overflow:
  // ".a.part-4242-7" gives 4242.
  if (Name.size() < 2 || Name[0] != '.' || Mark == std::string::npos || Mark < 2) return 0;
  const std::string Tail = Name.substr(Mark + std::strlen(kPartMark));
  const size_t Dash = Tail.find('-');
  auto Digits = [](const std::string& S) {
    return !S.empty() && S.size() <= 18 && S.find_first_not_of("0123456789") == std::string::npos;
  };
  if (Dash == std::string::npos || !Digits(Tail.substr(0, Dash)) || !Digits(Tail.substr(Dash + 1))) return 0;
  const long long Pid = std::stoll(Tail.substr(0, Dash));
  // A pid outside 1..INT32_MAX yields 0, read as no writer.
  return Pid > 0 && Pid <= INT32_MAX ? static_cast<pid_t>(Pid) : 0;
}

}  // namespace

std::vector<std::string> VeltraRemoveStaleDownloads(TKvFileSystem& Fs, const std::string& Folder) {
  std::vector<std::string> Stale;
  // Names are collected first and deleted after the listing, so the folder does not change while
  // it is listed.
  Fs.ListDir(Folder, [&](const TKvDirEntry& E) {
    if (E.IsLink || !E.IsRegularFile) return true;
    const pid_t Writer = PartFileWriter(E.Name);
    // Another user's process that runs answers EPERM: it stays too.
    if (Writer != 0 && Writer != ::getpid() && ::kill(Writer, 0) != 0 && errno == ESRCH) Stale.push_back(E.Name);
    return true;
  });
  std::vector<std::string> Removed;
  for (const std::string& Name : Stale)
    if (Fs.DeleteFile(KvJoinPath(Folder, Name))) Removed.push_back(Name);
  return Removed;
}

TVeltra_Download VeltraDownloadProviderFile(TKvHTTPSClient& Client, const std::string& UpdateHost,
                                            const std::string& FileName, const std::string& LocalPath,
                                            const TVeltra_DownloadOptions& Options) {
  // The URL is built first, so a refused host throws before any part file is created.
  return VeltraDownloadFile(Client, VeltraProviderFileURL(UpdateHost, FileName), LocalPath, Options);
}

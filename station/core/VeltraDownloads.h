#pragma once
// Downloads of the provider's files and the check of every downloaded
// program before it is run, installed or swapped in.
//
// A download is written as it arrives to a hidden temporary file beside its
// target, and only a whole answer with a 2xx status takes the target's
// place (renamed into place), so a failed, partial or refused download
// leaves the earlier file as it was, and no answer is ever held in memory. Programs carry the provider's appended signature; the check reads a
// file once and hands back exactly the bytes it checked, and only those are
// given the run bit.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvClock.h"
#include "platform/os/KvFileSystem.h"

// A download refused before or after the transfer (bad host, status, check).
class EVeltra_DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// host[:port]: a host name, an IPv4 address or a bracketed IPv6 address,
// then at most a port 1..65535. Nothing else can reach a URL.
bool VeltraValidUpdateHost(const std::string& HostPort);
// "https://" + trimmed update host + "/tavoro/" + FileName. Raises
// EVeltra_DownloadError naming the value when the host is not host[:port].
std::string VeltraProviderFileURL(const std::string& UpdateHost, const std::string& FileName);

// A program read and checked; Bytes are the whole signed file as read.
struct TVeltra_VerifiedProgram {
  bool Valid = false;
  std::string Message;              // why it was refused, ready for the log
  ByteArray Bytes;
  std::optional<TKvDateTime> Date;  // last-write time of the file it came from
  bool Runnable = false;            // that file already had its owner's run bit
  explicit operator bool() const { return Valid; }
};

class TVeltra_ProgramVerifier {
 public:
  // With the provider's key of this build (none when the build set none:
  // then every check fails and says so).
  TVeltra_ProgramVerifier();
  // With another raw Ed25519 public key (empty: none).
  explicit TVeltra_ProgramVerifier(ByteArray PublicKey);

  bool HasKey() const { return !FKey.empty(); }
  // Name is the file name used in the message.
  TVeltra_VerifiedProgram VerifyBytes(ByteArray Bytes, const std::string& Name) const;
  // Reads the file once (a file above MaxProgramSize, one that changed while
  // it was read, or one behind another account's link, is refused) and
  // checks what was read.
  TVeltra_VerifiedProgram VerifyFile(const std::string& Path) const;

  static constexpr uint64_t MaxProgramSize = 512ull << 20;

 private:
  ByteArray FKey;
};

// The provider's public key compiled into this build (empty when none).
ByteArray VeltraProviderPublicKey();

// Writes a verified program's exact bytes as Target with the run bit and
// the date of the file they came from. Replace false: fails when Target
// exists. Raises EVeltra_DownloadError for a program that was not verified,
// EKvFileError when the write fails (Target is then unchanged).
void VeltraPlaceVerifiedProgram(const TVeltra_VerifiedProgram& Program, const std::string& Target,
                                bool Replace = true, TKvFileSystem& Fs = KvLocalFileSystem());

// Before a program of the program folder is started: checks the file and,
// when it passes without its run bit (a download), writes the checked bytes
// back in its place with the run bit and its date. The caller starts Path
// only when the result is valid, and logs the message when it is not.
TVeltra_VerifiedProgram VeltraMakeRunnable(const TVeltra_ProgramVerifier& Verifier, const std::string& Path,
                                           TKvFileSystem& Fs = KvLocalFileSystem());

struct TVeltra_DownloadOptions {
  // When set, the body is a program: it is saved only when it passes the
  // check, and then with the run bit. Without it the file gets no run bit.
  const TVeltra_ProgramVerifier* Verifier = nullptr;
  // The saved file's last-write time (to the second).
  std::optional<TKvDateTime> FileDate;
  TKvFileSystem* FileSystem = nullptr;  // where it is written; none: the real one
  // Called once the whole answer is in, before it takes its place.
  std::function<void()> OnReceived = nullptr;
};

struct TVeltra_Download {
  int StatusCode = 0;
  uint64_t Size = 0;
};

// GET of URL with Client: the whole body of a 2xx answer. Raises EKvHTTPError
// (no whole answer) or EVeltra_DownloadError (another status, named after
// the file Name).
ByteArray VeltraFetchFile(TKvHTTPSClient& Client, const std::string& URL, const std::string& Name);
// Saves a fetched body as LocalPath (a program only once it has passed the
// check). Raises EVeltra_DownloadError (a failed check) or EKvFileError;
// LocalPath is untouched in each case.
void VeltraSaveDownload(ByteArray Body, const std::string& LocalPath, const TVeltra_DownloadOptions& Options = {});

// GET of URL with Client; the whole 2xx body is saved as LocalPath. Raises
// EKvHTTPError (no whole answer), EVeltra_DownloadError (another status, a
// failed check) or EKvFileError (the file could not be written); LocalPath
// is untouched in each case.
TVeltra_Download VeltraDownloadFile(TKvHTTPSClient& Client, const std::string& URL, const std::string& LocalPath,
                                    const TVeltra_DownloadOptions& Options = {});
// The hidden files of downloads under way (".<name>.part-<pid>-<n>") that a
// process which no longer runs left in Folder (a crash, a kill): removed,
// and their names returned. Only regular files of that pattern go, never
// what a link leads to; those of a process that still runs stay.
std::vector<std::string> VeltraRemoveStaleDownloads(TKvFileSystem& Fs, const std::string& Folder);

// The download of a provider file: FileName from the update host.
TVeltra_Download VeltraDownloadProviderFile(TKvHTTPSClient& Client, const std::string& UpdateHost,
                                            const std::string& FileName, const std::string& LocalPath,
                                            const TVeltra_DownloadOptions& Options = {});

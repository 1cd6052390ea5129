// kvsign: the provider's tool for the programs the station downloads. It
// makes an Ed25519 key pair, appends the signature to a program file and
// checks a signed file, in the form platform/crypto/KvAppendedSignature
// describes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto/KvAppendedSignature.h"

namespace {

// Prints the help and returns exit code 2. main returns it for a bad command line, including an
// unknown command or a known one with the wrong number of arguments.
int Usage() {
  std::cerr << "usage:\n"
               "  kvsign keygen PRIVATE_KEY [--passphrase-env NAME]\n"
               "      writes a new private key (PEM, mode 0600; an existing file is kept)\n"
               "      and prints the public key for KV_PROVIDER_PUBLIC_KEY\n"
               "  kvsign pubkey PRIVATE_KEY [--passphrase-env NAME]\n"
               "      prints the public key of a private key\n"
               "  kvsign sign PRIVATE_KEY FILE [OUT] [--passphrase-env NAME]\n"
               "      appends the signature to FILE (or writes the signed copy to OUT)\n"
               "  kvsign verify PUBLIC_KEY FILE\n"
               "      exit 0 when FILE carries a valid signature of PUBLIC_KEY\n"
               "The passphrase of the private key is read from the environment variable NAME.\n";
  return 2;
}

// Reads the whole file as raw bytes. Only an open failure or a bad stream counts as an error, so
// hitting end of file is a normal finish.
bool ReadAll(const std::string& Path, std::string& Out) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) return false;
  Out.assign(std::istreambuf_iterator<char>(F), {});
  return !F.bad();
}

// Writes through a temporary file renamed into place, keeping Mode.
bool WriteAll(const std::string& Path, const ByteArray& Data, mode_t Mode) {
  // The temporary name is fixed and opened with O_EXCL, so a temporary file left behind makes
  // every later write to this Path fail until it is removed.
  const std::string Tmp = Path + ".kvsign-tmp";
  const int Fd = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
  if (Fd < 0) return false;
  size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
    // A write interrupted by a signal is retried. A zero or failed write ends the loop, and the
    // size check below then reports the short write.
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += static_cast<size_t>(N);
  }
  // fchmod sets Mode exactly, because the mode given to open is reduced by the umask. fsync runs
  // before the rename so the renamed file already has its data on disk.
  const bool Ok = Done == Data.size() && ::fchmod(Fd, Mode) == 0 && ::fsync(Fd) == 0;
  // On any failure the temporary file is deleted and the target file is left unchanged.
  if (::close(Fd) != 0 || !Ok || ::rename(Tmp.c_str(), Path.c_str()) != 0) {
    ::unlink(Tmp.c_str());
    return false;
  }
  return true;
}

int Fail(const std::string& Text) {
  std::cerr << "kvsign: " << Text << "\n";
  return 1;
}

}  // namespace

// --passphrase-env may appear anywhere and is removed from the positional arguments; if it is
// given more than once, the last one wins.
int main(int Argc, char** Argv) {
  std::vector<std::string> Args;
  std::string Passphrase;
  for (int I = 1; I < Argc; ++I) {
    const std::string A = Argv[I];
    if (A == "--passphrase-env") {
      if (++I >= Argc) return Usage();
      const char* V = std::getenv(Argv[I]);
      if (!V) return Fail(std::string("the environment variable ") + Argv[I] + " is not set");
      Passphrase = V;
    } else {
      Args.push_back(A);
    }
  }
  if (Args.empty()) return Usage();
  const std::string Cmd = Args[0];
  try {
    if (Cmd == "keygen" && Args.size() == 2) {
      std::string Pem;
      ByteArray Pub;
      KvEd25519GenerateKey(Pem, Pub, Passphrase);
      // O_EXCL refuses an existing file, so a key already there is never overwritten; the error
      // then comes from errno, for example "File exists".
      const int Fd = ::open(Args[1].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (Fd < 0) return Fail(Args[1] + ": " + std::strerror(errno));
      // A single write call must write the whole PEM; a short write counts as a failure.
      const bool Ok = ::write(Fd, Pem.data(), Pem.size()) == static_cast<ssize_t>(Pem.size()) && ::fsync(Fd) == 0;
      if (::close(Fd) != 0 || !Ok) return Fail(Args[1] + ": could not be written");
      std::cout << KvEd25519PublicKeyHex(Pub) << "\n";
      return 0;
    }
    if (Cmd == "pubkey" && Args.size() == 2) {
      std::string Pem;
      if (!ReadAll(Args[1], Pem)) return Fail(Args[1] + ": cannot be read");
      std::cout << KvEd25519PublicKeyHex(KvEd25519PublicKeyOf(Pem, Passphrase)) << "\n";
      return 0;
    }
    if (Cmd == "sign" && (Args.size() == 3 || Args.size() == 4)) {
      std::string Pem, File;
      if (!ReadAll(Args[1], Pem)) return Fail(Args[1] + ": cannot be read");
      if (!ReadAll(Args[2], File)) return Fail(Args[2] + ": cannot be read");
      struct stat St;
      // The output gets the input's permission bits, so a 0755 program stays executable even when
      // written to OUT. 0644 is used only if stat fails.
      const mode_t Mode = ::stat(Args[2].c_str(), &St) == 0 ? (St.st_mode & 07777) : 0644;
      const ByteArray Signed = KvAppendSignature(BytesOf(File), Pem, Passphrase);
      // Without OUT the input file itself is replaced with the signed copy by the rename in
      // WriteAll.
      const std::string Out = Args.size() == 4 ? Args[3] : Args[2];
      if (!WriteAll(Out, Signed, Mode)) return Fail(Out + ": could not be written");
      return 0;
    }
    if (Cmd == "verify" && Args.size() == 3) {
      ByteArray Key;
      if (!KvParseEd25519PublicKey(Args[1], Key)) return Fail("the public key must be 64 hexadecimal digits");
      std::string File;
      if (!ReadAll(Args[2], File)) return Fail(Args[2] + ": cannot be read");
      // Each status ends in its own return; a value outside these four falls through to Usage.
      switch (KvCheckAppendedSignature(BytesOf(File), Key)) {
        case TKvSignatureStatus::Valid:
          std::cout << Args[2] << ": valid signature\n";
          return 0;
        case TKvSignatureStatus::NotSigned:
          return Fail(Args[2] + ": not signed");
        case TKvSignatureStatus::BadSignature:
          return Fail(Args[2] + ": bad signature");
        case TKvSignatureStatus::NoKey:
          return Fail("the public key is not a valid Ed25519 key");
      }
    }
  } catch (const EKvSignatureError& E) {
    // Errors raised while signing or reading a key, such as a wrong passphrase, end with exit code
    // 1.
    return Fail(E.what());
  }
  return Usage();
}

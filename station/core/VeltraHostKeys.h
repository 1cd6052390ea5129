#pragma once
// The SSH server host keys this workstation trusts: a file of OpenSSH public
// key lines in the program folder ("ssh-rsa AAAA... comment", one key a
// line, blank lines and lines starting with "#" ignored), read at start into
// the main window's key storage. A server is accepted only when its key is
// in that storage. Nothing is ever trusted on first use: with an empty or
// missing file no server is, and the connect says so in the log.
#include <string>
#include <vector>

#include "platform/os/KvFileSystem.h"
#include "ssh_client/KvSSHKeyStorage.h"

inline constexpr const char* VeltraHostKeyFileName = "Veltra_HostKeys.pub";
// Larger than any honest list of keys; a bigger file is not read.
inline constexpr size_t VeltraHostKeyFileMaxSize = 1 << 20;

enum class TVeltra_HostKeyFileState { Missing, Unreadable, Loaded };

// What one load found.
struct TVeltra_HostKeyFile {
  std::string Name;  // the file's name, as the messages give it
  TVeltra_HostKeyFileState State = TVeltra_HostKeyFileState::Missing;
  int Keys = 0;                       // keys now in the storage
  std::vector<std::string> Skipped;   // one log text per line left out
  std::string ReadError;              // why an unreadable file could not be read
};

// Empties Storage and fills it from the file at Path. Never raises: a
// missing or unreadable file leaves the storage empty and says why.
TVeltra_HostKeyFile VeltraLoadHostKeyFile(TKvFileSystem& Fs, const std::string& Path,
                                          TKvSSHCustomKeyStorage& Storage);
// The same from the file's bytes; Name is the file name for the messages.
TVeltra_HostKeyFile VeltraLoadHostKeyText(const std::string& Text, const std::string& Name,
                                          TKvSSHCustomKeyStorage& Storage);

// The error to log, as an error, when a connection is asked for and Storage
// holds no key (no server could be accepted); empty when it holds one.
std::string VeltraHostKeyConnectError(const TVeltra_HostKeyFile& File, TKvSSHCustomKeyStorage& Storage);

// The key check of the forwarding component's key validation: true only
// when Storage holds a key with the same fingerprints as ServerKey.
bool VeltraHostKeyTrusted(TKvSSHCustomKeyStorage& Storage, const TKvSSHKey& ServerKey);

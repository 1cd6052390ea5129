#pragma once
// Host keys, the client key and the test account the server fixtures use.
// Keys are made once per machine (ssh-keygen, dropbearkey) and cached in the
// root-only state folder: ctest runs every test case in its own process.
#include <string>
#include <vector>

enum class TKvHostKeyType { RSA, DSA, ECDSA256, ECDSA384, ECDSA521, Ed25519 };

const std::vector<TKvHostKeyType>& KvAllHostKeyTypes();
std::string KvHostKeyTypeName(TKvHostKeyType Type);  // "rsa", "dsa", "ecdsa256", ...

// OpenSSH-format private key file (the public line is in the ".pub" file beside it).
std::string KvOpenSSHHostKey(TKvHostKeyType Type);
// Dropbear-format private key file and its public line.
std::string KvDropbearHostKey(TKvHostKeyType Type);
std::string KvDropbearPublicLine(TKvHostKeyType Type);
// An Ed25519 client key (OpenSSH format, no passphrase) that the server
// fixtures authorize for the test account.
std::string KvClientKeyFile();
std::string KvClientPublicLine();

// The first line of a file without its line end.
std::string KvFirstLine(const std::string& Path);

// A local account for logging in, created when missing (several test
// processes may ask at once). Its password is random, made once, and kept
// in a file only root can read.
struct TKvTestAccount {
  std::string User;
  std::string Password;
  std::string Home;
};
const TKvTestAccount& KvTestAccount();

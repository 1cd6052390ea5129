#pragma once
// The credentials the station needs and never carries in its program: the
// support tool's host and HTTP basic credentials, and the basic credentials
// of the configuration window's client on the update host. They are read
// from a file that the administrator installs, lines "Key=Value":
//
//   SupportHost=support.tavoro.example
//   SupportUser=...
//   SupportPassword=...
//   UpdateUser=...
//   UpdatePassword=...
//
// Keys are compared ignoring case; blanks around keys and values are cut;
// blank lines and lines starting with "#" or ";" are skipped. Without the
// file every credential is empty. The file must belong to root or to the
// account that runs the station and be open to its owner only (mode 0600 or
// 0400): any other file is not read.
#include <string>
#include <vector>

#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvFileSystem.h"

inline constexpr const char* VeltraCredentialsFile = "/etc/tavoro/veltra-credentials.conf";

struct TVeltra_Credentials {
  std::string SupportHost;  // host[:port]; empty: the provider's default
  std::string SupportUser, SupportPassword;
  std::string UpdateUser, UpdatePassword;
};

struct TVeltra_CredentialsLoad {
  TVeltra_Credentials Values;
  bool Found = false;                 // the file exists
  std::vector<std::string> Problems;  // ready for the log: a refused file, unknown keys
};

// Reads the file at Path as the account with user id Uid.
TVeltra_CredentialsLoad VeltraLoadCredentials(TKvFileSystem& Fs, const std::string& Path, uint32_t Uid);
// As the account that runs this process.
TVeltra_CredentialsLoad VeltraLoadCredentials(TKvFileSystem& Fs, const std::string& Path);

// The support host in use: the file's, else the provider's default.
std::string VeltraSupportHost(const TVeltra_Credentials& C);

// Puts basic credentials on a client for one request and restores the
// client's own afterwards.
class TVeltra_CredentialsScope {
 public:
  TVeltra_CredentialsScope(TKvHTTPSClient& Client, const std::string& User, const std::string& Password);
  ~TVeltra_CredentialsScope();
  TVeltra_CredentialsScope(const TVeltra_CredentialsScope&) = delete;
  TVeltra_CredentialsScope& operator=(const TVeltra_CredentialsScope&) = delete;

 private:
  TKvHTTPRequestParameters& FParams;
  std::string FUser, FPassword;
};

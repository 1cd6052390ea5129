/*
 * Reads the station's credentials file only after checking that it is a regular file, owned by
 * root or the given account, and closed to group and others. Its "Key=Value" lines go into a
 * TVeltra_Credentials through a table of member pointers, and every refusal or unknown line is
 * collected as a log message. TVeltra_CredentialsScope holds a reference to a client's request
 * parameters: it swaps in basic credentials and puts the client's own back when it is destroyed,
 * so it must end before that client does.
 */
#include "station/core/VeltraCredentials.h"

#include <unistd.h>

#include <sstream>

#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraText.h"

namespace {

// Nobody may read a file with passwords but its owner, and only root or the
// station's own account may own it.
std::string AccessProblem(TKvFileSystem& Fs, const std::string& Path, uint32_t Uid) {
  // A mode or owner that cannot be read refuses the file outright, before either is looked at.
  const auto Mode = Fs.FileMode(Path);
  const auto Owner = Fs.FileOwner(Path);
  if (!Mode || !Owner) return "illisible";
  if (*Owner != 0 && *Owner != Uid) return "son propriétaire doit être root ou le compte qui exécute le programme";
  // Any group or other bit refuses: 0640 & 077 is 040 and is refused, while 0600 & 077 and 0400 &
  // 077 are 0.
  if ((*Mode & 077) != 0) return "il doit être réservé à son propriétaire (chmod 600)";
  return std::string();
}

}  // namespace

TVeltra_CredentialsLoad VeltraLoadCredentials(TKvFileSystem& Fs, const std::string& Path, uint32_t Uid) {
  TVeltra_CredentialsLoad R;
  // A missing file is not an error: Found stays false, every value stays empty and no problem is
  // logged.
  if (!Fs.PathExists(Path)) return R;
  R.Found = true;
  // Each refusal happens before any line is parsed, so the copy it returns carries only that one
  // problem and empty values.
  auto Refuse = [&](const std::string& Why) {
    R.Problems.push_back("Fichier d'identifiants " + Path + " ignoré: " + Why);
    return R;
  };
  if (!Fs.FileExists(Path)) return Refuse("ce n'est pas un fichier");
  const std::string Why = AccessProblem(Fs, Path, Uid);
  if (!Why.empty()) return Refuse(Why);
  std::string Bytes;
  try {
    bool Cut = false;
    // Reading stops at 64 KiB; Cut marks a file that was longer, which is refused whole rather
    // than parsed in part.
    Bytes = Fs.ReadFile(Path, 64 * 1024, &Cut);
    if (Cut) return Refuse("fichier trop grand");
  } catch (const EKvFileError& E) {
    return Refuse(E.what());
  }
  struct TKey {
    const char* Name;
    std::string TVeltra_Credentials::*Field;
  };
  static const TKey Keys[] = {
      {"SupportHost", &TVeltra_Credentials::SupportHost},
      {"SupportUser", &TVeltra_Credentials::SupportUser},
      {"SupportPassword", &TVeltra_Credentials::SupportPassword},
      {"UpdateUser", &TVeltra_Credentials::UpdateUser},
      {"UpdatePassword", &TVeltra_Credentials::UpdatePassword},
  };
  std::istringstream In(Bytes);
  int Number = 0;
  for (std::string Line; std::getline(In, Line);) {
    ++Number;
    // Drops the CR of files written with CR LF line ends.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    const std::string Trimmed = VeltraTrim(Line);
    if (Trimmed.empty() || Trimmed[0] == '#' || Trimmed[0] == ';') continue;
    // Without '=', Eq is npos, so no key can match and the line is reported as unknown.
    const size_t Eq = Line.find('=');
    const std::string Key = VeltraTrim(Line.substr(0, Eq));
    bool Known = false;
    // A key given twice keeps the value of its last line.
    for (const TKey& K : Keys)
      if (Eq != std::string::npos && VeltraSameText(Key, K.Name)) {
        R.Values.*K.Field = VeltraTrim(Line.substr(Eq + 1));
        Known = true;
      }
    // The line is not repeated: it may hold a password.
    if (!Known)
      R.Problems.push_back("Fichier d'identifiants " + Path + ": ligne " + std::to_string(Number) +
                           " ignorée (clé inconnue)");
  }
  return R;
}

TVeltra_CredentialsLoad VeltraLoadCredentials(TKvFileSystem& Fs, const std::string& Path) {
  // Uses the effective user id, the one the owner check must match.
  return VeltraLoadCredentials(Fs, Path, static_cast<uint32_t>(::geteuid()));
}

std::string VeltraSupportHost(const TVeltra_Credentials& C) {
  // A host of blanks only counts as none and falls back to the default.
  const std::string H = VeltraTrim(C.SupportHost);
  return H.empty() ? std::string(VeltraDefaults::SupportHost) : H;
}

TVeltra_CredentialsScope::TVeltra_CredentialsScope(TKvHTTPSClient& Client, const std::string& User,
                                                   const std::string& Password)
    : FParams(Client.RequestParameters()), FUser(FParams.Username), FPassword(FParams.Password) {
  FParams.Username = User;
  FParams.Password = Password;
}

TVeltra_CredentialsScope::~TVeltra_CredentialsScope() {
  FParams.Username = FUser;
  FParams.Password = FPassword;
}

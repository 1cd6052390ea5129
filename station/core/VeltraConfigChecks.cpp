/*
 * Builds the configuration window's accepted-character sets once and checks trimmed, upper-cased
 * text against them character by character. It also creates a single folder level after the same
 * check, reporting the outcome and any error text.
 */
#include "station/core/VeltraConfigChecks.h"

#include <cerrno>
#include <cstring>

#include "platform/os/KvErrorText.h"
#include "platform/os/KvWin1252.h"
#include "station/core/VeltraText.h"

namespace {

// On a system whose separator is "/", FolderAlphabet(false, false) gives digits, "_", "/", "-" and
// A to Z; lower-case letters are absent because callers upper-case first.
std::string FolderAlphabet(bool WithDot, bool WithColon = true) {
  // The digits list "0" twice, as the window always has.
  std::string A = "01234567890_";
  A += KvPathSep;
  A += '-';
  if (WithColon) A += ':';
  if (WithDot) A += '.';
  return A + "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
}

// A folder named from the file-system root: a relative one would depend on
// the current folder of the moment.
bool IsAbsolute(const std::string& Folder) { return !Folder.empty() && Folder[0] == KvPathSep; }

}  // namespace

const std::string& VeltraAlphabet(TVeltra_Alphabet A) {
  static const std::string Check = FolderAlphabet(true), Create = FolderAlphabet(false),
                           Install = FolderAlphabet(false, false), Service = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  switch (A) {
    case TVeltra_Alphabet::InstallFolder:
      return Install;
    case TVeltra_Alphabet::FolderToCheck:
      return Check;
    case TVeltra_Alphabet::FolderToCreate:
      return Create;
    case TVeltra_Alphabet::ServiceName:
      // ServiceName, like any value outside the enum, falls through to the set of digits and
      // letters.
      break;
  }
  return Service;
}

std::optional<TVeltra_RefusedCharacter> VeltraFirstRefusedCharacter(const std::string& Text, TVeltra_Alphabet A) {
  const std::string& Accepted = VeltraAlphabet(A);
  // Decoding to code points makes Position count characters: " /data/é " is trimmed and
  // upper-cased to "/DATA/é", and "é" is refused at position 6.
  const std::u32string Chars = KvUtf8ToCodePoints(VeltraUpperAscii(VeltraTrim(Text)));
  for (size_t I = 0; I < Chars.size(); ++I) {
    const char32_t C = Chars[I];
    // NUL and every code point from 0x80 up are refused, whatever the alphabet.
    if (C < 0x80 && C != 0 && Accepted.find(static_cast<char>(C)) != std::string::npos) continue;
    return TVeltra_RefusedCharacter{I, KvCodePointsToUtf8(std::u32string(1, C))};
  }
  return std::nullopt;
}

std::string VeltraFilterServiceName(const std::string& Text) {
  const std::string& Accepted = VeltraAlphabet(TVeltra_Alphabet::ServiceName);
  // Unlike the check, the text is not trimmed and refused characters are dropped: "ab-1 " becomes
  // "AB1".
  std::string Out;
  for (char C : VeltraUpperAscii(Text))
    if (C != '\0' && Accepted.find(C) != std::string::npos) Out += C;
  return Out;
}

bool VeltraFolderIsMissing(TKvFileSystem& Fs, const std::string& Text) {
  const std::string Folder = VeltraTrim(Text);
  return !IsAbsolute(Folder) || !Fs.DirectoryExists(Folder);
}

TVeltra_FolderCreationResult VeltraCreateFolder(TKvFileSystem& Fs, const std::string& Text) {
  TVeltra_FolderCreationResult R;
  R.Folder = VeltraTrim(Text);
  if (!VeltraAcceptsAll(R.Folder, TVeltra_Alphabet::FolderToCreate)) {
    R.Outcome = TVeltra_FolderCreation::Refused;
    return R;
  }
  if (!IsAbsolute(R.Folder)) {
    R.Outcome = TVeltra_FolderCreation::Failed;
    R.Error = "Le dossier " + R.Folder + " n'est pas un chemin complet";
    return R;
  }
  if (Fs.DirectoryExists(R.Folder)) {
    R.Outcome = TVeltra_FolderCreation::Existed;
    return R;
  }
  // Cleared first, so a failure that sets no errno gives a message without a stale reason.
  errno = 0;
  if (Fs.CreateDir(R.Folder)) {
    R.Outcome = TVeltra_FolderCreation::Created;
    return R;
  }
  const int Err = errno;
  R.Outcome = TVeltra_FolderCreation::Failed;
  R.Error = "Impossible de créer le dossier " + R.Folder + (Err ? std::string(": ") + KvErrnoText(Err) : "");
  return R;
}

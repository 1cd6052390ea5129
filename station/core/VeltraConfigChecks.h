#pragma once
// The configuration window's checks of typed folders and of the service
// name: which characters each field accepts, whether a folder exists, and
// the creation of a missing one.
#include <optional>
#include <string>

#include "platform/os/KvFileSystem.h"

// The three sets of accepted characters (after upper-casing a to z).
enum class TVeltra_Alphabet {
  FolderToCheck,   // leaving the base folder: letters, digits, _ / - : .
  FolderToCreate,  // "Créer ce dossier": the same without "."
  ServiceName,     // the service name: letters and digits
  // The installation folder: letters, digits, _ - /. No ":" (it names a
  // drive only on Windows, and breaks colon-separated lists of folders here).
  InstallFolder,
};
// The characters of an alphabet; the path separator of this system stands
// where a Windows folder has its backslash.
const std::string& VeltraAlphabet(TVeltra_Alphabet A);

// The first character of the trimmed, upper-cased Text that is not in the
// alphabet: its position (0-based, in characters) and the character itself
// (UTF-8); none when every character is accepted.
struct TVeltra_RefusedCharacter {
  size_t Position = 0;
  std::string Character;
  bool operator==(const TVeltra_RefusedCharacter&) const = default;
};
std::optional<TVeltra_RefusedCharacter> VeltraFirstRefusedCharacter(const std::string& Text, TVeltra_Alphabet A);
inline bool VeltraAcceptsAll(const std::string& Text, TVeltra_Alphabet A) {
  return !VeltraFirstRefusedCharacter(Text, A).has_value();
}

// The service-name field's own filter: letters upper-cased, then every
// character outside the alphabet dropped.
std::string VeltraFilterServiceName(const std::string& Text);

namespace VeltraConfigTexts {
inline constexpr const char* RefusedFolderCharacters =
    "Le dossier à vérifier contient des caractères indésirables!\r\nles espaces ou accents ne sont pas acceptés.";
inline constexpr const char* CreateFolder = "Créer ce dossier";
}  // namespace VeltraConfigTexts

// The base folder field as typed: red, with "Créer ce dossier" shown, when
// its trimmed text names no existing folder (a relative path names none).
bool VeltraFolderIsMissing(TKvFileSystem& Fs, const std::string& Text);

enum class TVeltra_FolderCreation {
  Refused,  // a character outside FolderToCreate: nothing done
  Existed,  // the folder was there already
  Created,
  Failed,   // could not be created (Error says why)
};
struct TVeltra_FolderCreationResult {
  TVeltra_FolderCreation Outcome = TVeltra_FolderCreation::Failed;
  std::string Folder;  // the trimmed text
  std::string Error;
};
// "Créer ce dossier": checks the characters, then creates the folder of the
// trimmed Text, one level (a missing parent or a relative path is a
// failure).
TVeltra_FolderCreationResult VeltraCreateFolder(TKvFileSystem& Fs, const std::string& Text);

/*
 * Loads trusted server keys into a key storage and answers from it. VeltraLoadHostKeyFile reads at
 * most VeltraHostKeyFileMaxSize bytes and hands them to VeltraLoadHostKeyText, which empties the
 * storage and imports one key per line. The returned record feeds VeltraHostKeyConnectError, and
 * VeltraHostKeyTrusted checks each server key against the same storage.
 */
#include "station/core/VeltraHostKeys.h"

namespace {

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

// The first word of a refused line, as the log may show it: printable ASCII
// only and short, so a stray binary file cannot fill the log.
std::string ShownWord(const std::string& Line) {
  std::string Out;
  for (char C : Line) {
    if (IsBlank(C)) break;
    // The shown word is capped at 40 characters and then gets "...", so a 60-character word shows
    // as its first 40 followed by "...".
    if (Out.size() == 40) {
      Out += "...";
      break;
    }
    // Spaces, controls and any byte outside printable ASCII show as '?', so "\x01ab" shows as
    // "?ab".
    Out += (C > 0x20 && C < 0x7F) ? C : '?';
  }
  return Out;
}

}  // namespace

TVeltra_HostKeyFile VeltraLoadHostKeyText(const std::string& Text, const std::string& Name,
                                          TKvSSHCustomKeyStorage& Storage) {
  Storage.Clear();
  TVeltra_HostKeyFile F;
  F.Name = Name;
  F.State = TVeltra_HostKeyFileState::Loaded;
  size_t Pos = Text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a UTF-8 mark of an editor
  // LineNo counts every line, blank and comment lines included, so a message names the line as an
  // editor numbers it.
  for (int LineNo = 1; Pos < Text.size(); ++LineNo) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Pos, End - Pos);
    // Stepping past the newline ends the loop after the last line, so a text ending in "\n" gives
    // no extra empty line.
    Pos = End + 1;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    size_t A = 0, B = Line.size();
    while (A < B && IsBlank(Line[A])) ++A;
    while (B > A && IsBlank(Line[B - 1])) --B;
    Line = Line.substr(A, B - A);
    // A line is a comment only when '#' is its first character after the leading blanks.
    if (Line.empty() || Line[0] == '#') continue;
    TKvSSHKey Key;
    Key.SetCryptoProviderManager(Storage.CryptoProviderManager());
    // One line is one key: an armoured block spans lines and is not one.
    const bool Read = Line.rfind("----", 0) != 0 && Key.ImportPublicKey(Line) == 0;
    if (!Read) {
      F.Skipped.push_back(Name + " ligne " + std::to_string(LineNo) +
                          " ignorée: clé illisible ou d'un type non pris en charge (" + ShownWord(Line) + ")");
      continue;
    }
    // A key already present is not added again, so Keys counts distinct keys: three lines holding
    // two keys give 2.
    if (Storage.IndexOf(Key) < 0) Storage.Add(Key);
  }
  F.Keys = Storage.Count();
  return F;
}

TVeltra_HostKeyFile VeltraLoadHostKeyFile(TKvFileSystem& Fs, const std::string& Path,
                                          TKvSSHCustomKeyStorage& Storage) {
  Storage.Clear();
  TVeltra_HostKeyFile F;
  F.Name = KvExtractFileName(Path);
  // A path that does not exist returns the default state, Missing, with the storage already
  // emptied; a directory goes on to the read.
  if (!Fs.FileExists(Path) && !Fs.DirectoryExists(Path)) return F;
  std::string Text;
  try {
    bool Truncated = false;
    Text = Fs.ReadFileNoForeignLinks(Path, VeltraHostKeyFileMaxSize, &Truncated);
    // An oversized file goes through the same catch as a read error, so it ends Unreadable with
    // the size limit in ReadError.
    if (Truncated) throw EKvFileError(F.Name + " dépasse " + std::to_string(VeltraHostKeyFileMaxSize) + " octets");
  } catch (const EKvFileError& E) {
    F.State = TVeltra_HostKeyFileState::Unreadable;
    F.ReadError = E.what();
    return F;
  }
  return VeltraLoadHostKeyText(Text, F.Name, Storage);
}

std::string VeltraHostKeyConnectError(const TVeltra_HostKeyFile& File, TKvSSHCustomKeyStorage& Storage) {
  // Any key in the storage allows the connection, whatever the file's state.
  if (Storage.Count() > 0) return std::string();
  const std::string Head = "Aucune clé serveur de confiance, connexion refusée: ";
  switch (File.State) {
    case TVeltra_HostKeyFileState::Missing:
      return Head + File.Name + " est absent du dossier du programme";
    case TVeltra_HostKeyFileState::Unreadable:
      return Head + File.Name + " est illisible (" + File.ReadError + ")";
    case TVeltra_HostKeyFileState::Loaded:
      break;
  }
  return Head + File.Name + " ne contient aucune clé utilisable";
}

bool VeltraHostKeyTrusted(TKvSSHCustomKeyStorage& Storage, const TKvSSHKey& ServerKey) {
  return Storage.IndexOf(ServerKey) >= 0;
}

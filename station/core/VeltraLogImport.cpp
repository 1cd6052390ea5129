/*
 * Imports pending log files. Each Tick lists Log_Todo, passes the lines of each readable ".lg"
 * file to the log and deletes the file. Two maps keyed by file name hold each file's identity: one
 * keeps undeletable files from being imported twice, the other keeps unreadable files from being
 * reported more than once.
 */
#include "station/core/VeltraLogImport.h"

#include <set>
#include <vector>

#include "station/core/VeltraIniLines.h"

bool TVeltra_LogImporter::IsPendingName(const std::string& Name) {
  // ".lg" alone is refused; "a.lg" is the shortest accepted name, and the suffix matches in any
  // case.
  if (Name.size() < 4) return false;  // at least one character before ".lg"
  return KvSameNameIgnoringCase(Name.substr(Name.size() - 3), ".lg");
}

void TVeltra_LogImporter::Tick() {
  TKvFileSystem& Fs = FFolder.FileSystem();
  const std::string Dir = FFolder.Path("Log_Todo");
  std::vector<std::string> Names;
  std::set<std::string> Present;
  Fs.ListDir(Dir, [&](const TKvDirEntry& E) {
    if (!E.IsRegularFile || E.IsHidden || !IsPendingName(E.Name)) return true;
    Present.insert(E.Name);
    Names.push_back(E.Name);
    return true;
  });
  // Forget files that are gone, so the memory stays that of the folder.
  for (auto* M : {&FUndeletable, &FUnreadable})
    for (auto It = M->begin(); It != M->end();)
      It = Present.count(It->first) ? std::next(It) : M->erase(It);

  size_t Files = 0, Lines = 0;
  for (const std::string& Name : Names) {
    if (Files >= FLimits.MaxTickFiles) break;
    const std::string Path = KvJoinPath(Dir, Name);
    const auto Id = Fs.Identity(Path);
    if (!Id) continue;
    auto Stuck = FUndeletable.find(Name);
    // An undeletable file is skipped only while it keeps the same identity; a new file under that
    // name is read again.
    if (Stuck != FUndeletable.end() && Stuck->second == *Id) continue;

    std::string Bytes;
    bool Truncated = false;
    try {
      Bytes = Fs.ReadFileNoForeignLinks(Path, FLimits.MaxFileBytes, &Truncated);
    } catch (const EKvFileError& E) {
      auto Seen = FUnreadable.find(Name);
      // An unreadable file is logged once per identity.
      if (Seen == FUnreadable.end() || !(Seen->second == *Id)) {
        FUnreadable[Name] = *Id;
        if (FLog) FLog(std::string("Log_Todo: ") + E.what(), true);
      }
      continue;
    }
    FUnreadable.erase(Name);
    TVeltra_IniLines L = TVeltra_IniLines::FromBytes(Bytes);
    // When the cap cut the file inside a line, that line is dropped: "abc\ndef" cut after "de"
    // gives "abc" only.
    if (Truncated && !L.Lines.empty() && !Bytes.empty() && Bytes.back() != '\n' && Bytes.back() != '\r')
      L.Lines.pop_back();  // the cut line is not a whole line
    if (L.Lines.size() > FLimits.MaxFileLines) {
      L.Lines.resize(FLimits.MaxFileLines);
      Truncated = true;
    }
    // While no line has been taken this tick, a file is never held back. Otherwise, with a limit
    // of 100, 80 lines taken and a file of 30, the tick stops and the file waits.
    if (Lines > 0 && Lines + L.Lines.size() > FLimits.MaxTickLines) break;  // next tick
    ++Files;
    Lines += L.Lines.size();
    for (const auto& Line : L.Lines)
      if (FLog) FLog(Line, false);
    if (Truncated && FLog) FLog("Log_Todo: " + Name + " trop volumineux, la suite du fichier est ignorée", true);
    if (!Fs.DeleteFile(Path)) {
      FUndeletable[Name] = *Id;
      if (FLog) FLog("Log_Todo: impossible de supprimer " + Name + ", ses lignes ne seront pas importées à nouveau", true);
    }
  }
}

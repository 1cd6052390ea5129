/*
 * Copies the dropped paths whose file name ends in ".pdf", case ignored, into Folder under that
 * name; the result counts skipped paths and failures and lists the copies, and AddLog reports each
 * copy and each failure.
 */
#include "station/core/VeltraDroppedFiles.h"

namespace {
std::string FileNameOf(const std::string& Path) {
  const size_t Slash = Path.rfind(KvPathSep);
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}
}  // namespace

bool VeltraIsPdfFile(const std::string& Path) {
  const std::string Name = FileNameOf(Path);
  // Only the last dot of the file name counts: "x.pdf.exe" yields ".exe".
  const size_t Dot = Name.rfind('.');
  return Dot != std::string::npos && KvSameNameIgnoringCase(Name.substr(Dot), ".pdf");
}

TVeltra_DropResult VeltraCopyDroppedFiles(TKvFileSystem& Fs, const std::vector<std::string>& Files,
                                          const std::string& Folder,
                                          const std::function<void(const std::string& Text, bool IsError)>& AddLog) {
  TVeltra_DropResult R;
  for (const std::string& F : Files) {
    if (!VeltraIsPdfFile(F)) {
      ++R.Ignored;
      continue;
    }
    const std::string Name = FileNameOf(F);
    const std::string Target = KvJoinPath(Folder, Name);
    // A source that does not exist is a failure without any copy being tried.
    if (Fs.FileExists(F) && Fs.CopyFile(F, Target)) {
      R.Copied.push_back(Target);
      AddLog("Document " + Name + " copié dans " + Folder, false);
    } else {
      ++R.Failed;
      AddLog("Impossible de copier " + F + " dans " + Folder, true);
    }
  }
  return R;
}

#pragma once
// The station's text files: Windows-1252 lines ended by CR LF, each a key,
// "=" and a value, looked up by key ignoring ASCII case. Lines are held as
// UTF-8; every byte of a file survives a load and a save. A file that starts
// with a UTF-8 byte-order mark (an editor saved it so) loses the mark, and
// its text is read as UTF-8 when it is UTF-8.
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/KvFileSystem.h"

class TVeltra_IniLines {
 public:
  std::vector<std::string> Lines;

  // Splits at CR LF, lone CR or lone LF; a final line break adds no line.
  static TVeltra_IniLines FromBytes(const std::string& Bytes);
  std::string ToBytes() const;  // every line followed by CR LF

  // The text after the first "=" of the first line whose name matches; ""
  // when there is none. One lookup scans the lines: for many, TVeltra_IniLookup.
  std::string Values(const std::string& Key) const;
  int IndexOfName(const std::string& Key) const;  // -1 when absent
  void Add(const std::string& Key, const std::string& Value) { Lines.push_back(Key + "=" + Value); }
  size_t Count() const { return Lines.size(); }

  // Raises EKvFileError when the file cannot be read or written. Load is for
  // a file of the program folder: another account's link is not read through
  // (ReadFileNoForeignLinks); LoadShared for a share's, whose links are its own.
  static TVeltra_IniLines Load(TKvFileSystem& Fs, const std::string& Path);
  static TVeltra_IniLines LoadShared(TKvFileSystem& Fs, const std::string& Path);
  void Save(TKvFileSystem& Fs, const std::string& Path,
            TKvFileAccess Access = TKvFileAccess::Shared) const;  // atomic
};

// The lines' keys, indexed in one pass: each lookup is then a hash probe.
// It reads the lines as they were when it was built.
class TVeltra_IniLookup {
 public:
  explicit TVeltra_IniLookup(const TVeltra_IniLines& L);
  std::string Values(const std::string& Key) const;
  int IndexOfName(const std::string& Key) const;

 private:
  const TVeltra_IniLines& FLines;
  std::unordered_map<std::string, int> FFirst;  // upper-cased key -> first line
};

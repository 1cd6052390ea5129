/*
 * Turns a file's bytes into UTF-8 lines and back, and looks up "name=value" lines by name.
 * FromBytes decodes and splits the bytes. ToBytes writes every line back as Windows-1252 with CR
 * LF, and Load, LoadShared and Save wrap these two around the file system. TVeltra_IniLookup keeps
 * the lines by reference, so those lines must outlive it.
 */
#include "station/core/VeltraIniLines.h"

#include "platform/os/KvWin1252.h"
#include "station/core/VeltraText.h"

namespace {
const std::string kUtf8Mark = "\xEF\xBB\xBF";

bool IsUtf8(const std::string& S) {
  size_t I = 0;
  while (I < S.size()) {
    const unsigned char C = static_cast<unsigned char>(S[I]);
    // The lead byte sets the sequence length: 0xC3 is 110xxxxx, so 2 bytes, and each following
    // byte must be 10xxxxxx.
    const size_t Len = C < 0x80 ? 1 : (C >> 5) == 0x6 ? 2 : (C >> 4) == 0xE ? 3 : (C >> 3) == 0x1E ? 4 : 0;
    if (Len == 0 || I + Len > S.size()) return false;
    for (size_t K = 1; K < Len; ++K)
      if ((static_cast<unsigned char>(S[I + K]) & 0xC0) != 0x80) return false;
    I += Len;
  }
  return true;
}

// The text before a line's first "=", as the lookup compares it.
std::string KeyOf(const std::string& Line, size_t Eq) { return VeltraUpperAscii(Line.substr(0, Eq)); }
}  // namespace

TVeltra_IniLines TVeltra_IniLines::FromBytes(const std::string& Bytes) {
  const bool Marked = Bytes.compare(0, kUtf8Mark.size(), kUtf8Mark) == 0;
  // A marked text that is not valid UTF-8 still loses its mark but is decoded as Windows-1252.
  const bool Utf8 = Marked && IsUtf8(Bytes.substr(kUtf8Mark.size()));
  const size_t Start = Marked ? kUtf8Mark.size() : 0;
  auto Text = [Utf8](const std::string& B) { return Utf8 ? B : KvWin1252ToUtf8(B); };
  TVeltra_IniLines R;
  std::string Cur;
  size_t I = Start;
  while (I < Bytes.size()) {
    const char C = Bytes[I];
    if (C == '\r' || C == '\n') {
      R.Lines.push_back(Text(Cur));
      Cur.clear();
      // A CR followed by LF ends one line, not two: "a\r\nb" gives "a" and "b".
      if (C == '\r' && I + 1 < Bytes.size() && Bytes[I + 1] == '\n') ++I;
    } else {
      Cur += C;
    }
    ++I;
  }
  if (!Cur.empty()) R.Lines.push_back(Text(Cur));
  return R;
}

std::string TVeltra_IniLines::ToBytes() const {
  std::string Out;
  for (const auto& L : Lines) {
    Out += KvUtf8ToWin1252(L);
    Out += "\r\n";
  }
  return Out;
}

int TVeltra_IniLines::IndexOfName(const std::string& Key) const {
  for (size_t I = 0; I < Lines.size(); ++I) {
    const size_t Eq = Lines[I].find('=');
    // The first '=' must sit at Key's length, so the whole name is compared: key "AB" does not
    // match "ABC=1", and a line without '=' never matches.
    if (Eq == Key.size() && KvSameNameIgnoringCase(Lines[I].substr(0, Eq), Key)) return static_cast<int>(I);
  }
  return -1;
}

std::string TVeltra_IniLines::Values(const std::string& Key) const {
  const int I = IndexOfName(Key);
  if (I < 0) return std::string();
  // The value runs from the first '=' to the end, so "A=b=c" gives "b=c".
  return Lines[I].substr(Lines[I].find('=') + 1);
}

TVeltra_IniLines TVeltra_IniLines::Load(TKvFileSystem& Fs, const std::string& Path) {
  return FromBytes(Fs.ReadFileNoForeignLinks(Path));
}

TVeltra_IniLines TVeltra_IniLines::LoadShared(TKvFileSystem& Fs, const std::string& Path) {
  return FromBytes(Fs.ReadFile(Path));
}

void TVeltra_IniLines::Save(TKvFileSystem& Fs, const std::string& Path, TKvFileAccess Access) const {
  Fs.WriteFileAtomic(Path, ToBytes(), Access);
}

TVeltra_IniLookup::TVeltra_IniLookup(const TVeltra_IniLines& L) : FLines(L) {
  FFirst.reserve(L.Lines.size());
  for (size_t I = 0; I < L.Lines.size(); ++I) {
    const size_t Eq = L.Lines[I].find('=');
    // emplace leaves an existing entry alone, so a repeated name maps to its first line, the same
    // line the scanning IndexOfName finds.
    if (Eq != std::string::npos) FFirst.emplace(KeyOf(L.Lines[I], Eq), static_cast<int>(I));
  }
}

int TVeltra_IniLookup::IndexOfName(const std::string& Key) const {
  const auto It = FFirst.find(VeltraUpperAscii(Key));
  return It == FFirst.end() ? -1 : It->second;
}

std::string TVeltra_IniLookup::Values(const std::string& Key) const {
  const int I = IndexOfName(Key);
  if (I < 0) return std::string();
  const std::string& L = FLines.Lines[I];
  return L.substr(L.find('=') + 1);
}

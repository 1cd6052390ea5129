#include "station/core/VeltraIniLines.h"

#include "platform/os/KvWin1252.h"
#include "station/core/VeltraText.h"

TVeltra_IniLines TVeltra_IniLines::FromBytes(const std::string& Bytes) {
  TVeltra_IniLines R;
  std::string Cur;
  size_t I = 0;
  while (I < Bytes.size()) {
    const char C = Bytes[I];
    if (C == '\r' || C == '\n') {
      R.Lines.push_back(KvWin1252ToUtf8(Cur));
      Cur.clear();
      if (C == '\r' && I + 1 < Bytes.size() && Bytes[I + 1] == '\n') ++I;
    } else {
      Cur += C;
    }
    ++I;
  }
  if (!Cur.empty()) R.Lines.push_back(KvWin1252ToUtf8(Cur));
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
    if (Eq != std::string::npos && VeltraSameText(Lines[I].substr(0, Eq), Key)) return static_cast<int>(I);
  }
  return -1;
}

std::string TVeltra_IniLines::Values(const std::string& Key) const {
  const int I = IndexOfName(Key);
  if (I < 0) return std::string();
  return Lines[I].substr(Lines[I].find('=') + 1);
}

TVeltra_IniLines TVeltra_IniLines::Load(TKvFileSystem& Fs, const std::string& Path) {
  return FromBytes(Fs.ReadFile(Path));
}

void TVeltra_IniLines::Save(TKvFileSystem& Fs, const std::string& Path) const { Fs.WriteFileAtomic(Path, ToBytes()); }

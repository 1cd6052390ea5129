#include "station/core/VeltraSettings.h"

#include "platform/ui/KvDialogs.h"
#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraPasswords.h"
#include "station/core/VeltraText.h"

const char* const kVeltraDelaiItems[7] = {"5", "10", "15", "20", "30", "45", "60"};
const char* const kVeltraDelarcItems[6] = {"1", "2", "3", "4", "5", "6"};
const char* const kVeltraResolutionItems[6] = {"100", "150", "200", "300", "400", "600"};

namespace {
// The memo's line breaks travel as this one character (byte 0xFA).
const std::string kMemoBreak = "\xC3\xBA";  // "ú"

const char* YesNo(bool B) { return B ? "O" : "N"; }

void ApplyYesNo(const std::string& V, bool& Box) {
  if (V == "O") Box = true;
  else if (V == "N") Box = false;
}

std::string SlotKey(char Field, int N) {
  switch (Field) {
    case 'w': return "Compte_Windows_" + std::to_string(N);
    case 'o': return "Compte_Tavoro_" + std::to_string(N);
    case 'p': return "Password_Tavoro_" + std::to_string(N);
    default: return "Dossier_pers_" + std::to_string(N);
  }
}

int IndexOrNone(long V, int Count) { return V >= 0 && V < Count ? static_cast<int>(V) : -1; }
}  // namespace

void TVeltra_ComboValue::Select(int I) {
  if (I >= 0 && I < static_cast<int>(Items.size())) {
    ItemIndex = I;
    Text = Items[I];
  } else {
    ItemIndex = -1;
    Text.clear();
  }
}

int TVeltra_ComboValue::IndexOf(const std::string& S) const {
  for (size_t I = 0; I < Items.size(); ++I)
    if (VeltraSameText(Items[I], S)) return static_cast<int>(I);
  return -1;
}

void TVeltra_ComboValue::SetText(const std::string& S) {
  Text = S;
  ItemIndex = IndexOf(S);
}

TVeltra_ConfigValues TVeltra_ConfigValues::Design() {
  TVeltra_ConfigValues V;
  V.UrlServer.Items = {VeltraDefaults::SshServer, VeltraDefaults::SshServerInternal};
  V.UrlServer.Select(0);
  V.urlmaj.Items = {VeltraDefaults::UpdateHost, VeltraDefaults::UpdateHostInternal};
  V.urlmaj.Select(0);
  V.info =
      "Nom de la clinique: \r\n\r\nNom d'une personne contact:\r\n# de téléphone:\r\n\r\n"
      "Nom d'une personne contact:\r\n# de téléphone:";
  V.UrlPort = "22";
  V.LocalPort = "5001";
  V.DestIp = VeltraDefaults::RemoteDesktopHost;
  V.DestPort = "3389";
  V.Slots[0].w = "Défaut";
  V.baseDir = VeltraDefaults::BaseDir;
  V.instdos = VeltraDefaults::InstallDir;
  V.delai = "20";
  V.Sources.Items = {""};
  V.Sources.Select(0);
  return V;
}

void TVeltra_ConfigValues::SetCache(bool V) {
  cache = V;
  if (V) manual = false;
}

void TVeltra_ConfigValues::SetManual(bool V) {
  manual = V;
  if (V) cache = false;
}

TVeltra_SettingsStore::TVeltra_SettingsStore(const TKvProgramFolder& Folder, TLog AddLog)
    : FFolder(Folder), FLog(std::move(AddLog)) {}

std::string TVeltra_SettingsStore::NameFromProgram(const std::string& Replacement,
                                                   const std::string& NewExtension) const {
  const std::string& Name = FFolder.ProgramFileName();
  if (Name.find(".exe") != std::string::npos) return VeltraReplaceAll(Name, ".exe", Replacement);
  // No lower-case ".exe": the extension is replaced whatever its case, so the
  // program file itself is never taken for one of its working files.
  const size_t Dot = Name.rfind('.');
  const std::string Base = Dot == std::string::npos || Dot == 0 ? Name : Name.substr(0, Dot);
  return Base + NewExtension;
}

std::string TVeltra_SettingsStore::SettingsFileName() const { return NameFromProgram(".ini", ".ini"); }
std::string TVeltra_SettingsStore::ScanSettingsFileName() const { return NameFromProgram("_Scan.ini", "_Scan.ini"); }
std::string TVeltra_SettingsStore::SettingsPath() const { return FFolder.Path(SettingsFileName()); }
std::string TVeltra_SettingsStore::ScanSettingsPath() const { return FFolder.Path(ScanSettingsFileName()); }

std::string TVeltra_SettingsStore::CentralPath(const std::string& CentralDir) const {
  return KvResolveInDir(FFolder.FileSystem(), VeltraTrim(CentralDir), SettingsFileName());
}

std::string TVeltra_SettingsStore::SavedLogPath(const std::string& Stamp) const {
  return KvJoinPath(FFolder.Folder(), NameFromProgram("_" + Stamp + ".log", "_" + Stamp + ".log"));
}

void TVeltra_SettingsStore::ApplyMigration(TVeltra_IniLines& L) {
  const int I = L.IndexOfName("UrlMaj");
  if (I < 0) return;
  const std::string V = L.Lines[I].substr(L.Lines[I].find('=') + 1);
  std::string Lower = VeltraTrim(V);
  for (char& C : Lower)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  if (Lower == VeltraDefaults::UpdateBareDomain)
    L.Lines[I] = L.Lines[I].substr(0, L.Lines[I].find('=') + 1) + VeltraDefaults::UpdateHost;
}

std::optional<long> TVeltra_SettingsStore::Number(const TVeltra_IniLines& L, const char* Key) const {
  const std::string V = L.Values(Key);
  if (V.empty()) return std::nullopt;
  const auto N = VeltraParseInt(V);
  // A value that is not a number counts as absent; the rest of the load goes on.
  if (!N && FLog) FLog("Config- valeur non numérique ignorée: " + std::string(Key) + "=" + V, true);
  return N;
}

void TVeltra_SettingsStore::ReadTextFields(const TVeltra_IniLines& L, TVeltra_ConfigValues& V) const {
  V.UrlPort = L.Values("UrlPort");
  V.LocalPort = L.Values("LocalPort");
  V.DestIp = L.Values("DestIp");
  V.DestPort = L.Values("DestPort");
  for (int N = 1; N <= kVeltraSlotCount; ++N) {
    TVeltra_Slot& S = V.Slots[N - 1];
    S.w = L.Values(SlotKey('w', N));
    S.o = L.Values(SlotKey('o', N));
    S.p = decodepass(L.Values(SlotKey('p', N)));
    S.d = L.Values(SlotKey('d', N));
  }
  V.baseDir = L.Values("baseDir");
  V.serviceName = L.Values("serviceName");
  V.centralDir = L.Values("centralDir");
  V.instdos = L.Values("instdos");
}

void TVeltra_SettingsStore::ReadKeys(const TVeltra_IniLines& L, TVeltra_ConfigValues& V) const {
  const std::string Server = L.Values("UrlServer");
  if (!Server.empty()) V.UrlServer.SetText(Server);
  else V.UrlServer.Select(0);

  const std::string Maj = L.Values("UrlMaj");
  if (!VeltraTrim(Maj).empty()) V.urlmaj.SetText(Maj);
  else V.urlmaj.Select(V.UrlServer.IndexOf(V.UrlServer.Text));

  const std::string Info = L.Values("Info");
  if (!VeltraTrim(Info).empty()) V.info = VeltraReplaceAll(Info, kMemoBreak, "\r\n");

  ReadTextFields(L, V);

  V.delai = L.Values("Service_Delai");
  if (const auto N = Number(L, "Destruction_archive")) V.delarc = IndexOrNone(*N - 1, 6);
  else V.delarc = 1;
  ApplyYesNo(L.Values("ScanAuto"), V.autoscan);
  ApplyYesNo(L.Values("ScanAutoSize"), V.autoSize);
  if (const auto N = Number(L, "ScanPPPCouleur")) V.pppCouleur = IndexOrNone(*N, 6);
  if (const auto N = Number(L, "ScanPPPNB")) V.pppnb = IndexOrNone(*N, 6);
}

void TVeltra_SettingsStore::ReadScanKeys(const TVeltra_IniLines& L, TVeltra_ConfigValues& V,
                                         TVeltra_LoadResult& R) const {
  const std::string Source = L.Values("ScanSource");
  if (!Source.empty()) V.Sources.SetText(Source);
  ApplyYesNo(L.Values("ScanAutoSize"), V.autoSize);
  ApplyYesNo(L.Values("ScanRecto"), V.recto);
  ApplyYesNo(L.Values("ScanPageVide"), V.vide);
  ApplyYesNo(L.Values("ScanPlateau"), V.plateau);
  ApplyYesNo(L.Values("ScanDialogue"), V.dialogue);
  bool Box = V.cache;
  ApplyYesNo(L.Values("ScanCache"), Box);
  V.SetCache(Box);
  Box = V.manual;
  ApplyYesNo(L.Values("ScanManual"), Box);
  V.SetManual(Box);
  const std::string Recto = L.Values("ScanRecto"), Plateau = L.Values("ScanPlateau");
  if (Recto == "O" || Recto == "N") R.MainRecto = Recto == "O";
  if (Plateau == "O" || Plateau == "N") R.MainPlateau = Plateau == "O";
  if (const auto N = Number(L, "ScanPPPCouleur")) V.pppCouleur = IndexOrNone(*N, 6);
  if (const auto N = Number(L, "ScanPPPNB")) V.pppnb = IndexOrNone(*N, 6);
}

TVeltra_LoadResult TVeltra_SettingsStore::LoadConfig(TVeltra_ConfigValues& V,
                                                     const std::vector<std::string>& ScannerSources) {
  TKvFileSystem& Fs = FFolder.FileSystem();
  TVeltra_LoadResult R;
  const std::string Path = SettingsPath();
  if (!Fs.FileExists(Path)) {
    R.Mode = TVeltra_StartMode::NewInstallation;
    V.autoSize = true;
    return R;
  }
  TVeltra_IniLines L = TVeltra_IniLines::Load(Fs, Path);
  ApplyMigration(L);
  if (L.Count() == 1) {
    R.Mode = TVeltra_StartMode::Marker;
    R.Rtss = L.Lines[0].find("RTSS") != std::string::npos;
    return R;
  }
  ReadKeys(L, V);

  const std::string Central = VeltraTrim(V.centralDir);
  if (!Central.empty()) {
    const std::string CPath = CentralPath(Central);
    if (Fs.FileExists(CPath)) {
      try {
        L = TVeltra_IniLines::Load(Fs, CPath);
        ApplyMigration(L);
        ReadKeys(L, V);
        R.CentralUsed = true;
        L.Save(Fs, Path);
      } catch (const EKvFileError& E) {
        if (FLog) FLog(std::string("Config- copie centralisée: ") + E.what(), true);
      }
    }
  }

  V.baseDir = VeltraCutTrailingSeparators(V.baseDir);

  const std::string ScanPath = ScanSettingsPath();
  if (Fs.FileExists(ScanPath)) {
    try {
      L = TVeltra_IniLines::Load(Fs, ScanPath);
      R.ScanFileFound = true;
    } catch (const EKvFileError& E) {
      if (FLog) FLog(std::string("Config- ") + E.what(), true);
    }
  }

  V.Sources.Items.assign(1, std::string());
  V.Sources.Items.insert(V.Sources.Items.end(), ScannerSources.begin(), ScannerSources.end());
  V.Sources.Select(0);
  ReadScanKeys(L, V, R);
  return R;
}

void TVeltra_SettingsStore::FillDefaults(TVeltra_ConfigValues& V) {
  if (V.baseDir.empty()) V.baseDir = VeltraDefaults::BaseDir;
  if (V.UrlServer.Text.empty()) V.UrlServer.Select(0);
  if (V.UrlPort.empty()) V.UrlPort = "22";
  if (V.LocalPort.empty()) V.LocalPort = "5001";
  if (V.DestIp.empty()) V.DestIp = VeltraDefaults::RemoteDesktopHost;
  if (V.DestPort.empty()) V.DestPort = "3389";
}

int TVeltra_SettingsStore::RefusedPasswordSlot(const TVeltra_ConfigValues& V) const {
  for (int N = 1; N <= kVeltraSlotCount; ++N) {
    const std::string& P = V.Slots[N - 1].p;
    if (!P.empty() && !VeltraPasswordSurvivesStorage(P)) return N;
  }
  return 0;
}

std::string TVeltra_SettingsStore::RefusedPasswordMessage(int Slot) {
  return "Le mot de passe du compte " + std::to_string(Slot) +
         " contient un caractère qui ne peut pas être conservé dans le fichier de configuration.\r\n"
         "Veuillez le modifier. Rien n'a été sauvegardé.";
}

TVeltra_IniLines TVeltra_SettingsStore::BuildSettingsLines(const TVeltra_ConfigValues& V) const {
  TVeltra_IniLines L;
  L.Add("UrlServer", V.UrlServer.Text);
  L.Add("UrlMaj", V.urlmaj.Text);
  // Every line break of the memo, whatever its form, becomes the one character.
  std::string Info = VeltraReplaceAll(V.info, "\r\n", kMemoBreak);
  Info = VeltraReplaceAll(VeltraReplaceAll(Info, "\r", kMemoBreak), "\n", kMemoBreak);
  L.Add("Info", Info);
  auto Field = [&](const std::string& Key, const std::string& Value) {
    if (!Value.empty()) L.Add(Key, Value);
  };
  Field("UrlPort", V.UrlPort);
  Field("LocalPort", V.LocalPort);
  Field("DestIp", V.DestIp);
  Field("DestPort", V.DestPort);
  for (int N = 1; N <= kVeltraSlotCount; ++N) {
    const TVeltra_Slot& S = V.Slots[N - 1];
    Field(SlotKey('w', N), S.w);
    Field(SlotKey('o', N), S.o);
    if (!S.p.empty()) L.Add(SlotKey('p', N), encodepass(S.p));
    Field(SlotKey('d', N), S.d);
  }
  Field("baseDir", V.baseDir);
  Field("serviceName", V.serviceName);
  Field("centralDir", V.centralDir);
  Field("instdos", V.instdos);
  L.Add("Service_Delai", V.delai);
  L.Add("Destruction_archive", V.delarc >= 0 && V.delarc < 6 ? kVeltraDelarcItems[V.delarc] : "");
  L.Add("ScanAuto", YesNo(V.autoscan));
  L.Add("ScanAutoSize", YesNo(V.autoSize));
  L.Add("ScanPPPCouleur", std::to_string(V.pppCouleur));
  L.Add("ScanPPPNB", std::to_string(V.pppnb));
  L.Add("ScanPPPNB", std::to_string(V.pppnb));
  return L;
}

TVeltra_IniLines TVeltra_SettingsStore::BuildScanLines(const TVeltra_ConfigValues& V) const {
  TVeltra_IniLines L;
  L.Add("ScanSource", V.Sources.Text);
  L.Add("ScanRecto", YesNo(V.recto));
  L.Add("ScanPageVide", YesNo(V.vide));
  L.Add("ScanPlateau", YesNo(V.plateau));
  L.Add("Scandialogue", YesNo(V.dialogue));
  L.Add("ScanCache", YesNo(V.cache));
  L.Add("ScanManual", YesNo(V.manual));
  L.Add("ScanPPPCouleur", std::to_string(V.pppCouleur));
  L.Add("ScanPPPNB", std::to_string(V.pppnb));
  L.Add("ScanAutoSize", YesNo(V.autoSize));
  return L;
}

TVeltra_SaveResult TVeltra_SettingsStore::SaveConfig(const TVeltra_ConfigValues& V, TKvDialogs& Dialogs) {
  TKvFileSystem& Fs = FFolder.FileSystem();
  TVeltra_SaveResult R;
  if (const int Slot = RefusedPasswordSlot(V)) {
    Dialogs.ShowMessage(RefusedPasswordMessage(Slot));
    if (FLog) FLog("Config- mot de passe du compte " + std::to_string(Slot) + " refusé, configuration non sauvegardée", true);
    return R;
  }
  const TVeltra_IniLines L = BuildSettingsLines(V);
  L.Save(Fs, SettingsPath());

  const std::string Central = VeltraTrim(V.centralDir);
  if (!Central.empty() && Dialogs.ConfirmYesNo("Écraser fichier centralisé?")) {
    const std::string CPath = CentralPath(Central);
    bool Ok = true;
    try {
      L.Save(Fs, CPath);
    } catch (const EKvFileError&) {
      Ok = false;
    }
    if (!Ok || !Fs.FileExists(CPath)) Dialogs.ShowMessage("Impossible de sauvé fichier central sur:\r\n" + CPath);
  }

  R.ScanShown = !V.Sources.Text.empty();
  if (R.ScanShown) BuildScanLines(V).Save(Fs, ScanSettingsPath());
  else Fs.DeleteFile(ScanSettingsPath());
  R.Saved = true;
  return R;
}

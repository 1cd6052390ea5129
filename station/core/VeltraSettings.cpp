/*
 * Reads and writes the program's settings file, its scan-settings file, the installer's one-line
 * marker and the central copy on a share, following the field table's read and write rules.
 * LoadConfig decides the start mode, reads every keyed field, then reads the scan keys. It
 * remembers an unreadable settings file, an unreadable scan file, the marker and the scan lines in
 * members. SaveConfig uses those members to refuse a save, choose file permissions or leave the
 * scan file alone. ApplyCentralCopy repeats the load's steps on the central lines and reuses the
 * remembered scan lines. ReadField turns one key's raw text into a field value by the field's
 * rule.
 */
#include "station/core/VeltraSettings.h"

#include "platform/ui/KvDialogs.h"
#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraPasswords.h"
#include "station/core/VeltraText.h"

namespace {
using K = TVeltra_FieldKind;
using R = TVeltra_ReadRule;

// The memo's line breaks travel as this one character (byte 0xFA).
const std::string kMemoBreak = "\xC3\xBA";  // "ú"

// An index inside [0, Count) is kept; anything else becomes -1 (no entry). With Count 3, 2 stays 2
// while 3 and -1 give -1.
int IndexOrNone(long V, size_t Count) { return V >= 0 && V < static_cast<long>(Count) ? static_cast<int>(V) : -1; }

// A value as the file holds it -> the field's text, and back.
std::string FromFile(const TVeltra_FieldDef& D, const std::string& Raw) {
  // Passwords are stored encoded and memos hold kMemoBreak in place of line breaks; every other
  // kind is stored as its text.
  if (D.Kind == K::Password) return decodepass(Raw);
  if (D.Kind == K::Memo) return VeltraReplaceAll(Raw, kMemoBreak, "\r\n");
  return Raw;
}

std::string ToFile(const TVeltra_FieldDef& D, const TVeltra_ConfigValues& V) {
  const TVeltra_FieldValue X = VeltraGetField(V, D.Id);
  switch (D.Kind) {
    case K::Password: return encodepass(X.Text);
    case K::Memo: {
      // Every line break of the memo, whatever its form, becomes the one character.
      const std::string T = VeltraReplaceAll(X.Text, "\r\n", kMemoBreak);
      return VeltraReplaceAll(VeltraReplaceAll(T, "\r", kMemoBreak), "\n", kMemoBreak);
    }
    // Boxes are stored as "O" or "N".
    case K::Check: return X.Checked ? "O" : "N";
    // A fixed list marked StoredAsIndex writes its index, -1 when nothing is chosen; otherwise it
    // writes the chosen text.
    case K::FixedList: return D.StoredAsIndex ? std::to_string(X.ItemIndex) : X.Text;
    default: return X.Text;
  }
}
}  // namespace

TVeltra_SettingsStore::TVeltra_SettingsStore(const TKvProgramFolder& Folder, TLog AddLog)
    : FFolder(Folder), FLog(std::move(AddLog)) {}

namespace {
// Whether a line of L is a settings key; a file without one is no settings
// file (a garbled copy, another program's file).
bool HoldsASettingsKey(const TVeltra_IniLines& L) {
  // True as soon as any table key is present, whatever its value; fields without a key are
  // skipped.
  const TVeltra_IniLookup Lookup(L);
  for (const auto& D : VeltraFields())
    if (!D.Key.empty() && Lookup.IndexOfName(D.Key) >= 0) return true;
  return false;
}
}  // namespace

void TVeltra_SettingsStore::Log(const std::string& Text) const {
  if (FLog) FLog(Text, true);
}

std::string TVeltra_SettingsStore::NameFromProgram(const std::string& Replacement,
                                                   const std::string& NewExtension) const {
  const std::string& Name = FFolder.ProgramFileName();
  // Every ".exe" in the name is replaced, for example "Veltra.exe" gives "Veltra.ini".
  if (Name.find(".exe") != std::string::npos) return VeltraReplaceAll(Name, ".exe", Replacement);
  // No lower-case ".exe": the extension is replaced whatever its case, so the
  // program file itself is never taken for one of its working files.
  const size_t Dot = Name.rfind('.');
  // A name with no dot, or only a leading one, keeps the whole name and gets the extension
  // appended: "VELTRA.EXE" gives "VELTRA.ini", "Veltra" gives "Veltra.ini".
  const std::string Base = Dot == std::string::npos || Dot == 0 ? Name : Name.substr(0, Dot);
  return Base + NewExtension;
}

std::string TVeltra_SettingsStore::SettingsFileName() const { return NameFromProgram(".ini", ".ini"); }
std::string TVeltra_SettingsStore::ScanSettingsFileName() const { return NameFromProgram("_Scan.ini", "_Scan.ini"); }
std::string TVeltra_SettingsStore::SettingsPath() const { return FFolder.Path(SettingsFileName()); }
std::string TVeltra_SettingsStore::ScanSettingsPath() const { return FFolder.Path(ScanSettingsFileName()); }

std::string TVeltra_SettingsStore::SavedLogPath(const std::string& Stamp) const {
  // Joined onto the folder itself; for example stamp 20240101_120000000 gives
  // "Veltra_20240101_120000000.log".
  return KvJoinPath(FFolder.Folder(), NameFromProgram("_" + Stamp + ".log", "_" + Stamp + ".log"));
}

void TVeltra_SettingsStore::ApplyMigration(TVeltra_IniLines& L) {
  const int I = L.IndexOfName("UrlMaj");
  if (I < 0) return;
  // The value is the text after the first "=", trimmed and lowered in ASCII only before it is
  // compared.
  const std::string V = L.Lines[I].substr(L.Lines[I].find('=') + 1);
  std::string Lower = VeltraTrim(V);
  for (char& C : Lower)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  // Only the value is replaced; the name and "=" are kept as the file wrote them.
  if (Lower == VeltraDefaults::UpdateBareDomain)
    L.Lines[I] = L.Lines[I].substr(0, L.Lines[I].find('=') + 1) + VeltraDefaults::UpdateHost;
}

std::optional<long> TVeltra_SettingsStore::Number(const TVeltra_IniLookup& L, const std::string& Key) const {
  const std::string V = L.Values(Key);
  // An absent or empty key gives no number without any log; only text that fails to parse is
  // logged.
  if (V.empty()) return std::nullopt;
  const auto N = VeltraParseInt(V);
  // A value that is not a number counts as absent; the rest of the load goes on.
  if (!N) Log("Config- valeur non numérique ignorée: " + Key + "=" + V);
  return N;
}

void TVeltra_SettingsStore::ReadField(const TVeltra_IniLookup& L, const TVeltra_FieldDef& D,
                                      TVeltra_ConfigValues& V) const {
  const std::string Raw = L.Values(D.Key);
  switch (D.Read) {
    // Replace sets the text even when the file's value is empty, clearing what the field held.
    case R::None: return;
    case R::Replace: VeltraSetFieldText(V, D.Id, FromFile(D, Raw)); return;
    case R::NonEmpty:
      // A box takes the raw value, even an empty one; the setter itself decides which values
      // count.
      if (D.Kind == K::Check) {
        VeltraSetFieldText(V, D.Id, Raw);  // only "O" and "N" count
      } else if (D.StoredAsIndex) {
        // A stored index outside the field's entries selects nothing; a missing or non-numeric one
        // leaves the selection unchanged.
        if (const auto N = Number(L, D.Key)) VeltraSelectEntry(V, D.Id, IndexOrNone(*N, D.Items().size()));
      } else if (!Raw.empty()) {
        VeltraSetFieldText(V, D.Id, Raw);
      }
      return;
    case R::TrimmedNonEmpty:
      // Blankness is tested on the trimmed value, but the untrimmed value is stored.
      if (!VeltraTrim(Raw).empty()) VeltraSetFieldText(V, D.Id, FromFile(D, Raw));
      return;
    case R::TextElseFirst:
      if (!Raw.empty()) VeltraSetFieldText(V, D.Id, Raw);
      else VeltraSelectEntry(V, D.Id, 0);
      return;
    case R::TextElseFollow:
      if (!VeltraTrim(Raw).empty()) {
        VeltraSetFieldText(V, D.Id, Raw);
      } else {
        // Reads the followed field as it stands in V now, so this pass's value counts only if that
        // field comes earlier in the table. The position of its text among its own items (compared
        // by VeltraSameText) is then selected here, or -1 when absent.
        const TVeltra_FieldValue Other = VeltraGetField(V, *D.Follows);
        int Index = -1;
        for (size_t I = 0; I < Other.Items.size(); ++I)
          if (VeltraSameText(Other.Items[I], Other.Text)) {
            Index = static_cast<int>(I);
            break;
          }
        VeltraSelectEntry(V, D.Id, Index);
      }
      return;
    case R::EntryOfNumber:
      // The file counts entries from 1, so "1" selects entry 0 and "0" selects nothing. An absent
      // or non-numeric value falls back to the table's default index.
      if (const auto N = Number(L, D.Key)) VeltraSelectEntry(V, D.Id, IndexOrNone(*N - 1, D.Items().size()));
      else VeltraSelectEntry(V, D.Id, D.Default.ItemIndex);
      return;
  }
}

void TVeltra_SettingsStore::ReadTextFields(const TVeltra_IniLines& L, TVeltra_ConfigValues& V) const {
  const TVeltra_IniLookup Lookup(L);
  for (const auto& D : VeltraFields())
    if (D.Write == TVeltra_WriteRule::WhenNotEmpty) ReadField(Lookup, D, V);
}

void TVeltra_SettingsStore::ReadKeys(const TVeltra_IniLines& L, TVeltra_ConfigValues& V) const {
  const TVeltra_IniLookup Lookup(L);
  for (const auto& D : VeltraFields())
    if (!D.Key.empty()) ReadField(Lookup, D, V);
}

void TVeltra_SettingsStore::ReadScanKeys(const TVeltra_IniLines& L, TVeltra_ConfigValues& V,
                                         TVeltra_LoadResult& R) const {
  const TVeltra_IniLookup Lookup(L);
  for (TVeltra_FieldId F : VeltraScanFields()) {
    const TVeltra_FieldDef& D = VeltraField(F);
    const std::string Raw = Lookup.Values(D.ScanKey);
    if (D.Kind == K::Check) {
      // Same handling as the NonEmpty rule, but under each field's scan key.
      VeltraSetFieldText(V, F, Raw);  // only "O" and "N" count
    } else if (D.StoredAsIndex) {
      if (const auto N = Number(Lookup, D.ScanKey)) VeltraSelectEntry(V, F, IndexOrNone(*N, D.Items().size()));
    } else if (!Raw.empty()) {
      VeltraSetFieldText(V, F, Raw);
    }
  }
  const std::string Recto = Lookup.Values("ScanRecto"), Plateau = Lookup.Values("ScanPlateau");
  // Only "O" or "N" sets a main-window box; any other value leaves the result unchanged, which
  // stays empty after a load.
  if (Recto == "O" || Recto == "N") R.MainRecto = Recto == "O";
  if (Plateau == "O" || Plateau == "N") R.MainPlateau = Plateau == "O";
}

TVeltra_LoadResult TVeltra_SettingsStore::LoadConfig(TVeltra_ConfigValues& V,
                                                     const std::vector<std::string>& ScannerSources) {
  TKvFileSystem& Fs = FFolder.FileSystem();
  TVeltra_LoadResult R;
  // Cleared first, so a repeated load does not keep blocks or lines from an earlier one.
  FSettingsUnreadable = FScanUnreadable = FMarker = false;
  FScanLines.reset();
  const std::string Path = SettingsPath();
  if (!Fs.PathExists(Path)) {
    R.Mode = TVeltra_StartMode::NewInstallation;
    // A new installation reads nothing and only turns autoSize on.
    VeltraSetChecked(V, TVeltra_FieldId::autoSize, true);
    return R;
  }
  TVeltra_IniLines L;
  try {
    L = TVeltra_IniLines::Load(Fs, Path);
  } catch (const EKvFileError& E) {
    // Not a new installation: saving now would write defaults over every account.
    FSettingsUnreadable = true;
    // Kept for SaveConfig, which shows this text and refuses every save while the flag is set.
    FUnreadableText = std::string(E.what()) +
                      "\r\nLa configuration n'a pas été chargée; elle ne sera pas sauvegardée tant que ce fichier "
                      "ne pourra pas être lu.";
    Log("Config- " + std::string(E.what()));
    R.Mode = TVeltra_StartMode::Unreadable;
    R.Error = FUnreadableText;
    return R;
  }
  // Migrated before the line count is taken, so a one-line file is still treated as the marker.
  ApplyMigration(L);
  if (L.Count() == 1) {
    R.Mode = TVeltra_StartMode::Marker;
    FMarker = true;
    // The marker is a single line; it selects the internal-network servers when that line contains
    // "RTSS".
    R.Rtss = L.Lines[0].find("RTSS") != std::string::npos;
    return R;
  }
  ReadKeys(L, V);
  // Read as it stands (every field empty), but not in silence.
  if (!HoldsASettingsKey(L))
    Log("Config- " + Path + ": aucun réglage reconnu dans ses " + std::to_string(L.Count()) +
        " lignes; les comptes et les champs sont vides");

  R.CentralDir = VeltraTrim(V.centralDir);
  // Trailing separators are cut after the read, so a base folder saved as "D:\Scans\" loads as
  // "D:\Scans".
  V.baseDir = VeltraCutTrailingSeparators(V.baseDir);

  const std::string ScanPath = ScanSettingsPath();
  if (Fs.PathExists(ScanPath)) {
    try {
      // L switches to the scan lines only when they load; a missing or unreadable scan file leaves
      // L as the settings lines, so the scan keys are read from there.
      L = TVeltra_IniLines::Load(Fs, ScanPath);
      FScanLines = L;
      R.ScanFileFound = true;
    } catch (const EKvFileError& E) {
      FScanUnreadable = true;
      Log(std::string("Config- ") + E.what());
    }
  }

  // The list becomes the empty entry followed by the given sources, with the empty entry chosen
  // before the scan keys can set its text.
  V.Sources.Items.assign(1, std::string());
  V.Sources.Items.insert(V.Sources.Items.end(), ScannerSources.begin(), ScannerSources.end());
  V.Sources.Select(0);
  ReadScanKeys(L, V, R);
  return R;
}

std::optional<TVeltra_IniLines> TVeltra_SettingsStore::ReadCentralCopy(TKvFileSystem& Fs, const std::string& CentralDir,
                                                                      const std::string& FileName) {
  const std::string Path = KvResolveInDir(Fs, CentralDir, FileName);
  if (!Fs.FileExists(Path)) return std::nullopt;
  // May throw EKvFileError; a folder without the file gives nullopt.
  return TVeltra_IniLines::LoadShared(Fs, Path);
}

void TVeltra_SettingsStore::CentralCopyUnreadable(const std::string& What) const {
  Log("Config- copie centralisée: " + What);
}

void TVeltra_SettingsStore::ApplyCentralCopy(TVeltra_IniLines L, TVeltra_ConfigValues& V,
                                             TVeltra_LoadResult& R) const {
  // L is a copy, so the migration and the later save change neither the caller's lines nor the
  // central file.
  ApplyMigration(L);
  ReadKeys(L, V);
  R.CentralUsed = true;
  try {
    L.Save(FFolder.FileSystem(), SettingsPath(), TKvFileAccess::OwnerOnly);
  } catch (const EKvFileError& E) {
    // A failed local save is logged like an unreadable copy, but the values read from the copy are
    // kept.
    CentralCopyUnreadable(E.what());
  }
  V.baseDir = VeltraCutTrailingSeparators(V.baseDir);
  // The scan keys come last, from the scan-settings file when the load found
  // one, else from these lines; the entries of the scanner list stay.
  R.MainRecto.reset();
  R.MainPlateau.reset();
  ReadScanKeys(FScanLines ? *FScanLines : L, V, R);
}

void TVeltra_SettingsStore::FillDefaults(TVeltra_ConfigValues& V) {
  for (const auto& D : VeltraFields())
    if (D.FillWhenEmpty && VeltraGetField(V, D.Id).Text.empty()) VeltraSetField(V, D.Id, D.Default);
}

int TVeltra_SettingsStore::RefusedPasswordSlot(const TVeltra_ConfigValues& V) const {
  // Slots are numbered from 1; the first password that fails is returned, and empty passwords are
  // never refused.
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
  for (const auto& D : VeltraFields()) {
    switch (D.Write) {
      case TVeltra_WriteRule::None: break;
      case TVeltra_WriteRule::WhenNotEmpty:
        if (VeltraGetField(V, D.Id).Text.empty()) break;
        [[fallthrough]];
      // A field written WhenNotEmpty whose text is empty is left out entirely, so the next load
      // keeps that field's current value.
      case TVeltra_WriteRule::Always: L.Add(D.Key, ToFile(D, V)); break;
      case TVeltra_WriteRule::Twice:
        // Twice writes the same line two times, one after the other.
        L.Add(D.Key, ToFile(D, V));
        L.Add(D.Key, ToFile(D, V));
        break;
    }
  }
  return L;
}

TVeltra_IniLines TVeltra_SettingsStore::BuildScanLines(const TVeltra_ConfigValues& V) const {
  TVeltra_IniLines L;
  // Every scan field is written, empty ones included, in the order of the scan-field list.
  for (TVeltra_FieldId F : VeltraScanFields()) L.Add(VeltraField(F).ScanKey, ToFile(VeltraField(F), V));
  return L;
}

std::string VeltraWriteCentralCopy(TKvFileSystem& Fs, const TVeltra_CentralWrite& Write) {
  const std::string Path = KvResolveInDir(Fs, Write.CentralDir, Write.FileName);
  bool Ok = true;
  try {
    Write.Lines.Save(Fs, Path, TKvFileAccess::OwnerOnly);
  } catch (const EKvFileError&) {
    Ok = false;
  }
  // Success needs both a save that did not throw and the file being found afterwards; otherwise
  // the message names the path.
  if (Ok && Fs.FileExists(Path)) return std::string();
  return "Impossible de sauvé fichier central sur:\r\n" + Path;
}

TVeltra_SaveResult TVeltra_SettingsStore::SaveConfig(const TVeltra_ConfigValues& V, TKvDialogs& Dialogs,
                                                     const std::function<void(TVeltra_CentralWrite)>& WriteCentral) {
  TKvFileSystem& Fs = FFolder.FileSystem();
  TVeltra_SaveResult R;
  // Both refusals come before anything is written, so R.Saved stays false and no file changes.
  if (FSettingsUnreadable) {
    Dialogs.ShowMessage(FUnreadableText);
    Log("Config- " + SettingsPath() + " n'a pas pu être lu au démarrage: configuration non sauvegardée");
    return R;
  }
  if (const int Slot = RefusedPasswordSlot(V)) {
    Dialogs.ShowMessage(RefusedPasswordMessage(Slot));
    Log("Config- mot de passe du compte " + std::to_string(Slot) + " refusé, configuration non sauvegardée");
    return R;
  }
  const TVeltra_IniLines L = BuildSettingsLines(V);
  // The marker held no password; the settings file that takes its place does.
  L.Save(Fs, SettingsPath(), FMarker ? TKvFileAccess::OwnerOnlyAlways : TKvFileAccess::OwnerOnly);
  FMarker = false;

  const std::string Central = VeltraTrim(V.centralDir);
  // Offered only when the trimmed central folder is not empty, and written only after Yes.
  if (!Central.empty() && Dialogs.ConfirmYesNo("Écraser fichier centralisé?")) {
    TVeltra_CentralWrite W{Central, SettingsFileName(), L};
    if (WriteCentral) {
      // With a callback the write happens later and its failure is the callback's to show; without
      // one it is written now and a failure shown here.
      WriteCentral(std::move(W));
    } else if (const std::string Failed = VeltraWriteCentralCopy(Fs, W); !Failed.empty()) {
      Dialogs.ShowMessage(Failed);
    }
  }

  // The scan-settings file exists only while a source is chosen: it is written then, otherwise
  // deleted.
  R.ScanShown = !V.Sources.Text.empty();
  if (FScanUnreadable) {
    // Its lines were never read: neither replaced nor deleted.
    Log("Config- " + ScanSettingsPath() + " n'a pas pu être lu au démarrage: il n'est pas remplacé");
  } else if (R.ScanShown) {
    BuildScanLines(V).Save(Fs, ScanSettingsPath());
  } else {
    Fs.DeleteFile(ScanSettingsPath());
  }
  R.Saved = true;
  return R;
}

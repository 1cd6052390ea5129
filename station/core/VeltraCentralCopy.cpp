/*
 * Reads and writes the central settings copy as jobs on one worker Lane; each job's body returns a
 * landing that applies its outcome to the model and the view. ReadAtStart snapshots the model and
 * queues the start read, Saved marks that read superseded while it is pending, and StartCopyCame
 * applies it or passes it over. Load and Save queue on the same lane, and FLoading keeps a second
 * Load from being queued.
 */
#include "station/core/VeltraCentralCopy.h"

#include <exception>
#include <optional>

#include "station/core/VeltraIniLines.h"
#include "station/core/VeltraText.h"

namespace {
// Whether the user changed a setting: the scanner list's entries and choice
// come from the discovery, only its text counts.
bool SameSettings(const TVeltra_ConfigValues& A, const TVeltra_ConfigValues& B) {
  for (const auto& D : VeltraFields()) {
    const TVeltra_FieldValue X = VeltraGetField(A, D.Id), Y = VeltraGetField(B, D.Id);
    // Sources is compared by its Text only, so a scanner list refilled by discovery does not count
    // as a user change.
    if (D.Id == TVeltra_FieldId::Sources ? X.Text != Y.Text : !(X == Y)) return false;
  }
  return true;
}
}  // namespace

TVeltra_CentralCopy::TVeltra_CentralCopy(TVeltra_CentralCopyServices Services) : FServices(std::move(Services)) {}

void TVeltra_CentralCopy::ReadAtStart(const TVeltra_LoadResult& Start) {
  if (Start.CentralDir.empty()) return;
  FStart = Start;
  // The snapshot StartCopyCame compares against: any setting changed before the copy lands makes
  // it passed over.
  FStartValues = FServices.Settings.Values();
  FStartSuperseded = false;
  TKvFileSystem* Fs = &FServices.Folder.FileSystem();
  const std::string Name = FServices.Store.SettingsFileName();
  FStartPending = FServices.Worker.Queue(
      Lane, [this, Fs, Dir = Start.CentralDir, Name](TVeltra_Job&) -> TVeltra_Worker::TLanding {
        std::optional<TVeltra_IniLines> Lines;
        std::string Error;
        try {
          Lines = TVeltra_SettingsStore::ReadCentralCopy(*Fs, Dir, Name);
        } catch (const std::exception& E) {
          Error = E.what();
        }
        // The landing carries the lines, no lines for an absent copy, or the error text.
        return [this, Lines = std::move(Lines), Error] { StartCopyCame(Lines, Error); };
      });
}

void TVeltra_CentralCopy::StartCopyCame(const std::optional<TVeltra_IniLines>& Lines, const std::string& Error) {
  FStartPending = false;
  const TVeltra_SettingsStore& Store = FServices.Store;
  if (!Error.empty()) {
    Store.CentralCopyUnreadable(Error);
    return;
  }
  // An absent copy is passed over without a log line.
  if (!Lines) return;
  TVeltra_Settings& S = FServices.Settings;
  if (FStartSuperseded || !SameSettings(FStartValues, S.Values())) {
    if (FServices.Log) FServices.Log(VeltraCentralTexts::PassedOver, false);
    return;
  }
  TVeltra_ConfigValues V = S.Values();
  TVeltra_LoadResult R = FStart;
  Store.ApplyCentralCopy(*Lines, V, R);
  TVeltra_SettingsStore::FillDefaults(V);
  // Compared before Assign, since afterwards the model already holds V.
  const bool BaseDirChanged = V.baseDir != S.Values().baseDir;
  S.Assign(V);
  FServices.View.StartCopyApplied(R, BaseDirChanged);
}

void TVeltra_CentralCopy::Saved() {
  // Only a pending start read is marked; a save after it landed changes nothing.
  if (FStartPending) FStartSuperseded = true;
}

void TVeltra_CentralCopy::Load() {
  const std::string Central = VeltraTrim(FServices.Settings.Values().centralDir);
  if (Central.empty()) {
    FServices.View.ShowMessage(VeltraCentralTexts::NotSet);
    return;
  }
  // Checked after the NotSet message, so an empty folder is reported even while a load runs.
  if (FLoading) return;
  TKvFileSystem* Fs = &FServices.Folder.FileSystem();
  const std::string Name = FServices.Store.SettingsFileName();
  // After what the lane holds (the start's copy, a save's): their order is kept.
  FLoading = FServices.Worker.Queue(Lane, [this, Fs, Name, Central](TVeltra_Job&) -> TVeltra_Worker::TLanding {
    const std::string Path = KvResolveInDir(*Fs, Central, Name);
    bool Found = false;
    std::optional<TVeltra_IniLines> Lines;
    std::string Error;
    try {
      Found = Fs->FileExists(Path);
      if (Found) Lines = TVeltra_IniLines::LoadShared(*Fs, Path);
    } catch (const std::exception& E) {
      Error = E.what();
    }
    return [this, Path, Found, Lines, Error] {
      FLoading = false;
      if (!Error.empty()) {
        FServices.View.ReportError(Error);
        return;
      }
      if (!Found) {
        FServices.View.ShowMessage(VeltraCentralTexts::NotFound + Path);
        return;
      }
      TVeltra_Settings& S = FServices.Settings;
      // ReadTextFields may set centralDir from the file; the model's own text, untrimmed, is put
      // back so the folder just used stays.
      const std::string Kept = S.Values().centralDir;
      TVeltra_ConfigValues V = S.Values();
      FServices.Store.ReadTextFields(*Lines, V);
      V.centralDir = Kept;
      S.Assign(V);
      FServices.View.ShowMessage(VeltraCentralTexts::Loaded);
      FServices.View.Loaded();
    };
  });
}

void TVeltra_CentralCopy::Save(TVeltra_CentralWrite Write) {
  TKvFileSystem* Fs = &FServices.Folder.FileSystem();
  TVeltra_CentralCopyView* View = &FServices.View;
  FServices.Worker.Queue(Lane, [Fs, View, Write = std::move(Write)](TVeltra_Job&) -> TVeltra_Worker::TLanding {
    const std::string Failed = VeltraWriteCentralCopy(*Fs, Write);
    // An empty result means success, and no landing runs.
    if (Failed.empty()) return nullptr;
    return [View, Failed] { View->ShowMessage(Failed); };
  });
}

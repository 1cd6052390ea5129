#include "station/core/VeltraCentralCopy.h"

#include <exception>
#include <optional>

#include "station/core/VeltraIniLines.h"
#include "station/core/VeltraText.h"

TVeltra_CentralCopy::TVeltra_CentralCopy(TVeltra_CentralCopyServices Services) : FServices(std::move(Services)) {}

void TVeltra_CentralCopy::Load() {
  const std::string Central = VeltraTrim(FServices.Settings.Values().centralDir);
  if (Central.empty()) {
    FServices.View.ShowMessage(VeltraCentralTexts::NotSet);
    return;
  }
  if (FServices.Worker.Busy(Lane)) return;
  TKvFileSystem* Fs = &FServices.Folder.FileSystem();
  const std::string Name = FServices.Store.SettingsFileName();
  FServices.Worker.Start(Lane, [this, Fs, Name, Central](TVeltra_Job&) -> TVeltra_Worker::TLanding {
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
      if (!Error.empty()) {
        FServices.View.ReportError(Error);
        return;
      }
      if (!Found) {
        FServices.View.ShowMessage(VeltraCentralTexts::NotFound + Path);
        return;
      }
      TVeltra_Settings& S = FServices.Settings;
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
    if (Failed.empty()) return nullptr;
    return [View, Failed] { View->ShowMessage(Failed); };
  });
}

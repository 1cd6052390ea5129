#pragma once
// The scanners' sources looked for beside the windows: the scanner
// library waits for its backends (the network's take a few seconds), so
// a refresh runs on its own lane and the list of the "Sources" field gets
// the names when they come.
#include <string>
#include <vector>

#include "platform/os/KvScannerSources.h"
#include "station/core/VeltraSettingsModel.h"
#include "station/core/VeltraWorker.h"

// What the discovery changes on the window.
class TVeltra_ScannerDiscoveryView {
 public:
  virtual ~TVeltra_ScannerDiscoveryView() = default;
  // The refresh button: off while a refresh runs.
  virtual void SetRefreshEnabled(bool On) = 0;
  virtual void AddLog(const std::string& Text, bool IsError) = 0;
};

// The names of the sources a refresh found, each once: the name is what is
// stored and handed to the scanning program, so two devices of one name (one
// scanner reached by two backends, or two of a model) are one entry.
std::vector<std::string> VeltraSourceNames(const TKvScannerSourceList& L);

class TVeltra_ScannerDiscovery {
 public:
  TVeltra_ScannerDiscovery(TVeltra_Worker& Worker, TVeltra_Settings& Settings, TVeltra_ScannerDiscoveryView& View);
  bool Busy() const;
  // A refresh; its landing fills the list and keeps its text, and with
  // SelectText chooses the entry of that text (the empty one too).
  void Find(bool SelectText);
  // The refresh button: the list emptied at once, nothing chosen.
  void Refresh();
  static constexpr const char* Lane = "scanner-sources";

 private:
  TVeltra_Worker& FWorker;
  TVeltra_Settings& FSettings;
  TVeltra_ScannerDiscoveryView& FView;
};

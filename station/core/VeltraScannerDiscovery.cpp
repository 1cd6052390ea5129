/*
 * Finds the scanner sources away from the user-interface thread and puts their names in the
 * "Sources" field's list when they arrive. Find runs the library's refresh on the discovery lane
 * and builds the name list there. It then returns a landing that turns the button back on, logs a
 * failed read and rebuilds the list around the field's current text. Refresh empties the list
 * first and then calls Find.
 */
#include "station/core/VeltraScannerDiscovery.h"

#include <algorithm>

#include "station/core/VeltraFields.h"

// Keeps the first occurrence of each name, in the order found: sources named A, B, A give A, B.
std::vector<std::string> VeltraSourceNames(const TKvScannerSourceList& L) {
  std::vector<std::string> Out;
  for (int I = 0; I < L.SourceCount(); ++I)
    if (std::find(Out.begin(), Out.end(), L.SourceName(I)) == Out.end()) Out.push_back(L.SourceName(I));
  return Out;
}

TVeltra_ScannerDiscovery::TVeltra_ScannerDiscovery(TVeltra_Worker& Worker, TVeltra_Settings& Settings,
                                                   TVeltra_ScannerDiscoveryView& View)
    : FWorker(Worker), FSettings(Settings), FView(View) {}

bool TVeltra_ScannerDiscovery::Busy() const { return FWorker.Busy(Lane); }

void TVeltra_ScannerDiscovery::Find(bool SelectText) {
  if (Busy()) return;
  FView.SetRefreshEnabled(false);
  FWorker.Start(Lane, [this, SelectText](TVeltra_Job&) -> TVeltra_Worker::TLanding {
    TKvSaneScannerSources Found;
    const bool Read = Found.Refresh();
    // Read, the error text and the names are computed on the lane and copied into the landing, so
    // the landing does not touch the sources object.
    return [this, SelectText, Read, Error = Found.LastError(), Names = VeltraSourceNames(Found)] {
      FView.SetRefreshEnabled(true);
      if (!Read) FView.AddLog("Config- num\xC3\xA9riseurs: " + Error, true);
      // What was typed or chosen meanwhile stays.
      TVeltra_FieldValue V = VeltraGetField(FSettings.Values(), TVeltra_FieldId::Sources);
      V.Items.assign(1, std::string());
      V.Items.insert(V.Items.end(), Names.begin(), Names.end());
      // The list is the empty entry followed by the names, so text "X" with names A and X gives
      // index 2. Empty text gives 0 only with SelectText, otherwise -1; text missing from the list
      // gives -1.
      const auto It = std::find(V.Items.begin(), V.Items.end(), V.Text);
      V.ItemIndex =
          (!SelectText && V.Text.empty()) || It == V.Items.end() ? -1 : static_cast<int>(It - V.Items.begin());
      FSettings.SetField(TVeltra_FieldId::Sources, V);
    };
  });
}

void TVeltra_ScannerDiscovery::Refresh() {
  // While a refresh runs, a press changes nothing, and the list is not emptied either.
  if (Busy()) return;
  TVeltra_FieldValue V;
  V.Items.assign(1, std::string());
  FSettings.SetField(TVeltra_FieldId::Sources, V);
  Find(false);
}

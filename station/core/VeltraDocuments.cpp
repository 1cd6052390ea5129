#include "station/core/VeltraDocuments.h"

void VeltraOpenDocument(TVeltra_Worker* Worker, TKvShell& Shell, const std::string& Path,
                        std::function<void(bool Opened)> Done) {
  if (!Worker) {
    const bool Opened = Shell.OpenDocument(Path);
    if (Done) Done(Opened);
    return;
  }
  TKvShell* S = &Shell;
  Worker->Queue(VeltraDocumentLanes::Open, [S, Path, Done = std::move(Done)](TVeltra_Job&) -> TVeltra_Worker::TLanding {
    const bool Opened = S->OpenDocument(Path);
    return [Done, Opened] {
      if (Done) Done(Opened);
    };
  });
}

#include "station/core/VeltraDocuments.h"

namespace {
// Open beside the user-interface thread on the documents' lane when there is
// a worker, else at once; Done gets its answer on the user-interface thread.
template <class T>
void Opening(TVeltra_Worker* Worker, std::function<T()> Open, std::function<void(T)> Done) {
  if (!Worker) {
    T Answer = Open();
    if (Done) Done(std::move(Answer));
    return;
  }
  Worker->Queue(VeltraDocumentLanes::Open,
                [Open = std::move(Open), Done = std::move(Done)](TVeltra_Job&) -> TVeltra_Worker::TLanding {
                  T Answer = Open();
                  return [Done, Answer = std::move(Answer)] {
                    if (Done) Done(Answer);
                  };
                });
}
}  // namespace

void VeltraOpenDocument(TVeltra_Worker* Worker, TKvShell& Shell, const std::string& Path,
                        std::function<void(bool Opened)> Done) {
  TKvShell* S = &Shell;
  Opening<bool>(Worker, [S, Path] { return S->OpenDocument(Path); }, std::move(Done));
}

void VeltraOpenFileDocument(TVeltra_Worker* Worker, TKvFileSystem& Fs, TKvShell& Shell, const std::string& Path,
                            std::function<void(const std::string& Error)> Done) {
  TKvFileSystem* F = &Fs;
  TKvShell* S = &Shell;
  auto Open = [F, S, Path]() -> std::string {
    try {
      // Opened by the rule; nothing of it is kept.
      F->ReadFileNoForeignLinks(Path, 0);
    } catch (const EKvFileError& E) {
      return E.what();
    }
    if (!S->OpenDocument(Path)) return "Impossible d'ouvrir " + Path;
    return std::string();
  };
  Opening<std::string>(Worker, Open, std::move(Done));
}

#pragma once
// Opening a document (a connection file, a log file, a folder) with the
// desktop's handler. The handler is watched for a moment to catch an early
// failure, so with a worker the opening runs beside the user-interface
// thread, on one lane in the order asked, and Done gets the answer on the
// user-interface thread; without one it runs at once.
#include <functional>
#include <string>

#include "platform/os/KvFileSystem.h"
#include "platform/os/KvShell.h"
#include "station/core/VeltraWorker.h"

namespace VeltraDocumentLanes {
inline constexpr const char* Open = "documents";
}

void VeltraOpenDocument(TVeltra_Worker* Worker, TKvShell& Shell, const std::string& Path,
                        std::function<void(bool Opened)> Done);

// A file of a folder that another account may own (the program folder, a
// share), opened as VeltraOpenDocument opens it once it opens by the
// readers' rule (ReadFileNoForeignLinks: no other account's link on the way,
// a regular file): a station running as root hands its handler no path that
// leads where that account chose. Done gets the empty text when the handler
// took the file, else why not (the refusal as the readers word it, or the
// handler's failure).
void VeltraOpenFileDocument(TVeltra_Worker* Worker, TKvFileSystem& Fs, TKvShell& Shell, const std::string& Path,
                            std::function<void(const std::string& Error)> Done);

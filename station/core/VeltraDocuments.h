#pragma once
// Opening a document (a connection file, a log file, a folder) with the
// desktop's handler. The handler is watched for a moment to catch an early
// failure, so with a worker the opening runs beside the user-interface
// thread, on one lane in the order asked, and Done gets the answer on the
// user-interface thread; without one it runs at once.
#include <functional>
#include <string>

#include "platform/os/KvShell.h"
#include "station/core/VeltraWorker.h"

namespace VeltraDocumentLanes {
inline constexpr const char* Open = "documents";
}

void VeltraOpenDocument(TVeltra_Worker* Worker, TKvShell& Shell, const std::string& Path,
                        std::function<void(bool Opened)> Done);

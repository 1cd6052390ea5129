#pragma once
// The desktop's handler of the station's connection files: "*.rdp" is a type
// of its own, "application/x-rdp", opened by the Remote Desktop client
// xfreerdp, for desktops that read the shared MIME database and for xdg-open
// without a desktop environment (file(1)'s magic). Without it a connection
// file is plain text there, and only a handler of every text file opens it.
#include "platform/os/KvDesktopShortcut.h"

namespace VeltraRdpHandler {
inline constexpr const char* Name = "tavoro-rdp";
inline constexpr const char* MimeType = "application/x-rdp";
}  // namespace VeltraRdpHandler

// The package file, the magic lines and the desktop entry (station/desktop/).
TKvDocumentType VeltraRdpDocumentType();

// For the machine when this process runs as root, else for its user.
TKvDocumentTypePlace VeltraRdpHandlerPlaceOfProcess();

TKvRegistrationResult VeltraRegisterRdpHandler(const TKvDocumentTypePlace& Place);

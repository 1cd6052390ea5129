/*
 * Builds the connection-file document type from the handler's name and its packaged files, and
 * registers it for the machine when the effective user is root, otherwise for that user.
 */
#include "station/core/VeltraRdpHandler.h"

#include <unistd.h>

#include "station/VeltraRdpHandlerFiles.h"

TKvDocumentType VeltraRdpDocumentType() {
  return {VeltraRdpHandler::Name, VeltraRdpHandlerFiles::Package, VeltraRdpHandlerFiles::Magic,
          VeltraRdpHandlerFiles::DesktopEntry};
}

TKvDocumentTypePlace VeltraRdpHandlerPlaceOfProcess() {
  return KvDocumentTypePlace(KvXdgEnvironmentOfProcess(), ::geteuid() == 0);
}

TKvRegistrationResult VeltraRegisterRdpHandler(const TKvDocumentTypePlace& Place) {
  return KvRegisterDocumentType(VeltraRdpDocumentType(), Place);
}

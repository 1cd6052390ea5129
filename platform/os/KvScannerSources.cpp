/*
 * Builds the list of scanner sources from SANE and turns SANE statuses into the station's French
 * messages. Refresh starts the library, copies each device's fields into FSources and ends the
 * library again. The base class then serves counts and names from that copy, and LastError keeps
 * the text of the last failure.
 */
#include "platform/os/KvScannerSources.h"

#include <sane/sane.h>

#include <mutex>

namespace {

std::string Text(const char* S) { return S ? std::string(S) : std::string(); }

std::string Trim(const std::string& S) {
  const size_t B = S.find_first_not_of(" \t");
  // A field that is empty or all blanks becomes empty, so the name falls back as if the field were
  // absent.
  if (B == std::string::npos) return std::string();
  return S.substr(B, S.find_last_not_of(" \t") - B + 1);
}

}  // namespace

std::string TKvScannerSourceList::SourceName(int Index) const {
  if (Index < 0 || Index >= SourceCount()) return std::string();
  return FSources[static_cast<size_t>(Index)].Name;
}

std::string KvSaneStatusText(int Status) {
  switch (Status) {
    case SANE_STATUS_GOOD: return "aucune erreur";
    case SANE_STATUS_UNSUPPORTED: return "opération non prise en charge";
    case SANE_STATUS_CANCELLED: return "opération annulée";
    case SANE_STATUS_DEVICE_BUSY: return "numériseur occupé";
    case SANE_STATUS_INVAL: return "argument invalide";
    case SANE_STATUS_EOF: return "plus de données";
    case SANE_STATUS_JAMMED: return "papier coincé";
    case SANE_STATUS_NO_DOCS: return "plus de document dans le chargeur";
    case SANE_STATUS_COVER_OPEN: return "capot du numériseur ouvert";
    case SANE_STATUS_IO_ERROR: return "erreur d'entrée-sortie du numériseur";
    case SANE_STATUS_NO_MEM: return "mémoire insuffisante";
    case SANE_STATUS_ACCESS_DENIED: return "accès refusé";
  }
  return "erreur " + std::to_string(Status) + " (" + Text(sane_strstatus(static_cast<SANE_Status>(Status))) + ")";
}

std::string KvScannerSourceName(const std::string& Vendor, const std::string& Model, const std::string& Device) {
  const std::string V = Trim(Vendor), M = Trim(Model);
  if (V.empty() && M.empty()) return Device;
  // When only one field is present it is used alone, with no space: Vendor "Acme" and Model " "
  // give "Acme".
  if (V.empty() || M.empty()) return V + M;
  return V + " " + M;
}

bool TKvSaneScannerSources::Refresh() {
  // SANE keeps process-wide state between sane_init and sane_exit.
  static std::mutex Lock;
  std::lock_guard<std::mutex> Guard(Lock);
  // Both are cleared before sane_init, so a failed Refresh leaves an empty list instead of the
  // previous one.
  FSources.clear();
  FLastError.clear();
  SANE_Int Version = 0;
  const SANE_Status Init = sane_init(&Version, nullptr);
  if (Init != SANE_STATUS_GOOD) {
    FLastError = "SANE: " + KvSaneStatusText(Init);
    return false;
  }
  const SANE_Device** List = nullptr;
  // SANE_FALSE asks for network devices as well as local ones.
  const SANE_Status Got = sane_get_devices(&List, SANE_FALSE);
  if (Got != SANE_STATUS_GOOD) {
    FLastError = "SANE: " + KvSaneStatusText(Got);
  } else {
    for (size_t I = 0; List && List[I]; ++I) {
      const SANE_Device* D = List[I];
      TKvScannerSource S;
      S.Device = Text(D->name);
      S.Vendor = Text(D->vendor);
      S.Model = Text(D->model);
      S.Type = Text(D->type);
      S.Name = KvScannerSourceName(S.Vendor, S.Model, S.Device);
      FSources.push_back(std::move(S));
    }
  }
  // The device list is valid only until sane_exit, which is why each string was copied above.
  // sane_exit also runs after a failed sane_get_devices, so the library is always ended once it
  // has started.
  sane_exit();
  return Got == SANE_STATUS_GOOD;
}

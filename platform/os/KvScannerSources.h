#pragma once
// The scanner sources this machine offers, as the station lists them: a
// count and a name by index. On this system the list is SANE's: every device
// that its configured backends find (local and network), named by vendor and
// model. SANE_CONFIG_DIR chooses another configuration, as it does for every
// SANE program.
#include <string>
#include <vector>

struct TKvScannerSource {
  std::string Name;    // "Vendor Model", the name the station shows and stores
  std::string Device;  // SANE's device name ("backend:device"), unique
  std::string Vendor, Model, Type;
};

class TKvScannerSourceList {
 public:
  virtual ~TKvScannerSourceList() = default;
  // Reads the list again. False, with an empty list and LastError, when the
  // scanner library cannot be used; an empty list is not an error.
  virtual bool Refresh() = 0;

  int SourceCount() const { return static_cast<int>(FSources.size()); }
  // The name of source Index (0-based); empty outside the list.
  std::string SourceName(int Index) const;
  const std::vector<TKvScannerSource>& Sources() const { return FSources; }
  const std::string& LastError() const { return FLastError; }

 protected:
  std::vector<TKvScannerSource> FSources;
  std::string FLastError;
};

// SANE: each Refresh starts the library, reads the device list and ends it,
// so scanners plugged in meanwhile show; the library's use is serialised
// within the process. It blocks while the backends look for devices.
class TKvSaneScannerSources : public TKvScannerSourceList {
 public:
  bool Refresh() override;
};

// A SANE status as the station's messages say it: in French for each status
// SANE defines, SANE's own (English) text only beside the number of one it
// does not.
std::string KvSaneStatusText(int Status);

// "Vendor Model" of one device; the device name when SANE gives neither.
std::string KvScannerSourceName(const std::string& Vendor, const std::string& Model, const std::string& Device);

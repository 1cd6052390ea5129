#pragma once
// A GSS-API mechanism for the tests of what sits on the interface: it lists
// the OIDs it is given and answers every operation with success.
#include <memory>
#include <string>
#include <vector>

#include "ssh_client/KvGSSAPIBase.h"

class TKvListedGSSMechanism : public TKvGSSBaseMechanism {
 public:
  explicit TKvListedGSSMechanism(const std::vector<ByteArray>& OIDs) {
    for (const auto& o : OIDs) Taken.push_back(AddOID(o));
  }
  bool Initialize() override { return true; }
  int CreateContext(const ByteArray&, std::unique_ptr<TKvGSSContext>& C) override {
    C = std::make_unique<TKvGSSContext>();
    return 0;
  }
  int AcceptSecContext(std::unique_ptr<TKvGSSContext>&, const ByteArray&, ByteArray&) override { return 0; }
  int InitSecContext(TKvGSSContext*, TKvGSSName*, ByteArray&, const ByteArray&, bool) override { return 0; }
  void ReleaseContext(std::unique_ptr<TKvGSSContext>& C) override { C.reset(); }
  int ImportName(const ByteArray&, const std::string&, std::unique_ptr<TKvGSSName>& N) override {
    N = std::make_unique<TKvGSSName>();
    return 0;
  }
  void ReleaseName(std::unique_ptr<TKvGSSName>& N) override { N.reset(); }
  int GetMIC(TKvGSSContext*, const ByteArray&, ByteArray&) override { return 0; }
  int VerifyMIC(TKvGSSContext*, const ByteArray&, const ByteArray&) override { return 0; }

  std::vector<bool> Taken;  // what AddOID answered for each OID given
};

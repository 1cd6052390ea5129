#pragma once
// A virtual X server for tests that need real top-level windows: Xvfb on a
// display number of its own choosing, without TCP.
#include <string>

#include "tests/peers/KvPeerServer.h"

class TKvXvfbPeer : public TKvPeerServer {
 public:
  TKvXvfbPeer() : TKvPeerServer("xvfb") {}
  void Start(int TimeoutMs = 15000);
  // ":N", for $DISPLAY.
  const std::string& Display() const { return FDisplay; }

 private:
  std::string FDisplay;
};

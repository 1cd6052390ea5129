#include "tests/peers/KvXvfbPeer.h"

#include <regex>

void TKvXvfbPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  // -displayfd 1: the display number chosen goes to the log, on a line of its own.
  const std::string Ready = "(^|\n)[0-9]+\n";
  LaunchAndWait({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"},
                Ready, "", TimeoutMs);
  std::smatch M;
  const std::string Log = LogText();
  if (!std::regex_search(Log, M, std::regex("(?:^|\n)([0-9]+)\n"))) FailStart("no display number in the log");
  FDisplay = ":" + M[1].str();
}

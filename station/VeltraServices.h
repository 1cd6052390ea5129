#pragma once
// What the station's windows reach of the platform: the program folder and
// its files, the clock, the shell, the message boxes, the logged-on user and
// the command line. The program passes the real ones, tests their doubles.
#include <functional>
#include <string>
#include <vector>

#include "platform/os/KvClock.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvShell.h"
#include "platform/os/KvWindowFinder.h"
#include "platform/ui/KvDialogs.h"

struct TVeltra_Services {
  TKvProgramFolder& Folder;
  TKvClock& Clock;
  TKvShell& Shell;
  TKvDialogs& Dialogs;
  TKvWindowFinder& Windows;
  std::function<std::string()> UserName;
  std::vector<std::string> Args;  // the command line, program name excluded
};

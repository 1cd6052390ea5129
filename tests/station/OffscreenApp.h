#pragma once
// The one Qt application of a window test program, on the offscreen
// platform unless the environment names another; hidden windows keep it
// running, as they keep the station.
#include <stdlib.h>

#include <QApplication>

#include "platform/ui/KvApplication.h"

inline TKvApplication& KvOffscreenApp() {
  static int Argc = 1;
  static char Name[] = "veltra-window-test";
  static char* Argv[] = {Name, nullptr};
  static TKvApplication* A = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto* P = new TKvApplication(Argc, Argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return P;
  }();
  return *A;
}

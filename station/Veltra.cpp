// The program block: one instance per workstation, then the three windows
// and the message loop.
#include <QApplication>
#include <string>
#include <vector>

#include "platform/os/KvClock.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvShell.h"
#include "platform/os/KvSystemInfo.h"
#include "platform/os/KvWindowFinder.h"
#include "platform/ui/KvApplication.h"
#include "platform/ui/KvDialogs.h"
#include "station/VeltraApp.h"
#include "station/core/VeltraStartup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> Args(argv + 1, argv + argc);
  TKvProgramFolder Folder(KvLocalFileSystem(), KvRunningProgramFile(argv[0]));
  std::unique_ptr<TKvWindowFinder> Windows = KvCreateWindowFinder();
  if (VeltraSignalRunningInstance(Args, *Windows, Folder)) return 0;

  TKvApplication App(argc, argv);
  // Hidden windows keep the program running; it ends through its own ways out.
  QApplication::setQuitOnLastWindowClosed(false);
  TVeltra_Services Services{Folder, KvSystemClock(), KvLocalShell(), KvDialogs(), *Windows, [] { return KvUserName(); },
                            Args};
  TVeltra_Application Station(Services);
  Station.ShowMainForm();
  return App.exec();
}

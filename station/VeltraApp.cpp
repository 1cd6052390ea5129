#include "station/VeltraApp.h"

#include <QApplication>
#include <vector>

#include "platform/os/KvClock.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvShell.h"
#include "platform/os/KvSystemInfo.h"
#include "platform/os/KvWindowFinder.h"
#include "platform/ui/KvApplication.h"
#include "platform/ui/KvCrashReport.h"
#include "platform/ui/KvDialogs.h"
#include "platform/ui/KvQuitSignals.h"
#include "station/Veltra_Config.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraStartup.h"
#include "station/core/VeltraUpdate.h"
#include "station/core/VeltraWorker.h"
#include "station/veltra_log.h"
#include "station/veltra_main.h"

TVeltra_AppWindow::TVeltra_AppWindow() : QWidget(nullptr, Qt::Window) {
  setObjectName("TVeltra_AppWindow");
  SetTitle(kVeltraTitle);
  // A native window without being shown: it carries the title on the display.
  winId();
}

void TVeltra_AppWindow::SetTitle(const std::string& Title) { setWindowTitle(QString::fromStdString(Title)); }

TVeltra_Application::TVeltra_Application(TVeltra_Services& Services) {
  KvSetApplicationTitle(kVeltraTitle);
  FAppWindow = std::make_unique<TVeltra_AppWindow>();
  FMain = std::make_unique<TVeltra_MainForm>(Services, FSettings);
  TVeltra_MainForm* Main = FMain.get();
  KvCrashReporter().Title = kVeltraTitle;
  KvCrashReporter().OnLog = [Main](const std::string& Text, bool IsError) { Main->AddLog(Text, IsError); };
  // A link of another account that a write did not follow: the log says so,
  // on this thread whoever wrote.
  KvSetLinkNotice([Main](const std::string& Text) {
    QMetaObject::invokeMethod(Main, [Main, Text] { Main->AddLog(Text, true); });
  });
  // What downloads cut short by a crash left in the program folder goes.
  for (const std::string& Name : VeltraRemoveStaleDownloads(Services.Folder.FileSystem(), Services.Folder.Folder()))
    Main->AddLog("T\xC3\xA9l\xC3\xA9" "chargement interrompu supprim\xC3\xA9: " + Name);
  FConfig = std::make_unique<TVeltra_ConfigForm>(Services, FSettings, Main);
  // The save fetches a missing scanning program before it writes the files.
  FConfig->OnBeforeSave = [Config = FConfig.get()] { Config->FetchScanningProgram(); };
  FLog = std::make_unique<TVeltra_logForm>(Services, *Main, FSettings);
  Main->SetForms(FConfig.get(), FLog.get());
  // Every save, the marker-mode one included, sends the workstation report.
  FConfig->OnAfterSave = [this] { SendReport(); };
  FConfig->OnSetTitle = [this](const std::string& Title) { SetTitle(Title); };
}

void TVeltra_Application::SendReport() { FMain->SendReport(); }

TVeltra_Application::~TVeltra_Application() {
  FQuitSignals.reset();
  KvSetLinkNotice(nullptr);
  // Nothing of the background work lands in the windows destroyed below.
  FMain->Worker().Stop();
  KvCrashReporter().OnLog = nullptr;
  FLog.reset();
  FConfig.reset();
  FMain.reset();
}

void TVeltra_Application::ShowMainForm() {
  FMain->show();
  FConfig->CompleteStart();
}

void TVeltra_Application::SetTitle(const std::string& Title) { KvSetApplicationTitle(Title); }

void TVeltra_Application::EndOnSignals() {
  FQuitSignals = std::make_unique<TKvQuitSignals>([this](int Signal) {
    FMain->AddLog(std::string(TKvQuitSignals::Name(Signal)) + " re\xC3\xA7u: fin du programme");
    FMain->EndProgram(true);
  });
}

int VeltraProgramMain(int argc, char** argv, const std::function<void(TVeltra_Application&)>& BeforeShow) {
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
  Station.EndOnSignals();
  if (BeforeShow) BeforeShow(Station);
  Station.ShowMainForm();
  return App.exec();
}

#include "station/VeltraApp.h"

#include "platform/ui/KvApplication.h"
#include "platform/ui/KvCrashReport.h"
#include "station/Veltra_Config.h"
#include "station/core/VeltraStartup.h"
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
  FConfig = std::make_unique<TVeltra_ConfigForm>(Services, FSettings, Main);
  // The save fetches a missing scanning program before it writes the files.
  FConfig->OnBeforeSave = [Config = FConfig.get()] { Config->FetchScanningProgram(); };
  FLog = std::make_unique<TVeltra_logForm>(Services, *Main, FSettings);
  Main->SetForms(FConfig.get(), FLog.get());
}

TVeltra_Application::~TVeltra_Application() {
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

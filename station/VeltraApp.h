#pragma once
// The application: the settings model, its own top-level window, titled
// "Tavoro-Veltra" (the title a second start looks for), and the three
// windows, created in the order main, configuration, log.
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "station/VeltraServices.h"
#include "station/core/VeltraSettingsModel.h"

class TKvQuitSignals;
class TVeltra_MainForm;
class TVeltra_ConfigForm;
class TVeltra_logForm;

// The application's own window: never shown, but it exists on the display
// with the application title for the life of the program.
class TVeltra_AppWindow : public QWidget {
  Q_OBJECT
 public:
  TVeltra_AppWindow();
  void SetTitle(const std::string& Title);
};

class TVeltra_Application {
 public:
  explicit TVeltra_Application(TVeltra_Services& Services);
  ~TVeltra_Application();

  TVeltra_AppWindow& AppWindow() { return *FAppWindow; }
  TVeltra_MainForm& Main() { return *FMain; }
  TVeltra_ConfigForm& Config() { return *FConfig; }
  TVeltra_logForm& Log() { return *FLog; }
  TVeltra_Settings& Settings() { return FSettings; }

  // What the message loop does first: shows the main window, then runs what
  // the windows' creation left for once they all exist (the marker-mode
  // save and its report).
  void ShowMainForm();
  // The application title (see KvSetApplicationTitle): the installer's
  // "Terminé" lets the program it starts take itself for the first instance.
  void SetTitle(const std::string& Title);
  // From here on Ctrl+C, SIGTERM and SIGHUP (a logout) end the program the
  // way the tray's "Fermer" does: the tunnel closed while the windows
  // exist, then the main window, which removes the connection files.
  void EndOnSignals();

 private:
  void SendReport();
  TVeltra_Settings FSettings;
  std::unique_ptr<TVeltra_AppWindow> FAppWindow;
  std::unique_ptr<TVeltra_MainForm> FMain;
  std::unique_ptr<TVeltra_ConfigForm> FConfig;
  std::unique_ptr<TVeltra_logForm> FLog;
  std::unique_ptr<TKvQuitSignals> FQuitSignals;
};

// The program block: one instance per workstation (a start without
// arguments that finds a running one signals it and ends), then the
// application and the message loop. BeforeShow runs once the three windows
// exist, before the main window is shown and the marker-mode save runs.
int VeltraProgramMain(int argc, char** argv, const std::function<void(TVeltra_Application&)>& BeforeShow = {});

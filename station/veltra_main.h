#pragma once
// The main window: the small borderless panel at the bottom right of the
// screen, its tray icon and the station's timers. It owns the activity log
// (AddLog), the password scrambling that both windows use, and the worker
// on which the station's waits run beside the user-interface thread (the
// update check, the report, the support tool, the elevated restart, the
// connection file and the opening of documents here; the configuration
// window's workflows too).
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/KvHTTPSClient.h"
#include "platform/ui/KvTimer.h"
#include "station/VeltraServices.h"
#include "station/core/VeltraActivityLog.h"
#include "station/core/VeltraLogImport.h"
#include "station/core/VeltraSettingsModel.h"
#include "station/core/VeltraSlots.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QAction;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class TVeltra_ConfigForm;
class TVeltra_logForm;
class TVeltra_UpdateCheck;
class TVeltra_Tunnel;
class TVeltra_TunnelWindows;
class TVeltra_ScanControl;
class TVeltra_ScanView;
class TKvUIDispatcher;
class TVeltra_Timer;
class TVeltra_Worker;

// The status and error lines of the main window: a text that the line's
// height cannot hold is cut after a word (or a path's separator) with "…";
// the whole text is the label's tooltip.
void VeltraShowFitted(QLabel* Label, const std::string& Text);

class TVeltra_MainForm : public QWidget {
  Q_OBJECT
 public:
  TVeltra_MainForm(TVeltra_Services& Services, TVeltra_Settings& Settings);
  ~TVeltra_MainForm() override;

  // The windows created after this one.
  void SetForms(TVeltra_ConfigForm* Config, TVeltra_logForm* Log);
  TVeltra_ConfigForm* ConfigForm() const { return FConfig; }
  TVeltra_logForm* LogForm() const { return FLogForm; }
  TVeltra_Services& Services() const { return FServices; }

  // The activity log: one entry (list of the log window, status line).
  void AddLog(const std::string& Msg, bool IsError = false);
  TVeltra_ActivityLog& ActivityLog() { return FLog; }

  std::string encodepass(const std::string& Text) const;
  std::string decodepass(const std::string& Text) const;

  // The account list with the slot of every entry; the selected entry's slot
  // (0 when the list is empty). When the slots change, each entry's slot is
  // checked again: one that no longer holds the entry's text gives way to
  // the first slot that does (none when no slot does).
  void SetAccountList(const TVeltra_AccountList& List);
  int SelectedSlot() const;
  // The slot of the chosen entry: its own while it still holds the entry's
  // text; else the first slot whose user code or Windows user name it is; 0
  // when none.
  int ChosenAccountSlot() const;
  // The chosen account's folder. With no slot, nothing is made up from the
  // text: the status line says so, the refusal is logged, and nullopt.
  std::optional<std::string> ChosenAccountFolder();

  // Bottom right of the primary screen: 20 pixels from the right edge, 60
  // from the bottom.
  void PlaceWindow();
  // The scan panel: shown makes the window 500 high; hidden keeps the height.
  void ShowScanPanel(bool Shown);
  // What the settings files give this window: the scan panel (shown or
  // hidden, then the window placed again) and the two boxes of the panel;
  // each only when set.
  void ApplyScanSettings(std::optional<bool> Shown, std::optional<bool> Recto, std::optional<bool> Plateau);
  // The version label's text.
  void ShowVersion(const std::string& Text);
  // The update timer stays off (a new installation).
  void StopUpdateTimer();
  // The settings were saved: the log window's file list is read again.
  void SettingsSaved();
  // The workstation report, beside the user-interface thread (after a save).
  void SendReport();
  TVeltra_Worker& Worker() { return *FWorker; }

  // Handlers.
  void FormCreate();
  void FormShow();
  void TimerstartTimer();
  void TimerlogTimer();
  void SpeedButton5Click();  // "Réduire": hide
  void Ouvrir1Click();       // show
  void RxTrayIcon1Click();   // show and bring to the front
  void SpeedButton4Click();  // show the log window
  void AficherLog1Click();   // the tray's "Afficher état": the same
  void Configuration1Click();
  void SpeedButton3Click();  // restart elevated for configuration
  void SpeedButton1Click();  // quit, asking when connections are open
  void Fermer1Click();       // quit without asking
  void TimermajTimer();      // the update check
  void versioClick();        // the support tool
  TVeltra_UpdateCheck& UpdateCheck() { return *FUpdate; }
  // "Lumo" and the tray's "Demarrer Lumo ": the tunnel for the chosen account.
  void connecterClick();
  // The tunnel: the forwarding component, its settings and events.
  TVeltra_Tunnel& Tunnel() { return *FTunnel; }
  // The scanning program: the scan buttons (the sender's tag 1 is the
  // manual one), the watch timer's tick, the forced stop and the folder button.
  void NLumoClick(QObject* Sender);
  void TimerscanTimer();
  void killdocaraClick();
  void AdvGlassButton1Click();
  TVeltra_ScanControl& Scan() { return *FScan; }
  // Files dropped on the window, in the order they came: the PDF files are
  // copied into the chosen account's folder; with no slot for the chosen
  // entry they are refused with a status text.
  void WMDropFiles(const std::vector<std::string>& Files);
  // The window no longer takes dropped files.
  void FormDestroy();
  // The main window closes: the sixteen connection files go, and the program ends.
  void FormClose();
  // Every way out, the window manager's close of the main window included:
  // closes the tunnel and runs OnBeforeEnd while every window exists, then
  // ends.
  void EndProgram(bool CloseMainWindow);
  std::function<void()> OnBeforeEnd;

  // Controls, by their names.
  QFrame* Panel1;
  QLabel* Image1;
  QLabel* Label1;
  QLabel* versio;
  QPushButton* SpeedButton5;
  QPushButton* connecter;
  QLabel* Label3;
  QComboBox* ComboBox1;
  QPushButton* AdvGlassButton1;
  QLabel* Label2;
  QLabel* Label4;
  QPushButton* SpeedButton3;
  QPushButton* SpeedButton4;
  QPushButton* killdocara;
  QPushButton* SpeedButton1;
  QFrame* Pnum;
  QLabel* Gradient1;
  QCheckBox* couleur;
  QCheckBox* recto;
  QCheckBox* legal;
  QCheckBox* plateau;
  QPushButton* NLumo;
  QPushButton* Nmanu;
  QLabel* encours;
  QPlainTextEdit* Memordp;
  QSystemTrayIcon* RxTrayIcon1;
  QMenu* PopupMenu1;
  QAction* Ouvrir1;
  QAction* DemarrerLumo1;
  QAction* AficherLog1;
  QAction* Configuration1;
  QAction* Fermer1;
  TKvTimer* Timerstart;
  TKvTimer* Timermaj;
  TKvTimer* Timerlog;
  TKvTimer* Timerscan;
  // The update check, the report, Pwseal, Docara and the support tool.
  TKvHTTPSClient h1;

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dragMoveEvent(QDragMoveEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;

 private:
  void BuildControls();
  void RefreshAccountSlots();
  void RunBeforeEnd();
  TVeltra_Services& FServices;
  TVeltra_Settings& FSettings;
  int FSettingsToken = 0;
  TVeltra_ActivityLog FLog;
  TVeltra_LogImporter FImporter;
  TVeltra_ConfigForm* FConfig = nullptr;
  TVeltra_logForm* FLogForm = nullptr;
  bool FShown = false;
  bool FEnding = false;
  std::unique_ptr<TVeltra_UpdateCheck> FUpdate;
  std::unique_ptr<TKvUIDispatcher> FDispatcher;
  std::unique_ptr<TVeltra_Worker> FWorker;
  std::unique_ptr<TVeltra_Timer> FUpdateTimer;
  std::unique_ptr<TVeltra_TunnelWindows> FTunnelView;
  std::unique_ptr<TVeltra_Tunnel> FTunnel;
  std::unique_ptr<TVeltra_ScanView> FScanView;
  std::unique_ptr<TVeltra_ScanControl> FScan;
};

#pragma once
// The configuration window: its controls are bound to the settings model
// (the rest of the station reads the model, never these controls). It loads the
// settings files into the model when it is created and saves them with
// "Sauver les modification". It also holds the elevated start (RunAsAdmin),
// the program-file version, the program's shortcuts, the folder checks, the
// scanner source list and, on a workstation without settings, the installer.
// Its workflows that wait on the network, a share or a program (its
// downloads, the central load, the transfer service's control) are
// controllers of station/core that run beside the user-interface thread;
// the window is their view.
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvDesktopShortcut.h"
#include "platform/os/KvElevation.h"
#include "platform/os/KvServiceManager.h"
#include "platform/ui/KvTimer.h"
#include "station/VeltraServices.h"
#include "station/core/VeltraCentralCopy.h"
#include "station/core/VeltraScannerDiscovery.h"
#include "station/core/VeltraConfigDownloads.h"
#include "station/core/VeltraCredentials.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraInstaller.h"
#include "station/core/VeltraOutsidePrograms.h"
#include "station/core/VeltraPontilService.h"
#include "station/core/VeltraServiceControl.h"
#include "station/core/VeltraSettings.h"
#include "station/core/VeltraSettingsModel.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class TVeltra_Binder;
class TVeltra_MainForm;

class TVeltra_ConfigForm : public QWidget {
  Q_OBJECT
 public:
  TVeltra_ConfigForm(TVeltra_Services& Services, TVeltra_Settings& Settings, TVeltra_MainForm* Main);
  ~TVeltra_ConfigForm() override;

  TVeltra_Settings& Settings() { return FSettings; }
  TVeltra_Binder& Binder() { return *FBinder; }
  TVeltra_SettingsStore& Store() { return FStore; }
  TVeltra_StartMode StartMode() const { return FMode; }
  // The slot controls w1..w16, o1..o16, p1..p16, d1..d16.
  QLineEdit* SlotField(char Kind, int Slot) const;

  std::string GetCurrentUserName() const;
  // The main window's account list from the slots.
  void FillAccountList();

  void FormCreate();
  void LoadConfig();
  // What creation leaves for once every window and its hooks exist: the
  // save of marker mode. Its result, true when there was none to run.
  bool CompleteStart();
  // The save sequence; true when the settings files were written.
  bool sauverClick();
  void d1Exit(QLineEdit* Sender);
  void Button4Click();
  void cancelClick();

  // Starts a program with administrator rights and returns once it runs (or
  // was refused); every caller looks at the answer.
  TKvElevatedStart RunAsAdmin(const std::string& FileName, const std::vector<std::string>& Parameters,
                              bool WindowProgram = false);
  // Runs commands one after another with administrator rights, each waited for.
  TKvElevatedRun RunAsAdmin(const std::vector<TKvCommand>& Commands);
  // The version stamped in a program file as Format with four numbers; the
  // empty text for a file without one. An empty name is the running program.
  std::string GetFileVersion(const std::string& FileName, const std::string& Format) const;
  // Writes the program's shortcut; its path (empty when its folder was not
  // found). When it is not written the message says so.
  std::string Makeshortcut(const std::string& FileName, TKvShortcutScope RootKey, const std::string& WorkingDir,
                           const std::vector<std::string>& Arguments, const std::string& Description,
                           TKvShortcutPlace Location);
  void SpeedButton2Click();  // all users, desktop
  void SpeedButton6Click();  // all users, start-up
  void SpeedButton5Click();  // current user, desktop
  void SpeedButton7Click();  // current user, start-up

  // The base folder: its characters checked on leaving it, its colour and
  // "Créer ce dossier" after every change, and the creation.
  void baseDirExit();
  void baseDirChange();
  void SpeedButton3Click();
  void centralDirExit();
  void SpeedButton8Click();  // folder picker for baseDir
  void SpeedButton4Click();  // folder picker for centralDir
  // "Charger la configuration centralisée ".
  void SpeedButton1Click();
  // The scanner sources, read again: the list emptied at once and filled
  // when they come (the button off meanwhile).
  void SpeedButton11Click();
  // The server list's entry 1 chosen: the update host's entry 1 too.
  void UrlServerChange(int Index);
  // The beta downloads and the progress of every download made like ht.
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void htProgress(int64_t Total, int64_t Current);
  TVeltra_ConfigDownloads& Downloads() { return *FDownloads; }

  // The installer: the folder picker and "Installer", which runs beside the
  // window (the button off meanwhile). Once the installed program is
  // started, this instance ends after InstallerEndMs.
  void SpeedButton9Click();
  void SpeedButton10Click();
  int InstallerEndMs = 5000;
  // Where the installed program's connection files get their handler.
  TKvDocumentTypePlace RdpHandlerPlace = VeltraRdpHandlerPlaceOfProcess();
  // The application title (the installer's "Terminé"); unset: set here.
  std::function<void(const std::string& Title)> OnSetTitle;

  // The transfer service.
  std::string ServiceName() const;
  void creerClick();
  void detruitClick();
  void startClick();
  void stopClick();
  void Timer3Timer();
  void PageControl1Change(int Index);
  void FormClose();
  TVeltra_ServiceControl& ServiceControl() { return *FService; }

  // This window's downloads: the client (each download beside the
  // user-interface thread gets one made like it), the check of downloaded
  // programs (the provider's key of this build) and the file of the
  // credentials they send.
  TKvHTTPSClient ht;
  TVeltra_ProgramVerifier Verifier;
  std::string CredentialsFile = VeltraCredentialsFile;
  // Where shortcuts go: the folders of this process's environment.
  std::function<TKvXdgEnvironment()> ShortcutEnvironment = [] { return KvXdgEnvironmentOfProcess(); };
  // How long each elevated service command is waited for.
  static constexpr int kServiceCommandMs = TVeltra_ServiceControl::kCommandMs;

  // Steps of the save that the rest of the station fills in: before the files are written
  // (fetching the scanning program) and after (the workstation report).
  std::function<void()> OnBeforeSave;
  std::function<void()> OnAfterSave;
  // With a scanner source chosen and no scanning program in the folder:
  // "recupo" shown while it is fetched (saved only once it passes the
  // check); the save goes on meanwhile, and a failure is logged.
  void FetchScanningProgram();

  // Top bar.
  QFrame* Panel1;
  QPushButton* sauver;
  QLabel* Label18;
  QPushButton* cancel;
  QTabWidget* PageControl1;
  // Page "Tunnel SSH".
  QComboBox* UrlServer;
  QLineEdit* UrlPort;
  QLineEdit* LocalPort;
  QLineEdit* DestIp;
  QLineEdit* DestPort;
  QComboBox* urlmaj;
  QPushButton* SpeedButton2;
  QPushButton* SpeedButton6;
  QPushButton* SpeedButton5;
  QPushButton* SpeedButton7;
  // Page "SFTP".
  QLineEdit* baseDir;
  QPushButton* SpeedButton8;
  QPushButton* SpeedButton3;
  QComboBox* delai;
  QComboBox* delarc;
  QGroupBox* GroupService;
  QLabel* Label20;
  QLineEdit* serviceName;
  QLabel* Label21;
  QLabel* Label22;
  QLabel* Label13;
  QLabel* Label11;
  QLabel* Label12;
  QLabel* Label19;
  QPushButton* start;
  QPushButton* stop;
  QPushButton* creer;
  QPushButton* detruit;
  // Page "Centraliser".
  QLineEdit* centralDir;
  QPushButton* SpeedButton4;
  QPushButton* SpeedButton1;
  // Page "Numérisation".
  QComboBox* Sources;
  QPushButton* SpeedButton11;
  QCheckBox* recto;
  QCheckBox* vide;
  QCheckBox* dialogue;
  QCheckBox* plateau;
  QCheckBox* cache;
  QCheckBox* manual;
  QCheckBox* autoscan;
  QCheckBox* autoSize;
  QComboBox* pppCouleur;
  QComboBox* pppnb;
  QWidget* Ii;  // the scanner library's view in the window's design: hidden, unused here
  // Page "Version beta".
  QPushButton* Button1;
  QPushButton* Button2;
  QPushButton* Button3;
  QProgressBar* Progress1;
  // Page "Informations client".
  QPlainTextEdit* info;
  QLineEdit* Edit1;
  QPushButton* Button4;
  // Installer panel and the download notice.
  QFrame* Panel3;
  QLabel* Label15;
  QLabel* Label16;
  QLineEdit* instdos;
  QPushButton* SpeedButton9;
  QCheckBox* CheckBox1;
  QPushButton* SpeedButton10;
  QLabel* Label17;
  QPlainTextEdit* Memo1;
  QFrame* recupo;
  TKvTimer* Timer3;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;

 private:
  void BuildControls();
  void ConnectHandlers();
  void ShortcutClick(TKvShortcutScope Scope, TKvShortcutPlace Place);
  // A base folder read from a file: checked as a typed one (message, log).
  void CheckLoadedBaseDir();
  // What follows the settings read at start, and the start's central copy:
  // the main window's scan settings and the account list.
  void LoadApplied(const TVeltra_LoadResult& R);
  void RefuseFolderCharacters(const std::string& Why);
  void Installed(const TVeltra_InstallResult& R);
  std::string UpdateHost() const;
  void ShowServiceView(const TVeltra_ServiceView& View);
  void AddLog(const std::string& Text, bool IsError);
  void BuildWorkflows();
  QWidget* BuildTunnelPage();
  QWidget* BuildAccountsPage();
  QWidget* BuildSftpPage();
  QWidget* BuildCentralPage();
  QWidget* BuildScanPage();
  QWidget* BuildBetaPage();
  QWidget* BuildInfoPage();
  void BuildInstallerPanel();
  void Save(bool& Saved);
  TVeltra_Services& FServices;
  TVeltra_Settings& FSettings;
  TVeltra_MainForm* FMain;
  TVeltra_SettingsStore FStore;
  TVeltra_Binder* FBinder = nullptr;
  TVeltra_StartMode FMode = TVeltra_StartMode::Normal;
  TVeltra_LoadResult FLoadResult;
  bool FMarkerSavePending = false;
  QLineEdit* FSlots[4][kVeltraSlotCount] = {};
  QWidget* FBody = nullptr;  // the pages and the top bar
  std::unique_ptr<TKvServiceManager> FServiceManager;
  int FSettingsToken = 0;
  // The workflows and the window as their view.
  class TServicePage;
  class TDownloadPage;
  class TCentralPage;
  class TScannerPage;
  std::unique_ptr<TServicePage> FServicePage;
  std::unique_ptr<TDownloadPage> FDownloadPage;
  std::unique_ptr<TCentralPage> FCentralPage;
  std::unique_ptr<TScannerPage> FScannerPage;
  std::unique_ptr<TVeltra_ServiceControl> FService;
  std::unique_ptr<TVeltra_ConfigDownloads> FDownloads;
  std::unique_ptr<TVeltra_CentralCopy> FCentral;
  std::unique_ptr<TVeltra_ScannerDiscovery> FScanners;
  std::unique_ptr<TVeltra_InstallerView> FInstallerPanel;
  std::unique_ptr<TVeltra_InstallControl> FInstall;
};

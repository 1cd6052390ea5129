#pragma once
// The configuration window: its controls are bound to the settings model
// (the rest of the station reads the model, never these controls). It loads the
// settings files into the model when it is created and saves them with
// "Sauver les modification".
#include <QWidget>
#include <functional>
#include <string>

#include "platform/ui/KvTimer.h"
#include "station/VeltraServices.h"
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

  // Steps of the save that the rest of the station fills in: before the files are written
  // (fetching the scanning program) and after (the workstation report).
  std::function<void()> OnBeforeSave;
  std::function<void()> OnAfterSave;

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

 private:
  void BuildControls();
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
  bool FMarkerSavePending = false;
  QLineEdit* FSlots[4][kVeltraSlotCount] = {};
  QWidget* FBody = nullptr;  // the pages and the top bar
};

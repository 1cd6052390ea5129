/*
 * Builds the configuration window in code and ties it to the settings model and to the station's
 * workflows. The constructor sets up the HTTPS client and service manager, builds the controls,
 * naming those the binder and handlers look for, then the workflow objects, which run on the main
 * window's worker, then the binder, the model subscription and the click handlers, and loads the
 * configuration last. The load picks a start mode: a new installation shows only the installer
 * panel, a marker start holds its save until CompleteStart, an unreadable file keeps the design
 * values, and a normal start applies the values and begins the central copy and scanner search.
 * Small page classes give the workflows the views they call back into.
 */
#include "station/Veltra_Config.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "platform/os/KvFileVersion.h"
#include "platform/ui/KvApplication.h"
#include "platform/ui/KvCrashReport.h"
#include "station/VeltraBinding.h"
#include "station/core/VeltraConfigChecks.h"
#include "station/core/VeltraConfigDownloads.h"
#include "station/core/VeltraInstaller.h"
#include "station/core/VeltraPasswords.h"
#include "station/core/VeltraScan.h"
#include "station/core/VeltraShortcuts.h"
#include "station/core/VeltraText.h"
#include "station/veltra_log.h"
#include "station/veltra_main.h"

namespace {
QString Q(const std::string& S) { return QString::fromStdString(S); }
std::string S(const QString& Q) { return Q.toStdString(); }

// The binder finds controls by object name, so a control bound to a field must carry that field's
// name.
template <class T>
T* Named(T* W, const char* Name) {
  W->setObjectName(QString::fromLatin1(Name));
  return W;
}

QLineEdit* Edit(QWidget* Parent, const char* Name, const QString& Text = QString()) {
  return Named(new QLineEdit(Text, Parent), Name);
}

QPushButton* Button(QWidget* Parent, const char* Name, const QString& Caption) {
  return Named(new QPushButton(Caption, Parent), Name);
}

// Its entries and its value come from the settings model.
QComboBox* List(QWidget* Parent, const char* Name, bool Editable) {
  // Editable lists take free text beside their entries; the binder handles the two kinds
  // differently.
  auto* C = Named(new QComboBox(Parent), Name);
  C->setEditable(Editable);
  return C;
}

QLabel* Note(QWidget* Parent, const QString& Text, const char* Name = nullptr) {
  auto* L = new QLabel(Text, Parent);
  if (Name) L->setObjectName(QString::fromLatin1(Name));
  L->setWordWrap(true);
  return L;
}

// The switch of a button after a poll.
void Apply(QPushButton* B, TVeltra_Switch S) {
  // Unchanged leaves the button as it is; On enables it and any other value disables it.
  if (S != TVeltra_Switch::Unchanged) B->setEnabled(S == TVeltra_Switch::On);
}

// The installer panel as the installer sees it.
class TInstallerPanel : public TVeltra_InstallerView {
 public:
  // The installer writes through the settings model, so the bound controls follow its values.
  explicit TInstallerPanel(TVeltra_ConfigForm& Form) : F(Form) {}
  void SetFolder(const std::string& Folder) override { F.Settings().SetText(TVeltra_FieldId::instdos, Folder); }
  std::string SelectServers(bool Rtss) override {
    // Both server lists take the same entry, 1 when the checkbox is ticked and 0 otherwise; the
    // update host then selected is returned.
    F.Settings().SetItemIndex(TVeltra_FieldId::UrlServer, Rtss ? 1 : 0);
    F.Settings().SetItemIndex(TVeltra_FieldId::urlmaj, Rtss ? 1 : 0);
    return F.Settings().Values().urlmaj.Text;
  }
  std::string ServerHost(bool Rtss) override {
    // Works on a copy, so the host of either choice is read without moving the model's selection.
    TVeltra_ComboValue Hosts = F.Settings().Values().urlmaj;
    Hosts.Select(Rtss ? 1 : 0);
    return Hosts.Text;
  }
  void AddLine(const std::string& Line) override { F.Memo1->appendPlainText(Q(Line)); }
  void SetMarkerText(const std::string& Text) override { F.Memo1->setPlainText(Q(Text)); }
  void SetTitle(const std::string& Title) override {
    // The application sets OnSetTitle; without it the title goes straight to the application
    // title.
    if (F.OnSetTitle) F.OnSetTitle(Title);
    else KvSetApplicationTitle(Title);
  }

 private:
  TVeltra_ConfigForm& F;
};

}  // namespace

// The service group as its control sees it.
class TVeltra_ConfigForm::TServicePage : public TVeltra_ServiceControlView {
 public:
  explicit TServicePage(TVeltra_ConfigForm& Form) : F(Form) {}
  void ShowService(const TVeltra_ServiceView& View) override { F.ShowServiceView(View); }
  void SetStateText(const std::string& Text) override { F.Label12->setText(Q(Text)); }
  // Index 2 is the third tab added, the SFTP page that holds the service group.
  bool PageShown() override { return F.PageControl1->currentIndex() == 2 && F.isVisible(); }
  bool SaveSettings() override { return F.sauverClick(); }

 private:
  TVeltra_ConfigForm& F;
};

// The progress bar and the download notice.
class TVeltra_ConfigForm::TDownloadPage : public TVeltra_DownloadView {
 public:
  explicit TDownloadPage(TVeltra_ConfigForm& Form) : F(Form) {}
  void SetProgress(int64_t Total, int64_t Current) override { F.htProgress(Total, Current); }
  void EndProgress(bool Whole) override {
    // A bar without a maximum is Qt's busy bar: it is left still.
    QProgressBar* P = F.Progress1;
    // An incomplete download empties the bar (0 of 1). A whole one fills a busy bar (1 of 1); a
    // bar with a real maximum stays where the last progress left it.
    if (!Whole) {
      P->setRange(0, 1);
      P->setValue(0);
    } else if (P->maximum() == 0) {
      P->setRange(0, 1);
      P->setValue(1);
    }
  }
  void ShowFetching(bool Shown) override {
    F.recupo->setVisible(Shown);
    // The notice sits at a fixed place outside the layouts; raise puts it over the controls it
    // overlaps.
    if (Shown) F.recupo->raise();
  }
  void ReportError(const std::string& Text) override {
    // The text becomes an exception so it goes through the general error report.
    KvCrashReporter().Report(std::string(), std::make_exception_ptr(std::runtime_error(Text)));
  }

 private:
  TVeltra_ConfigForm& F;
};

// The central load's messages.
class TVeltra_ConfigForm::TScannerPage : public TVeltra_ScannerDiscoveryView {
 public:
  explicit TScannerPage(TVeltra_ConfigForm& Form) : F(Form) {}
  void SetRefreshEnabled(bool On) override { F.SpeedButton11->setEnabled(On); }
  void AddLog(const std::string& Text, bool IsError) override { F.AddLog(Text, IsError); }

 private:
  TVeltra_ConfigForm& F;
};

class TVeltra_ConfigForm::TCentralPage : public TVeltra_CentralCopyView {
 public:
  explicit TCentralPage(TVeltra_ConfigForm& Form) : F(Form) {}
  void ShowMessage(const std::string& Text) override { F.FServices.Dialogs.ShowMessage(Text); }
  void ReportError(const std::string& Text) override {
    KvCrashReporter().Report(std::string(), std::make_exception_ptr(EKvFileError(Text)));
  }
  // A central load brings a new base folder, whose characters are checked as after the local load.
  void Loaded() override { F.CheckLoadedBaseDir(); }
  void StartCopyApplied(const TVeltra_LoadResult& R, bool BaseDirChanged) override {
    F.LoadApplied(R);
    // The base folder is checked again only when the copy read at start changed it.
    if (BaseDirChanged) F.CheckLoadedBaseDir();
  }

 private:
  TVeltra_ConfigForm& F;
};

TVeltra_ConfigForm::TVeltra_ConfigForm(TVeltra_Services& Services, TVeltra_Settings& Settings, TVeltra_MainForm* Main)
    : QWidget(nullptr, Qt::Window),
      FServices(Services),
      FSettings(Settings),
      FMain(Main),
      FStore(Services.Folder, [Main](const std::string& T, bool E) {
        // The store's messages go to the main window's log, or nowhere without one.
        if (Main) Main->AddLog(T, E);
      }) {
  setObjectName("TVeltra_ConfigForm");
  // The client is configured before its progress hook is set and before any workflow receives it.
  VeltraConfigureClient(ht);
  // Every download's progress goes to the beta page's bar.
  ht.OnProgress = [this](TKvHTTPSClient*, int64_t Total, int64_t Current) { htProgress(Total, Current); };
  FServiceManager = std::make_unique<TKvSystemdServiceManager>();
  BuildControls();
  BuildWorkflows();
  // The controls show the model from here on, design values first.
  FBinder = new TVeltra_Binder(this, FSettings);
  // Handlers of changes, whoever makes them: a file, code or the keyboard.
  FSettingsToken = FSettings.Subscribe([this](TVeltra_Settings&, TVeltra_FieldId F) {
    // Only the base folder reacts: its colour and its "create" button follow whether the folder
    // exists.
    if (F == TVeltra_FieldId::baseDir) baseDirChange();
  });
  ConnectHandlers();
  // Called once by hand: the subscription fires only on changes, and the design value needs its
  // colour now.
  baseDirChange();
  // Last, so the load's assignments reach the binder and the subscription built above.
  FormCreate();
}

TVeltra_ConfigForm::~TVeltra_ConfigForm() {
  // The model belongs to the application and lives past this window; without this its next change
  // would call into a destroyed form.
  FSettings.Unsubscribe(FSettingsToken);
  // The progress hook captures this window and must not outlive it.
  ht.OnProgress = nullptr;
}

void TVeltra_ConfigForm::BuildWorkflows() {
  // The station's background work is the main window's.
  TVeltra_Worker& W = FMain->Worker();
  auto Log = [this](const std::string& T, bool E) { AddLog(T, E); };
  FServicePage = std::make_unique<TServicePage>(*this);
  FDownloadPage = std::make_unique<TDownloadPage>(*this);
  FCentralPage = std::make_unique<TCentralPage>(*this);
  FScannerPage = std::make_unique<TScannerPage>(*this);
  FScanners = std::make_unique<TVeltra_ScannerDiscovery>(W, FSettings, *FScannerPage);
  // The host, credentials file and verifier are passed as functions, so each download reads their
  // values when it runs, not when it was built.
  FDownloads = std::make_unique<TVeltra_ConfigDownloads>(TVeltra_ConfigDownloadServices{
      W, FServices.Folder, *FDownloadPage, Log, ht, [this] { return UpdateHost(); },
      [this] { return CredentialsFile; }, [this] { return Verifier; }});
  // The service and install flows prepare downloads through FDownloads, which is therefore built
  // before them.
  FService = std::make_unique<TVeltra_ServiceControl>(TVeltra_ServiceControlServices{
      W, FServices.Folder, FServices.Shell, *FServiceManager, *FServicePage, Log,
      [this] { return FDownloads->Prepare(); }});
  FCentral = std::make_unique<TVeltra_CentralCopy>(
      TVeltra_CentralCopyServices{W, FServices.Folder, FSettings, FStore, *FCentralPage, Log});
  FInstallerPanel = std::make_unique<TInstallerPanel>(*this);
  FInstall = std::make_unique<TVeltra_InstallControl>(TVeltra_InstallControlServices{
      W, *FInstallerPanel, FServices.Folder.FileSystem(), FServices.Shell, Log,
      [this] { return FDownloads->Prepare(); }, [this] { return RdpHandlerPlace; },
      [this](const TVeltra_InstallResult& R) { Installed(R); }});
}

void TVeltra_ConfigForm::AddLog(const std::string& Text, bool IsError) {
  if (FMain) FMain->AddLog(Text, IsError);
}

void TVeltra_ConfigForm::ConnectHandlers() {
  // Binds a button to a member handler by pointer; each handler runs with this window as the
  // receiver.
  auto Click = [this](QPushButton* B, void (TVeltra_ConfigForm::*Handler)()) {
    connect(B, &QPushButton::clicked, this, [this, Handler] { (this->*Handler)(); });
  };
  Click(SpeedButton2, &TVeltra_ConfigForm::SpeedButton2Click);
  Click(SpeedButton6, &TVeltra_ConfigForm::SpeedButton6Click);
  Click(SpeedButton5, &TVeltra_ConfigForm::SpeedButton5Click);
  Click(SpeedButton7, &TVeltra_ConfigForm::SpeedButton7Click);
  Click(SpeedButton3, &TVeltra_ConfigForm::SpeedButton3Click);
  Click(SpeedButton8, &TVeltra_ConfigForm::SpeedButton8Click);
  Click(SpeedButton4, &TVeltra_ConfigForm::SpeedButton4Click);
  Click(SpeedButton1, &TVeltra_ConfigForm::SpeedButton1Click);
  Click(SpeedButton11, &TVeltra_ConfigForm::SpeedButton11Click);
  Click(Button1, &TVeltra_ConfigForm::Button1Click);
  Click(Button2, &TVeltra_ConfigForm::Button2Click);
  Click(Button3, &TVeltra_ConfigForm::Button3Click);
  Click(Button4, &TVeltra_ConfigForm::Button4Click);
  Click(creer, &TVeltra_ConfigForm::creerClick);
  Click(detruit, &TVeltra_ConfigForm::detruitClick);
  Click(start, &TVeltra_ConfigForm::startClick);
  Click(stop, &TVeltra_ConfigForm::stopClick);
  Click(SpeedButton9, &TVeltra_ConfigForm::SpeedButton9Click);
  Click(SpeedButton10, &TVeltra_ConfigForm::SpeedButton10Click);
  // editingFinished fires on Enter or when focus leaves, so the check and tidying run once per
  // edit, not per key.
  connect(baseDir, &QLineEdit::editingFinished, this, [this] { baseDirExit(); });
  connect(centralDir, &QLineEdit::editingFinished, this, [this] { centralDirExit(); });
  // Only a choice of the user's: a value loaded or set by code leaves the update host alone.
  connect(UrlServer, &QComboBox::activated, this, [this](int Index) { UrlServerChange(Index); });
  connect(PageControl1, &QTabWidget::currentChanged, this, [this](int Index) { PageControl1Change(Index); });
  // Each tick polls the service; Timer3Timer turns the timer on again after its poll.
  Timer3->OnTimer = [this](TKvTimer*) { Timer3Timer(); };
}

void TVeltra_ConfigForm::BuildControls() {
  setWindowTitle(QStringLiteral("Veltra Configuration"));
  setFont(QFont("Arial", 9));
  resize(760, 370);
  auto* Main = new QVBoxLayout(this);
  Main->setContentsMargins(4, 4, 4, 4);

  FBody = new QWidget(this);
  auto* Body = new QVBoxLayout(FBody);
  Body->setContentsMargins(0, 0, 0, 0);
  Panel1 = Named(new QFrame(FBody), "Panel1");
  auto* Bar = new QHBoxLayout(Panel1);
  Bar->setContentsMargins(0, 0, 0, 0);
  sauver = Button(Panel1, "sauver", QStringLiteral("Sauver les modification"));
  Label18 = Named(new QLabel(QStringLiteral("Veuillez compléter la configuration"), Panel1), "Label18");
  Label18->setStyleSheet("color: #c0392b; font-weight: bold;");
  // Hidden until a marker start asks for the configuration to be completed.
  Label18->hide();
  cancel = Button(Panel1, "cancel", QStringLiteral("Quitter"));
  Bar->addWidget(sauver);
  Bar->addWidget(Label18, 1);
  Bar->addWidget(cancel);
  Body->addWidget(Panel1);

  PageControl1 = Named(new QTabWidget(FBody), "PageControl1");
  PageControl1->addTab(BuildTunnelPage(), QStringLiteral("Tunnel SSH"));
  PageControl1->addTab(BuildAccountsPage(), QStringLiteral("Comptes"));
  PageControl1->addTab(BuildSftpPage(), QStringLiteral("SFTP"));
  PageControl1->addTab(BuildCentralPage(), QStringLiteral("Centraliser"));
  PageControl1->addTab(BuildScanPage(), QStringLiteral("Numérisation"));
  PageControl1->addTab(BuildBetaPage(), QStringLiteral("Version beta"));
  PageControl1->addTab(BuildInfoPage(), QStringLiteral("Informations client"));
  Body->addWidget(PageControl1, 1);
  Main->addWidget(FBody, 1);

  // The installer panel fills the window in place of the body; both are in the layout, one hidden
  // at a time.
  BuildInstallerPanel();
  Main->addWidget(Panel3, 1);

  // Placed by geometry outside the layouts, so when shown it covers part of the pages.
  recupo = Named(new QFrame(this), "recupo");
  recupo->setFrameShape(QFrame::Box);
  recupo->setStyleSheet("QFrame#recupo { background: #fdf2e9; }");
  auto* R = new QVBoxLayout(recupo);
  R->addWidget(new QLabel(QStringLiteral("Récupération de Docara.exe. Un instant S.V.P."), recupo));
  recupo->setGeometry(120, 140, 400, 60);
  recupo->hide();

  // The service page's poll timer, off until the page is shown.
  Timer3 = new TKvTimer(this, "Timer3", 1000, false);

  connect(sauver, &QPushButton::clicked, this, [this] { sauverClick(); });
  connect(cancel, &QPushButton::clicked, this, [this] { cancelClick(); });
  auto* Esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(Esc, &QShortcut::activated, this, [this] {
    // Escape quits only while "Quitter" is visible; with the body hidden for a new installation it
    // does nothing.
    if (cancel->isVisible()) cancelClick();
  });

  // Centred on the screen the window belongs to, at its initial size.
  if (const QScreen* Sc = screen()) move(Sc->geometry().center() - rect().center());
}

QWidget* TVeltra_ConfigForm::BuildTunnelPage() {
  auto* P = new QWidget;
  auto* L = new QGridLayout(P);
  L->addWidget(new QLabel(QStringLiteral("URL"), P), 0, 0);
  UrlServer = List(P, "UrlServer", true);
  L->addWidget(UrlServer, 0, 1);
  L->addWidget(new QLabel(QStringLiteral("Port"), P), 0, 2);
  UrlPort = Edit(P, "UrlPort");
  UrlPort->setMaximumWidth(70);
  L->addWidget(UrlPort, 0, 3);

  auto* Tunnel = new QGroupBox(QStringLiteral("Tunnel pour la Lumo"), P);
  auto* T = new QGridLayout(Tunnel);
  T->addWidget(new QLabel(QStringLiteral("Port local"), Tunnel), 0, 0);
  LocalPort = Edit(Tunnel, "LocalPort");
  T->addWidget(LocalPort, 0, 1);
  T->addWidget(new QLabel(QStringLiteral("Destination "), Tunnel), 1, 0);
  T->addWidget(new QLabel(QStringLiteral("Ip"), Tunnel), 1, 1);
  DestIp = Edit(Tunnel, "DestIp");
  T->addWidget(DestIp, 1, 2);
  T->addWidget(new QLabel(QStringLiteral("Port:"), Tunnel), 1, 3);
  DestPort = Edit(Tunnel, "DestPort");
  DestPort->setMaximumWidth(70);
  T->addWidget(DestPort, 1, 4);
  L->addWidget(Tunnel, 1, 0, 1, 4);

  auto* Maj = new QGroupBox(QStringLiteral("Url de mise à jour"), P);
  auto* M = new QHBoxLayout(Maj);
  urlmaj = List(Maj, "urlmaj", true);
  M->addWidget(urlmaj);
  L->addWidget(Maj, 2, 0, 1, 4);

  auto* All = new QGroupBox(QStringLiteral("Raccourci (all users)"), P);
  auto* A = new QVBoxLayout(All);
  auto* Admin = Note(All, QStringLiteral("Exécution en tant qu'administrateur requis"));
  Admin->setStyleSheet("color: red; font-style: italic;");
  A->addWidget(Admin);
  SpeedButton2 = Button(All, "SpeedButton2", QStringLiteral("Sur le bureau"));
  SpeedButton6 = Button(All, "SpeedButton6", QStringLiteral("Au démarrage"));
  A->addWidget(SpeedButton2);
  A->addWidget(SpeedButton6);
  auto* User = new QGroupBox(QStringLiteral("Raccourci (Current user)"), P);
  auto* U = new QVBoxLayout(User);
  SpeedButton5 = Button(User, "SpeedButton5", QStringLiteral("Sur le bureau"));
  SpeedButton7 = Button(User, "SpeedButton7", QStringLiteral("Au démarrage"));
  U->addWidget(SpeedButton5);
  U->addWidget(SpeedButton7);
  L->addWidget(All, 3, 0, 1, 2);
  L->addWidget(User, 3, 2, 1, 2);
  L->setRowStretch(4, 1);
  return P;
}

QWidget* TVeltra_ConfigForm::BuildAccountsPage() {
  auto* Scroll = new QScrollArea;
  Scroll->setWidgetResizable(true);
  auto* Rows = new QWidget;
  auto* G = new QGridLayout(Rows);
  const QString Headings[4] = {QStringLiteral("Code utilisateur \r\nWindows"),
                               QStringLiteral("Code utilisateur\r\nTavoro Lumo/FTP"),
                               QStringLiteral("Mot de passe\r\nTavoro"),
                               QStringLiteral("Dossier de numérisation personalisé  (optionnel)")};
  for (int C = 0; C < 4; ++C) {
    // The headings are written with CR LF; the label gets plain line breaks.
    auto* H = new QLabel(QString(Headings[C]).replace("\r\n", "\n"), Rows);
    H->setStyleSheet("font-weight: bold;");
    G->addWidget(H, 0, C);
  }
  // Control names are a kind letter and a slot number, e.g. "p3" for the third password; the
  // binder binds them by these names.
  const char Kinds[4] = {'w', 'o', 'p', 'd'};
  for (int N = 1; N <= kVeltraSlotCount; ++N) {
    for (int K = 0; K < 4; ++K) {
      const std::string Name = std::string(1, Kinds[K]) + std::to_string(N);
      auto* E = new QLineEdit(Rows);
      E->setObjectName(Q(Name));
      if (Kinds[K] == 'p') E->setEchoMode(QLineEdit::Password);
      G->addWidget(E, N, K);
      // Kept by kind and slot for SlotField, in the order w, o, p, d.
      FSlots[K][N - 1] = E;
      // Only the folder column is tidied when its edit ends.
      if (Kinds[K] == 'd') connect(E, &QLineEdit::editingFinished, this, [this, E] { d1Exit(E); });
    }
  }
  // The first Windows user slot cannot be typed in and is shown greyed.
  QLineEdit* W1 = FSlots[0][0];
  W1->setReadOnly(true);
  W1->setStyleSheet("background: #d0d0d0; font-weight: bold;");
  G->setColumnStretch(3, 1);
  G->setRowStretch(kVeltraSlotCount + 1, 1);
  Scroll->setWidget(Rows);
  return Scroll;
}

QWidget* TVeltra_ConfigForm::BuildSftpPage() {
  auto* P = new QWidget;
  auto* L = new QGridLayout(P);
  L->setVerticalSpacing(4);
  L->addWidget(new QLabel(QStringLiteral("Dossier de base à vérifier"), P), 0, 0);
  baseDir = Edit(P, "baseDir");
  L->addWidget(baseDir, 0, 1, 1, 3);
  SpeedButton8 = Button(P, "SpeedButton8", QStringLiteral("…"));
  SpeedButton8->setFixedWidth(32);
  L->addWidget(SpeedButton8, 0, 4);
  SpeedButton3 = Button(P, "SpeedButton3", QStringLiteral("Créer ce dossier"));
  // Hidden until baseDirChange finds the folder missing.
  SpeedButton3->hide();
  L->addWidget(SpeedButton3, 0, 5);
  L->addWidget(new QLabel(QStringLiteral("Délai de vérification                          (sec.)"), P), 1, 0);
  delai = List(P, "delai", true);
  delai->setMinimumWidth(80);
  L->addWidget(delai, 1, 1);
  L->addWidget(new QLabel(QStringLiteral("Destruction des archives                   mois"), P), 1, 2);
  // Not editable: only the model's entries can be chosen.
  delarc = List(P, "delarc", false);
  delarc->setMinimumWidth(60);
  L->addWidget(delarc, 1, 3);
  L->setColumnStretch(1, 1);
  L->setColumnStretch(3, 1);

  GroupService = Named(new QGroupBox(QStringLiteral("Etat actuel du service"), P), "GroupService");
  auto* G = new QGridLayout(GroupService);
  G->setVerticalSpacing(3);
  Label20 = Named(new QLabel(QStringLiteral("Nom du service"), GroupService), "Label20");
  serviceName = Edit(GroupService, "serviceName");
  serviceName->setMaximumWidth(220);
  Label13 = Note(GroupService, QStringLiteral("Partie fonctionnelle uniquement si démarré en tant qu'administrateur"),
                 "Label13");
  Label13->setStyleSheet("color: red; font-style: italic;");
  G->addWidget(Label20, 0, 0);
  G->addWidget(serviceName, 0, 1);
  G->addWidget(Label13, 0, 2, 1, 2);
  Label21 = Note(GroupService,
                 QStringLiteral("Le nom de service est utilisé uniquement pour des instances multiples. Il débute "
                                "automatiquement par  PONTIL suivi du _nom de service inscrit. Laissez ce champ vide si "
                                "vous utilisez qu'une seul instance."),
                 "Label21");
  Label22 = Note(GroupService,
                 QStringLiteral("Prenez note qu'une fois installé avec un nom, il devra être désinstallé avec le même nom."),
                 "Label22");
  Label11 = Note(GroupService,
                 QStringLiteral("Cet option permet au service SFTP de se charger au démarrage de l'ordinateur, avant "
                                "l'ouverture de session,  pour effectuer le transfert des fichiers numérisés dans tous les "
                                "dossiers des comptes"),
                 "Label11");
  Label11->setStyleSheet("color: blue;");
  Label12 = Named(new QLabel(QStringLiteral("Etat du service"), GroupService), "Label12");
  Label12->setStyleSheet("font-weight: bold;");
  Label19 = Named(new QLabel(QStringLiteral("Fichier "), GroupService), "Label19");
  Label19->setStyleSheet("color: red;");
  G->addWidget(Label21, 1, 0, 1, 4);
  G->addWidget(Label22, 2, 0, 1, 4);
  G->addWidget(Label11, 3, 0, 1, 4);
  G->addWidget(Label12, 4, 0, 1, 2);
  G->addWidget(Label19, 4, 2, 1, 2);
  creer = Button(GroupService, "creer", QStringLiteral("Installer le service"));
  start = Button(GroupService, "start", QStringLiteral("Démarrer le service"));
  stop = Button(GroupService, "stop", QStringLiteral("Arrêter le service"));
  detruit = Button(GroupService, "detruit", QStringLiteral("Désinstaller le service"));
  G->addWidget(creer, 5, 0);
  G->addWidget(start, 5, 1);
  G->addWidget(stop, 5, 2);
  G->addWidget(detruit, 5, 3);
  for (int C = 0; C < 4; ++C) G->setColumnStretch(C, 1);
  L->addWidget(GroupService, 2, 0, 1, 6);
  L->setRowStretch(3, 1);
  return P;
}

QWidget* TVeltra_ConfigForm::BuildCentralPage() {
  auto* P = new QWidget;
  auto* L = new QVBoxLayout(P);
  L->addWidget(Note(P, QStringLiteral(
                           "Cet option permet de gérer plusieurs postes de numérisation à partir d'un seul fichier de "
                           "configuration. Si informé, le fichier centralisé aura préférence si il est trouvé, en tout "
                           "temps, une copie local sera faite et utilisé advenant l'impossibilité de charger le fichier "
                           "central.")));
  auto* G = new QGroupBox(QStringLiteral("Emplacement centralisé du fichier de configuration"), P);
  auto* H = new QGridLayout(G);
  centralDir = Edit(G, "centralDir");
  SpeedButton4 = Button(G, "SpeedButton4", QStringLiteral("…"));
  SpeedButton4->setFixedWidth(32);
  SpeedButton1 = Button(G, "SpeedButton1", QStringLiteral("Charger la configuration centralisée "));
  H->addWidget(centralDir, 0, 0);
  H->addWidget(SpeedButton4, 0, 1);
  H->addWidget(SpeedButton1, 1, 0, 1, 2);
  L->addWidget(G);
  L->addStretch(1);
  return P;
}

QWidget* TVeltra_ConfigForm::BuildScanPage() {
  auto* P = new QWidget;
  auto* L = new QGridLayout(P);
  L->addWidget(new QLabel(QStringLiteral("Sélection du numériseur"), P), 0, 0);
  Sources = List(P, "Sources", true);
  L->addWidget(Sources, 0, 1);
  SpeedButton11 = Button(P, "SpeedButton11", QStringLiteral("↻"));
  SpeedButton11->setFixedWidth(32);
  L->addWidget(SpeedButton11, 0, 2);
  L->addWidget(
      Note(P, QStringLiteral("Afin d'optimiser la taille des pages numérisées, la résolution et compression sont gérées "
                             "par l'application soit:\r\n   -Noir et blanc toujours par défaut avec une résolution de 300 "
                             "ppp et compression G4FAX.\r\n   -Couleur optionnel avec une résolution 150 ppp et "
                             "compression Jpeg.\r\nVeuillez considérer qu'une numérisation couleur prend 10 fois plus "
                             "d'espace que noir et blanc.")
                  .replace("\r\n", "\n")),
      1, 0, 1, 3);
  auto* G = new QGroupBox(QStringLiteral("Options générales"), P);
  auto* O = new QGridLayout(G);
  auto Box = [&](const char* Name, const QString& Caption, int Row, int Col) {
    auto* C = Named(new QCheckBox(Caption, G), Name);
    O->addWidget(C, Row, Col);
    return C;
  };
  recto = Box("recto", QStringLiteral("Recto/Verso"), 0, 0);
  vide = Box("vide", QStringLiteral("Retirer page blanche"), 1, 0);
  dialogue = Box("dialogue", QStringLiteral("Utiliser le dialogue du numériseur"), 2, 0);
  plateau = Box("plateau", QStringLiteral("Toujours utiliser le plateau"), 3, 0);
  cache = Box("cache", QStringLiteral("Numériser en arriere plan (caché)"), 0, 1);
  manual = Box("manual", QStringLiteral("Sauvegarde manuel"), 1, 1);
  autoscan = Box("autoscan",
                 QStringLiteral("Détecter présence de papier et démarrer numérisation automatiquement (toutes les 5 "
                                "secondes)"),
                 4, 0);
  // The box stays bound to its field but hidden.
  autoscan->hide();
  autoSize = Box("autoSize", QStringLiteral("Taille papier automatique"), 2, 1);
  O->addWidget(new QLabel(QStringLiteral("PPP couleur"), G), 3, 1);
  pppCouleur = List(G, "pppCouleur", false);
  O->addWidget(pppCouleur, 3, 2);
  O->addWidget(new QLabel(QStringLiteral("PPP Noir et blanc"), G), 4, 1);
  pppnb = List(G, "pppnb", false);
  O->addWidget(pppnb, 4, 2);
  L->addWidget(G, 2, 0, 1, 3);
  Ii = Named(new QWidget(P), "Ii");
  // An invisible control that only carries its name.
  Ii->hide();
  L->setRowStretch(3, 1);
  L->setColumnStretch(1, 1);
  return P;
}

QWidget* TVeltra_ConfigForm::BuildBetaPage() {
  auto* P = new QWidget;
  auto* L = new QVBoxLayout(P);
  Button1 = Button(P, "Button1", QStringLiteral("Télécharger Veltra beta"));
  Button2 = Button(P, "Button2", QStringLiteral("Télécharger Docara beta"));
  Button3 = Button(P, "Button3", QStringLiteral("Télécharger Pontil beta"));
  Progress1 = Named(new QProgressBar(P), "Progress1");
  Progress1->setValue(0);
  L->addWidget(Button1);
  L->addWidget(Button2);
  L->addWidget(Button3);
  L->addWidget(Progress1);
  L->addStretch(1);
  return P;
}

QWidget* TVeltra_ConfigForm::BuildInfoPage() {
  auto* P = new QWidget;
  auto* L = new QGridLayout(P);
  L->addWidget(Note(P, QStringLiteral("Veuillez indiquer les information de contact afin de pouvoir rejoindre le client "
                                      "en cas de problème")),
               0, 0, 1, 2);
  info = Named(new QPlainTextEdit(P), "info");
  L->addWidget(info, 1, 0, 1, 2);
  Edit1 = Edit(P, "Edit1");
  Button4 = Button(P, "Button4", QStringLiteral("go"));
  L->addWidget(Edit1, 2, 0);
  L->addWidget(Button4, 2, 1);
  return P;
}

void TVeltra_ConfigForm::BuildInstallerPanel() {
  Panel3 = Named(new QFrame(this), "Panel3");
  auto* L = new QGridLayout(Panel3);
  Label15 = Named(new QLabel(QStringLiteral("Nouvelle installation détectée"), Panel3), "Label15");
  Label15->setStyleSheet("font-weight: bold; font-size: 12pt;");
  Label16 = Named(new QLabel(QStringLiteral("Entrez le dossier d'installation"), Panel3), "Label16");
  instdos = Edit(Panel3, "instdos");
  SpeedButton9 = Button(Panel3, "SpeedButton9", QStringLiteral("…"));
  CheckBox1 = Named(new QCheckBox(QStringLiteral("Je suis à l'intérieur du RTSS"), Panel3), "CheckBox1");
  SpeedButton10 = Button(Panel3, "SpeedButton10", QStringLiteral("Installer"));
  Label17 = Named(new QLabel(QStringLiteral("Suivi de l'installation"), Panel3), "Label17");
  Memo1 = Named(new QPlainTextEdit(Panel3), "Memo1");
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  L->addWidget(Label15, 0, 0, 1, 3);
  L->addWidget(Label16, 1, 0, 1, 3);
  L->addWidget(instdos, 2, 0, 1, 2);
  L->addWidget(SpeedButton9, 2, 2);
  L->addWidget(CheckBox1, 3, 0, 1, 2);
  L->addWidget(SpeedButton10, 3, 2);
  L->addWidget(Label17, 4, 0, 1, 3);
  L->addWidget(Memo1, 5, 0, 1, 3);
  L->setRowStretch(5, 1);
  // Shown only for a new installation, in place of the body.
  Panel3->hide();
}

QLineEdit* TVeltra_ConfigForm::SlotField(char Kind, int Slot) const {
  // A slot outside 1 to kVeltraSlotCount or an unknown kind gives null; SlotField('o', 2) gives
  // FSlots[1][1].
  if (Slot < 1 || Slot > kVeltraSlotCount) return nullptr;
  switch (Kind) {
    case 'w': return FSlots[0][Slot - 1];
    case 'o': return FSlots[1][Slot - 1];
    case 'p': return FSlots[2][Slot - 1];
    case 'd': return FSlots[3][Slot - 1];
  }
  return nullptr;
}

std::string TVeltra_ConfigForm::GetCurrentUserName() const {
  // Empty when no user-name function was given.
  return FServices.UserName ? FServices.UserName() : std::string();
}

void TVeltra_ConfigForm::FillAccountList() {
  // The main window's account list comes from the slots and the logged-on user.
  if (FMain) FMain->SetAccountList(VeltraFillAccountList(FSettings.Slots(), GetCurrentUserName()));
}

void TVeltra_ConfigForm::FormCreate() {
  PageControl1->setCurrentIndex(0);
  // A load that raises is reported; the defaults are filled all the same.
  KvCrashReporter().Guard(std::string(), [this] { LoadConfig(); });
  // The defaults fill the values the load left, or those of a load that failed; Assign then pushes
  // the result to the model and its controls.
  TVeltra_ConfigValues V = FSettings.Values();
  TVeltra_SettingsStore::FillDefaults(V);
  FSettings.Assign(V);
  // The central copy lies on a share: the station starts on the local file's values meanwhile.
  if (FMode == TVeltra_StartMode::Normal) FCentral->ReadAtStart(FLoadResult);
}

void TVeltra_ConfigForm::LoadConfig() {
  // The version of the running program file, in four parts.
  if (FMain) FMain->ShowVersion("v." + GetFileVersion(std::string(), "%d.%d.%d.%d"));
  resize(width(), 370);
  TVeltra_ConfigValues V = FSettings.Values();
  // The scanners' sources are looked for beside the window; the list gets them when they come.
  const TVeltra_LoadResult R = FStore.LoadConfig(V, {});
  // The mode is kept for FormCreate, the result for the central copy's start read.
  FMode = R.Mode;
  FLoadResult = R;
  switch (R.Mode) {
    case TVeltra_StartMode::NewInstallation:
      // New installation: the values read are assigned, the body gives way to the installer panel,
      // the main window's update timer stops and the window shows; the account list and scanner
      // search are skipped.
      FSettings.Assign(V);
      FBody->hide();
      Panel3->show();
      if (FMain) FMain->StopUpdateTimer();
      show();
      return;
    case TVeltra_StartMode::Marker:
      show();
      // The checkbox case of the marker selects the second entry of both server lists; the values
      // read are not assigned here.
      if (R.Rtss) {
        FSettings.SetItemIndex(TVeltra_FieldId::UrlServer, 1);
        FSettings.SetItemIndex(TVeltra_FieldId::urlmaj, 1);
      }
      Label18->show();
      // The save sends the report: it waits until the windows and their hooks exist.
      FMarkerSavePending = true;
      return;
    case TVeltra_StartMode::Unreadable:
      // The design values stay in the model; no save replaces the file.
      show();
      FServices.Dialogs.ShowMessage(R.Error);
      return;
    case TVeltra_StartMode::Normal:
      break;
  }
  // Normal start: values assigned, scan settings and accounts applied, base folder checked, then
  // the scanner search begins.
  FSettings.Assign(V);
  LoadApplied(R);
  CheckLoadedBaseDir();
  FScanners->Find(true);
}

void TVeltra_ConfigForm::LoadApplied(const TVeltra_LoadResult& R) {
  if (FMain)
    FMain->ApplyScanSettings(R.ScanFileFound ? std::optional<bool>(true) : std::nullopt, R.MainRecto, R.MainPlateau);
  FillAccountList();
}


bool TVeltra_ConfigForm::CompleteStart() {
  // True when no marker save waits; the flag is cleared first, so a second call saves nothing.
  if (!FMarkerSavePending) return true;
  FMarkerSavePending = false;
  return sauverClick();
}

bool TVeltra_ConfigForm::sauverClick() {
  bool Saved = false;
  // A failed write goes to the general error report; the result says whether
  // the files were written, whatever a later step does.
  KvCrashReporter().Guard(std::string(), [&] { Save(Saved); });
  return Saved;
}

void TVeltra_ConfigForm::Save(bool& Saved) {
  // The application hooks the scanning program's fetch here, ahead of the write.
  if (OnBeforeSave) OnBeforeSave();
  // The share's copy is written beside the window: a share that hangs holds nothing.
  const TVeltra_SaveResult R = FStore.SaveConfig(FSettings.Values(), FServices.Dialogs,
                                                 [this](TVeltra_CentralWrite W) { FCentral->Save(std::move(W)); });
  // A refused or failed write stops here: no central notice, scan settings, account list or
  // report.
  Saved = R.Saved;
  if (!R.Saved) return;
  // The central copy learns that the local files were written.
  FCentral->Saved();
  const TVeltra_ConfigValues& V = FSettings.Values();
  if (FMain) FMain->ApplyScanSettings(R.ScanShown, V.recto, V.plateau);
  FillAccountList();
  if (FMain) FMain->SettingsSaved();
  // The report is sent last, after the main window has the new settings.
  if (OnAfterSave) OnAfterSave();
}

void TVeltra_ConfigForm::FetchScanningProgram() {
  // Passes whether a scanner source is chosen.
  FDownloads->FetchScanningProgram(!FSettings.Values().Sources.Text.empty());
}

void TVeltra_ConfigForm::d1Exit(QLineEdit* Sender) {
  const QString Tidy = Q(VeltraTidyFolder(S(Sender->text())));
  // Written only when the tidied text differs, so an unchanged field raises no change.
  if (Sender->text() != Tidy) Sender->setText(Tidy);
}

void TVeltra_ConfigForm::Button4Click() {
  // It shows stored passwords in the clear: only to whoever could read them anyway.
  if (!FServices.Shell.Administrator()) {
    FServices.Dialogs.ShowMessage(
        "Le décodage n'est possible que si le programme est démarré en tant qu'administrateur.");
    return;
  }
  // The decoded text replaces what was typed in the same field.
  Edit1->setText(Q(decodepass(S(Edit1->text()))));
}

void TVeltra_ConfigForm::cancelClick() {
  // Without a main window the application quits directly; close then stops the poll timer through
  // closeEvent.
  if (FMain) FMain->EndProgram(false);
  else QApplication::quit();
  close();
}

void TVeltra_ConfigForm::closeEvent(QCloseEvent* Event) {
  FormClose();
  QWidget::closeEvent(Event);
}

void TVeltra_ConfigForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // Shown again on the service page: its poll runs again.
  if (PageControl1->isVisible() && PageControl1->currentIndex() == 2) Timer3Timer();
}

void TVeltra_ConfigForm::hideEvent(QHideEvent* Event) {
  // Hidden, the window stops polling the service.
  Timer3->SetEnabled(false);
  QWidget::hideEvent(Event);
}

TKvElevatedStart TVeltra_ConfigForm::RunAsAdmin(const std::string& FileName, const std::vector<std::string>& Parameters,
                                                bool WindowProgram) {
  return FServices.Shell.StartElevated({FileName, Parameters}, WindowProgram);
}

TKvElevatedRun TVeltra_ConfigForm::RunAsAdmin(const std::vector<TKvCommand>& Commands) {
  // Every command list runs under the same service time limit.
  return FServices.Shell.RunElevated(Commands, kServiceCommandMs);
}

std::string TVeltra_ConfigForm::GetFileVersion(const std::string& FileName, const std::string& Format) const {
  // An empty file name reads the running program file's version.
  const std::string Path = FileName.empty() ? FServices.Folder.ProgramFile() : FileName;
  return VeltraVersionText(KvReadFileVersion(Path), Format);
}

std::string TVeltra_ConfigForm::Makeshortcut(const std::string& FileName, TKvShortcutScope RootKey,
                                             const std::string& WorkingDir, const std::vector<std::string>& Arguments,
                                             const std::string& Description, TKvShortcutPlace Location) {
  const TVeltra_ShortcutResult R =
      VeltraMakeShortcut(FileName, RootKey, WorkingDir, Arguments, Description, Location, ShortcutEnvironment());
  // A failed write shows the message; the path is returned either way.
  if (!R.Written) FServices.Dialogs.ShowMessage(R.Message);
  return R.Path;
}

void TVeltra_ConfigForm::ShortcutClick(TKvShortcutScope Scope, TKvShortcutPlace Place) {
  // The working folder is the program folder without trailing separators.
  Makeshortcut(FServices.Folder.ProgramFile(), Scope, VeltraCutTrailingSeparators(FServices.Folder.Folder()), {},
               VeltraShortcut::Description, Place);
}

void TVeltra_ConfigForm::SpeedButton2Click() { ShortcutClick(TKvShortcutScope::AllUsers, TKvShortcutPlace::Desktop); }
void TVeltra_ConfigForm::SpeedButton6Click() { ShortcutClick(TKvShortcutScope::AllUsers, TKvShortcutPlace::Startup); }
void TVeltra_ConfigForm::SpeedButton5Click() {
  ShortcutClick(TKvShortcutScope::CurrentUser, TKvShortcutPlace::Desktop);
}
void TVeltra_ConfigForm::SpeedButton7Click() {
  ShortcutClick(TKvShortcutScope::CurrentUser, TKvShortcutPlace::Startup);
}

void TVeltra_ConfigForm::RefuseFolderCharacters(const std::string& Why) {
  FServices.Dialogs.ShowMessage(VeltraConfigTexts::RefusedFolderCharacters);
  if (!Why.empty()) AddLog(Why, true);
}

void TVeltra_ConfigForm::baseDirExit() {
  const std::string Text = FSettings.Values().baseDir;
  // The message never blocks leaving the field; the text stays.
  if (!VeltraAcceptsAll(Text, TVeltra_Alphabet::FolderToCheck)) RefuseFolderCharacters(std::string());
  // The stored text goes back trimmed and without trailing separators; the model repaints the
  // field.
  FSettings.SetText(TVeltra_FieldId::baseDir, VeltraCutTrailingSeparators(VeltraTrim(Text)));
}

void TVeltra_ConfigForm::CheckLoadedBaseDir() {
  const std::string Text = FSettings.Values().baseDir;
  // The loaded folder is only checked: the message shows, the log gets the reason with the text,
  // and the value stays.
  if (!VeltraAcceptsAll(Text, TVeltra_Alphabet::FolderToCheck))
    RefuseFolderCharacters("Config- Le dossier à vérifier contient des caractères indésirables: " + Text);
}

void TVeltra_ConfigForm::baseDirChange() {
  const bool Missing = VeltraFolderIsMissing(FServices.Folder.FileSystem(), FSettings.Values().baseDir);
  // Red text and the "create" button mark a folder that does not exist.
  baseDir->setStyleSheet(Missing ? "color: red;" : "color: black;");
  SpeedButton3->setVisible(Missing);
}

void TVeltra_ConfigForm::SpeedButton3Click() {
  KvCrashReporter().Guard(std::string(), [this] {
    const TVeltra_FolderCreationResult R =
        VeltraCreateFolder(FServices.Folder.FileSystem(), FSettings.Values().baseDir);
    // Refused characters show the message and leave the field as it is.
    if (R.Outcome == TVeltra_FolderCreation::Refused) {
      RefuseFolderCharacters(std::string());
      return;
    }
    // Repainted before the failure is thrown, so a partly made folder shows its state; the throw
    // goes to the guard's error report.
    baseDirChange();
    if (R.Outcome == TVeltra_FolderCreation::Failed) throw EKvFileError(R.Error);
  });
}

void TVeltra_ConfigForm::centralDirExit() {
  FSettings.SetText(TVeltra_FieldId::centralDir, VeltraCutTrailingSeparators(VeltraTrim(FSettings.Values().centralDir)));
}

void TVeltra_ConfigForm::SpeedButton8Click() {
  // Cancelling the dialog changes nothing; a chosen folder goes through the same checks as leaving
  // the field.
  if (const auto Chosen = FServices.Dialogs.SelectFolder(VeltraTrim(FSettings.Values().baseDir))) {
    FSettings.SetText(TVeltra_FieldId::baseDir, *Chosen);
    baseDirExit();
  }
}

void TVeltra_ConfigForm::SpeedButton4Click() {
  if (const auto Chosen = FServices.Dialogs.SelectFolder(VeltraTrim(FSettings.Values().centralDir))) {
    FSettings.SetText(TVeltra_FieldId::centralDir, *Chosen);
    centralDirExit();
  }
}

void TVeltra_ConfigForm::SpeedButton1Click() {
  // The path is tidied before the central load reads it.
  centralDirExit();
  FCentral->Load();
}

void TVeltra_ConfigForm::SpeedButton11Click() { FScanners->Refresh(); }

void TVeltra_ConfigForm::UrlServerChange(int Index) {
  // Choosing the second server also selects the second update host; the first leaves the host as
  // it is.
  if (Index == 1) FSettings.SetItemIndex(TVeltra_FieldId::urlmaj, 1);
}

std::string TVeltra_ConfigForm::UpdateHost() const { return FSettings.Values().urlmaj.Text; }

void TVeltra_ConfigForm::Button1Click() { FDownloads->Beta(TVeltra_Program::Veltra); }
void TVeltra_ConfigForm::Button2Click() { FDownloads->Beta(TVeltra_Program::Docara); }
void TVeltra_ConfigForm::Button3Click() { FDownloads->Beta(TVeltra_Program::Pontil); }

void TVeltra_ConfigForm::htProgress(int64_t Total, int64_t Current) {
  // The bar counts in ints: large files in KiB.
  while (Total > INT_MAX || Current > INT_MAX) {
    Total /= 1024;
    Current /= 1024;
  }
  // Negatives count as 0; a maximum of 0 gives Qt's busy bar.
  Progress1->setMaximum(static_cast<int>(std::max<int64_t>(Total, 0)));
  Progress1->setValue(static_cast<int>(std::max<int64_t>(Current, 0)));
}

std::string TVeltra_ConfigForm::ServiceName() const { return VeltraPontil::ServiceName(FSettings.Values().serviceName); }

void TVeltra_ConfigForm::ShowServiceView(const TVeltra_ServiceView& View) {
  Label12->setText(Q(View.StateText));
  // The file line changes only when the view carries one.
  if (View.FileText) Label19->setText(Q(*View.FileText));
  Apply(start, View.Start);
  Apply(stop, View.Stop);
  Apply(detruit, View.Uninstall);
  Apply(creer, View.Install);
}

void TVeltra_ConfigForm::Timer3Timer() {
  // Polled first, then the timer is turned on for the next tick.
  FService->Poll(ServiceName());
  Timer3->SetEnabled(true);
}

void TVeltra_ConfigForm::PageControl1Change(int Index) {
  // On the service page of a visible window the poll runs at once; on any other page it stops.
  if (Index == 2 && isVisible()) Timer3Timer();
  else Timer3->SetEnabled(false);
}

void TVeltra_ConfigForm::FormClose() { Timer3->SetEnabled(false); }

void TVeltra_ConfigForm::creerClick() { FService->Act(TVeltra_ServiceAction::Install, ServiceName()); }
void TVeltra_ConfigForm::detruitClick() { FService->Act(TVeltra_ServiceAction::Uninstall, ServiceName()); }
void TVeltra_ConfigForm::startClick() { FService->Act(TVeltra_ServiceAction::Start, ServiceName()); }
void TVeltra_ConfigForm::stopClick() { FService->Act(TVeltra_ServiceAction::Stop, ServiceName()); }

void TVeltra_ConfigForm::SpeedButton9Click() {
  if (const auto Chosen = FServices.Dialogs.SelectFolder(VeltraTrim(FSettings.Values().instdos)))
    FSettings.SetText(TVeltra_FieldId::instdos, *Chosen);
}

void TVeltra_ConfigForm::SpeedButton10Click() {
  // A second press while an installation runs is ignored.
  if (FInstall->Busy()) return;
  // Off while it runs beside the window.
  SpeedButton10->setEnabled(false);
  FInstall->Install({FSettings.Values().instdos, CheckBox1->isChecked()});
}

void TVeltra_ConfigForm::Installed(const TVeltra_InstallResult& R) {
  using O = TVeltra_InstallOutcome;
  if (R.IsMessage()) {
    // These two outcomes also go to the log, with their message shown as for the others.
    if (R.Outcome == O::NotVerified || R.Outcome == O::StartFailed) AddLog("Config- " + R.Message, true);
    FServices.Dialogs.ShowMessage(R.Message);
  } else if (!R.Installed()) {
    // A failure without a message for the user goes to the general error report.
    KvCrashReporter().Report(std::string(), std::make_exception_ptr(std::runtime_error(R.Message)));
  }
  // Ends only once the installed program runs: after a refused or failed
  // start the files stay as they are and "Installer" may be pressed again.
  if (R.Outcome != O::Installed) {
    SpeedButton10->setEnabled(true);
    return;
  }
  // Done here: this instance ends and leaves the workstation to the installed one.
  QTimer::singleShot(InstallerEndMs, this, [this] {
    if (FMain) FMain->EndProgram(false);
    else QApplication::quit();
  });
}

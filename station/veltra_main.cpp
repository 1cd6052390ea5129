/*
 * Builds the frameless main window, wires its controls, timers and tray menu, and links them to
 * the tunnel, scan, update and activity-log objects it owns. The constructor builds the controls
 * first, because the update check, timer control and views hold widgets and timers. It then
 * creates the dispatcher and the worker that the tunnel, scan and update jobs run on. AddLog
 * records an entry, shows a fitted status line and scrolls the log window. EndProgram and
 * closeEvent both pass through RunBeforeEnd, which runs once and stops the worker before closing
 * the tunnel.
 */
#include "station/veltra_main.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>

#include "platform/ui/KvCrashReport.h"
#include "platform/ui/KvQtDispatcher.h"
#include "station/VeltraTunnelView.h"
#include "station/Veltra_Config.h"
#include "station/core/VeltraDroppedFiles.h"
#include "station/core/VeltraFormat.h"
#include "station/core/VeltraPasswords.h"
#include "station/core/VeltraRdpFile.h"
#include "station/core/VeltraScan.h"
#include "station/core/VeltraSettings.h"
#include "station/core/VeltraStartup.h"
#include "station/core/VeltraUpdate.h"
#include "station/core/VeltraTunnel.h"
#include "station/core/VeltraWorker.h"
#include "station/veltra_log.h"

namespace {
QString Q(const std::string& S) { return QString::fromStdString(S); }

// The tray's pictures: a disc in the tunnel's colour.
QIcon DiscIcon(const QColor& Colour) {
  // A 32-pixel disc with a two-pixel white ring; the tray starts grey and keeps green and red
  // versions as properties.
  QPixmap P(32, 32);
  P.fill(Qt::transparent);
  QPainter G(&P);
  G.setRenderHint(QPainter::Antialiasing);
  G.setBrush(Colour);
  G.setPen(QPen(Qt::white, 2));
  G.drawEllipse(3, 3, 26, 26);
  return QIcon(P);
}

// The buttons take no focus, so a click never moves keyboard focus; their look comes from the
// parent panel's kPanelStyle.
QPushButton* GlassButton(QWidget* Parent, const char* Name, const QString& Caption, const QString& Hint,
                         const QRect& Geometry) {
  auto* B = new QPushButton(Caption, Parent);
  B->setObjectName(QString::fromLatin1(Name));
  B->setToolTip(Hint);
  B->setGeometry(Geometry);
  B->setFocusPolicy(Qt::NoFocus);
  return B;
}

QLabel* WhiteLabel(QWidget* Parent, const char* Name, const QString& Text, const QRect& Geometry, bool Bold = false) {
  auto* L = new QLabel(Text, Parent);
  L->setObjectName(QString::fromLatin1(Name));
  L->setGeometry(Geometry);
  L->setStyleSheet(Bold ? "color: white; font-weight: bold;" : "color: white;");
  return L;
}

// The panels' controls: the glass buttons, a lit upper half over a darker
// lower half, on the panels only (see BuildControls).
const char* const kPanelStyle =
    "QWidget { font-family: \"Arial\"; font-size: 8pt; }"
    "QPushButton { color: white; padding: 1px 2px; border: 1px solid rgba(255, 255, 255, 110); border-radius: 6px;"
    " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgba(255, 255, 255, 95),"
    " stop:0.49 rgba(255, 255, 255, 45), stop:0.5 rgba(0, 0, 0, 35), stop:1 rgba(255, 255, 255, 35)); }"
    "QPushButton:hover { border-color: rgba(255, 255, 255, 200); }"
    "QPushButton:pressed { background: rgba(0, 0, 0, 60); }"
    "QPushButton:disabled { color: rgba(255, 255, 255, 90); border-color: rgba(255, 255, 255, 50); }";

// Paths break after their separators when they are longer than a line.
QString BreakablePaths(const QString& Text) {
  QString Out;
  for (const QChar C : Text) {
    Out += C;
    // A zero-width space after each separator gives word wrap a break point with no visible
    // change; "/srv/share/a.log" gains three.
    if (C == QLatin1Char('/') || C == QLatin1Char('\\')) Out += QChar(0x200B);
  }
  return Out;
}

bool Fits(const QFontMetrics& M, const QRect& Box, const QString& Text) {
  // The text is laid out at the box's width with room to grow downward, then both sizes are
  // compared; a word wider than the box fails on width.
  const QRect R = M.boundingRect(QRect(0, 0, Box.width(), 100000), Qt::TextWordWrap, Text);
  return R.width() <= Box.width() && R.height() <= Box.height();
}

// A label's click.
class TClickFilter : public QObject {
 public:
  TClickFilter(QObject* Owner, std::function<void()> OnClick) : QObject(Owner), FOnClick(std::move(OnClick)) {}
  bool eventFilter(QObject*, QEvent* E) override {
    // Fires on a release of any mouse button; returning false lets the label still receive the
    // event.
    if (E->type() == QEvent::MouseButtonRelease) FOnClick();
    return false;
  }

 private:
  std::function<void()> FOnClick;
};

// The update check's hold on the window's timer.
class TTimerControl : public TVeltra_Timer {
 public:
  // Forwards to the window's Timermaj, so the update check sets that timer's interval and
  // enabling.
  explicit TTimerControl(TKvTimer& T) : FTimer(T) {}
  void SetEnabled(bool Enabled) override { FTimer.SetEnabled(Enabled); }
  void SetInterval(int Ms) override { FTimer.SetInterval(Ms); }

 private:
  TKvTimer& FTimer;
};

}  // namespace

// The scan panel of the main window for the scanning program's control.
class TVeltra_ScanPanelView : public TVeltra_ScanView {
 public:
  explicit TVeltra_ScanPanelView(TVeltra_MainForm& Main) : FMain(Main) {}
  // Brace initialisation is positional, so the order couleur, legal, plateau, recto must match
  // TVeltra_ScanPanel's field order.
  TVeltra_ScanPanel Panel() override {
    return {FMain.couleur->isChecked(), FMain.legal->isChecked(), FMain.plateau->isChecked(),
            FMain.recto->isChecked()};
  }
  void SetPanel(const TVeltra_ScanPanel& P) override {
    FMain.couleur->setChecked(P.couleur);
    FMain.legal->setChecked(P.legal);
    FMain.plateau->setChecked(P.plateau);
    FMain.recto->setChecked(P.recto);
  }
  // Enabled covers both scan buttons together; the in-progress label is shown separately.
  void SetButtons(bool Enabled, bool InProgressShown) override {
    FMain.NLumo->setEnabled(Enabled);
    FMain.Nmanu->setEnabled(Enabled);
    FMain.encours->setVisible(InProgressShown);
  }
  // The watch is Timerscan, whose ticks go to the scan control's TimerscanTimer.
  void SetWatch(bool On) override { FMain.Timerscan->SetEnabled(On); }
  // Gives nothing, after logging an error, when no configured account matches the list's entry.
  std::optional<std::string> AccountFolder() override { return FMain.ChosenAccountFolder(); }

 private:
  TVeltra_MainForm& FMain;
};

TVeltra_MainForm::TVeltra_MainForm(TVeltra_Services& Services, TVeltra_Settings& Settings)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      FServices(Services),
      FSettings(Settings),
      FLog(Services.Clock),
      FImporter(Services.Folder, [this](const std::string& T, bool E) { AddLog(T, E); }) {
  setObjectName("TVeltra_MainForm");
  // The widgets and timers must exist before the objects built below take references to them.
  BuildControls();
  FUpdate = std::make_unique<TVeltra_UpdateCheck>(h1, Services.Folder, Services.Shell,
                                                  [this](const std::string& T, bool E) { AddLog(T, E); });
  FUpdateTimer = std::make_unique<TTimerControl>(*Timermaj);
  // The worker keeps the dispatcher, so the dispatcher is created first.
  FDispatcher = std::make_unique<TKvQtDispatcher>();
  FWorker = std::make_unique<TVeltra_Worker>(*FDispatcher);
  FTunnelView = std::make_unique<TVeltra_TunnelWindows>(*this);
  FTunnel = std::make_unique<TVeltra_Tunnel>(TVeltra_TunnelServices{
      Services.Folder, Settings, Services.Shell, *FTunnelView,
      [this](const std::string& T, bool E) { AddLog(T, E); }, FDispatcher.get(), FWorker.get()});
  FTunnel->LoadHostKeys();
  FScanView = std::make_unique<TVeltra_ScanPanelView>(*this);
  // The scan settings path comes from a temporary store over the program folder. The update URL is
  // read through a lambda on each call, so later settings changes are seen.
  FScan = std::make_unique<TVeltra_ScanControl>(TVeltra_ScanServices{
      Services.Folder, TVeltra_SettingsStore(Services.Folder, nullptr).ScanSettingsPath(), Services.Shell,
      Services.Windows, h1, [this] { return FSettings.Values().urlmaj.Text; }, *FScanView,
      [this](const std::string& T, bool E) { AddLog(T, E); }, FWorker.get()});
  // Every field change arrives here; only fields of an account slot go on. Those refresh the
  // list's slot numbers, and a change to the slot's 'p' field also reaches the tunnel.
  FSettingsToken = FSettings.Subscribe([this](TVeltra_Settings&, TVeltra_FieldId F) {
    if (!VeltraSlotOfField(F)) return;
    RefreshAccountSlots();
    // No connection file keeps an outdated password.
    if (F == VeltraSlotField('p', VeltraSlotOfField(F))) FTunnel->p16Change();
  });
  FormCreate();
}

TVeltra_MainForm::~TVeltra_MainForm() {
  // Nothing of the background work lands in a window being destroyed.
  FWorker->Stop();
  // Unsubscribing before the tunnel is reset means no settings change can reach a destroyed
  // tunnel.
  FormDestroy();
  FSettings.Unsubscribe(FSettingsToken);
  FTunnel.reset();
}

void TVeltra_MainForm::FormDestroy() { setAcceptDrops(false); }

void TVeltra_MainForm::BuildControls() {
  setWindowTitle(QStringLiteral("Connection sécurisé avec Tavoro - Veltra"));
  setFont(QFont("Arial", 8));
  resize(297, 402);
  // Only the window's own background: a style sheet of the window would reach
  // the message boxes opened over it too, white text on their light buttons.
  setStyleSheet("TVeltra_MainForm { background: #0b2545; }");

  // The panel style sheet sits on the panels, so the glass buttons' look stays inside them.
  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setGeometry(0, 0, 297, 311);
  Panel1->setStyleSheet(kPanelStyle);
  // The background picture.
  Image1 = new QLabel(Panel1);
  Image1->setObjectName("Image1");
  Image1->setGeometry(0, 0, 297, 311);
  Image1->setStyleSheet("background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #13315c, stop:1 #0b2545);");

  Label1 = WhiteLabel(Panel1, "Label1", QStringLiteral("Connection SSH"), QRect(10, 8, 180, 16), true);
  versio = WhiteLabel(Panel1, "versio", QStringLiteral("version"), QRect(10, 26, 180, 14));
  versio->setCursor(Qt::PointingHandCursor);
  SpeedButton5 = GlassButton(Panel1, "SpeedButton5", QStringLiteral("Réduire"), QStringLiteral("Cacher l'application"),
                             QRect(217, 6, 72, 22));
  connecter = GlassButton(Panel1, "connecter", QStringLiteral("Lumo"), QStringLiteral("Classer avec la Lumo"),
                          QRect(60, 56, 177, 60));
  // Its own style sheet enlarges only the font; the rest of its look still comes from the panel.
  connecter->setStyleSheet("font-size: 14pt; font-weight: bold;");
  Label3 = WhiteLabel(Panel1, "Label3", QStringLiteral("Veuillez sélectionner un compte "), QRect(10, 136, 277, 16));
  ComboBox1 = new QComboBox(Panel1);
  ComboBox1->setObjectName("ComboBox1");
  ComboBox1->setEditable(false);
  ComboBox1->setGeometry(10, 156, 240, 24);
  AdvGlassButton1 = GlassButton(Panel1, "AdvGlassButton1", QStringLiteral("…"),
                                QStringLiteral("Afficher le dossier des documents"), QRect(256, 154, 31, 28));
  // Three lines and two, between the account list and the buttons.
  Label2 = WhiteLabel(Panel1, "Label2", QString(), QRect(10, 186, 277, 42));
  Label4 = WhiteLabel(Panel1, "Label4", QString(), QRect(10, 229, 277, 29));
  for (QLabel* L : {Label2, Label4}) {
    L->setWordWrap(true);
    L->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  SpeedButton3 = GlassButton(Panel1, "SpeedButton3", QStringLiteral("Config."), QStringLiteral("Configuration"),
                             QRect(10, 262, 56, 40));
  SpeedButton4 = GlassButton(Panel1, "SpeedButton4", QStringLiteral("Journal"), QStringLiteral("Afficher journal"),
                             QRect(72, 262, 56, 40));
  killdocara = GlassButton(Panel1, "killdocara", QStringLiteral("Arrêt"),
                           QStringLiteral("Forcer l'arrêt  de la numérisation"), QRect(134, 262, 56, 40));
  SpeedButton1 = GlassButton(Panel1, "SpeedButton1", QStringLiteral("Quitter"), QStringLiteral("Fermer l'application"),
                             QRect(207, 262, 80, 40));

  Pnum = new QFrame(this);
  Pnum->setObjectName("Pnum");
  Pnum->setGeometry(0, 311, 297, 91);
  Pnum->setStyleSheet(kPanelStyle);
  // The panel's radial gradient, under its controls.
  Gradient1 = new QLabel(Pnum);
  Gradient1->setObjectName("Gradient1");
  Gradient1->setGeometry(0, 0, 297, 91);
  Gradient1->setStyleSheet("background: qradialgradient(cx:0.5, cy:0.5, radius:0.8, fx:0.5, fy:0.5, "
                           "stop:0 #1d4e89, stop:1 #0b2545);");
  auto Box = [&](const char* Name, const QString& Caption, int X, int Width) {
    auto* C = new QCheckBox(Caption, Pnum);
    C->setObjectName(QString::fromLatin1(Name));
    C->setGeometry(X, 4, Width, 20);
    // A white caption on the panel; the tick keeps the dark text colour of
    // its white box (a style sheet's colour would paint it white too).
    QPalette P = C->palette();
    P.setColor(QPalette::WindowText, Qt::white);
    P.setColor(QPalette::Text, QColor("#0b2545"));
    P.setColor(QPalette::Base, Qt::white);
    C->setPalette(P);
    return C;
  };
  couleur = Box("couleur", QStringLiteral("Couleur"), 6, 68);
  recto = Box("recto", QStringLiteral("Recto/verso"), 76, 88);
  legal = Box("legal", QStringLiteral("Légal"), 166, 56);
  plateau = Box("plateau", QStringLiteral("Plateau"), 224, 70);
  NLumo = GlassButton(Pnum, "NLumo", QStringLiteral("Numérisation Automatique"),
                      QStringLiteral("Numériser et savegarde automatique"), QRect(4, 28, 143, 40));
  // NLumoClick reads this tag: 1 means the manual scan, and anything else the automatic one.
  NLumo->setProperty("tag", 0);
  Nmanu = GlassButton(Pnum, "Nmanu", QStringLiteral("Numérisation Manuelle     ."),
                      QStringLiteral("Numériser et permettre de gérer manuellement la finalité"), QRect(150, 28, 143, 40));
  Nmanu->setProperty("tag", 1);
  encours = WhiteLabel(Pnum, "encours", QStringLiteral("Numérisation en cours..."), QRect(8, 70, 200, 16));
  // The scan panel stays hidden until ApplyScanSettings shows it.
  encours->hide();
  Pnum->hide();

  // A hidden editor holding the built-in template's lines joined by newlines.
  Memordp = new QPlainTextEdit(this);
  Memordp->setObjectName("Memordp");
  QStringList Template;
  for (const std::string& L : VeltraRdpBuiltInTemplate()) Template << QString::fromStdString(L);
  Memordp->setPlainText(Template.join('\n'));
  Memordp->hide();

  // Only the grey picture is applied here; the other two are stored as dynamic properties.
  RxTrayIcon1 = new QSystemTrayIcon(DiscIcon(QColor("#7f8c8d")), this);
  RxTrayIcon1->setObjectName("RxTrayIcon1");
  RxTrayIcon1->setToolTip(QStringLiteral("Tavoro-Veltra"));
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  auto Item = [&](const char* Name, const QString& Caption) {
    QAction* A = PopupMenu1->addAction(Caption);
    A->setObjectName(QString::fromLatin1(Name));
    return A;
  };
  Ouvrir1 = Item("Ouvrir1", QStringLiteral("Ouvrir"));
  PopupMenu1->addSeparator();
  DemarrerLumo1 = Item("DemarrerLumo1", QStringLiteral("Demarrer Lumo "));
  PopupMenu1->addSeparator();
  AficherLog1 = Item("AficherLog1", QStringLiteral("Afficher état"));
  Configuration1 = Item("Configuration1", QStringLiteral("Configuration"));
  PopupMenu1->addSeparator();
  Fermer1 = Item("Fermer1", QStringLiteral("Fermer"));
  RxTrayIcon1->setContextMenu(PopupMenu1);
  // Icon 0: tunnel open, icon 1: tunnel closed.
  RxTrayIcon1->setProperty("icon0", DiscIcon(QColor("#27ae60")));
  RxTrayIcon1->setProperty("icon1", DiscIcon(QColor("#c0392b")));

  // Timerscan is built with false, unlike the others, and runs only when the scan control turns
  // its watch on.
  Timerstart = new TKvTimer(this, "Timerstart", 2000, true);
  Timermaj = new TKvTimer(this, "Timermaj", VeltraUpdateSchedule::FirstMs, true);
  Timermaj->OnTimer = [this](TKvTimer*) { TimermajTimer(); };
  // The filter is owned by the label and turns any release on it into versioClick.
  versio->installEventFilter(new TClickFilter(versio, [this] { versioClick(); }));
  Timerlog = new TKvTimer(this, "Timerlog", 5000, true);
  Timerscan = new TKvTimer(this, "Timerscan", 2000, false);
  Timerstart->OnTimer = [this](TKvTimer*) { TimerstartTimer(); };
  Timerlog->OnTimer = [this](TKvTimer*) { TimerlogTimer(); };
  Timerscan->OnTimer = [this](TKvTimer*) { TimerscanTimer(); };

  connect(connecter, &QPushButton::clicked, this, [this] { connecterClick(); });
  connect(DemarrerLumo1, &QAction::triggered, this, [this] { connecterClick(); });
  connect(SpeedButton5, &QPushButton::clicked, this, [this] { SpeedButton5Click(); });
  connect(SpeedButton4, &QPushButton::clicked, this, [this] { SpeedButton4Click(); });
  connect(SpeedButton3, &QPushButton::clicked, this, [this] { SpeedButton3Click(); });
  connect(SpeedButton1, &QPushButton::clicked, this, [this] { SpeedButton1Click(); });
  connect(Ouvrir1, &QAction::triggered, this, [this] { Ouvrir1Click(); });
  connect(AficherLog1, &QAction::triggered, this, [this] { AficherLog1Click(); });
  connect(Configuration1, &QAction::triggered, this, [this] { Configuration1Click(); });
  connect(Fermer1, &QAction::triggered, this, [this] { Fermer1Click(); });
  connect(NLumo, &QPushButton::clicked, this, [this] { NLumoClick(NLumo); });
  connect(Nmanu, &QPushButton::clicked, this, [this] { NLumoClick(Nmanu); });
  connect(killdocara, &QPushButton::clicked, this, [this] { killdocaraClick(); });
  connect(AdvGlassButton1, &QPushButton::clicked, this, [this] { AdvGlassButton1Click(); });
  // A single click or a double click opens the window; a context click leaves the menu to the
  // tray.
  connect(RxTrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason R) {
    if (R == QSystemTrayIcon::Trigger || R == QSystemTrayIcon::DoubleClick) RxTrayIcon1Click();
  });
  // On X11 it docks as soon as a tray host runs, also one that starts later.
  if (QSystemTrayIcon::isSystemTrayAvailable() || QGuiApplication::platformName() == QLatin1String("xcb"))
    RxTrayIcon1->show();
}

// Tries three forms in turn: the full text, the text with break points after separators, then a
// shortened start with an ellipsis. The full text is always the tooltip.
void VeltraShowFitted(QLabel* Label, const std::string& Text) {
  const QString Full = Q(Text);
  Label->setToolTip(Full);
  Label->ensurePolished();  // the style sheet's font
  const QFontMetrics M(Label->font());
  const QRect Box = Label->contentsRect();
  QString Shown = Full;
  if (!Fits(M, Box, Shown)) Shown = BreakablePaths(Full);
  if (!Fits(M, Box, Shown)) {
    // The longest start that fits with "…", cut after its last blank or
    // separator unless that gives away more than a third of it (one long word).
    // A few lines hold a few hundred characters: a long entry (up to 10000)
    // is measured no further, by halves.
    const QString Breakable = BreakablePaths(Full.left(1000));
    // The search keeps the invariant that Most characters plus the ellipsis fit and Over
    // characters do not; Over starts one past the length. If 120 of 300 fit, it ends at 120 and
    // 121.
    int Most = 0, Over = Breakable.size() + 1;
    while (Over - Most > 1) {
      const int Mid = (Most + Over) / 2;
      if (Fits(M, Box, Breakable.left(Mid) + QChar(0x2026))) Most = Mid;
      else Over = Mid;
    }
    int Cut = Most;
    // The walk stops at the last blank, or the last point just after a break mark, below Most. It
    // cuts there only if that keeps two thirds. With Most 120, a blank at 90 gives 270 >= 240, a
    // cut at 90; a blank at 70 keeps 120.
    for (int I = std::min(Most, static_cast<int>(Breakable.size()) - 1); I > 0; --I)
      if (Breakable[I] == QLatin1Char(' ') || Breakable[I - 1] == QChar(0x200B)) {
        if (I * 3 >= Most * 2) Cut = I;
        break;
      }
    Shown = Breakable.left(Cut);
    while (Shown.endsWith(QLatin1Char(' ')) || Shown.endsWith(QChar(0x200B))) Shown.chop(1);
    Shown += QChar(0x2026);
  }
  Label->setText(Shown);
}

// Either form may be null; every handler that opens one checks first.
void TVeltra_MainForm::SetForms(TVeltra_ConfigForm* Config, TVeltra_logForm* Log) {
  FConfig = Config;
  FLogForm = Log;
}

void TVeltra_MainForm::FormCreate() {
  PlaceWindow();
  setAcceptDrops(true);  // dropped PDF files (WMDropFiles)
  VeltraSetProcessFormats();
}

// Sets the bottom-right corner 20 pixels from the right and 60 from the bottom. A 1920×1080 screen
// with a 297×402 window gives (1603, 618).
void TVeltra_MainForm::PlaceWindow() {
  const QScreen* S = QGuiApplication::primaryScreen();
  if (!S) return;
  const QRect G = S->geometry();
  move(G.width() - width() - 20, G.height() - height() - 60);
}

void TVeltra_MainForm::ShowScanPanel(bool Shown) {
  Pnum->setVisible(Shown);
  // Showing grows the window to 500 pixels high; hiding leaves the height as it is.
  if (Shown) resize(width(), 500);
}

void TVeltra_MainForm::ApplyScanSettings(std::optional<bool> Shown, std::optional<bool> Recto,
                                         std::optional<bool> Plateau) {
  // Each optional applies only when set; showing or hiding places the window again because its
  // height may have changed.
  if (Shown) {
    ShowScanPanel(*Shown);
    PlaceWindow();
  }
  if (Recto) recto->setChecked(*Recto);
  if (Plateau) plateau->setChecked(*Plateau);
}

void TVeltra_MainForm::ShowVersion(const std::string& Text) { versio->setText(Q(Text)); }

void TVeltra_MainForm::StopUpdateTimer() { Timermaj->SetEnabled(false); }

void TVeltra_MainForm::SettingsSaved() {
  // A save may change the central folder, so the log window lists files again.
  if (FLogForm) FLogForm->PointFileList();
}

void TVeltra_MainForm::SendReport() { FUpdate->StartReport(*FWorker, VeltraUpdateSettings(FSettings.Values())); }

void TVeltra_MainForm::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  // The scan panel takes the window's height below the top panel.
  Pnum->setGeometry(0, Panel1->height(), width(), std::max(91, height() - Panel1->height()));
  Gradient1->setGeometry(0, 0, Pnum->width(), Pnum->height());
}

void TVeltra_MainForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // FShown limits FormShow to the first show; showing again after a hide does nothing here.
  if (!FShown) {
    FShown = true;
    FormShow();
  }
}

void TVeltra_MainForm::FormShow() {
  // Started with arguments, the window opens the configuration window to its left, bottom-aligned
  // and clamped at 0.
  if (!FServices.Args.empty() && FConfig) {
    FConfig->move(std::max(0, x() - FConfig->width() - 10), std::max(0, y() + height() - FConfig->height()));
    FConfig->show();
  }
}

void TVeltra_MainForm::TimerstartTimer() {
  // When the signal in the program folder is consumed, the window is opened.
  if (VeltraConsumeSignal(FServices.Folder)) Ouvrir1Click();
}

void TVeltra_MainForm::TimerlogTimer() {
  // The timer is off during the import tick and back on after, so the next interval counts from
  // the tick's end. The tick runs under the crash reporter's Guard.
  Timerlog->SetEnabled(false);
  KvCrashReporter().Guard(std::string(), [this] { FImporter.Tick(); });
  Timerlog->SetEnabled(true);
}

void TVeltra_MainForm::TimermajTimer() {
  FUpdate->StartTimermaj(*FWorker, *FUpdateTimer, VeltraUpdateSettings(FSettings.Values()));
}

void TVeltra_MainForm::versioClick() {
  FUpdate->StartSupportTool(*FWorker, [this](const TVeltra_StartResult& R) {
    // Only a non-empty message is logged, and always as an error.
    if (!R.Message.empty()) AddLog(R.Message, true);
  });
}

void TVeltra_MainForm::AddLog(const std::string& Msg, bool IsError) {
  // The stored entry returned by Add gives the status text and its colour. A throw while fitting
  // is swallowed, so the log window still scrolls.
  const TVeltra_LogEntry& E = FLog.Add(Msg, IsError);
  try {
    VeltraShowFitted(Label2, TVeltra_ActivityLog::StatusText(E));
    Label2->setStyleSheet(TVeltra_ActivityLog::StatusIsRed(E) ? "color: red;" : "color: white;");
  } catch (...) {
  }
  if (FLogForm) FLogForm->ScrollToNewest();
}

// The global qualifier picks the free functions of the same names instead of these members.
std::string TVeltra_MainForm::encodepass(const std::string& Text) const { return ::encodepass(Text); }
std::string TVeltra_MainForm::decodepass(const std::string& Text) const { return ::decodepass(Text); }

void TVeltra_MainForm::SetAccountList(const TVeltra_AccountList& List) {
  ComboBox1->clear();
  // Each item carries its slot number as data; Selected is applied after the list is filled.
  for (const auto& E : List.Entries) ComboBox1->addItem(Q(E.Text), E.Slot);
  ComboBox1->setCurrentIndex(List.Selected);
}

int TVeltra_MainForm::SelectedSlot() const {
  const QVariant V = ComboBox1->currentData();
  // Gives 0 when the current item has no data, as with an empty list.
  return V.isValid() ? V.toInt() : 0;
}

void TVeltra_MainForm::RefreshAccountSlots() {
  for (int I = 0; I < ComboBox1->count(); ++I) {
    // Each item's slot is resolved again from its text against the current slots, and only changed
    // ones are written.
    const int Slot = VeltraSlotOfEntry(FSettings.Slots(), ComboBox1->itemText(I).toStdString(),
                                       ComboBox1->itemData(I).toInt());
    if (Slot != ComboBox1->itemData(I).toInt()) ComboBox1->setItemData(I, Slot);
  }
}

int TVeltra_MainForm::ChosenAccountSlot() const {
  // The stored slot is passed as a hint, or 0 when nothing is current; a result of 0 means no
  // account.
  const int Own = ComboBox1->currentIndex() >= 0 ? SelectedSlot() : 0;
  return VeltraSlotOfEntry(FSettings.Slots(), ComboBox1->currentText().toStdString(), Own);
}

std::optional<std::string> TVeltra_MainForm::ChosenAccountFolder() {
  const int Slot = ChosenAccountSlot();
  if (Slot == 0) {
    const std::string Entry = ComboBox1->currentText().toStdString();
    // An empty entry and an unmatched entry get different messages; both are logged as errors.
    AddLog(Entry.empty() ? "Veuillez choisir un compte"
                         : "Aucun compte configur\xC3\xA9 ne correspond \xC3\xA0 \"" + Entry + "\"",
           true);
    return std::nullopt;
  }
  return VeltraAccountFolder(FSettings.Slots(), FSettings.Values().baseDir, Slot);
}

void TVeltra_MainForm::SpeedButton5Click() { hide(); }

void TVeltra_MainForm::Ouvrir1Click() {
  show();
  if (isMinimized()) showNormal();
}

void TVeltra_MainForm::RxTrayIcon1Click() {
  Ouvrir1Click();
  raise();
  activateWindow();
}

void TVeltra_MainForm::SpeedButton4Click() {
  if (!FLogForm) return;
  FLogForm->show();
  FLogForm->raise();
}

void TVeltra_MainForm::AficherLog1Click() { SpeedButton4Click(); }

void TVeltra_MainForm::Configuration1Click() {
  if (!FConfig) return;
  FConfig->show();
  FConfig->raise();
}

void TVeltra_MainForm::SpeedButton3Click() {
  // The consent is waited for beside the windows; a second press meanwhile does nothing.
  TKvShell* Shell = &FServices.Shell;
  const TKvCommand Program{FServices.Folder.Path("veltra.exe"), {"-admin"}};
  // Shell and Program are copied into the job, and the cancel handle lets Stop end the consent
  // wait; the landing runs on the user-interface thread.
  FWorker->Start("restart-elevated", [this, Shell, Program](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
    const TKvElevatedStart R = Shell->StartElevated(Program, true, Job.CancelHandle());
    return [this, R] {
      // This instance ends only when its elevated successor runs.
      if (R.Result != TKvElevation::Accepted) {
        const std::string Text = "Red\xC3\xA9marrage en tant qu'administrateur " +
                                 std::string(KvElevationText(R.Result)) + (R.Error.empty() ? "" : ": " + R.Error);
        AddLog(Text, true);
        FServices.Dialogs.ShowMessage(Text);
        return;
      }
      AddLog("Red\xC3\xA9marrage en tant qu'administrateur pour la configuration");
      // EndProgram(false) quits without closing this window itself.
      EndProgram(false);
    };
  });
}

void TVeltra_MainForm::SpeedButton1Click() {
  // The connections are the tunnel's, whatever the log window shows.
  if (FTunnel->ConnectionCount() > 0 &&
      !FServices.Dialogs.ConfirmYesNo("Des connections sont en cours... Fermer malgré tout?", "Confirmation"))
    return;
  EndProgram(true);
}

void TVeltra_MainForm::Fermer1Click() { EndProgram(true); }

void TVeltra_MainForm::connecterClick() {
  // An empty entry goes to the tunnel as slot 0 without resolving any account.
  const int Slot = ComboBox1->currentText().isEmpty() ? 0 : ChosenAccountSlot();
  FTunnel->connecterClick(Slot);
}

void TVeltra_MainForm::NLumoClick(QObject* Sender) {
  // A tag of 1 starts the manual scan; a null Sender or any other tag starts the automatic one.
  FScan->NLumoClick(Sender && Sender->property("tag").toInt() == 1);
}

void TVeltra_MainForm::TimerscanTimer() { FScan->TimerscanTimer(); }
void TVeltra_MainForm::killdocaraClick() { FScan->killdocaraClick(); }
void TVeltra_MainForm::AdvGlassButton1Click() { FScan->AdvGlassButton1Click(); }

void TVeltra_MainForm::WMDropFiles(const std::vector<std::string>& Files) {
  // Only PDF files are taken: without one there is nothing to refuse.
  if (std::none_of(Files.begin(), Files.end(), VeltraIsPdfFile)) return;
  const std::optional<std::string> Folder = ChosenAccountFolder();
  // ChosenAccountFolder has already logged why there is no folder.
  if (!Folder) return;
  VeltraCopyDroppedFiles(FServices.Folder.FileSystem(), Files, *Folder,
                         [this](const std::string& T, bool E) { AddLog(T, E); });
}

void TVeltra_MainForm::dragEnterEvent(QDragEnterEvent* Event) {
  // Any URLs are accepted here; dropEvent and WMDropFiles filter them later.
  if (Event->mimeData()->hasUrls()) Event->acceptProposedAction();
}

void TVeltra_MainForm::dragMoveEvent(QDragMoveEvent* Event) {
  if (Event->mimeData()->hasUrls()) Event->acceptProposedAction();
}

void TVeltra_MainForm::dropEvent(QDropEvent* Event) {
  QWidget::dropEvent(Event);
  std::vector<std::string> Files;
  for (const QUrl& U : Event->mimeData()->urls())
    if (U.isLocalFile()) Files.push_back(U.toLocalFile().toStdString());
  Event->acceptProposedAction();
  WMDropFiles(Files);
}

void TVeltra_MainForm::RunBeforeEnd() {
  if (FEnding) return;
  // The flag makes this one-shot, since close() from EndProgram leads back here through
  // closeEvent.
  FEnding = true;
  // Transfers and waits beside the windows are cancelled, and a slow host
  // holds the way out for a bounded time at most; nothing of them lands.
  FWorker->Stop();
  // The tunnel is closed while every window still exists.
  KvCrashReporter().Guard(std::string(), [this] { FTunnel->Close(); });
  // The callback runs under the same Guard as the tunnel's close.
  if (OnBeforeEnd) KvCrashReporter().Guard(std::string(), OnBeforeEnd);
}

void TVeltra_MainForm::EndProgram(bool CloseMainWindow) {
  if (FEnding) return;
  RunBeforeEnd();
  // close() triggers closeEvent, where RunBeforeEnd returns at once and FormClose deletes the
  // connection files.
  if (CloseMainWindow) close();
  QApplication::quit();
}

void TVeltra_MainForm::closeEvent(QCloseEvent* Event) {
  // A close that no way out started (the window manager's) ends the same way.
  RunBeforeEnd();
  FormClose();
  QWidget::closeEvent(Event);
}

void TVeltra_MainForm::FormClose() {
  // Runs on every close of this window, including the one from EndProgram(true).
  FTunnel->DeleteConnectionFiles();
  // Closing the main window ends the program.
  QApplication::quit();
}

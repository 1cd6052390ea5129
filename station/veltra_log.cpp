/*
 * Builds the log window and keeps it in step with the main window's activity log and a folder
 * listing. The constructor lays out the connections list, a button bar, and the file list beside
 * the activity list. It then copies the entries already logged and installs two callbacks on the
 * log: one adds a row for each new entry, the other removes the top row when the oldest entry
 * goes. The file list is read on the worker's FileListLane, and only the newest request's landing
 * fills it. The open button joins FFileDir with the selected name.
 */
#include "station/veltra_log.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "station/core/VeltraDocuments.h"
#include "station/core/VeltraIniLines.h"
#include "station/core/VeltraLogImport.h"
#include "station/core/VeltraSettings.h"
#include "station/core/VeltraText.h"
#include "station/veltra_main.h"

namespace {
QString Q(const std::string& S) { return QString::fromStdString(S); }

// Draws a 16×16 round badge with a centred white mark on a transparent background, leaving a
// one-pixel margin around the disc.
QIcon Badge(const QColor& Colour, const QString& Mark) {
  QPixmap P(16, 16);
  P.fill(Qt::transparent);
  QPainter G(&P);
  G.setRenderHint(QPainter::Antialiasing);
  G.setBrush(Colour);
  G.setPen(Qt::NoPen);
  G.drawEllipse(1, 1, 14, 14);
  G.setPen(Qt::white);
  QFont F("Arial", 8, QFont::Bold);
  G.setFont(F);
  G.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, Mark);
  return QIcon(P);
}

// Builds a flat, read-only, row-selecting tree used as a multi-column list; Widths gives wanted
// widths in column order.
QTreeWidget* ReportList(QWidget* Parent, const char* Name, const QStringList& Columns, const QList<int>& Widths) {
  auto* L = new QTreeWidget(Parent);
  L->setObjectName(QString::fromLatin1(Name));
  L->setColumnCount(Columns.size());
  L->setHeaderLabels(Columns);
  // A column is never narrower than its heading.
  L->ensurePolished();
  QHeaderView* H = L->header();
  for (int I = 0; I < Widths.size(); ++I) L->setColumnWidth(I, std::max(Widths[I], H->sectionSizeHint(I)));
  L->setRootIsDecorated(false);
  L->setSelectionBehavior(QAbstractItemView::SelectRows);
  L->setEditTriggers(QAbstractItemView::NoEditTriggers);
  L->setUniformRowHeights(true);
  return L;
}
}  // namespace

// The window has no parent, so it shows and hides apart from the main window; the activity log
// held in FLog must outlive it.
TVeltra_logForm::TVeltra_logForm(TVeltra_Services& Services, TVeltra_MainForm& Main, const TVeltra_Settings& Settings)
    : QWidget(nullptr, Qt::Window), FServices(Services), FMain(Main), FLog(Main.ActivityLog()), FSettings(Settings) {
  setObjectName("TVeltra_logForm");
  setWindowTitle(QStringLiteral("Tavoro-Veltra Journalisation"));
  setFont(QFont("Arial", 8));
  resize(797, 506);
  // Index 0 is the information badge and index 1 the error badge; AppendRow chooses between them
  // by the entry's Image.
  FImages[0] = Badge(QColor("#2e86c1"), "i");
  FImages[1] = Badge(QColor("#c0392b"), "!");

  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->setSpacing(0);
  lvConnections = ReportList(this, "lvConnections",
                             {"Host", "Incoming (socket)", "Outgoing (socket)", "Incoming (channel)",
                              "Outgoing (channel)", "Socket state", "Channel state"},
                             {100, 85, 85, 85, 85, 70, 70});
  // The connections list keeps a fixed height, and the stretch given to the lists row sends all
  // extra height to the activity list.
  lvConnections->setFixedHeight(80);
  Layout->addWidget(lvConnections);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  auto* Bar = new QHBoxLayout(Panel1);
  Bar->setContentsMargins(4, 4, 4, 4);
  Button2 = new QPushButton(QStringLiteral("Visualiser log Sftp"), Panel1);
  Button2->setObjectName("Button2");
  CheckBox1 = new QCheckBox(QStringLiteral("Auto scroll"), Panel1);
  CheckBox1->setObjectName("CheckBox1");
  CheckBox1->setChecked(true);
  SpeedButton1 = new QPushButton(QStringLiteral("Sauver sur Veltra.log"), Panel1);
  SpeedButton1->setObjectName("SpeedButton1");
  cancel = new QPushButton(QStringLiteral("Fermer"), Panel1);
  cancel->setObjectName("cancel");
  Bar->addWidget(Button2);
  Bar->addWidget(CheckBox1);
  Bar->addWidget(SpeedButton1);
  Bar->addStretch(1);
  Bar->addWidget(cancel);
  Layout->addWidget(Panel1);

  auto* Lists = new QHBoxLayout;
  Lists->setSpacing(0);
  FileListBox1 = new QListWidget(this);
  FileListBox1->setObjectName("FileListBox1");
  FileListBox1->setFixedWidth(145);
  FileListBox1->setSelectionBehavior(QAbstractItemView::SelectRows);
  FileListBox1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvLog = ReportList(this, "lvLog", {"Time", "Event"}, {130, 1000});
  Lists->addWidget(FileListBox1);
  Lists->addWidget(lvLog, 1);
  Layout->addLayout(Lists, 1);

  // The save button is SpeedButton1, wired to Button1Click; Button2 is the open button.
  connect(SpeedButton1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(cancel, &QPushButton::clicked, this, [this] { cancelClick(); });
  // Escape hides the window like the close button, so both lists keep filling.
  auto* Esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(Esc, &QShortcut::activated, this, [this] { cancelClick(); });

  if (const QScreen* S = screen()) move(S->geometry().center() - rect().center());

  // Entries logged before this window existed (the settings load) come first.
  for (const auto& E : FLog.Entries()) AppendRow(E);
  // Rows are appended in the log's order, so row 0 is always the oldest entry and deleting it
  // keeps rows and entries one to one.
  FLog.OnAdded = [this](const TVeltra_LogEntry& E) { AppendRow(E); };
  FLog.OnOldestRemoved = [this] { delete lvLog->takeTopLevelItem(0); };
  PointFileList();
}

// Clearing the callbacks stops the activity log from calling into a destroyed window.
TVeltra_logForm::~TVeltra_logForm() {
  FLog.OnAdded = nullptr;
  FLog.OnOldestRemoved = nullptr;
}

void TVeltra_logForm::AppendRow(const TVeltra_LogEntry& E) {
  auto* Row = new QTreeWidgetItem(QStringList{Q(E.Caption), Q(E.Event)});
  // Any Image other than 1 shows the information badge; the raw value stays under UserRole.
  Row->setIcon(0, FImages[E.Image == 1 ? 1 : 0]);
  Row->setData(0, Qt::UserRole, E.Image);
  lvLog->addTopLevelItem(Row);
}

void TVeltra_logForm::ScrollToNewest() {
  if (CheckBox1->isChecked()) lvLog->scrollToBottom();
}

// Every show, including each reopening after a hide, reads the file list again.
void TVeltra_logForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  FormShow();
}

void TVeltra_logForm::FormShow() { PointFileList(); }

std::string TVeltra_logForm::CentralDir() const { return VeltraTrim(FSettings.Values().centralDir); }

void TVeltra_logForm::PointFileList() {
  const std::string Central = CentralDir();
  const std::string Dir = Central.empty() ? FServices.Folder.Folder() : KvIncludeTrailingSep(Central);
  // StartOrReplace keeps only the newest waiting listing. For example, with request 3 running and
  // 4 kept, 3 lands while FListAsked is already 4 and is dropped; then 4 runs and fills the list.
  const int Asked = ++FListAsked;
  TKvFileSystem* Fs = &FServices.Folder.FileSystem();
  // The job body uses only Fs, Dir and Asked; this is used only in the landing, on the
  // user-interface thread.
  FMain.Worker().StartOrReplace(FileListLane, [this, Fs, Dir, Asked](TVeltra_Job&) -> TVeltra_Worker::TLanding {
    std::vector<std::string> Names;
    Fs->ListDir(Dir, [&](const TKvDirEntry& E) {
      // The test is case-blind, so "a.LOG" is kept, while ".log" alone is not, since its size 4 is
      // not above 4.
      if (E.IsRegularFile && E.Name.size() > 4 && KvSameNameIgnoringCase(E.Name.substr(E.Name.size() - 4), ".log"))
        Names.push_back(E.Name);
      // Returning false ends the walk, which caps the list at 10000 names.
      return Names.size() < 10000;
    });
    std::sort(Names.begin(), Names.end(),
              [](const std::string& A, const std::string& B) { return VeltraUpperAscii(A) < VeltraUpperAscii(B); });
    return [this, Dir, Asked, Names = std::move(Names)] {
      // A listing asked for since is still to come.
      if (Asked == FListAsked) ShowFileList(Dir, Names);
    };
  });
}

void TVeltra_logForm::ShowFileList(const std::string& Dir, const std::vector<std::string>& Names) {
  const QListWidgetItem* Item = FileListBox1->currentItem();
  // Only a selected item in the same folder is kept; listing another folder drops the choice.
  const QString Chosen = Item && Item->isSelected() && Dir == FFileDir ? Item->text() : QString();
  FFileDir = Dir;
  FileListBox1->clear();
  for (const auto& N : Names) FileListBox1->addItem(Q(N));
  if (Chosen.isEmpty()) return;
  const auto Same = FileListBox1->findItems(Chosen, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (!Same.isEmpty()) FileListBox1->setCurrentItem(Same.front());
}

std::string TVeltra_logForm::SavedLogPath(const TKvDateTime& Now) const {
  TVeltra_SettingsStore Store(FServices.Folder, nullptr);
  return Store.SavedLogPath(VeltraSavedLogStamp(Now));
}

void TVeltra_logForm::Button1Click() {
  TVeltra_IniLines L;
  L.Lines = FLog.SaveLines();
  // A failed write raises to the crash reporter.
  L.Save(FServices.Folder.FileSystem(), SavedLogPath(FServices.Clock.Now()));
}

// Does nothing unless an item is both current and selected.
void TVeltra_logForm::Button2Click() {
  QListWidgetItem* Item = FileListBox1->currentItem();
  if (!Item || !Item->isSelected()) return;
  // In the folder of the list the user chose from.
  const std::string Path = KvJoinPath(FFileDir, Item->text().toStdString());
  // The desktop's handler for the file opens it, whatever its mode, beside
  // the windows, and only through links of this account or root's.
  VeltraOpenFileDocument(&FMain.Worker(), FServices.Folder.FileSystem(), FServices.Shell, Path,
                         [this](const std::string& Error) {
                           if (!Error.empty()) FMain.AddLog(Error, true);
                         });
}

// Hiding rather than closing keeps the window and its log callbacks alive.
void TVeltra_logForm::cancelClick() { hide(); }

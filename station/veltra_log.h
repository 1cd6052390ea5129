#pragma once
// The log window: the tunnel's forwarded connections, the activity list (the
// newest 2000 entries) and the list of log files with the button that opens
// one. Closing it only hides it; both lists keep filling.
#include <QWidget>
#include <string>
#include <vector>

#include "station/VeltraServices.h"
#include "station/core/VeltraActivityLog.h"
#include "station/core/VeltraSettingsModel.h"

class QCheckBox;
class QFrame;
class QListWidget;
class QPushButton;
class QTreeWidget;
class TVeltra_MainForm;
class TVeltra_SettingsStore;

class TVeltra_logForm : public QWidget {
  Q_OBJECT
 public:
  // The activity log is the main window's (AddLog).
  TVeltra_logForm(TVeltra_Services& Services, TVeltra_MainForm& Main, const TVeltra_Settings& Settings);
  ~TVeltra_logForm() override;

  // The file list's mask: the central folder's "*.log" when one is set, else
  // the program folder's; the list is read again beside the window (the
  // central folder lies on a share) and filled when it comes, the newest
  // asked for counting, the selected name kept.
  void PointFileList();
  // The folder of the list shown; what the open button opens is there.
  std::string FileListDir() const { return FFileDir; }
  static constexpr const char* FileListLane = "log-files";
  // Scrolls the activity list to its newest row when "Auto scroll" is ticked.
  void ScrollToNewest();
  // The saved activity log's path for a time.
  std::string SavedLogPath(const TKvDateTime& Now) const;

  void FormShow();
  void Button1Click();  // save the activity list
  void Button2Click();  // open the selected log file (a document: never run)
  void cancelClick();

  QTreeWidget* lvConnections;
  QFrame* Panel1;
  QPushButton* Button2;
  QCheckBox* CheckBox1;
  QPushButton* SpeedButton1;
  QPushButton* cancel;
  QListWidget* FileListBox1;
  QTreeWidget* lvLog;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void AppendRow(const TVeltra_LogEntry& E);
  TVeltra_Services& FServices;
  TVeltra_MainForm& FMain;
  TVeltra_ActivityLog& FLog;
  const TVeltra_Settings& FSettings;
  std::string CentralDir() const;
  void ShowFileList(const std::string& Dir, const std::vector<std::string>& Names);
  std::string FFileDir;
  int FListAsked = 0;  // the number of the newest listing asked for
  QIcon FImages[2];  // ImageList1: information, error
};

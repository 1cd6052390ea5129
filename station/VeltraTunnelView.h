#pragma once
// The tunnel on the windows: the main window's status and error lines, its
// tray icon (icon 0 open, icon 1 closed) and the log window's connection
// list, one row per forwarded connection with the connection as its data.
#include "station/core/VeltraTunnel.h"

class QTreeWidget;
class QTreeWidgetItem;
class TVeltra_MainForm;

class TVeltra_TunnelWindows : public TVeltra_TunnelView {
 public:
  explicit TVeltra_TunnelWindows(TVeltra_MainForm& Main) : FMain(Main) {}

  void SetStatusLine(const std::string& Text) override;
  void SetErrorLine(const std::string& Text) override;
  void SetTrayIcon(int Index) override;
  void AddConnection(const TKvSSHForwardedConnection* Conn, const TVeltra_ConnectionRow& Row) override;
  void RefreshConnection(const TKvSSHForwardedConnection* Conn, const TVeltra_ConnectionRow& Row) override;
  void RemoveConnection(const TKvSSHForwardedConnection* Conn) override;

  // The row whose data is Conn, or none.
  static QTreeWidgetItem* RowOf(QTreeWidget* List, const TKvSSHForwardedConnection* Conn);

 private:
  QTreeWidget* List() const;
  TVeltra_MainForm& FMain;
};

/*
 * Puts the tunnel's state on the windows: the main window's two status lines and tray icon, and
 * one row per forwarded connection in the log window's list. Each row stores the connection's
 * address as a quintptr in column 0's UserRole data; RowOf finds a row by scanning for that key,
 * and refresh and removal act only when it is found. Every list operation does nothing while the
 * main window has no log window.
 */
#include "station/VeltraTunnelView.h"

#include <QLabel>
#include <QSystemTrayIcon>
#include <QTreeWidget>

#include "station/veltra_log.h"
#include "station/veltra_main.h"

namespace {

// Suspends the list's painting while a row is filled.
void Fill(QTreeWidget* List, QTreeWidgetItem* Item, const TVeltra_ConnectionRow& Row) {
  // Painting stays off while the columns are written, so the row repaints once.
  List->setUpdatesEnabled(false);
  const std::vector<std::string> Columns = Row.Columns();
  for (int I = 0; I < static_cast<int>(Columns.size()); ++I) Item->setText(I, QString::fromStdString(Columns[I]));
  List->setUpdatesEnabled(true);
}

}  // namespace

// Null while the main window has no log window; the list operations then return at once.
QTreeWidget* TVeltra_TunnelWindows::List() const { return FMain.LogForm() ? FMain.LogForm()->lvConnections : nullptr; }

void TVeltra_TunnelWindows::SetStatusLine(const std::string& Text) {
  VeltraShowFitted(FMain.Label2, Text);
  // The status line is set white each time, whatever style the label had before.
  FMain.Label2->setStyleSheet("color: white;");
}

void TVeltra_TunnelWindows::SetErrorLine(const std::string& Text) { VeltraShowFitted(FMain.Label4, Text); }

void TVeltra_TunnelWindows::SetTrayIcon(int Index) {
  QSystemTrayIcon* Tray = FMain.RxTrayIcon1;
  // The two icons are read from the tray object's "icon0" and "icon1" properties; any index other
  // than 0 takes "icon1". A property that holds no icon leaves the current one, though "iconIndex"
  // still records Index.
  const QVariant Icon = Tray->property(Index == 0 ? "icon0" : "icon1");
  if (Icon.canConvert<QIcon>()) Tray->setIcon(Icon.value<QIcon>());
  Tray->setProperty("iconIndex", Index);
}

QTreeWidgetItem* TVeltra_TunnelWindows::RowOf(QTreeWidget* List, const TKvSSHForwardedConnection* Conn) {
  if (!List) return nullptr;
  // The address is only compared as a number, never followed.
  const auto Key = reinterpret_cast<quintptr>(Conn);
  for (int I = 0; I < List->topLevelItemCount(); ++I)
    if (List->topLevelItem(I)->data(0, Qt::UserRole).value<quintptr>() == Key) return List->topLevelItem(I);
  return nullptr;
}

void TVeltra_TunnelWindows::AddConnection(const TKvSSHForwardedConnection* Conn, const TVeltra_ConnectionRow& Row) {
  QTreeWidget* L = List();
  if (!L) return;
  auto* Item = new QTreeWidgetItem;
  Item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(Conn)));
  L->addTopLevelItem(Item);
  Fill(L, Item, Row);
}

void TVeltra_TunnelWindows::RefreshConnection(const TKvSSHForwardedConnection* Conn,
                                              const TVeltra_ConnectionRow& Row) {
  if (QTreeWidgetItem* Item = RowOf(List(), Conn)) Fill(List(), Item, Row);
}

void TVeltra_TunnelWindows::RemoveConnection(const TKvSSHForwardedConnection* Conn) {
  // Deleting the item takes it out of its tree.
  if (QTreeWidgetItem* Item = RowOf(List(), Conn)) delete Item;
}

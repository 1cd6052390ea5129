/*
 * Shows the dialogs as modal Qt boxes over the active window, and picks the dialogs in use: those
 * set by KvSetDialogs, else one Qt set made on first use.
 */
#include "platform/ui/KvQtDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace {
QString Q(const std::string& S) { return QString::fromStdString(S); }

TKvDialogs* GDialogs = nullptr;
}  // namespace

void TKvQtDialogs::ShowMessage(const std::string& Text) {
  QMessageBox Box(QMessageBox::NoIcon, QApplication::applicationDisplayName(), Q(Text), QMessageBox::Ok,
                  QApplication::activeWindow());
  Box.exec();
}

bool TKvQtDialogs::ConfirmYesNo(const std::string& Text, const std::string& Title) {
  QMessageBox Box(QMessageBox::Question, Q(Title), Q(Text), QMessageBox::NoButton, QApplication::activeWindow());
  QPushButton* Yes = Box.addButton(QStringLiteral("&Oui"), QMessageBox::YesRole);
  QPushButton* No = Box.addButton(QStringLiteral("&Non"), QMessageBox::NoRole);
  // Enter chooses "&Oui" and Escape "&Non"; only a click on Yes returns true.
  Box.setDefaultButton(Yes);
  Box.setEscapeButton(No);
  Box.exec();
  return Box.clickedButton() == Yes;
}

void TKvQtDialogs::ShowError(const std::string& Title, const std::string& Text) {
  QMessageBox Box(QMessageBox::Critical, Q(Title), Q(Text), QMessageBox::Ok, QApplication::activeWindow());
  Box.exec();
}

std::optional<std::string> TKvQtDialogs::SelectFolder(const std::string& Start) {
  const QString Dir = QFileDialog::getExistingDirectory(QApplication::activeWindow(), QString(), Q(Start));
  // An empty path from the picker means it was cancelled.
  if (Dir.isEmpty()) return std::nullopt;
  return Dir.toStdString();
}

TKvDialogs& KvDialogs() {
  static TKvQtDialogs Qt;
  // A null GDialogs, as by default or after KvSetDialogs(nullptr), falls back to the Qt set.
  return GDialogs ? *GDialogs : Qt;
}

void KvSetDialogs(TKvDialogs* Dialogs) { GDialogs = Dialogs; }

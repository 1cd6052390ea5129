/*
 * Routes every event through a guard that hands escaping exceptions to the crash reporter, and
 * renames the program's windows when the application title changes. The rename goes through Qt for
 * its own windows and widgets, then, on X11 only, through a window finder for the client leaders
 * of the native windows.
 */
#include "platform/ui/KvApplication.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include "platform/os/KvWindowFinder.h"
#include "platform/ui/KvCrashReport.h"

TKvApplication::TKvApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) {}

bool TKvApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (...) {
    KvCrashReporter().Report(std::string(), std::current_exception());
    // Returning false reports the event as not handled, and the loop carries on.
    return false;
  }
}

std::string KvApplicationTitle() { return QGuiApplication::applicationName().toStdString(); }

void KvSetApplicationTitle(const std::string& Title) {
  const QString Old = QGuiApplication::applicationName(), New = QString::fromStdString(Title);
  QGuiApplication::setApplicationName(New);
  // With no old title (the first set) or an unchanged one, there is no window to rename.
  if (Old.isEmpty() || Old == New) return;
  std::vector<uint32_t> Native;
  for (QWindow* W : QGuiApplication::topLevelWindows()) {
    if (W->title() == Old) W->setTitle(New);
    if (W->handle()) Native.push_back(static_cast<uint32_t>(W->winId()));
  }
  for (QWidget* W : QApplication::topLevelWidgets())
    if (W->windowTitle() == Old) W->setWindowTitle(New);
  auto* X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!X11) return;
  KvXcbRoundTrip(X11->connection());
  // Qt's group leader carries the application's name as its title.
  TKvX11WindowFinder Display;
  std::vector<uint32_t> Leaders;
  for (uint32_t W : Native) {
    const uint32_t L = Display.ClientLeader(W);
    // Windows often share one leader, so each leader is titled at most once.
    if (L && std::find(Leaders.begin(), Leaders.end(), L) == Leaders.end()) Leaders.push_back(L);
  }
  for (uint32_t L : Leaders)
    if (Display.Title(L) == Old.toStdString()) Display.SetTitle(L, Title);
}

#pragma once
// The application object: every event handler runs inside notify, so an
// exception escaping any handler, timer or dispatched call ends here and
// goes to the crash reporter instead of ending the process.
#include <QApplication>
#include <string>

class TKvApplication : public QApplication {
 public:
  TKvApplication(int& Argc, char** Argv);
  bool notify(QObject* Receiver, QEvent* Event) override;
};

// The application title: the title of the program's own top-level windows,
// by which another start finds it. Setting it renames every top-level
// window of this program that carries the current title, Qt's hidden group
// leader on X11 included, and returns once the display server has them, so
// a program started next no longer finds the old title here.
void KvSetApplicationTitle(const std::string& Title);
std::string KvApplicationTitle();

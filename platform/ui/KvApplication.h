#pragma once
// The application object: every event handler runs inside notify, so an
// exception escaping any handler, timer or dispatched call ends here and
// goes to the crash reporter instead of ending the process.
#include <QApplication>

class TKvApplication : public QApplication {
 public:
  TKvApplication(int& Argc, char** Argv);
  bool notify(QObject* Receiver, QEvent* Event) override;
};

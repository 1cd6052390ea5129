#include "platform/ui/KvApplication.h"

#include "platform/ui/KvCrashReport.h"

TKvApplication::TKvApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) {}

bool TKvApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (...) {
    KvCrashReporter().Report(std::string(), std::current_exception());
    return false;
  }
}

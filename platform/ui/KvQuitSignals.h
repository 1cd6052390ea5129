#pragma once
// The signals that end a program from outside, SIGINT (Ctrl+C), SIGTERM (a
// kill, a shutdown) and SIGHUP (the end of the session), turned into a call
// on the user-interface thread, so that they take the program's own way out.
// The handler itself only writes the signal's number to a pipe, which a
// socket notifier of the user-interface thread reads. Once one has come, the
// system's own handling is back: a second one ends a way out that hangs.
#include <QObject>
#include <functional>

class QSocketNotifier;

class TKvQuitSignals : public QObject {
 public:
  // One at a time in the process; the former handlers come back with its end.
  explicit TKvQuitSignals(std::function<void(int Signal)> OnSignal, QObject* Parent = nullptr);
  ~TKvQuitSignals() override;
  TKvQuitSignals(const TKvQuitSignals&) = delete;
  TKvQuitSignals& operator=(const TKvQuitSignals&) = delete;

  // "SIGINT", "SIGTERM", "SIGHUP".
  static const char* Name(int Signal);

 private:
  void Read();
  std::function<void(int)> FOnSignal;
  QSocketNotifier* FNotifier = nullptr;
};

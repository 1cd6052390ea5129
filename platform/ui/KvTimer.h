#pragma once
// A timer with the component shape the station's windows use: Interval,
// Enabled and OnTimer. Setting Enabled or Interval restarts the count.
#include <QObject>
#include <QTimer>
#include <functional>

class TKvTimer : public QObject {
 public:
  explicit TKvTimer(QObject* Owner, const char* Name, int Interval, bool Enabled);
  int Interval() const { return FInterval; }
  void SetInterval(int Value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  std::function<void(TKvTimer* Sender)> OnTimer;
  // Runs the tick at once (tests, and "the poll runs at once").
  void Fire();

 private:
  void Restart();
  QTimer FTimer;
  int FInterval;
  bool FEnabled;
};

#pragma once
// Waiting in a window test: the event loop runs (timers, hand-offs, window
// events) until a condition holds.
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>

inline bool ProcessUntil(const std::function<bool()>& Done, int LimitMs) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    QEventLoop Loop;
    QTimer::singleShot(10, &Loop, &QEventLoop::quit);
    Loop.exec();
  }
  return true;
}

#include <QElapsedTimer>
#include <algorithm>
#include <memory>

// A timer on the user-interface thread that must keep ticking while the
// station works beside it: the longest gap between two of its ticks (or
// since the last one) tells whether that thread was held.
class TUiTicker {
 public:
  explicit TUiTicker(int IntervalMs = 50) : FTimer(std::make_unique<QTimer>()) {
    FClock.start();
    QObject::connect(FTimer.get(), &QTimer::timeout, [this] {
      const qint64 Now = FClock.elapsed();
      FLongest = std::max(FLongest, Now - FLast);
      FLast = Now;
      ++FTicks;
    });
    FTimer->start(IntervalMs);
  }
  qint64 LongestGapMs() const { return std::max(FLongest, FClock.elapsed() - FLast); }
  int Ticks() const { return FTicks; }

 private:
  std::unique_ptr<QTimer> FTimer;
  QElapsedTimer FClock;
  qint64 FLast = 0, FLongest = 0;
  int FTicks = 0;
};

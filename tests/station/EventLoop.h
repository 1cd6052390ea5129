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

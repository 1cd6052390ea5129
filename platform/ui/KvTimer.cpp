/*
 * Wraps a repeating QTimer whose ticks call OnTimer; every change of interval or enabled state
 * stops it and starts a fresh count.
 */
#include "platform/ui/KvTimer.h"

TKvTimer::TKvTimer(QObject* Owner, const char* Name, int Interval, bool Enabled)
    : QObject(Owner), FInterval(Interval), FEnabled(Enabled) {
  setObjectName(QString::fromLatin1(Name));
  FTimer.setSingleShot(false);
  QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Fire(); });
  Restart();
}

void TKvTimer::SetInterval(int Value) {
  FInterval = Value;
  Restart();
}

void TKvTimer::SetEnabled(bool Value) {
  FEnabled = Value;
  Restart();
}

void TKvTimer::Fire() {
  if (OnTimer) OnTimer(this);
}

void TKvTimer::Restart() {
  FTimer.stop();
  // When disabled, or with an interval of zero or less, the timer stays stopped.
  if (FEnabled && FInterval > 0) FTimer.start(FInterval);
}

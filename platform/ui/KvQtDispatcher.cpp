/*
 * Hands work to the user-interface thread through queued calls on a QObject that lives there, each
 * wrapped so that an exception goes to the crash reporter.
 */
#include "platform/ui/KvQtDispatcher.h"

#include <QCoreApplication>
#include <QThread>

#include "platform/ui/KvCrashReport.h"

namespace {
std::function<void()> Guarded(std::function<void()> Fn) {
  return [Fn = std::move(Fn)] { KvCrashReporter().Guard("dispatch", Fn); };
}
}  // namespace

TKvQtDispatcher::TKvQtDispatcher() : FTarget(new QObject) {}

TKvQtDispatcher::~TKvQtDispatcher() { delete FTarget; }

bool TKvQtDispatcher::IsUIThread() const { return QThread::currentThread() == FTarget->thread(); }

void TKvQtDispatcher::Post(std::function<void()> Fn) {
  QMetaObject::invokeMethod(FTarget, Guarded(std::move(Fn)), Qt::QueuedConnection);
}

void TKvQtDispatcher::Send(std::function<void()> Fn) {
  // A blocking queued call from the target's own thread would deadlock, so work sent from there
  // runs directly.
  if (IsUIThread()) {
    Guarded(std::move(Fn))();
    return;
  }
  QMetaObject::invokeMethod(FTarget, Guarded(std::move(Fn)), Qt::BlockingQueuedConnection);
}

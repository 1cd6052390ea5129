#pragma once
// The user-interface dispatcher on Qt's event loop. Work handed over that
// raises is given to the crash reporter, so a failing handler never leaves a
// waiting thread blocked.
#include <QObject>

#include "platform/ui/KvUIDispatcher.h"

class TKvQtDispatcher : public TKvUIDispatcher {
 public:
  // Must be created on the user-interface thread (after the application).
  TKvQtDispatcher();
  ~TKvQtDispatcher() override;
  void Post(std::function<void()> Fn) override;
  void Send(std::function<void()> Fn) override;
  bool IsUIThread() const override;

 private:
  QObject* FTarget;
};

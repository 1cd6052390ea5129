// The one failure guard: which failures pass on and which end the step, and
// what the step's failure handler sees.
#include "platform/KvExceptionFilter.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Fatal says whether the guard lets the exception pass on instead of ending the step. What is the
// text the failure handler should receive.
struct TCase {
  const char* Name;
  std::function<void()> Raise;
  bool Fatal;
  const char* What;  // what the failure handler sees; nullptr: no std::exception
};

// Two cases are recoverable, a runtime_error and a thrown int. Four are fatal: bad_alloc,
// out_of_range, invalid_argument, and the bad_function_call from calling an empty std::function.
std::vector<TCase> Cases() {
  return {
      {"runtime error", [] { throw std::runtime_error("peer"); }, false, "peer"},
      {"not a std::exception", [] { throw 42; }, false, nullptr},
      {"memory ran out", [] { throw std::bad_alloc(); }, true, nullptr},
      {"index out of range", [] { throw std::out_of_range("index"); }, true, nullptr},
      {"argument no caller may pass", [] { throw std::invalid_argument("arg"); }, true, nullptr},
      {"empty handler called", [] { std::function<void()>()(); }, true, nullptr},
  };
}

TEST(KvExceptionFilter, FatalFailuresPassOnOthersEndTheStep) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.Name);
    int failures = 0;
    std::string seen = "-";
    auto step = [&] {
      return KvGuard(c.Raise, [&](const std::exception* E) {
        ++failures;
        seen = E ? E->what() : "(none)";
      });
    };
    // The exception is raised once outside any guard, to get an exception_ptr for classifying it
    // directly with IsFatal.
    std::exception_ptr raised;
    try {
      c.Raise();
    } catch (...) {
      raised = std::current_exception();
    }
    EXPECT_EQ(TKvStandardExceptionHandler::IsFatal(raised), c.Fatal);
    if (c.Fatal) {
      // Fatal: the exception leaves KvGuard and KvGuardValue alike, and the failure handler is
      // never called.
      EXPECT_ANY_THROW(step());
      EXPECT_EQ(failures, 0);
      EXPECT_ANY_THROW(KvGuardValue(7, [&] { c.Raise(); return 1; }));
    } else {
      // Recoverable: KvGuard returns false after calling the handler once, and KvGuardValue
      // returns its fallback, 7, in place of the step's result.
      EXPECT_FALSE(step());
      EXPECT_EQ(failures, 1);
      EXPECT_EQ(seen, c.What ? c.What : "(none)");
      EXPECT_EQ(KvGuardValue(7, [&] { c.Raise(); return 1; }), 7);
      EXPECT_FALSE(KvGuard(c.Raise));
    }
  }
}

TEST(KvExceptionFilter, StepThatRunsToItsEnd) {
  int failures = 0;
  EXPECT_TRUE(KvGuard([] {}, [&](const std::exception*) { ++failures; }));
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(KvGuardValue(7, [] { return 3; }), 3);
  // An empty exception_ptr is not classed as fatal.
  EXPECT_FALSE(TKvStandardExceptionHandler::IsFatal(nullptr));
}

}  // namespace

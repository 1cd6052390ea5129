#pragma once
// The one exception filter of the system. Fatal failures are faults of the
// program or of its resources, never of a peer or a file: memory that ran
// out, a logic error (an abstract call, an index out of range, an argument
// no caller may pass) and an empty handler called. They pass on wherever
// they come from. Every other failure ends only the step that met it and is
// reported as that step reports its failures.
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

class TKvStandardExceptionHandler {
 public:
  static bool IsFatal(const std::exception_ptr& E) {
    if (!E) return false;
    try {
      std::rethrow_exception(E);
    } catch (const std::bad_alloc&) {
      return true;
    } catch (const std::logic_error&) {
      return true;
    } catch (const std::bad_function_call&) {
      return true;
    } catch (...) {
      return false;
    }
  }
};

// Runs Fn. A fatal failure passes on; any other ends Fn and reaches
// OnFailure with the exception (nullptr for one that is not a
// std::exception). True when Fn ran to its end.
template <class TFn, class TOnFailure>
bool KvGuard(TFn&& Fn, TOnFailure&& OnFailure) {
  try {
    Fn();
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::bad_function_call&) {
    throw;
  } catch (const std::exception& E) {
    OnFailure(&E);
  } catch (...) {
    OnFailure(static_cast<const std::exception*>(nullptr));
  }
  return false;
}

// The same for a step whose failure has nothing to report (a thread body, a
// handler of the application): it is dropped.
template <class TFn>
bool KvGuard(TFn&& Fn) {
  return KvGuard(std::forward<TFn>(Fn), [](const std::exception*) {});
}

// The value of Fn, or Fallback when Fn failed short of a fatal failure.
template <class T, class TFn>
T KvGuardValue(T Fallback, TFn&& Fn) {
  KvGuard([&] { Fallback = Fn(); });
  return Fallback;
}

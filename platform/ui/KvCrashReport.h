#pragma once
// The crash reporter: an exception that escapes a handler is logged, shown
// in an error box, and the program goes on.
#include <exception>
#include <functional>
#include <string>

class TKvCrashReporter {
 public:
  // Where a report is logged (the station's activity log); the error flag is set.
  std::function<void(const std::string& Text, bool IsError)> OnLog;
  // Whether a report also shows the error box (off in tests by default).
  bool ShowDialog = true;
  std::string Title = "Erreur";

  // Runs Fn; an exception that escapes it is reported. True when Fn ended normally.
  bool Guard(const std::string& Where, const std::function<void()>& Fn);
  void Report(const std::string& Where, std::exception_ptr E);

  int ReportCount() const { return FCount; }
  const std::string& LastText() const { return FLast; }

  // The text of a report, as logged and shown.
  static std::string TextOf(const std::string& Where, std::exception_ptr E);

 private:
  bool FReporting = false;
  int FCount = 0;
  std::string FLast;
};

// The process-wide reporter.
TKvCrashReporter& KvCrashReporter();

/*
 * Turns an exception into a French error text, counts it, logs it through OnLog and shows it in
 * the error box of the current dialogs, then lets the program go on.
 */
#include "platform/ui/KvCrashReport.h"

#include <cstdio>

#include "platform/ui/KvDialogs.h"

std::string TKvCrashReporter::TextOf(const std::string& Where, std::exception_ptr E) {
  std::string What;
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& X) {
    What = X.what();
  } catch (...) {
    What = "exception inconnue";
  }
  // For example, Where "dispatch" and what() "x" give "Erreur (dispatch): x"; an empty Where drops
  // the parentheses.
  return Where.empty() ? "Erreur: " + What : "Erreur (" + Where + "): " + What;
}

bool TKvCrashReporter::Guard(const std::string& Where, const std::function<void()>& Fn) {
  try {
    Fn();
    return true;
  } catch (...) {
    Report(Where, std::current_exception());
    return false;
  }
}

void TKvCrashReporter::Report(const std::string& Where, std::exception_ptr E) {
  const std::string Text = TextOf(Where, E);
  ++FCount;
  FLast = Text;
  if (FReporting) {
    // A failure while reporting: the log or the box itself raised.
    std::fprintf(stderr, "%s\n", Text.c_str());
    return;
  }
  // The error box runs a modal loop whose handlers may raise into Report again; FReporting sends
  // those only to stderr, though they are still counted and kept as the last text.
  FReporting = true;
  try {
    if (OnLog) OnLog(Text, true);
  } catch (...) {
    std::fprintf(stderr, "%s\n", Text.c_str());
  }
  try {
    if (ShowDialog) KvDialogs().ShowError(Title, Text + "\n\nLe programme continue.");
  } catch (...) {
  }
  FReporting = false;
}

TKvCrashReporter& KvCrashReporter() {
  static TKvCrashReporter R;
  return R;
}

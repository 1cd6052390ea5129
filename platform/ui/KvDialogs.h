#pragma once
// Message boxes and the folder picker, behind an interface (no Qt here) so
// that logic and tests never block on a modal window.
#include <optional>
#include <string>
#include <vector>

class TKvDialogs {
 public:
  virtual ~TKvDialogs() = default;
  // An information box with "OK".
  virtual void ShowMessage(const std::string& Text) = 0;
  // A confirmation box with "&Oui" and "&Non"; true for "&Oui".
  virtual bool ConfirmYesNo(const std::string& Text, const std::string& Title = "Confirmation") = 0;
  // An error box (the crash reporter's).
  virtual void ShowError(const std::string& Title, const std::string& Text) = 0;
  // The folder picker (may create a folder); nullopt when cancelled.
  virtual std::optional<std::string> SelectFolder(const std::string& Start) = 0;
};

// Records every box and answers from a script (default answers when the
// script runs out).
class TKvScriptedDialogs : public TKvDialogs {
 public:
  std::vector<std::string> Messages, Questions, Errors;
  std::vector<bool> Answers;  // consumed front to back by ConfirmYesNo
  bool DefaultAnswer = false;
  std::optional<std::string> Folder;

  void ShowMessage(const std::string& Text) override { Messages.push_back(Text); }
  bool ConfirmYesNo(const std::string& Text, const std::string&) override {
    Questions.push_back(Text);
    if (FNext < Answers.size()) return Answers[FNext++];
    return DefaultAnswer;
  }
  void ShowError(const std::string& Title, const std::string& Text) override { Errors.push_back(Text); }
  std::optional<std::string> SelectFolder(const std::string&) override { return Folder; }

 private:
  size_t FNext = 0;
};

// The dialogs the program uses (Qt's unless a test set others).
TKvDialogs& KvDialogs();
void KvSetDialogs(TKvDialogs* Dialogs);  // nullptr = back to Qt's

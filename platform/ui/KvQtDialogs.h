/*
 * Declares the Qt implementation of the dialogs interface, whose boxes block in a modal loop until
 * the user answers.
 */
#pragma once
#include "platform/ui/KvDialogs.h"

class QWidget;

// Qt message boxes with French button captions.
class TKvQtDialogs : public TKvDialogs {
 public:
  void ShowMessage(const std::string& Text) override;
  bool ConfirmYesNo(const std::string& Text, const std::string& Title = "Confirmation") override;
  void ShowError(const std::string& Title, const std::string& Text) override;
  std::optional<std::string> SelectFolder(const std::string& Start) override;
};

#pragma once
// Binds a window's controls to the settings model by the field table: every
// control named as a field shows the model's value and hands every change
// back, whether the keyboard or code made it; a change the model makes (a
// load, a rule, a handler) reaches the control. Text travels unaltered both
// ways: no length limit, no-break spaces and every character kept.
#include <QObject>
#include <vector>

#include "station/core/VeltraSettingsModel.h"

class QPlainTextEdit;
class QWidget;

class TVeltra_Binder : public QObject {
 public:
  // Binds every field that has a control of its name among Window's children.
  TVeltra_Binder(QWidget* Window, TVeltra_Settings& Settings);
  ~TVeltra_Binder() override;

  QWidget* Control(TVeltra_FieldId F) const { return FControls[static_cast<size_t>(F)]; }
  // Fields without a control of their name in the window.
  std::vector<TVeltra_FieldId> Unbound() const;

  // A memo's text in the model's form (lines joined by CR LF), every
  // character as typed.
  static std::string MemoText(const QPlainTextEdit* Memo);

 private:
  void Bind(TVeltra_FieldId F, QWidget* W);
  void Show(TVeltra_FieldId F);  // model -> control
  TVeltra_Settings& FSettings;
  std::vector<QWidget*> FControls;
  int FToken = 0;
  int FShowing = 0;  // the controls' own signals are not changes while they are shown
};

/*
 * Keeps each bound control and the settings model in step, both ways. The constructor looks up
 * every field of the table among the window's children by name, binds each one it finds, and
 * subscribes to the model so that a field change repaints its control through Show. Bind connects
 * the control's own change signal to the model setter that fits its kind, then shows the current
 * value. Show raises FShowing while it writes into a control, and every handler checks that
 * counter, so a repaint never comes back to the model as an edit. The destructor drops the
 * subscription.
 */
#include "station/VeltraBinding.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <algorithm>
#include <limits>

#include "station/core/VeltraText.h"

namespace {
QString Q(const std::string& S) { return QString::fromStdString(S); }

// Given to setMaxLength so that a line edit never cuts text the model holds, however long.
constexpr int kNoLimit = std::numeric_limits<int>::max();

// The memo shows lines; the model keeps them joined by CR LF.
QString MemoShown(const std::string& Text) {
  // Both CR LF and a lone CR become one line break, so "a\r\nb" and "a\rb" compare equal and both
  // show as two lines.
  return Q(VeltraReplaceAll(VeltraReplaceAll(Text, "\r\n", "\n"), "\r", "\n"));
}

QStringList ToQt(const std::vector<std::string>& Items) {
  QStringList L;
  for (const auto& I : Items) L << Q(I);
  return L;
}

QStringList ItemsOf(const QComboBox* C) {
  QStringList L;
  for (int I = 0; I < C->count(); ++I) L << C->itemText(I);
  return L;
}

// The list is rebuilt only when its entries differ from the model's, so an unchanged list keeps
// its current entry and typed text.
void ShowItems(QComboBox* C, const TVeltra_FieldValue& V) {
  const QStringList Items = ToQt(V.Items);
  if (ItemsOf(C) == Items) return;
  C->clear();
  C->addItems(Items);
}
}  // namespace

TVeltra_Binder::TVeltra_Binder(QWidget* Window, TVeltra_Settings& Settings)
    : QObject(Window), FSettings(Settings), FControls(static_cast<size_t>(TVeltra_FieldId::Count), nullptr) {
  for (const auto& D : VeltraFields())
    if (auto* W = Window->findChild<QWidget*>(QString::fromStdString(D.Name))) Bind(D.Id, W);
  // The token is kept for the destructor; a change to a field without a control is ignored.
  FToken = FSettings.Subscribe([this](TVeltra_Settings&, TVeltra_FieldId F) {
    if (Control(F)) Show(F);
  });
}

TVeltra_Binder::~TVeltra_Binder() { FSettings.Unsubscribe(FToken); }

std::vector<TVeltra_FieldId> TVeltra_Binder::Unbound() const {
  std::vector<TVeltra_FieldId> Out;
  for (const auto& D : VeltraFields())
    if (!Control(D.Id)) Out.push_back(D.Id);
  return Out;
}

std::string TVeltra_Binder::MemoText(const QPlainTextEdit* Memo) {
  // The raw text: the plain-text form would turn no-break spaces into blanks.
  QString T = Memo->document()->toRawText();
  // The document separates paragraphs with U+2029 and may hold U+2028; both become \n before every
  // \n turns into CR LF, so two typed lines come back as "a\r\nb".
  T.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
  return VeltraReplaceAll(T.toStdString(), "\n", "\r\n");
}

void TVeltra_Binder::Bind(TVeltra_FieldId F, QWidget* W) {
  FControls[static_cast<size_t>(F)] = W;
  TVeltra_Settings& S = FSettings;
  // False while Show writes into a control (FShowing above zero), so the signal that write raises
  // is not stored back as a user change.
  auto Taken = [this] { return FShowing == 0; };
  if (auto* E = qobject_cast<QLineEdit*>(W)) {
    E->setMaxLength(kNoLimit);
    connect(E, &QLineEdit::textChanged, this, [this, &S, F, Taken](const QString& T) {
      if (!Taken()) return;
      const std::string Typed = T.toStdString();
      S.SetText(F, Typed);
      // The field's rule kept something else (the service name's filter):
      // the control shows what the model holds, also when that did not change.
      if (S.Field(F).Text != Typed) Show(F);
    });
  } else if (auto* M = qobject_cast<QPlainTextEdit*>(W)) {
    connect(M, &QPlainTextEdit::textChanged, this, [&S, F, M, Taken] {
      if (Taken()) S.SetText(F, MemoText(M));
    });
  } else if (auto* C = qobject_cast<QComboBox*>(W)) {
    if (C->isEditable()) {
      // Typed text never becomes a new entry: the entries come from the model alone.
      C->setInsertPolicy(QComboBox::NoInsert);
      C->lineEdit()->setMaxLength(kNoLimit);
      connect(C, &QComboBox::editTextChanged, this, [&S, F, Taken](const QString& T) {
        if (Taken()) S.SetText(F, T.toStdString());
      });
    }
    // An editable combo whose text matches no entry reports index -1; that is left to the text
    // handler. Only a non-editable combo stores -1, as no choice.
    connect(C, &QComboBox::currentIndexChanged, this, [&S, F, C, Taken](int I) {
      if (Taken() && (I >= 0 || !C->isEditable())) S.SetItemIndex(F, I);
    });
  } else if (auto* B = qobject_cast<QCheckBox*>(W)) {
    connect(B, &QCheckBox::toggled, this, [&S, F, Taken](bool On) {
      if (Taken()) S.SetChecked(F, On);
    });
  }
  // The control shows the model's value at once, before any of the signals above can fire.
  Show(F);
}

void TVeltra_Binder::Show(TVeltra_FieldId F) {
  QWidget* W = Control(F);
  const TVeltra_FieldValue V = FSettings.Field(F);
  ++FShowing;
  if (auto* E = qobject_cast<QLineEdit*>(W)) {
    if (E->text() != Q(V.Text)) {
      // Only a focused edit gets its cursor back, clamped to the new length: cursor at 3 after
      // "abc", and a model that keeps "ab", leaves it at 2.
      const int Cursor = E->cursorPosition();
      E->setText(Q(V.Text));
      if (E->hasFocus()) E->setCursorPosition(std::min(Cursor, static_cast<int>(E->text().size())));
    }
  } else if (auto* M = qobject_cast<QPlainTextEdit*>(W)) {
    // A memo that already shows these lines is left alone (its cursor too).
    if (MemoShown(MemoText(M)) != MemoShown(V.Text)) M->setPlainText(MemoShown(V.Text));
  } else if (auto* C = qobject_cast<QComboBox*>(W)) {
    ShowItems(C, V);
    // True when the stored index names an entry whose text is the stored text, e.g. index 1 with
    // text equal to entry 1; otherwise the stored text is free text.
    const bool Entry = V.ItemIndex >= 0 && V.ItemIndex < C->count() && C->itemText(V.ItemIndex) == Q(V.Text);
    if (!C->isEditable()) {
      // An index past the last entry shows no choice (-1).
      if (C->currentIndex() != V.ItemIndex) C->setCurrentIndex(V.ItemIndex < C->count() ? V.ItemIndex : -1);
    } else if (C->currentText() != Q(V.Text)) {
      // An editable combo first selects the matching entry, then sets the edit text only if that
      // still differs, which is the free-text case.
      if (Entry && C->currentIndex() != V.ItemIndex) C->setCurrentIndex(V.ItemIndex);
      if (C->currentText() != Q(V.Text)) C->setEditText(Q(V.Text));
    }
  } else if (auto* B = qobject_cast<QCheckBox*>(W)) {
    if (B->isChecked() != V.Checked) B->setChecked(V.Checked);
  }
  --FShowing;
}

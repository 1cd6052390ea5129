/*
 * Holds the station's settings and runs the subscribed handlers after each field change. Every
 * setter goes through Change, which records the field and the field it excludes, applies the edit,
 * and then notifies only the fields whose value really moved. Assign replays a whole value set
 * through SetField, field by field. Notify takes a list of tokens before it dispatches, so
 * handlers may subscribe or unsubscribe while it runs.
 */
#include "station/core/VeltraSettingsModel.h"

TVeltra_Settings::TVeltra_Settings() : FValues(TVeltra_ConfigValues::Design()) {}

template <class F>
void TVeltra_Settings::Change(TVeltra_FieldId Field, F&& Apply) {
  const TVeltra_FieldDef& D = VeltraField(Field);
  const TVeltra_FieldValue Before = VeltraGetField(FValues, Field);
  // The excluded partner is recorded as well, because one edit (ticking a box) may clear it; each
  // of the two fields is then notified at most once, the edited field first.
  const TVeltra_FieldValue OtherBefore = D.Excludes ? VeltraGetField(FValues, *D.Excludes) : TVeltra_FieldValue();
  Apply(FValues);
  // Notification comes after the whole edit, so a handler reads the final values of both fields.
  if (VeltraGetField(FValues, Field) != Before) Notify(Field);
  if (D.Excludes && VeltraGetField(FValues, *D.Excludes) != OtherBefore) Notify(*D.Excludes);
}

void TVeltra_Settings::SetField(TVeltra_FieldId F, const TVeltra_FieldValue& Value) {
  Change(F, [&](TVeltra_ConfigValues& V) { VeltraSetField(V, F, Value); });
}

void TVeltra_Settings::SetText(TVeltra_FieldId F, const std::string& Text) {
  Change(F, [&](TVeltra_ConfigValues& V) { VeltraSetFieldText(V, F, Text); });
}

void TVeltra_Settings::SetItemIndex(TVeltra_FieldId F, int Index) {
  Change(F, [&](TVeltra_ConfigValues& V) { VeltraSelectEntry(V, F, Index); });
}

void TVeltra_Settings::SetChecked(TVeltra_FieldId F, bool Checked) {
  Change(F, [&](TVeltra_ConfigValues& V) { VeltraSetChecked(V, F, Checked); });
}

void TVeltra_Settings::SetItems(TVeltra_FieldId F, const std::vector<std::string>& Items) {
  const TVeltra_FieldDef& D = VeltraField(F);
  // Fields without a Combo member are left untouched and notify nothing.
  if (!D.Combo) return;
  Change(F, [&](TVeltra_ConfigValues& V) {
    TVeltra_ComboValue& C = V.*D.Combo;
    C.Items = Items;
    // The text is kept and the selection becomes whatever IndexOf gives for it in the new entries.
    C.ItemIndex = C.IndexOf(C.Text);
  });
}

void TVeltra_Settings::Assign(const TVeltra_ConfigValues& V) {
  for (const auto& D : VeltraFields()) {
    const TVeltra_FieldValue X = VeltraGetField(V, D.Id);
    // Equal fields are skipped, so they run no handler. Handlers run per field as the loop goes,
    // so a handler may see V only partly assigned.
    if (VeltraGetField(FValues, D.Id) != X) SetField(D.Id, X);
  }
}

int TVeltra_Settings::Subscribe(THandler Handler) {
  // Tokens start at 1 and are never reused; the map orders by token, which gives the subscription
  // order.
  const int Token = FNextToken++;
  FHandlers.emplace(Token, std::move(Handler));
  return Token;
}

// An unknown or already removed token is ignored.
void TVeltra_Settings::Unsubscribe(int Token) { FHandlers.erase(Token); }

void TVeltra_Settings::Notify(TVeltra_FieldId F) {
  // A handler may add or remove handlers: those present when it started run.
  std::vector<int> Tokens;
  for (const auto& [T, H] : FHandlers) Tokens.push_back(T);
  for (int T : Tokens) {
    auto It = FHandlers.find(T);
    // A handler removed by an earlier handler in this round is skipped; one added during the round
    // is not in Tokens and waits for the next change.
    if (It == FHandlers.end()) continue;
    THandler H = It->second;  // a copy: the handler may unsubscribe itself
    H(*this, F);
  }
}

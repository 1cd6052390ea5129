// The settings model: the field table, and the change handlers that run
// for every change whoever makes it.
#include <gtest/gtest.h>

#include <set>

#include "station/core/VeltraSettings.h"
#include "station/core/VeltraSettingsModel.h"

namespace {
using F = TVeltra_FieldId;

// Every change the model reports, in order, by field name.
struct TRecorder {
  std::vector<std::string> Seen;
  int Token = 0;
  explicit TRecorder(TVeltra_Settings& S) {
    Token = S.Subscribe([this](TVeltra_Settings&, TVeltra_FieldId Id) { Seen.push_back(VeltraField(Id).Name); });
  }
};
}  // namespace

TEST(FieldTable, EveryFieldOnceByNameWithItsKeys) {
  std::set<std::string> Names, Keys;
  for (size_t I = 0; I < VeltraFields().size(); ++I) {
    const TVeltra_FieldDef& D = VeltraFields()[I];
    EXPECT_EQ(static_cast<size_t>(D.Id), I) << D.Name;
    EXPECT_TRUE(Names.insert(D.Name).second) << D.Name;
    if (!D.Key.empty()) {
      EXPECT_TRUE(Keys.insert(D.Key).second) << D.Key;
    }
    EXPECT_EQ(VeltraFieldByName(D.Name), D.Id) << D.Name;
    // One member holds it.
    const int Members = (D.Str != nullptr) + (D.Combo != nullptr) + (D.Index != nullptr) + (D.Flag != nullptr) +
                        (D.SlotCell != nullptr);
    EXPECT_EQ(Members, 1) << D.Name;
  }
  EXPECT_EQ(VeltraFields().size(), static_cast<size_t>(F::Count));
  const TVeltra_FieldDef& P16 = VeltraField(VeltraSlotField('p', 16));
  EXPECT_EQ(P16.Name, "p16");
  EXPECT_EQ(P16.Key, "Password_Tavoro_16");
  EXPECT_EQ(P16.Kind, TVeltra_FieldKind::Password);
  EXPECT_EQ(VeltraSlotOfField(P16.Id), 16);
  EXPECT_EQ(VeltraSlotOfField(F::baseDir), 0);
  EXPECT_EQ(VeltraField(VeltraSlotField('w', 1)).Default.Text, "D\xC3\xA9" "faut");
  std::vector<std::string> Scan;
  for (F Id : VeltraScanFields()) Scan.push_back(VeltraField(Id).ScanKey);
  EXPECT_EQ(Scan, (std::vector<std::string>{"ScanSource", "ScanRecto", "ScanPageVide", "ScanPlateau", "Scandialogue",
                                            "ScanCache", "ScanManual", "ScanPPPCouleur", "ScanPPPNB", "ScanAutoSize"}));
}

TEST(SettingsModel, HandlersRunForEveryChangeWhoeverMakesIt) {
  TVeltra_Settings S;
  TRecorder R(S);
  S.SetText(F::UrlPort, "2222");
  S.SetText(F::UrlPort, "2222");  // the same value: nothing changes
  EXPECT_EQ(R.Seen, std::vector<std::string>{"UrlPort"});
  EXPECT_EQ(S.Values().UrlPort, "2222");

  // A load: every field that differs, in the table's order.
  TVeltra_ConfigValues V = S.Values();
  V.Slots[2].p = "secret";
  V.centralDir = "/srv/central";
  V.UrlPort = "2222";
  R.Seen.clear();
  S.Assign(V);
  EXPECT_EQ(R.Seen, (std::vector<std::string>{"p3", "centralDir"}));

  // Lists by text and by entry.
  R.Seen.clear();
  S.SetItemIndex(F::UrlServer, 1);
  EXPECT_EQ(S.Text(F::UrlServer), VeltraField(F::UrlServer).Items()[1]);
  S.SetText(F::delai, "45");
  EXPECT_EQ(S.ItemIndex(F::delai), 5);
  S.SetItemIndex(F::pppnb, 9);  // out of range: no entry
  EXPECT_EQ(S.ItemIndex(F::pppnb), -1);
  EXPECT_EQ(S.Text(F::pppnb), "");
  EXPECT_EQ(R.Seen, (std::vector<std::string>{"UrlServer", "delai", "pppnb"}));
}

TEST(SettingsModel, TickingOneScanBoxClearsTheOtherFromCodeAndFromAFile) {
  TVeltra_Settings S;
  TRecorder R(S);
  S.SetChecked(F::cache, true);
  S.SetChecked(F::manual, true);
  EXPECT_TRUE(S.Checked(F::manual));
  EXPECT_FALSE(S.Checked(F::cache));
  EXPECT_EQ(R.Seen, (std::vector<std::string>{"cache", "manual", "cache"}));
  // Values from a file go through the same rule.
  TVeltra_ConfigValues V = S.Values();
  V.SetCache(true);
  EXPECT_FALSE(V.manual);
  S.Assign(V);
  EXPECT_TRUE(S.Checked(F::cache));
  EXPECT_FALSE(S.Checked(F::manual));
}

TEST(SettingsModel, AHandlerMayChangeFieldsAndHandlersInTurn) {
  TVeltra_Settings S;
  // A filter that rewrites the value being set: it runs again, and stops.
  int Runs = 0;
  S.Subscribe([&](TVeltra_Settings& Sender, TVeltra_FieldId Id) {
    if (Id != F::DestPort) return;
    ++Runs;
    std::string Kept;
    for (char C : Sender.Text(Id))
      if (C >= '0' && C <= '9') Kept += C;
    Sender.SetText(Id, Kept);
  });
  TRecorder R(S);
  S.SetText(F::DestPort, "33-8 9");
  EXPECT_EQ(S.Text(F::DestPort), "3389");
  EXPECT_EQ(Runs, 2);
  // A handler that removes itself, and one added while others run.
  int Once = 0, Late = 0;
  int Token = 0;
  Token = S.Subscribe([&](TVeltra_Settings& Sender, TVeltra_FieldId) {
    ++Once;
    Sender.Unsubscribe(Token);
    Sender.Subscribe([&](TVeltra_Settings&, TVeltra_FieldId) { ++Late; });
  });
  S.SetText(F::UrlPort, "1");
  S.SetText(F::UrlPort, "2");
  EXPECT_EQ(Once, 1);
  EXPECT_EQ(Late, 1);
}

TEST(SettingsModel, TheServiceNameKeepsOnlyLettersAndDigitsWhoeverSetsIt) {
  TVeltra_Settings S;
  TRecorder R(S);
  S.SetText(F::serviceName, "site-2 b");
  EXPECT_EQ(S.Text(F::serviceName), "SITE2B");
  S.SetText(F::serviceName, "SITE2B/");  // nothing left to change: no change
  EXPECT_EQ(R.Seen, std::vector<std::string>{"serviceName"});
  // Read from a settings file.
  TVeltra_ConfigValues V;
  TKvProgramFolder Folder(KvLocalFileSystem(), "/nonexistent/Veltra.exe");
  TVeltra_SettingsStore Store(Folder, nullptr);
  Store.ReadKeys(TVeltra_IniLines::FromBytes("serviceName=--all ..\r\n"), V);
  EXPECT_EQ(V.serviceName, "ALL");
}

TEST(SettingsModel, TheDefaultsFillOnlyEmptyFieldsWithTheirDesignValues) {
  TVeltra_ConfigValues V;
  V.UrlPort = "2200";
  TVeltra_SettingsStore::FillDefaults(V);
  EXPECT_EQ(V.UrlPort, "2200");
  EXPECT_EQ(V.LocalPort, "5001");
  EXPECT_EQ(V.DestPort, "3389");
  EXPECT_EQ(V.UrlServer.ItemIndex, 0);
  EXPECT_EQ(V.centralDir, "");  // no default of its own
  EXPECT_EQ(V.instdos, "");     // a design value, but not one of the defaults
}

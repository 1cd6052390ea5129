// The account list and the account folder, as tables.
#include <gtest/gtest.h>

#include "station/core/VeltraSlots.h"

void PrintTo(const TVeltra_AccountEntry& E, std::ostream* Os) { *Os << "{\"" << E.Text << "\", " << E.Slot << "}"; }

namespace {
TVeltra_Slots Slots(std::initializer_list<std::pair<int, TVeltra_Slot>> Set) {
  TVeltra_Slots S;
  for (const auto& [N, Slot] : Set) S[N - 1] = Slot;
  return S;
}
}  // namespace

TEST(AccountList, OffersSlotsByTheirOwnerAndSelectsTheLastOfTheUser) {
  struct {
    const char* Name;
    TVeltra_Slots Slots;
    const char* User;
    std::vector<TVeltra_AccountEntry> Entries;
    int Selected;
  } Cases[] = {
      {"default slot always, by its Windows cell",
       Slots({{1, {"D\xC3\xA9""faut", "ABC", "pw", ""}}}), "marie", {{"D\xC3\xA9""faut", 1}}, 0},
      {"slot 1 without a Windows cell shows an empty entry", Slots({{1, {"", "ABC", "pw", ""}}}), "marie",
       {{"", 1}}, 0},
      {"another user's slot is not offered; an empty cell or the user code offers the code",
       Slots({{2, {"paul", "P1", "pw", ""}}, {3, {"", "X1", "pw", ""}}, {4, {"y1", "Y1", "pw", ""}}}), "marie",
       {{"X1", 3}, {"Y1", 4}}, 0},
      {"two slots of the user: both offered, the later selected",
       Slots({{2, {"Marie", "M1", "pw", ""}}, {3, {"", "X1", "pw", ""}}, {5, {" MARIE ", "M2", "pw", ""}}}),
       " marie", {{"Marie", 2}, {"X1", 3}, {" MARIE ", 5}}, 2},
      {"a slot without password is not set", Slots({{2, {"marie", "M1", "", ""}}, {3, {"", "", "pw", ""}}}),
       "marie", {}, -1},
      {"accented letters must match exactly",
       Slots({{2, {"\xC3\xA9lise", "E1", "pw", ""}}}), "\xC3\x89LISE", {}, -1},
  };
  for (const auto& C : Cases) {
    const auto L = VeltraFillAccountList(C.Slots, C.User);
    EXPECT_EQ(L.Entries, C.Entries) << C.Name;
    EXPECT_EQ(L.Selected, C.Selected) << C.Name;
  }
}

TEST(AccountFolder, ComesFromTheEntrysOwnSlot) {
  const TVeltra_Slots S = Slots({{2, {"marie", " m1 ", "pw", ""}},
                                 {3, {"", "M1", "pw", " /home/m1/scans "}},
                                 {4, {"paul", "P1", "pw", ""}}});
  EXPECT_EQ(VeltraAccountFolder(S, "/srv/scans", 2), "/srv/scans/PDF-m1");
  EXPECT_EQ(VeltraAccountFolder(S, "/srv/scans", 3), "/home/m1/scans");
  EXPECT_EQ(VeltraAccountFolder(S, "/srv/scans", 0), std::nullopt);
  // An entry keeps its slot even when another slot's code matches its text.
  EXPECT_EQ(VeltraSlotOfEntry(S, "M1", 3), 3);
  // A text without a slot: the first slot whose code or Windows name matches.
  EXPECT_EQ(VeltraSlotOfEntry(S, "PAUL", 0), 4);
  EXPECT_EQ(VeltraSlotOfEntry(S, "M1", 0), 3);  // " m1 " is not trimmed for the match
  EXPECT_EQ(VeltraSlotOfEntry(S, "nobody", 0), 0);
  EXPECT_EQ(VeltraSlotOfEntry(S, "", 0), 0);
}

TEST(AccountFolder, PersonalFoldersAreTidiedOnLeave) {
  EXPECT_EQ(VeltraTidyFolder("  /home/m1/scans//  "), "/home/m1/scans");
  EXPECT_EQ(VeltraTidyFolder(""), "");
}

TEST(AccountFolder, AnEntryWhoseSlotNoLongerHoldsItFallsBackOnTheSlotsThatDo) {
  TVeltra_Slots S = Slots({{2, {"marie", "M1", "pw", ""}}, {4, {"M1", "M1", "pw", "/home/m4"}}});
  // The entry "M1" came from slot 4; slot 4 was then edited for someone else.
  S[3] = {"paul", "P4", "pw", "/home/p4"};
  EXPECT_EQ(VeltraSlotOfEntry(S, "M1", 4), 2);
  EXPECT_EQ(VeltraAccountFolder(S, "/srv/scans", VeltraSlotOfEntry(S, "M1", 4)), "/srv/scans/PDF-M1");
  S[1].o = "M2";
  EXPECT_EQ(VeltraSlotOfEntry(S, "M1", 4), 0);
  // An entry its slot still holds, by either name, keeps it.
  EXPECT_EQ(VeltraSlotOfEntry(S, "PAUL", 4), 4);
  EXPECT_EQ(VeltraSlotOfEntry(S, "p4", 4), 4);
  // Slot 1's empty Windows cell is an entry of its own.
  S[0] = {"", "ABC", "pw", ""};
  EXPECT_EQ(VeltraSlotOfEntry(S, "", 1), 1);
}

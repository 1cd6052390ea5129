// The activity log's rules and the import of "Log_Todo" on a real folder.
#include <gtest/gtest.h>

#include "platform/os/KvOsDoubles.h"
#include "station/core/VeltraActivityLog.h"
#include "station/core/VeltraFormat.h"
#include "station/core/VeltraLogImport.h"
#include "tests/station/TempDir.h"

namespace {
// The clock's time for every entry here; the expected captions and the saved-log stamp below are
// written from it.
const TKvDateTime kAt{2024, 5, 17, 8, 30, 5, 123, 5};
}

// Text before the first '|' becomes the caption as it stands, even when it is no date ('abc'), and
// the rest, further '|' included, becomes the event; with no '|' the caption is the clock's time.
// The status shows only the part of the caption after its space, so 'abc' and an empty caption
// leave ' - '.
TEST(ActivityLog, EntriesTakeTheirTimeAndImageByTheRules) {
  VeltraSetProcessFormats();
  struct {
    const char* Msg;
    bool Flag;
    const char* Caption;
    const char* Event;
    int Image;
    const char* Status;
    bool Red;
  } Cases[] = {
      {"T\xC3\xA9l\xC3\xA9" "chargement", false, "2024.05.17 08:30:05", "T\xC3\xA9l\xC3\xA9" "chargement", 0,
       " 08:30:05 - T\xC3\xA9l\xC3\xA9" "chargement", false},
      {"Impossible de v\xC3\xA9rifier les mises \xC3\xA0 jour", true, "2024.05.17 08:30:05",
       "Impossible de v\xC3\xA9rifier les mises \xC3\xA0 jour", 1,
       " 08:30:05 - Impossible de v\xC3\xA9rifier les mises \xC3\xA0 jour", false},
      {"SSH protocol erreur 24577", false, "2024.05.17 08:30:05", "SSH protocol erreur 24577", 1,
       " 08:30:05 - SSH protocol erreur 24577", true},
      {"2024.05.17 08:00:00|Document class\xC3\xA9", false, "2024.05.17 08:00:00", "Document class\xC3\xA9", 0,
       " 08:00:00 - Document class\xC3\xA9", false},
      {"abc|", false, "abc", "", 0, " - ", false},
      {"|x|y", false, "", "x|y", 0, " - x|y", false},
  };
  for (const auto& C : Cases) {
    const TVeltra_LogEntry E = TVeltra_ActivityLog::MakeEntry(C.Msg, C.Flag, kAt);
    EXPECT_EQ(E.Caption, C.Caption) << C.Msg;
    EXPECT_EQ(E.Event, C.Event) << C.Msg;
    // Image is 1 for the flagged message and also for the unflagged 'SSH protocol erreur' one, the
    // only case whose status is red.
    EXPECT_EQ(E.Image, C.Image) << C.Msg;
    EXPECT_EQ(TVeltra_ActivityLog::StatusText(E), C.Status) << C.Msg;
    EXPECT_EQ(TVeltra_ActivityLog::StatusIsRed(E), C.Red) << C.Msg;
  }
  // After "|" at most 10000 characters are kept (characters, not bytes).
  std::string Long = "t|";
  // 10005 two-byte characters: a cut at 10000 characters leaves 20000 bytes, where a cut at 10000
  // bytes would leave 10000.
  for (int I = 0; I < 10005; ++I) Long += "\xC3\xA9";
  EXPECT_EQ(TVeltra_ActivityLog::MakeEntry(Long, false, kAt).Event.size(), 20000u);
}

TEST(ActivityLog, KeepsTheNewest2000AndTellsItsViews) {
  TKvFixedClock Clock(kAt);
  TVeltra_ActivityLog Log(Clock);
  int Added = 0, Removed = 0;
  Log.OnAdded = [&](const TVeltra_LogEntry&) { ++Added; };
  Log.OnOldestRemoved = [&] { ++Removed; };
  // One past the 2000 limit: the first entry is dropped, yet OnAdded fires 2001 times and
  // OnOldestRemoved once.
  for (int I = 1; I <= 2001; ++I) Log.Add("entr\xC3\xA9" "e " + std::to_string(I), false);
  EXPECT_EQ(Log.Entries().size(), 2000u);
  EXPECT_EQ(Log.Entries().front().Event, "entr\xC3\xA9" "e 2");
  EXPECT_EQ(Added, 2001);
  EXPECT_EQ(Removed, 1);
  EXPECT_EQ(Log.SaveLines().front(), "2024.05.17 08:30:05 - entr\xC3\xA9" "e 2");
  // A view that raises does not stop the log.
  Log.OnAdded = [](const TVeltra_LogEntry&) { throw std::runtime_error("view"); };
  EXPECT_NO_THROW(Log.Add("encore", false));
  // Date, time and the 123 milliseconds of kAt run together.
  EXPECT_EQ(VeltraSavedLogStamp(kAt), "20240517_083005123");
}

namespace {
// The faulty file system lets a test make reading or deleting chosen paths fail; Log keeps each
// reported text with its error flag.
class LogImport : public ::testing::Test {
 protected:
  TTempDir Dir;
  TKvFaultyFileSystem Fs;
  TKvProgramFolder Folder{Fs, Dir / "Veltra.exe"};
  std::vector<std::pair<std::string, bool>> Log;
  TVeltra_LogImporter::TLimits Limits;
  std::unique_ptr<TVeltra_LogImporter> Importer;

  void SetUp() override {
    Fs.CreateDir(Dir / "Log_Todo");
    Make();
  }
  // Called again after a test changes Limits, so the new importer is built with them.
  void Make() {
    Importer = std::make_unique<TVeltra_LogImporter>(
        Folder, [this](const std::string& T, bool E) { Log.push_back({T, E}); }, Limits);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> T;
    for (const auto& L : Log) T.push_back(L.first);
    return T;
  }
};
}  // namespace

// Only files ending in .lg, in any case, are taken; hidden files, other names and folders stay; CR
// LF and LF both end a line, and the file's single-byte text arrives as UTF-8.
TEST_F(LogImport, ImportsEachLineOfPendingFilesAndDeletesThem) {
  Dir.Write("Log_Todo/notes.lg", "2024.05.17 08:00:00|Document class\xE9\r\nsecond\r\n");
  Dir.Write("Log_Todo/OTHER.LG", "third\n");
  Dir.Write("Log_Todo/notes.txt", "left alone\r\n");
  Dir.Write("Log_Todo/.hidden.lg", "hidden\r\n");
  Fs.CreateDir(Dir / "Log_Todo/dir.lg");
  Importer->Tick();
  auto T = Texts();
  std::sort(T.begin(), T.end());
  EXPECT_EQ(T, (std::vector<std::string>{"2024.05.17 08:00:00|Document class\xC3\xA9", "second", "third"}));
  for (const auto& L : Log) EXPECT_FALSE(L.second);
  EXPECT_FALSE(Dir.Exists("Log_Todo/notes.lg"));
  EXPECT_FALSE(Dir.Exists("Log_Todo/OTHER.LG"));
  EXPECT_TRUE(Dir.Exists("Log_Todo/notes.txt"));
  EXPECT_TRUE(Dir.Exists("Log_Todo/.hidden.lg"));
  // The imported files are gone, so a second tick adds nothing.
  Importer->Tick();
  EXPECT_EQ(Log.size(), 3u);
}

TEST_F(LogImport, AFileThatCannotBeDeletedIsImportedOnceWithOneError) {
  Dir.Write("Log_Todo/stuck.lg", "une ligne\r\n");
  Fs.FailDelete.insert(Dir / "Log_Todo/stuck.lg");
  // Three ticks, yet the undeletable file's unchanged content is taken once and reported once.
  for (int I = 0; I < 3; ++I) Importer->Tick();
  ASSERT_EQ(Log.size(), 2u);
  EXPECT_EQ(Log[0], std::make_pair(std::string("une ligne"), false));
  EXPECT_TRUE(Log[1].second);
  EXPECT_NE(Log[1].first.find("stuck.lg"), std::string::npos);
  // Once it changes it is new content and is taken again.
  Dir.Write("Log_Todo/stuck.lg", "une ligne\r\ndeux lignes\r\n");
  Importer->Tick();
  // 5 is the 2 earlier rows, both lines again and one more row while deletion still fails.
  EXPECT_EQ(Log.size(), 5u);
  EXPECT_EQ(Log[3].first, "deux lignes");
}

TEST_F(LogImport, AnUnreadableFileIsReportedOnceAndRetried) {
  Dir.Write("Log_Todo/locked.lg", "x\r\n");
  Fs.FailRead.insert(Dir / "Log_Todo/locked.lg");
  Importer->Tick();
  Importer->Tick();
  ASSERT_EQ(Log.size(), 1u);
  EXPECT_TRUE(Log[0].second);
  Fs.FailRead.clear();
  Importer->Tick();
  EXPECT_EQ(Texts().back(), "x");
  EXPECT_FALSE(Dir.Exists("Log_Todo/locked.lg"));
}

TEST_F(LogImport, WhatATickTakesIsBounded) {
  Limits.MaxFileBytes = 64;
  Limits.MaxFileLines = 3;
  Limits.MaxTickLines = 4;
  Make();
  // Too big for one file: the whole lines within the bound are taken, the rest dropped with an error.
  Dir.Write("Log_Todo/big.lg", std::string(40, 'a') + "\r\n" + std::string(40, 'b') + "\r\n");
  Importer->Tick();
  ASSERT_EQ(Log.size(), 2u);
  EXPECT_EQ(Log[0].first, std::string(40, 'a'));
  EXPECT_TRUE(Log[1].second);
  EXPECT_FALSE(Dir.Exists("Log_Todo/big.lg"));

  // Three files of three lines: one tick takes what fits, the next the rest.
  Log.clear();
  for (const char* N : {"1.lg", "2.lg", "3.lg"}) Dir.Write(std::string("Log_Todo/") + N, "a\r\nb\r\nc\r\n");
  // Each tick takes exactly one file's 3 lines, as a second file would pass the tick's limit of 4.
  Importer->Tick();
  EXPECT_EQ(Log.size(), 3u);
  Importer->Tick();
  EXPECT_EQ(Log.size(), 6u);
  Importer->Tick();
  EXPECT_EQ(Log.size(), 9u);
  // All four .lg files, the too-big one included, were deleted.
  EXPECT_EQ(Dir.Count(), 1u);  // only Log_Todo
}

TEST_F(LogImport, TheFolderIsFoundIgnoringCaseAndMayBeMissing) {
  std::filesystem::remove_all(Dir / "Log_Todo");
  // A missing folder is no error: nothing is reported.
  Importer->Tick();
  EXPECT_TRUE(Log.empty());
  Fs.CreateDir(Dir / "LOG_TODO");
  Dir.Write("LOG_TODO/a.lg", "z\r\n");
  Importer->Tick();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"z"}));
}

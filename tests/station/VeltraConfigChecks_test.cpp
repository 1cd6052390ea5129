// The configuration window's character checks over its four alphabets, the
// service-name filter, and the base folder's creation on a real folder.
#include "station/core/VeltraConfigChecks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/KvOsDoubles.h"
#include "tests/station/TempDir.h"

namespace {

using A = TVeltra_Alphabet;

TEST(VeltraConfigChecks, EachAlphabetAcceptsItsCharactersOnly) {
  struct {
    const char* Text;
    A Alphabet;
    std::optional<TVeltra_RefusedCharacter> Refused;
  } Cases[] = {
      {"/srv/scans", A::FolderToCheck, std::nullopt},
      {"  /srv/Scans_2-b:c.d  ", A::FolderToCheck, std::nullopt},  // trimmed, lower case accepted
      {"/srv/scans.old", A::FolderToCheck, std::nullopt},
      {"/srv/scans.old", A::FolderToCreate, TVeltra_RefusedCharacter{10, "."}},
      {"/srv/my scans", A::FolderToCheck, TVeltra_RefusedCharacter{7, " "}},
      {"/srv/r\xC3\xA9sultats", A::FolderToCheck, TVeltra_RefusedCharacter{6, "\xC3\xA9"}},  // é, by character
      {"/srv/r\xC3\xA9sultats", A::FolderToCreate, TVeltra_RefusedCharacter{6, "\xC3\xA9"}},
      {"c:\\scans", A::FolderToCheck, TVeltra_RefusedCharacter{2, "\\"}},  // this system's separator is "/"
      {"/a/b*", A::FolderToCreate, TVeltra_RefusedCharacter{4, "*"}},
      {"", A::FolderToCheck, std::nullopt},
      {"SITE2", A::ServiceName, std::nullopt},
      {"site2", A::ServiceName, std::nullopt},
      {"SITE_2", A::ServiceName, TVeltra_RefusedCharacter{4, "_"}},
      {"A-B", A::ServiceName, TVeltra_RefusedCharacter{1, "-"}},
      {"A/B", A::ServiceName, TVeltra_RefusedCharacter{1, "/"}},
      {" /opt/Tavoro_2-b/ ", A::InstallFolder, std::nullopt},
      {"/opt/tavoro:2", A::InstallFolder, TVeltra_RefusedCharacter{11, ":"}},
      {"/opt/tavoro.2", A::InstallFolder, TVeltra_RefusedCharacter{11, "."}},
      {"/opt/ta voro", A::InstallFolder, TVeltra_RefusedCharacter{7, " "}},
      {"/opt/\xC3\xA9t\xC3\xA9", A::InstallFolder, TVeltra_RefusedCharacter{5, "\xC3\xA9"}},
      {"C:\\Tavoro", A::InstallFolder, TVeltra_RefusedCharacter{1, ":"}},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(VeltraFirstRefusedCharacter(C.Text, C.Alphabet), C.Refused) << C.Text;
    EXPECT_EQ(VeltraAcceptsAll(C.Text, C.Alphabet), !C.Refused) << C.Text;
  }
  EXPECT_EQ(VeltraAlphabet(A::FolderToCheck), "01234567890_/-:.ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(VeltraAlphabet(A::FolderToCreate), "01234567890_/-:ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(VeltraAlphabet(A::ServiceName), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(VeltraAlphabet(A::InstallFolder), "01234567890_/-ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST(VeltraConfigChecks, ServiceNameKeepsOnlyUpperCaseLettersAndDigits) {
  struct {
    const char* Typed;
    const char* Kept;
  } Cases[] = {{"", ""},           {"site2", "SITE2"},      {"SITE-2", "SITE2"},      {" a b ", "AB"},
               {"A/../B", "AB"},   {"caf\xC3\xA9", "CAF"},  {"--help", "HELP"},      {"_X_", "X"},
               {"Z9\t\r\n", "Z9"}, {"%$;", ""}};
  for (const auto& C : Cases) EXPECT_EQ(VeltraFilterServiceName(C.Typed), C.Kept) << C.Typed;
}

TEST(VeltraConfigChecks, FolderCreationOnARealFolder) {
  TTempDir D;
  TKvLocalFileSystem Fs;
  const std::string Base = D.Path() + "scans";
  EXPECT_TRUE(VeltraFolderIsMissing(Fs, Base));
  EXPECT_TRUE(VeltraFolderIsMissing(Fs, "tmp"));  // relative: names no folder

  // A dot passes the exit check but is refused here: nothing is created.
  TVeltra_FolderCreationResult R = VeltraCreateFolder(Fs, D.Path() + "scans.old");
  EXPECT_EQ(R.Outcome, TVeltra_FolderCreation::Refused);
  EXPECT_EQ(D.Count(), 0u);

  R = VeltraCreateFolder(Fs, "  " + Base + " ");
  EXPECT_EQ(R.Outcome, TVeltra_FolderCreation::Created);
  EXPECT_EQ(R.Folder, Base);
  EXPECT_FALSE(VeltraFolderIsMissing(Fs, Base + "  "));
  EXPECT_EQ(VeltraCreateFolder(Fs, Base).Outcome, TVeltra_FolderCreation::Existed);

  // One level only: a missing parent is a failure with its reason, in the
  // message's language.
  R = VeltraCreateFolder(Fs, D.Path() + "a/b");
  EXPECT_EQ(R.Outcome, TVeltra_FolderCreation::Failed);
  EXPECT_EQ(R.Error, "Impossible de créer le dossier " + D.Path() + "a/b: fichier ou dossier introuvable");
  EXPECT_FALSE(D.Exists("a"));

  // Relative and empty texts create nothing in the current folder.
  for (const char* T : {"scans2", "", "  "}) {
    R = VeltraCreateFolder(Fs, T);
    EXPECT_EQ(R.Outcome, TVeltra_FolderCreation::Failed) << T;
    EXPECT_FALSE(R.Error.empty());
  }

  // A parent without write rights (for a user that is not root).
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(Base.c_str(), 0555), 0);
    EXPECT_EQ(VeltraCreateFolder(Fs, Base + "/sub").Outcome, TVeltra_FolderCreation::Failed);
    ::chmod(Base.c_str(), 0755);
  }
}

}  // namespace

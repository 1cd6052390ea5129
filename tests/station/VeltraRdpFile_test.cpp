// The Remote Desktop connection file: its exact bytes on the built-in
// template and on hand-edited ones, the line the helper's form makes, the
// user codes that cannot name a file, the owner-only mode, and that a build
// that fails at any step leaves no file (an older one included) to open.
#include "station/core/VeltraRdpFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/os/KvOsDoubles.h"
#include "tests/station/TempDir.h"

namespace {

// The built-in template as the file holds it.
const std::string kTemplate =
    "screen mode id:i:2\r\nuse multimon:i:0\r\ndesktopwidth:i:1920\r\ndesktopheight:i:1200\r\n"
    "session bpp:i:32\r\nwinposstr:s:0,1,163,81,1838,1096\r\ncompression:i:1\r\nkeyboardhook:i:2\r\n"
    "audiocapturemode:i:0\r\nvideoplaybackmode:i:1\r\nconnection type:i:7\r\nnetworkautodetect:i:1\r\n"
    "bandwidthautodetect:i:1\r\ndisplayconnectionbar:i:1\r\nenableworkspacereconnect:i:0\r\n"
    "disable wallpaper:i:0\r\nallow font smoothing:i:0\r\nallow desktop composition:i:0\r\n"
    "disable full window drag:i:1\r\ndisable menu anims:i:1\r\ndisable themes:i:0\r\n"
    "disable cursor setting:i:0\r\nbitmapcachepersistenable:i:1\r\naudiomode:i:0\r\nredirectprinters:i:1\r\n"
    "redirectcomports:i:0\r\nredirectsmartcards:i:1\r\nredirectclipboard:i:1\r\nredirectposdevices:i:0\r\n"
    "autoreconnection enabled:i:1\r\nauthentication level:i:0\r\nprompt for credentials:i:0\r\n"
    "negotiate security layer:i:1\r\nremoteapplicationmode:i:0\r\nalternate shell:s:\r\n"
    "shell working directory:s:\r\ngatewayhostname:s:\r\ngatewayusagemethod:i:4\r\n"
    "gatewaycredentialssource:i:4\r\ngatewayprofileusagemethod:i:0\r\npromptcredentialonce:i:0\r\n"
    "gatewaybrokeringtype:i:0\r\nuse redirection server name:i:0\r\nrdgiskdcproxy:i:0\r\nkdcproxyname:s:\r\n"
    "redirectwebauthn:i:1\r\nenablerdsaadauth:i:0\r\ndrivestoredirect:s:\r\n";

mode_t ModeOf(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? (St.st_mode & 0777) : 0;
}

TVeltra_PasswordSealer Sealer(const std::string& Form, std::vector<std::string>* Seen = nullptr) {
  return [Form, Seen](const std::string& Password) {
    if (Seen) Seen->push_back(Password);
    TVeltra_SealedPassword S;
    S.Sealed = true;
    S.Form = Form;
    return S;
  };
}

TEST(VeltraRdpFile, TheBuiltInTemplate) {
  ASSERT_EQ(VeltraRdpBuiltInTemplate().size(), 48u);
  EXPECT_EQ(VeltraRdpBuiltInTemplateBytes(), kTemplate);
}

TEST(VeltraRdpFile, BytesOfTheFileOnTemplatesAndHelperOutputs) {
  const std::string Tail5001 = "full address:s:127.0.0.1:5001\r\ndomain:s:TAVORO\r\nusername:s:ABC\r\n";
  struct TCase {
    const char* Name;
    std::string Template;
    int Port;
    std::string User, Form, Expected;
  } Cases[] = {
      // The helper prints one line: the file ends with an empty line.
      {"built-in, one line", kTemplate, 5001, "ABC", "3F7A01\n", kTemplate + Tail5001 + "password 51:b:3F7A01\r\n\r\n"},
      {"helper's CR LF", kTemplate, 5001, "ABC", "3F7A01\r\n", kTemplate + Tail5001 + "password 51:b:3F7A01\r\n\r\n"},
      {"no line end", kTemplate, 5001, "ABC", "3F7A01", kTemplate + Tail5001 + "password 51:b:3F7A01\r\n"},
      {"nothing printed", kTemplate, 5001, "ABC", "", kTemplate + Tail5001 + "password 51:b:\r\n"},
      {"two lines", kTemplate, 5001, "ABC", "AA\nBB\n", kTemplate + Tail5001 + "password 51:b:AA\r\nBB\r\n\r\n"},
      {"a lone CR", kTemplate, 5001, "ABC", "AA\rBB", kTemplate + Tail5001 + "password 51:b:AA\r\nBB\r\n"},
      {"empty template", "", 65535, "x", "F\n",
       "full address:s:127.0.0.1:65535\r\ndomain:s:TAVORO\r\nusername:s:x\r\npassword 51:b:F\r\n\r\n"},
      {"LF, CR and a last line without end", "a:i:1\nb:i:2\rc:s:\n\nd:s:z", 1, "x", "F\n",
       "a:i:1\r\nb:i:2\r\nc:s:\r\n\r\nd:s:z\r\nfull address:s:127.0.0.1:1\r\ndomain:s:TAVORO\r\nusername:s:x\r\n"
       "password 51:b:F\r\n\r\n"},
      // Written in Windows-1252, whatever the template's own form.
      {"UTF-8 mark", "\xEF\xBB\xBF" "alternate shell:s:caf\xC3\xA9\r\n", 5001, "Zo\xC3\xA9", "F\n",
       "alternate shell:s:caf\xE9\r\nfull address:s:127.0.0.1:5001\r\ndomain:s:TAVORO\r\nusername:s:Zo\xE9\r\n"
       "password 51:b:F\r\n\r\n"},
      {"UTF-16 of the Remote Desktop client", std::string("\xFF\xFE" "a\0:\0\xE9\0\r\0\n\0", 12), 5001, "x", "F\n",
       "a:\xE9\r\nfull address:s:127.0.0.1:5001\r\ndomain:s:TAVORO\r\nusername:s:x\r\npassword 51:b:F\r\n\r\n"},
      {"Windows-1252 template kept byte for byte", "x:s:\xE9\x80\r\n", 5001, "x", "\xA0\n",
       "x:s:\xE9\x80\r\nfull address:s:127.0.0.1:5001\r\ndomain:s:TAVORO\r\nusername:s:x\r\npassword 51:b:\xA0\r\n\r\n"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(VeltraBuildRdpBytes(C.Template, C.Port, VeltraRdpDomain, C.User, C.Form), C.Expected);
  }
  EXPECT_THROW(VeltraBuildRdpBytes(kTemplate, 0, VeltraRdpDomain, "ABC", "F\n"), std::invalid_argument);
  EXPECT_THROW(VeltraBuildRdpBytes(kTemplate, 65536, VeltraRdpDomain, "ABC", "F\n"), std::invalid_argument);
  EXPECT_THROW(VeltraBuildRdpBytes(kTemplate, 5001, VeltraRdpDomain, "\xE6\x97\xA5", "F\n"), std::invalid_argument);
}

TEST(VeltraRdpFile, UserCodesThatCannotNameAFile) {
  for (const std::string Good : {"ABC", "jean.dupont", "Zo\xC3\xA9", "a b", "\xE2\x82\xAC" "1", "x-y_z", "."})
    EXPECT_EQ(VeltraCheckUserCode(Good), "") << Good;
  const struct {
    std::string Code, Why;
  } Bad[] = {
      {"", "vide"},
      {"a/b", "\"/\""},
      {"/etc/passwd", "\"/\""},
      {"a\\b", "\"\\\""},
      {"..", "\"..\""},
      {"a..b", "\"..\""},
      {"C:", "\":\""},
      {"a\tb", "contrôle"},
      {"a\nb", "contrôle"},
      {"a\x7f", "contrôle"},
      {"a\xC2\x81", "contrôle"},  // a C1 control Windows-1252 holds as 0x81
      {"\xE6\x97\xA5", "Windows-1252"},
      {"a\xFF", "Windows-1252"},  // not UTF-8
      {"Defaut", "modèle defaut.rdp"},
  };
  for (const auto& B : Bad) {
    const std::string Why = VeltraCheckUserCode(B.Code);
    EXPECT_NE(Why.find(B.Why), std::string::npos) << B.Code << ": " << Why;
  }
}

class RdpFolder : public ::testing::Test {
 protected:
  TTempDir Dir;
  TKvFaultyFileSystem Fs;
  TKvProgramFolder Folder{Fs, Dir / "Veltra.exe"};
};

TEST_F(RdpFolder, MadeOnTheBuiltInTemplateThenOnAHandEditedOne) {
  std::vector<std::string> Seen;
  auto R = VeltraMakeRdp(Folder, "ABC", "s3cret", 5001, Sealer("3F7A01\n", &Seen));
  ASSERT_TRUE(R) << R.Message;
  EXPECT_EQ(Seen, std::vector<std::string>{"s3cret"});
  EXPECT_EQ(R.Path, Dir / "ABC.rdp");
  EXPECT_EQ(Dir.Read("ABC.rdp"), kTemplate +
                                     "full address:s:127.0.0.1:5001\r\ndomain:s:TAVORO\r\nusername:s:ABC\r\n"
                                     "password 51:b:3F7A01\r\n\r\n");
  EXPECT_EQ(ModeOf(R.Path), 0600u);
  // The missing template was created from the built-in one; nothing else is left.
  EXPECT_EQ(Dir.Read("defaut.rdp"), kTemplate);
  EXPECT_EQ(Dir.Count(), 2u);

  // A template edited by hand is used as it is and never written over; an
  // older connection file is replaced, still owner-only.
  Dir.Write("defaut.rdp", "screen mode id:i:1\n");
  ::chmod(R.Path.c_str(), 0644);
  R = VeltraMakeRdp(Folder, "ABC", "autre", 6000, Sealer("99\n"));
  ASSERT_TRUE(R) << R.Message;
  EXPECT_EQ(Dir.Read("ABC.rdp"), "screen mode id:i:1\r\nfull address:s:127.0.0.1:6000\r\ndomain:s:TAVORO\r\n"
                                 "username:s:ABC\r\npassword 51:b:99\r\n\r\n");
  EXPECT_EQ(ModeOf(R.Path), 0600u);
  EXPECT_EQ(Dir.Read("defaut.rdp"), "screen mode id:i:1\n");

  // Deleting the template brings the built-in one back.
  std::filesystem::remove(Dir / "defaut.rdp");
  ASSERT_TRUE(VeltraWriteRdpFile(Folder, "ABC", 5001, "F\n"));
  EXPECT_EQ(Dir.Read("defaut.rdp"), kTemplate);
}

TEST_F(RdpFolder, AFailedBuildLeavesNoFileToOpen) {
  const std::string Older = Dir / "ABC.rdp";
  auto PutOlder = [&] { Dir.Write("ABC.rdp", "older file\r\n"); };
  bool Called = false;
  auto Counting = [&](const std::string&) {
    Called = true;
    return TVeltra_SealedPassword{true, "F\n", "", true};
  };

  // The helper failed: its message (and whether it is an error) is the result's.
  PutOlder();
  auto R = VeltraMakeRdp(Folder, "ABC", "pw", 5001, [](const std::string&) {
    return TVeltra_SealedPassword{false, "", "impossible de récupérer Pwseal.exe", false};
  });
  EXPECT_FALSE(R);
  EXPECT_EQ(R.Message, "impossible de récupérer Pwseal.exe");
  EXPECT_FALSE(R.LogAsError);
  EXPECT_FALSE(Dir.Exists("ABC.rdp"));

  // The template cannot be read.
  PutOlder();
  Dir.Write("defaut.rdp", kTemplate);
  Fs.FailRead.insert(Dir / "defaut.rdp");
  R = VeltraMakeRdp(Folder, "ABC", "pw", 5001, Counting);
  EXPECT_FALSE(R);
  EXPECT_TRUE(R.LogAsError);
  EXPECT_NE(R.Message.find("ABC.rdp non écrit"), std::string::npos) << R.Message;
  EXPECT_FALSE(Dir.Exists("ABC.rdp"));
  Fs.FailRead.clear();

  // A local port that cannot be written.
  PutOlder();
  R = VeltraMakeRdp(Folder, "ABC", "pw", 0, Counting);
  EXPECT_FALSE(R);
  EXPECT_FALSE(Dir.Exists("ABC.rdp"));

  // A folder where the file would go cannot be replaced.
  std::filesystem::create_directory(Older);
  std::filesystem::create_directory(Older + "/x");
  Called = false;
  R = VeltraMakeRdp(Folder, "ABC", "pw", 5001, Counting);
  EXPECT_FALSE(R);
  EXPECT_FALSE(Called);
  EXPECT_NE(R.Message.find("Impossible de supprimer l'ancien ABC.rdp"), std::string::npos) << R.Message;
  std::filesystem::remove_all(Older);

  // An older file that cannot be removed: the helper is not even run.
  PutOlder();
  Fs.FailDelete.insert(Older);
  Called = false;
  R = VeltraMakeRdp(Folder, "ABC", "pw", 5001, Counting);
  EXPECT_FALSE(R);
  EXPECT_FALSE(Called);
  Fs.FailDelete.clear();

  // A refused user code touches nothing, inside the folder or out of it.
  TTempDir Outside;
  Outside.Write("victim.rdp", "keep");
  const std::string Escape = "../" + Outside.Path().substr(Outside.Path().rfind('/', Outside.Path().size() - 2) + 1) + "victim";
  Called = false;
  R = VeltraMakeRdp(Folder, Escape, "pw", 5001, Counting);
  EXPECT_FALSE(R);
  EXPECT_FALSE(Called);
  EXPECT_EQ(Outside.Read("victim.rdp"), "keep");

  // No temporary file is ever left behind.
  for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
    EXPECT_EQ(E.path().filename().string().find(".part"), std::string::npos) << E.path();
}

TEST_F(RdpFolder, TheFilesOfTheSlotsAreDeleted) {
  TTempDir Outside;
  Outside.Write("victim.rdp", "keep");
  const std::string OutsideName = Outside.Path().substr(Outside.Path().rfind('/', Outside.Path().size() - 2) + 1);
  for (const char* N : {"ABC.rdp", "def.rdp", "KEEP.rdp", "defaut.rdp"}) Dir.Write(N, "x");
  VeltraDeleteRdpFiles(Folder, {"  ABC ", "DEF", "", "missing", "../" + OutsideName + "victim", "defaut"});
  EXPECT_FALSE(Dir.Exists("ABC.rdp"));
  EXPECT_FALSE(Dir.Exists("def.rdp"));  // the file named after a code whatever its case
  EXPECT_TRUE(Dir.Exists("KEEP.rdp"));
  EXPECT_TRUE(Dir.Exists("defaut.rdp"));  // a code "defaut" never names the template
  EXPECT_EQ(Outside.Read("victim.rdp"), "keep");
}

}  // namespace

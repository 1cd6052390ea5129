// The password helper, run for real: its single argument reaches it as it
// is (no shell between), its output is the password's form only when it ends
// with 0 in time, one that hangs is killed at the deadline, and the helper of
// the program folder is fetched when missing and checked before it runs.
#include "station/core/VeltraPwseal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/crypto/KvAppendedSignature.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Script(const TTempDir& Dir, const std::string& Name, const std::string& Body) {
  Dir.Write(Name, "#!/bin/sh\n" + Body + "\n");
  ::chmod((Dir / Name).c_str(), 0755);
  return Dir / Name;
}

TEST(VeltraPwseal, TheDefaultDeadlineIsOneSecond) { EXPECT_EQ(VeltraPwsealTimeoutMs, 1000); }

TEST(VeltraPwseal, RunDirectlyWithThePasswordAsItsOnlyArgument) {
  for (const std::string Password : {"s3cret", "a b; $(touch /tmp/x) `id` \"q' *", "Zo\xC3\xA9\xA0", ""}) {
    const auto R = VeltraRunPwseal(KvStandins::PwsealScript("prints"), Password, 10000);
    ASSERT_TRUE(R.Sealed) << R.Message;
    EXPECT_EQ(R.Form, KvStandins::PwsealPrints(Password));
  }
}

TEST(VeltraPwseal, OnlyAHelperThatEndsWithZeroInTimeGivesAForm) {
  TTempDir Dir;
  const struct {
    const char* Name;
    std::string Program;
    int TimeoutMs;
    std::string Message;
  } Cases[] = {
      {"fails", KvStandins::PwsealScript("fails"), 10000, "pwseal_fails.sh a échoué (code 3)"},
      {"missing", Dir / "Pwseal.exe", 10000, "Pwseal.exe n'a pas pu être démarré"},
      {"not a program", Script(Dir, "plain.txt", "echo x") + "", 10000, ""},
      {"killed", Script(Dir, "killed.sh", "echo x; kill -9 $$"), 10000, "killed.sh s'est arrêté anormalement"},
      {"floods", Script(Dir, "floods.sh", "head -c 70000 /dev/zero | tr '\\0' A; exit 0"), 10000,
       "floods.sh a écrit plus de 65536 octets"},
  };
  ::chmod((Dir / "plain.txt").c_str(), 0644);
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto R = VeltraRunPwseal(C.Program, "pw", C.TimeoutMs);
    EXPECT_FALSE(R.Sealed);
    EXPECT_TRUE(R.Form.empty());
    EXPECT_TRUE(R.LogAsError);
    if (*C.Message.c_str()) {
      EXPECT_EQ(R.Message, C.Message);
    }
    else EXPECT_FALSE(R.Message.empty());
  }
}

TEST(VeltraPwseal, AHelperPastItsDeadlineIsKilledThere) {
  const auto Start = Clock::now();
  const auto R = VeltraRunPwseal(KvStandins::PwsealScript("sleeps"), "pw", 300);
  const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
  EXPECT_FALSE(R.Sealed);
  EXPECT_TRUE(R.Form.empty());  // what it printed before does not count
  EXPECT_EQ(R.Message, "pwseal_sleeps.sh n'a pas terminé en 300 ms: arrêté");
  EXPECT_GE(Took, 300);
  EXPECT_LT(Took, 5000);
}

class PwsealFolder : public ::testing::Test {
 protected:
  void SetUp() override { KvEd25519GenerateKey(Pem, Pub); }
  TVeltra_PwsealSource Source(std::function<void(const std::string&)> Download = nullptr) {
    return TVeltra_PwsealSource{Folder, Verifier, std::move(Download), 10000};
  }
  TTempDir Dir;
  TKvProgramFolder Folder{KvLocalFileSystem(), Dir / "Veltra.exe"};
  std::string Pem;
  ByteArray Pub;
  TVeltra_ProgramVerifier Verifier{Pub};
  int Downloads = 0;
};

TEST_F(PwsealFolder, TheSignedHelperOfTheFolderRunsAndAnUnsignedOneNever) {
  Verifier = TVeltra_ProgramVerifier(Pub);
  KvStandins::Install(KvStandins::PwsealScript("prints"), Dir.Path(), "Pwseal.exe", Pem);
  auto R = VeltraSealPassword(Source([&](const std::string&) { ++Downloads; }), "pw");
  ASSERT_TRUE(R.Sealed) << R.Message;
  EXPECT_EQ(R.Form, KvStandins::PwsealPrints("pw"));
  EXPECT_EQ(Downloads, 0);

  // Signed by another key, or not at all: refused before it runs.
  KvStandins::Install(KvStandins::PwsealScript("prints"), Dir.Path(), "Pwseal.exe");
  R = VeltraSealPassword(Source(), "pw");
  EXPECT_FALSE(R.Sealed);
  EXPECT_TRUE(R.LogAsError);
  EXPECT_NE(R.Message.find("Pwseal.exe"), std::string::npos) << R.Message;
  EXPECT_TRUE(R.Form.empty());
}

TEST_F(PwsealFolder, AMissingHelperIsDownloadedThenChecked) {
  Verifier = TVeltra_ProgramVerifier(Pub);
  // The download fails: the plain entry of the log, nothing run.
  auto R = VeltraSealPassword(Source([&](const std::string&) {
                                ++Downloads;
                                throw EVeltra_DownloadError("no answer");
                              }),
                              "pw");
  EXPECT_FALSE(R.Sealed);
  EXPECT_EQ(R.Message, "impossible de récupérer Pwseal.exe");
  EXPECT_FALSE(R.LogAsError);
  EXPECT_EQ(Downloads, 1);

  // A download that brings an unsigned file: refused.
  R = VeltraSealPassword(Source([&](const std::string& Local) {
                           KvStandins::Install(KvStandins::PwsealScript("prints"), Dir.Path(), "Pwseal.exe");
                           EXPECT_EQ(Local, Dir / "Pwseal.exe");
                         }),
                         "pw");
  EXPECT_FALSE(R.Sealed);
  EXPECT_TRUE(R.LogAsError);
  std::filesystem::remove(Dir / "Pwseal.exe");

  // A signed one, saved without its run bit as a download is: checked, made
  // runnable and run.
  R = VeltraSealPassword(Source([&](const std::string& Local) {
                           KvStandins::Install(KvStandins::PwsealScript("prints"), Dir.Path(), "Pwseal.exe", Pem);
                           ::chmod(Local.c_str(), 0644);
                         }),
                         "pw");
  ASSERT_TRUE(R.Sealed) << R.Message;
  EXPECT_EQ(R.Form, KvStandins::PwsealPrints("pw"));

  // The stand-ins that hang or fail are refused once signed too.
  KvStandins::Install(KvStandins::PwsealScript("fails"), Dir.Path(), "Pwseal.exe", Pem);
  R = VeltraSealPassword(Source(), "pw");
  EXPECT_EQ(R.Message, "Pwseal.exe a échoué (code 3)");
  KvStandins::Install(KvStandins::PwsealScript("sleeps"), Dir.Path(), "Pwseal.exe", Pem);
  auto S = Source();
  S.TimeoutMs = 300;
  R = VeltraSealPassword(S, "pw");
  EXPECT_EQ(R.Message, "Pwseal.exe n'a pas terminé en 300 ms: arrêté");
}

}  // namespace

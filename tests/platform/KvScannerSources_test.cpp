// The scanner source list on SANE, read from SANE's own "test" backend
// through a configuration folder of the test's own, and checked against
// what SANE's scanimage lists.
#include "platform/os/KvScannerSources.h"

#include <gtest/gtest.h>

#include <sane/sane.h>

#include <regex>

#include "tests/peers/KvTestProcess.h"
#include "tests/platform/KvScopedEnv.h"

namespace {

// A SANE configuration naming only Backends, with the test backend's own
// configuration when Devices is given.
struct TSaneConfig {
  TKvTempDir Dir{"kvsane"};
  TKvScopedEnv Env;
  TSaneConfig(const std::string& Backends, int Devices = -1) {
    KvWriteFile(Dir.File("dll.conf"), Backends);
    if (Devices >= 0) KvWriteFile(Dir.File("test.conf"), "number_of_devices " + std::to_string(Devices) + "\n");
    Env.Set("SANE_CONFIG_DIR", Dir.Path());
  }
};

TEST(ScannerSources, TestBackendDevicesAreListedByVendorAndModel) {
  TSaneConfig Config("# only the test backend\ntest\n", 3);
  TKvSaneScannerSources Sources;
  ASSERT_TRUE(Sources.Refresh()) << Sources.LastError();
  ASSERT_EQ(Sources.SourceCount(), 3);

  // The same list scanimage reads from the same configuration.
  const TKvCommandResult L = KvRunCommand({"/usr/bin/scanimage", "-L"}, 30000, {"SANE_CONFIG_DIR=" + Config.Dir.Path()});
  ASSERT_EQ(L.ExitCode, 0) << L.Output;
  const std::vector<std::string> Lines = KvGrepLines(L.Output, std::regex("^device `.*"));
  ASSERT_EQ(Lines.size(), 3u) << L.Output;
  for (int I = 0; I < 3; ++I) {
    const TKvScannerSource& S = Sources.Sources()[static_cast<size_t>(I)];
    EXPECT_EQ(S.Device, "test:" + std::to_string(I));
    EXPECT_EQ(Sources.SourceName(I), S.Vendor + " " + S.Model);
    EXPECT_EQ(S.Name, "Noname frontend-tester");
    EXPECT_EQ(Lines[static_cast<size_t>(I)], "device `" + S.Device + "' is a " + S.Name + " " + S.Type);
  }
  EXPECT_EQ(Sources.SourceName(3), "");
  EXPECT_EQ(Sources.SourceName(-1), "");

  // A refresh reads the list again.
  KvWriteFile(Config.Dir.File("test.conf"), "number_of_devices 1\n");
  ASSERT_TRUE(Sources.Refresh());
  EXPECT_EQ(Sources.SourceCount(), 1);
}

TEST(ScannerSources, NoBackendOrAMissingOneGivesAnEmptyListNotAnError) {
  for (const char* Backends : {"", "nosuchbackend\n"}) {
    TSaneConfig Config(Backends);
    TKvSaneScannerSources Sources;
    EXPECT_TRUE(Sources.Refresh()) << Sources.LastError();
    EXPECT_EQ(Sources.SourceCount(), 0) << Backends;
    EXPECT_EQ(Sources.SourceName(0), "");
  }
}

TEST(ScannerSources, NamesFallBackWhenSaneGivesNoVendorOrModel) {
  EXPECT_EQ(KvScannerSourceName("Canon", "LiDE 220", "genesys:1"), "Canon LiDE 220");
  EXPECT_EQ(KvScannerSourceName(" ", "LiDE 220 ", "genesys:1"), "LiDE 220");
  EXPECT_EQ(KvScannerSourceName("", "", "net:host:test:0"), "net:host:test:0");
}

}  // namespace

// SANE's failures read in French inside the station's messages; SANE's own
// words come only beside a status it does not define.
TEST(ScannerSources, SanesFailuresAreSaidInFrench) {
  const struct {
    SANE_Status Status;
    const char* Says;
  } Cases[] = {
      {SANE_STATUS_UNSUPPORTED, "opération non prise en charge"},
      {SANE_STATUS_CANCELLED, "opération annulée"},
      {SANE_STATUS_DEVICE_BUSY, "numériseur occupé"},
      {SANE_STATUS_INVAL, "argument invalide"},
      {SANE_STATUS_EOF, "plus de données"},
      {SANE_STATUS_JAMMED, "papier coincé"},
      {SANE_STATUS_NO_DOCS, "plus de document dans le chargeur"},
      {SANE_STATUS_COVER_OPEN, "capot du numériseur ouvert"},
      {SANE_STATUS_IO_ERROR, "erreur d'entrée-sortie du numériseur"},
      {SANE_STATUS_NO_MEM, "mémoire insuffisante"},
      {SANE_STATUS_ACCESS_DENIED, "accès refusé"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(KvSaneStatusText(C.Status), C.Says) << sane_strstatus(C.Status);
  }
  EXPECT_EQ(KvSaneStatusText(99).rfind("erreur 99 (", 0), 0u) << KvSaneStatusText(99);
}

// The scanner source list on SANE, read from SANE's own "test" backend
// through a configuration folder of the test's own, and checked against
// what SANE's scanimage lists.
#include "platform/os/KvScannerSources.h"

#include <gtest/gtest.h>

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

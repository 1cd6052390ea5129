// The scanning program's job file, byte for byte: the scan-settings lines,
// then the panel's boxes, the manual flag and the account folder, each
// replacing a line of its name or appended; Windows-1252 with CR LF.
#include <gtest/gtest.h>

#include "station/core/VeltraScanJob.h"

namespace {

// The scan-settings file as the configuration window writes it.
const std::string kScanFile =
    "ScanSource=Scanner A\r\nScanRecto=O\r\nScanPageVide=O\r\nScanPlateau=N\r\nScandialogue=N\r\nScanCache=N\r\n"
    "ScanManual=N\r\nScanPPPCouleur=1\r\nScanPPPNB=3\r\nScanAutoSize=O\r\n";

struct TJobCase {
  const char* Name;
  std::string ScanFile;  // bytes
  TVeltra_ScanPanel Panel;
  bool Manual;
  std::string Directory;  // UTF-8
  std::string Job;        // the expected bytes
  bool Lossless = true;
};

class ScanJob : public ::testing::TestWithParam<TJobCase> {};

TEST_P(ScanJob, IsBuiltByteForByte) {
  const TJobCase& C = GetParam();
  const TVeltra_ScanJob J =
      VeltraBuildScanJob(TVeltra_IniLines::FromBytes(C.ScanFile), C.Panel, C.Manual, C.Directory);
  EXPECT_EQ(J.Bytes, C.Job);
  EXPECT_EQ(J.Lossless, C.Lossless);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanJob,
    ::testing::Values(
        // The manual button with only "Couleur" ticked: ScanManual=O in place of the stored line.
        TJobCase{"Manual", kScanFile, {true, false, false, false}, true, "/srv/scans/PDF-M1",
                 "ScanSource=Scanner A\r\nScanRecto=O\r\nScanPageVide=O\r\nScanPlateau=N\r\nScandialogue=N\r\n"
                 "ScanCache=N\r\nScanManual=O\r\nScanPPPCouleur=1\r\nScanPPPNB=3\r\nScanAutoSize=O\r\n"
                 "couleur=O\r\nlegal=N\r\nplateau=N\r\nrecto=N\r\ndirectory=/srv/scans/PDF-M1\r\n"},
        // The automatic button leaves ScanManual as stored.
        TJobCase{"Automatic", kScanFile, {false, true, true, true}, false, "/home/m4",
                 kScanFile + "couleur=N\r\nlegal=O\r\nplateau=O\r\nrecto=O\r\ndirectory=/home/m4\r\n"},
        // Lines of those names already there are replaced where they stand, whatever their case.
        TJobCase{"ReplacedInPlace",
                 "Couleur=N\r\nScanSource=X\r\nRECTO=O\r\nscanmanual=N\r\nDirectory=/old\r\nlegal\r\n",
                 {true, false, false, false}, true, "/srv/scans/PDF-A",
                 "couleur=O\r\nScanSource=X\r\nrecto=N\r\nScanManual=O\r\ndirectory=/srv/scans/PDF-A\r\nlegal\r\n"
                 "legal=N\r\nplateau=N\r\n"},
        // An empty folder removes the line; none is added.
        TJobCase{"NoFolder", "directory=/old\r\nScanCache=O\r\n", {}, false, "",
                 "ScanCache=O\r\ncouleur=N\r\nlegal=N\r\nplateau=N\r\nrecto=N\r\n"},
        TJobCase{"EmptyScanFile", "", {}, true, "D",
                 "couleur=N\r\nlegal=N\r\nplateau=N\r\nrecto=N\r\nScanManual=O\r\ndirectory=D\r\n"},
        // Windows-1252: the scan file's own bytes kept, the folder's é as 0xE9.
        TJobCase{"Accents", "ScanSource=Num\xE9riseur\r\n", {}, false, "/srv/scans/PDF-H\xC3\xA9l\xC3\xA8ne",
                 "ScanSource=Num\xE9riseur\r\ncouleur=N\r\nlegal=N\r\nplateau=N\r\nrecto=N\r\n"
                 "directory=/srv/scans/PDF-H\xE9l\xE8ne\r\n"},
        // A folder the code page cannot hold is said so.
        TJobCase{"NotWindows1252", "", {}, false, "/srv/\xC5\x82\xC3\xB3""d\xC5\xBA",
                 "couleur=N\r\nlegal=N\r\nplateau=N\r\nrecto=N\r\ndirectory=/srv/?\xF3" "d?\r\n", false}),
    [](const ::testing::TestParamInfo<TJobCase>& I) { return std::string(I.param.Name); });

TEST(ScanJobLines, AnEmptyValueRemovesOnlyTheFirstLineOfThatName) {
  TVeltra_IniLines L = TVeltra_IniLines::FromBytes("a=1\r\nA=2\r\nb=3\r\n");
  VeltraSetIniValue(L, "a", "");
  EXPECT_EQ(L.ToBytes(), "A=2\r\nb=3\r\n");
  VeltraSetIniValue(L, "c", "");
  EXPECT_EQ(L.ToBytes(), "A=2\r\nb=3\r\n");
}

}  // namespace

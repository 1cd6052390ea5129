// The workstation report's text as golden bytes: the lines in their order,
// the lines that a failed query leaves out, the accounts, and every line of
// the settings file kept as stored. Then the folded name and the report's URL.
#include "station/core/VeltraReport.h"

#include <gtest/gtest.h>

#include "station/core/VeltraDownloads.h"

namespace {

// Sixteen empty codes addressed by 1-based slot numbers, so {3, "XYZ"} fills index 2.
std::vector<std::string> Slots(std::initializer_list<std::pair<int, const char*>> Set) {
  std::vector<std::string> Codes(16);
  for (const auto& [N, Code] : Set) Codes[N - 1] = Code;
  return Codes;
}

TVeltra_ReportValues Usual() {
  TVeltra_ReportValues V;
  V.UserCodes = Slots({{1, " abc "}, {3, "XYZ"}});
  V.AdapterAddresses = {"00-1A-2B-3C-4D-5E", "3C-A9-F4-0A-0B-0C"};
  V.ComputerName = "ELEVE-POSTE";
  V.VeltraVersion = "1.0.0.0";
  V.PontilVersion = "2.5.0.11";
  V.DocaraVersion = "3.2.1.7";
  V.LastBoot = "2024.05.17 08:30:00";
  V.SettingsFile = "UrlServer=ssh.tavoro.test\r\nUrlMaj=maj.tavoro.test\r\n";
  return V;
}

// User keeps the first code with its blanks; Mac is the first adapter's address with the dashes
// dropped, and the second never shows; Users lists each trimmed code followed by ", ".
const std::string UsualHead =
    "User= abc \r\n"
    "Mac=001A2B3C4D5E\r\n"
    "Poste=ELEVE-POSTE\r\n"
    "Users=abc, XYZ, \r\n"
    "Veltra=1.0.0.0\r\n"
    "Pontil=2.5.0.11\r\n"
    "Docara=3.2.1.7\r\n"
    "ClasseurT=2024.05.17 08:30:00\r\n"
    "\r\n"
    "[config]\r\n";

TEST(Report, GoldenText) {
  struct TCase {
    const char* Name;
    void (*Change)(TVeltra_ReportValues&);
    std::string Want;
  } Cases[] = {
      {"the first slot with a code, untrimmed; every code trimmed with its comma", [](TVeltra_ReportValues&) {},
       UsualHead + "UrlServer=ssh.tavoro.test\r\nUrlMaj=maj.tavoro.test\r\n"},
      {"a blank-only code counts as none",
       [](TVeltra_ReportValues& V) { V.UserCodes = Slots({{2, "   "}, {5, "\tk7 "}, {16, "last"}}); },
       "User=\tk7 \r\nMac=001A2B3C4D5E\r\nPoste=ELEVE-POSTE\r\nUsers=k7, last, \r\nVeltra=1.0.0.0\r\n"
       "Pontil=2.5.0.11\r\nDocara=3.2.1.7\r\nClasseurT=2024.05.17 08:30:00\r\n\r\n[config]\r\n"
       "UrlServer=ssh.tavoro.test\r\nUrlMaj=maj.tavoro.test\r\n"},
      {"no account, no adapter, no boot time from the system, no versions, an empty settings file",
       [](TVeltra_ReportValues& V) {
         // Every line but Mac is still written with an empty value; Mac needs at least one
         // adapter.
         V.UserCodes = Slots({});
         V.AdapterAddresses.clear();
         V.LastBoot = "";
         V.VeltraVersion = V.PontilVersion = V.DocaraVersion = "";
         V.ComputerName = "";
         V.SettingsFile = "";
       },
       "User=\r\nPoste=\r\nUsers=\r\nVeltra=\r\nPontil=\r\nDocara=\r\nClasseurT=\r\n\r\n[config]\r\n"},
      {"a failed boot query leaves its line out; an address given in lower case",
       [](TVeltra_ReportValues& V) {
         // An unset LastBoot, unlike the empty string of the case before, removes the ClasseurT
         // line entirely; the lower-case address comes out upper-cased.
         V.LastBoot.reset();
         V.AdapterAddresses = {"0a-0b-0c-0d-0e-0f"};
       },
       "User= abc \r\nMac=0A0B0C0D0E0F\r\nPoste=ELEVE-POSTE\r\nUsers=abc, XYZ, \r\nVeltra=1.0.0.0\r\n"
       "Pontil=2.5.0.11\r\nDocara=3.2.1.7\r\n\r\n[config]\r\nUrlServer=ssh.tavoro.test\r\nUrlMaj=maj.tavoro.test\r\n"},
      {"settings lines as stored: any line end, blank lines, no final line end, bytes of every kind",
       [](TVeltra_ReportValues& V) {
         // Built in two parts so the NUL byte is kept, since a plain literal would be cut there; a
         // lone LF, a lone CR and the missing final end all come out as CR LF, and every other
         // byte is unchanged.
         V.SettingsFile = std::string("a=1\n\nInfo=l1\xFAl2\xA0\rb=\x81\x8D\x8F\x90\x9D\x80\xFF\r\n\r\nz=") +
                          std::string("\0=x", 3);
       },
       UsualHead + "a=1\r\n\r\nInfo=l1\xFAl2\xA0\r\nb=\x81\x8D\x8F\x90\x9D\x80\xFF\r\n\r\n" +
           std::string("z=\0=x\r\n", 7)},
      {"texts held as UTF-8 go out in Windows-1252; what it lacks becomes ?",
       [](TVeltra_ReportValues& V) {
         // Ł has no Windows-1252 byte and becomes ?, while é, € and ñ map to 0xE9, 0x80 and 0xF1.
         V.UserCodes = Slots({{1, "Zoé€"}, {2, "Łukasz"}});
         V.ComputerName = "POSTE-ñ";
       },
       "User=Zo\xE9\x80\r\nMac=001A2B3C4D5E\r\nPoste=POSTE-\xF1\r\nUsers=Zo\xE9\x80, ?ukasz, \r\nVeltra=1.0.0.0\r\n"
       "Pontil=2.5.0.11\r\nDocara=3.2.1.7\r\nClasseurT=2024.05.17 08:30:00\r\n\r\n[config]\r\n"
       "UrlServer=ssh.tavoro.test\r\nUrlMaj=maj.tavoro.test\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every case edits a fresh copy of Usual, so one case's change never carries into the next.
    TVeltra_ReportValues V = Usual();
    C.Change(V);
    EXPECT_EQ(VeltraBuildReport(V), C.Want);
  }
}

TEST(Report, FoldedNames) {
  struct TCase {
    const char *In, *Want;
  } Cases[] = {
      {"Élève-Poste", "ELEVE-POSTE"},
      {"éêèëËÉÈÊ îïÎÏ âàÂÀ ôÔ ûÛ çÇ", "EEEEEEEE IIII AAAA OO UU CC"},
      {"poste 12_b", "POSTE 12_B"},
      {"ñüöáÑ", "ñüöáÑ"},  // only the listed letters fold
      {"", ""},
  };
  // chksql folds only the listed accented letters and upper-cases ASCII; ñ, ü, ö, á and Ñ pass
  // through unchanged, even in lower case.
  for (const auto& C : Cases) EXPECT_EQ(chksql(C.In), C.Want) << C.In;
}

TEST(Report, TheNameIsPercentEncodedInTheURLAndTheHostChecked) {
  // The host is trimmed of blanks and keeps its port.
  EXPECT_EQ(VeltraReportURL(" maj.tavoro.test:8443 ", "ELEVE-POSTE"), "https://maj.tavoro.test:8443/tavoro/ELEVE-POSTE.inf");
  // As the report carries it: Windows-1252, so a character it lacks is "?".
  EXPECT_EQ(VeltraReportURL("maj.tavoro.test", "A B/C?#%ñ.Ł~_"),
            "https://maj.tavoro.test/tavoro/A%20B%2FC%3F%23%25%C3%B1.%3F~_.inf");
  EXPECT_EQ(VeltraReportURL("maj.tavoro.test", ""), "https://maj.tavoro.test/tavoro/.inf");
  // A path, user info, port 0, an empty host or a blank inside each throws EVeltra_DownloadError.
  for (const char* Bad : {"maj.tavoro.test/evil?", "user@maj.tavoro.test", "maj.tavoro.test:0", "", "maj tavoro"})
    EXPECT_THROW(VeltraReportURL(Bad, "POSTE"), EVeltra_DownloadError) << Bad;
}

}  // namespace

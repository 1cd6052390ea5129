// The station's side of its outside programs, on a real program folder: the
// names and where they are found, the dates (to the second) and versions
// read of each, the check of every program before it runs, the update host
// as it may appear in a URL.
#include "station/core/VeltraOutsidePrograms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/os/KvOsDoubles.h"
#include "station/core/VeltraDownloads.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/TempDir.h"

namespace {

// Returns only the permission bits (mask 0777) of Path, or 0 when stat fails, so a file that is
// not there reads as having no run bit at all.
mode_t ModeOf(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? (St.st_mode & 0777) : 0;
}

// Builds a date field by field; any field not set here keeps the default of TKvDateTime. The tests
// use 08:30:01 so that an odd second must survive being written and read back.
TKvDateTime Date(int Y, int Mo, int D, int H, int Mi, int S) {
  TKvDateTime T;
  T.Year = Y, T.Month = Mo, T.Day = D, T.Hour = H, T.Minute = Mi, T.Second = S;
  return T;
}

// Each test gets a fresh temporary folder with a program folder rooted at its Veltra.exe, and two
// newly generated Ed25519 key pairs: the verifier trusts only the first, and the second signs
// files that must be refused.
class OutsidePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    KvEd25519GenerateKey(Pem, Pub);
    KvEd25519GenerateKey(OtherPem, OtherPub);
    // Verifier is first built with an empty key so the fixture can be constructed; it is replaced
    // here once Pub holds the generated key.
    Verifier = TVeltra_ProgramVerifier(Pub);
  }
  TTempDir Dir;
  // Dir is declared before Folder, so the temporary directory exists when the program folder is
  // built from it.
  TKvProgramFolder Folder{KvLocalFileSystem(), Dir / "Veltra.exe"};
  std::string Pem, OtherPem;
  ByteArray Pub, OtherPub;
  TVeltra_ProgramVerifier Verifier{ByteArray{}};
};

TEST_F(OutsidePrograms, NamesOfTheProgramsAndTheirCompanions) {
  struct TRow {
    TVeltra_Program P;
    const char *Name, *File, *New, *Old, *Beta;
  } Rows[] = {
      {TVeltra_Program::Veltra, "Veltra", "Veltra.exe", "Veltranew.exe", "Veltra_old.exe", "Veltra_beta.exe"},
      {TVeltra_Program::Pontil, "Pontil", "Pontil.exe", "Pontilnew.exe", "Pontil_old.exe", "Pontil_beta.exe"},
      {TVeltra_Program::Docara, "Docara", "Docara.exe", "Docaranew.exe", "Docara_old.exe", "Docara_beta.exe"},
  };
  for (const auto& R : Rows) {
    const auto& N = VeltraProgramNames(R.P);
    EXPECT_STREQ(N.Name, R.Name);
    EXPECT_STREQ(N.File, R.File);
    EXPECT_STREQ(N.NewCopy, R.New);
    EXPECT_STREQ(N.OldCopy, R.Old);
    EXPECT_STREQ(N.Beta, R.Beta);
  }
  // The suffix is trimmed first: an empty or blank suffix gives the bare PONTIL, and " SITE2 "
  // becomes PONTIL_SITE2, joined by an underscore.
  EXPECT_EQ(VeltraPontil::ServiceName(""), "PONTIL");
  EXPECT_EQ(VeltraPontil::ServiceName("  "), "PONTIL");
  EXPECT_EQ(VeltraPontil::ServiceName(" SITE2 "), "PONTIL_SITE2");
}

TEST_F(OutsidePrograms, ProgramFilesAreFoundIgnoringCaseWithTheirDateAndVersion) {
  KvStandins::Install(KvStandins::Docara(), Dir.Path(), "docara.EXE");
  ASSERT_TRUE(KvLocalFileSystem().SetFileDate(Dir / "docara.EXE", Date(2024, 5, 17, 8, 30, 1)));
  const TVeltra_ProgramFileInfo D = VeltraReadProgramFile(Folder, "Docara.exe");
  ASSERT_TRUE(D.Exists());
  EXPECT_EQ(D.Path, Dir / "docara.EXE");
  EXPECT_EQ(VeltraDateText(D.Date), "2024.05.17 08:30:01");  // odd seconds stay
  EXPECT_EQ(VeltraVersionText(D.Version), "3.2.1.7");

  // A file that exists but is not a program is still found (again ignoring case), yet it has no
  // version, which prints as empty text.
  Dir.Write("Pontil.exe", "not a program");
  const TVeltra_ProgramFileInfo P = VeltraReadProgramFile(Folder, "pontil.exe");
  ASSERT_TRUE(P.Exists());
  EXPECT_FALSE(P.Version);
  EXPECT_EQ(VeltraVersionText(P.Version), "");

  // Veltra.exe is never written in this test, so nothing is found and the empty date prints as an
  // empty string; "Docara.ex" shows that a name is not matched as a prefix.
  const TVeltra_ProgramFileInfo V = VeltraReadProgramFile(Folder, "Veltra.exe");
  EXPECT_FALSE(V.Exists());
  EXPECT_EQ(VeltraDateText(V.Date), "");
  EXPECT_FALSE(VeltraFindInFolder(Folder, "Docara.ex"));
}

TEST_F(OutsidePrograms, VerificationRefusesEveryFileButTheProvidersExactOne) {
  const ByteArray Program = BytesOf(KvReadFile(KvStandins::Docara()));
  const ByteArray Signed = KvAppendSignature(Program, Pem);
  ByteArray Flipped = Signed;
  // Flipping one bit of a single byte must turn the accepted file into one whose signature is
  // reported invalid.
  Flipped[Flipped.size() / 3] ^= 0x20;
  struct TCase {
    const char* Name;
    ByteArray Bytes;
    const TVeltra_ProgramVerifier* Verifier;
    const char* Why;  // part of the message; nullptr: accepted
  } Cases[] = {
      {"signed by the provider", Signed, &Verifier, nullptr},
      {"one flipped byte", Flipped, &Verifier, "signature du fournisseur est invalide"},
      {"the HTML error page", BytesOf("<!DOCTYPE html><html><body>404</body></html>"), &Verifier,
       "ne porte pas la signature"},
      {"a truncated file", ByteArray(Signed.begin(), Signed.begin() + Signed.size() / 2), &Verifier,
       "ne porte pas la signature"},
      {"the unsigned program", Program, &Verifier, "ne porte pas la signature"},
      {"signed with another key", KvAppendSignature(Program, OtherPem), &Verifier,
       "signature du fournisseur est invalide"},
  };
  // A verifier holding an empty key; every case is also checked through it and must be refused.
  const TVeltra_ProgramVerifier NoKey{ByteArray{}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every case overwrites the same file, so each verification sees only the bytes of that case.
    Dir.Write("Docaranew.exe", StringOf(C.Bytes));
    const TVeltra_VerifiedProgram R = C.Verifier->VerifyFile(Dir / "Docaranew.exe");
    // A null Why marks the only accepted case. A refusal names the file and its reason in Message
    // and returns no bytes, so nothing that was refused can be run.
    EXPECT_EQ(R.Valid, C.Why == nullptr);
    if (C.Why) {
      EXPECT_NE(R.Message.find("Docaranew.exe refusé: "), std::string::npos) << R.Message;
      EXPECT_NE(R.Message.find(C.Why), std::string::npos) << R.Message;
      EXPECT_TRUE(R.Bytes.empty());
    } else {
      EXPECT_EQ(R.Bytes, C.Bytes);  // exactly what was checked
    }
    // Without the provider's key nothing passes, and the log says why.
    const TVeltra_VerifiedProgram N = NoKey.VerifyFile(Dir / "Docaranew.exe");
    EXPECT_FALSE(N.Valid);
    EXPECT_NE(N.Message.find("aucune clé publique du fournisseur"), std::string::npos) << N.Message;
  }
  // A file that does not exist is refused through the result rather than by an exception.
  EXPECT_FALSE(Verifier.VerifyFile(Dir / "Missing.exe").Valid);
  // A default-built verifier uses the built-in provider key, and it has a key exactly when that
  // key is not empty.
  EXPECT_EQ(TVeltra_ProgramVerifier().HasKey(), !VeltraProviderPublicKey().empty());
}

TEST_F(OutsidePrograms, OnlyAVerifiedProgramGetsItsRunBitAndKeepsItsDate) {
  const TKvDateTime When = Date(2024, 5, 17, 8, 30, 1);
  const ByteArray Signed = KvAppendSignature(BytesOf(KvReadFile(KvStandins::Docara())), Pem);
  Dir.Write("Docara.exe", StringOf(Signed));
  ::chmod((Dir / "Docara.exe").c_str(), 0644);
  // The date is stamped after the write and the chmod, so any later change to it can only come
  // from making the file runnable.
  ASSERT_TRUE(KvLocalFileSystem().SetFileDate(Dir / "Docara.exe", When));
  // The file is verified first; on success the owner run bit (0100) is set while its contents and
  // its date stay as they were.
  const TVeltra_VerifiedProgram R = VeltraMakeRunnable(Verifier, Dir / "Docara.exe");
  ASSERT_TRUE(R.Valid) << R.Message;
  EXPECT_NE(ModeOf(Dir / "Docara.exe") & 0100, 0u);
  EXPECT_EQ(Dir.Read("Docara.exe"), StringOf(Signed));
  EXPECT_EQ(VeltraDateText(KvLocalFileSystem().FileDate(Dir / "Docara.exe")), "2024.05.17 08:30:01");

  // Pwseal.exe is signed with the other key, so it is refused and no run bit for owner, group or
  // others (0111) may be added.
  Dir.Write("Pwseal.exe", StringOf(KvAppendSignature(BytesOf("payload"), OtherPem)));
  ::chmod((Dir / "Pwseal.exe").c_str(), 0644);
  EXPECT_FALSE(VeltraMakeRunnable(Verifier, Dir / "Pwseal.exe").Valid);
  EXPECT_EQ(ModeOf(Dir / "Pwseal.exe") & 0111, 0u);

  // Placing without replacing fails on an existing target and leaves it.
  Dir.Write("Target.exe", "old");
  // With replacing off, an existing target makes placing throw EKvFileError and keeps its old
  // content; a new target receives exactly the verified bytes.
  EXPECT_THROW(VeltraPlaceVerifiedProgram(R, Dir / "Target.exe", false), EKvFileError);
  EXPECT_EQ(Dir.Read("Target.exe"), "old");
  VeltraPlaceVerifiedProgram(R, Dir / "Fresh.exe", false);
  EXPECT_EQ(Dir.Read("Fresh.exe"), StringOf(Signed));
  // A default-built result is not Valid, so placing it throws the download error and no file is
  // created, even with the default for the replace argument.
  EXPECT_THROW(VeltraPlaceVerifiedProgram(TVeltra_VerifiedProgram{}, Dir / "Other.exe"), EVeltra_DownloadError);
  EXPECT_FALSE(Dir.Exists("Other.exe"));
}

TEST_F(OutsidePrograms, DocaraStartsWithItsArgumentOnlyOnceVerified) {
  // The recording shell only notes each call, so the test sees what would be started without
  // anything being run.
  TKvRecordingShell Shell;
  TVeltra_StartResult R = VeltraStartDocara(Shell, Folder, Verifier, false);
  EXPECT_FALSE(R.Started);
  EXPECT_EQ(R.Message, "Docara.exe est absent");

  KvStandins::Install(KvStandins::Docara(), Dir.Path(), "Docara.exe");  // not signed
  R = VeltraStartDocara(Shell, Folder, Verifier, false);
  EXPECT_FALSE(R.Started);
  EXPECT_NE(R.Message.find("ne porte pas la signature"), std::string::npos) << R.Message;
  EXPECT_TRUE(Shell.Calls.empty());

  KvStandins::Install(KvStandins::Docara(), Dir.Path(), "Docara.exe", Pem);
  R = VeltraStartDocara(Shell, Folder, Verifier, true);
  EXPECT_TRUE(R.Started) << R.Message;
  ASSERT_EQ(Shell.Calls.size(), 1u);
  EXPECT_EQ(Shell.Calls[0].Verb, "start");
  EXPECT_EQ(Shell.Calls[0].File, Dir / "Docara.exe");
  // With the last flag true, Docara is started with the single argument "GO".
  EXPECT_EQ(Shell.Calls[0].Args, std::vector<std::string>{"GO"});
}

// Only a host name, an IPv4 address or a bracketed IPv6 address, each with an optional port from 1
// to 65535, is accepted. The refused inputs cover paths, user info, a scheme, a query or fragment,
// percent signs, blanks, empty labels, labels that start or end with a hyphen, broken brackets, a
// zone id and a CR LF.
TEST(UpdateHost, OnlyHostAndPortReachTheURL) {
  for (const char* Good : {"maj.tavoro.example", "maj.tavoro.example:8443", "MAJ-2.Tavoro.Example", "127.0.0.1",
                           "127.0.0.1:443", "localhost", "[::1]", "[::1]:8443", "[2001:db8::1]"})
    EXPECT_TRUE(VeltraValidUpdateHost(Good)) << Good;
  for (const char* Bad : {"", "maj.tavoro.example/evil", "user@maj.tavoro.example", "maj:0", "maj:65536", "maj:",
                          "maj:12a", "-maj", "maj-", "a..b", ".maj", "maj.", "maj?x=1", "maj#x", "ma j", "maj:443:1",
                          "https://maj", "maj%2f", "[::1", "[zz::1]", "[::1]x", "[::1]:", "[fe80::1%eth0]",
                          "maj\r\nHost: evil"})
    EXPECT_FALSE(VeltraValidUpdateHost(Bad)) << Bad;
  // Blanks around the host are trimmed before the check; the URL uses https, keeps the port and
  // puts the file under /tavoro/.
  EXPECT_EQ(VeltraProviderFileURL("  maj.tavoro.example:8443 ", "Veltra.exe"),
            "https://maj.tavoro.example:8443/tavoro/Veltra.exe");
  // A rejected host throws EVeltra_DownloadError with the host quoted as given; if nothing is
  // thrown, ADD_FAILURE marks the test as failed.
  try {
    VeltraProviderFileURL("evil.example/x?", "Veltra.exe");
    ADD_FAILURE() << "accepted";
  } catch (const EVeltra_DownloadError& E) {
    EXPECT_NE(std::string(E.what()).find("\"evil.example/x?\""), std::string::npos) << E.what();
  }
}

}  // namespace

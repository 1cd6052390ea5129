// Downloads of the provider's files against the local HTTPS update host:
// a whole answer lands in place with its date, and no failure of any kind
// (transport, status, certificate, check, bad host) touches the file that
// was there. A downloaded Docara then starts for real.
#include "station/core/VeltraDownloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "platform/os/KvShell.h"
#include "station/core/VeltraFormat.h"
#include "station/core/VeltraOutsidePrograms.h"
#include "tests/peers/KvHttpsUpdatePeer.h"
#include "tests/standins/KvStandins.h"
#include "tests/station/TempDir.h"

namespace {

using TFault = TKvHttpsUpdatePeer::TFault;
using TCert = TKvHttpsUpdatePeer::TCertificate;

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two key pairs: Pub builds the verifier that the tests pass, and OtherPem signs a program
    // that this verifier must refuse.
    KvEd25519GenerateKey(Pem, Pub);
    KvEd25519GenerateKey(OtherPem, OtherPub);
    Verifier = TVeltra_ProgramVerifier(Pub);
    Program = BytesOf(KvReadFile(KvStandins::Docara()));
    // Signed is Program with a signature made with Pem appended; the failure cases also serve the
    // bare Program.
    Signed = KvAppendSignature(Program, Pem);
    Server.Start();
    Server.Configure(Client);
    // A one-second socket timeout lets the "no answer" case, where the peer stalls, end in a throw
    // instead of hanging.
    Client.SetSocketTimeout(1000);
    Server.PutFile("/tavoro/Docara.exe", Signed);
  }
  // Always asks the running peer for Docara.exe and writes under the temporary folder, so callers
  // choose only the local name and the options.
  TVeltra_Download Fetch(const std::string& Local, const TVeltra_DownloadOptions& O) {
    return VeltraDownloadProviderFile(Client, Server.HostPort(), "Docara.exe", Dir / Local, O);
  }
  TKvHttpsUpdatePeer Server;
  TKvHTTPSClient Client;
  TTempDir Dir;
  std::string Pem, OtherPem;
  ByteArray Pub, OtherPub, Program, Signed;
  // Built with an empty key and replaced in SetUp by one on Pub; an empty key is what
  // ErrorsSayWhatHappened builds to get the no-key refusal.
  TVeltra_ProgramVerifier Verifier{ByteArray{}};
};

// Only the permission bits are kept; a failed stat gives 0, so a missing file reads as having no
// run bit.
mode_t ModeOf(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? (St.st_mode & 0777) : 0;
}

TEST_F(Downloads, WholeAnswerLandsWithItsDateAndAProgramGetsItsRunBitOnlyOnceVerified) {
  TKvDateTime When;
  ASSERT_TRUE(VeltraTryStrToDateTime("2024.05.17 08:30:01", When));
  // A new copy for a later swap: saved as it came, without the run bit.
  const TVeltra_Download D = Fetch("Docaranew.exe", {nullptr, When});
  EXPECT_EQ(D.StatusCode, 200);
  EXPECT_EQ(D.Size, Signed.size());
  EXPECT_EQ(Dir.Read("Docaranew.exe"), StringOf(Signed));
  // 0111 masks every execute bit, so the fetch with no verifier must set none of them.
  EXPECT_EQ(ModeOf(Dir / "Docaranew.exe") & 0111, 0u);
  EXPECT_EQ(VeltraDateText(KvLocalFileSystem().FileDate(Dir / "Docaranew.exe")), "2024.05.17 08:30:01");

  // A program to run: checked before it is written, then runnable.
  Fetch("Docara.exe", {&Verifier, When});
  EXPECT_EQ(Dir.Read("Docara.exe"), StringOf(Signed));
  // 0100 is the owner's execute bit, set here because this fetch went through the verifier.
  EXPECT_NE(ModeOf(Dir / "Docara.exe") & 0100, 0u);
  EXPECT_EQ(VeltraVersionText(KvReadFileVersion(Dir / "Docara.exe")), "3.2.1.7");
  // Exactly the two downloads remain, so neither fetch left a partial or temporary file.
  EXPECT_EQ(Dir.Count(), 2u);
}

TEST_F(Downloads, NoFailureTouchesTheFileThatWasThere) {
  Client.RequestParameters().Username = "station";
  Client.RequestParameters().Password = "s3cret";
  ByteArray Flipped = Signed;
  // Flips the lowest bit of the middle byte; for a 100-byte file, that is byte 50.
  Flipped[Signed.size() / 2] ^= 1;
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    bool Verify;
    std::string Host;  // "" = the server's
  } Cases[] = {
      {"404 with an HTML page", [&] { Server.AddFault(TFault::NotFound); }, false, ""},
      {"500", [&] { Server.AddFault(TFault::Status, "*", "*", 500); }, false, ""},
      {"body cut short", [&] { Server.AddFault(TFault::Truncate); }, false, ""},
      {"no answer", [&] { Server.AddFault(TFault::Stall); }, false, ""},
      {"certificate for another host", [&] { Server.SetCertificate(TCert::WrongHost); }, false, ""},
      {"expired certificate", [&] { Server.SetCertificate(TCert::Expired); }, false, ""},
      {"unsigned program", [&] { Server.PutFile("/tavoro/Docara.exe", Program); }, true, ""},
      {"one flipped byte", [&] { Server.PutFile("/tavoro/Docara.exe", Flipped); }, true, ""},
      {"the HTML error page as a file",
       [&] { Server.PutFile("/tavoro/Docara.exe", "<html><body>404 Not Found</body></html>"); }, true, ""},
      {"a truncated program served whole",
       [&] { Server.PutFile("/tavoro/Docara.exe", ByteArray(Signed.begin(), Signed.begin() + Signed.size() / 2)); },
       true, ""},
      {"signed with another key", [&] { Server.PutFile("/tavoro/Docara.exe", KvAppendSignature(Program, OtherPem)); },
       true, ""},
      {"an update host with a path", [] {}, false, "maj.tavoro.test/evil?"},
  };
  // Each case first puts back the good state (no faults, a good certificate, the signed file), so
  // no case's fault reaches the next.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearFaults();
    Server.SetCertificate(TCert::Good);
    Server.PutFile("/tavoro/Docara.exe", Signed);
    C.Arrange();
    // Written after Arrange, so every case starts from the same earlier file.
    Dir.Write("Docara.exe", "the earlier program");
    // Counted before the call, to show that a host with a path is refused before any request
    // reaches the peer.
    const size_t Before = Server.Requests().size();
    TVeltra_DownloadOptions O;
    // A verifier only where the peer answers 200 with bad content; the other cases fail on
    // transport, status or certificate.
    if (C.Verify) O.Verifier = &Verifier;
    EXPECT_ANY_THROW(VeltraDownloadProviderFile(Client, C.Host.empty() ? Server.HostPort() : C.Host, "Docara.exe",
                                                Dir / "Docara.exe", O));
    EXPECT_EQ(Dir.Read("Docara.exe"), "the earlier program");
    EXPECT_EQ(Dir.Count(), 1u);  // no partial or temporary file left
    if (!C.Host.empty()) {
      EXPECT_EQ(Server.Requests().size(), Before);
    }
  }
}

TEST_F(Downloads, ErrorsSayWhatHappened) {
  // Returns the thrown text, or "no error" when the fetch succeeds.
  auto What = [&](const TVeltra_DownloadOptions& O) -> std::string {
    try {
      Fetch("Docara.exe", O);
    } catch (const std::exception& E) {
      return E.what();
    }
    return "no error";
  };
  Server.AddFault(TFault::NotFound);
  EXPECT_EQ(What({}), "Docara.exe non récupéré: le serveur a répondu 404");
  Server.ClearFaults();
  Server.PutFile("/tavoro/Docara.exe", Program);
  EXPECT_EQ(What({&Verifier, {}}), "Docara.exe refusé: le fichier ne porte pas la signature du fournisseur");
  const TVeltra_ProgramVerifier NoKey{ByteArray{}};
  EXPECT_EQ(What({&NoKey, {}}),
            "Docara.exe refusé: aucune clé publique du fournisseur dans cette version du programme");
}

TEST_F(Downloads, ADownloadedDocaraStartsWithItsArgumentAndRecordsItsJob) {
  // A fetch without a verifier leaves no run bit, so starting must work from that state.
  Fetch("Docara.exe", {});  // as a first download leaves it: no run bit yet
  Dir.Write("Docara.ini", "couleur=N\r\ndirectory=/srv/scans/PDF-XYZ\r\n");
  TKvProgramFolder Folder(KvLocalFileSystem(), Dir / "Veltra.exe");
  const std::string Record = KvStandins::RecordFile(Dir.Path(), "Docara");
  ::unsetenv("DISPLAY");  // no window system: the stand-in records "window none"
  ::setenv("KV_DOCARA_LIFETIME_MS", "60000", 1);  // it is not our child: bound its life
  const TVeltra_StartResult R = VeltraStartDocara(KvLocalShell(), Folder, Verifier, false);
  ASSERT_TRUE(R.Started) << R.Message;
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "window none", 10000)) << KvReadFile(Record);
  // After this file is written, the record must reach "end 0" within ten seconds.
  Dir.Write("Docara.close", "");
  ASSERT_TRUE(KvStandins::WaitForRecord(Record, "end 0", 10000)) << KvReadFile(Record);
  const KvStandins::TRecord Rec = KvStandins::ReadRecord(Record);
  EXPECT_EQ(Rec.Values("arg"), std::vector<std::string>{"GO"});
  EXPECT_EQ(Rec.Values("job"), (std::vector<std::string>{"couleur=N", "directory=/srv/scans/PDF-XYZ"}));
  ::unsetenv("KV_DOCARA_LIFETIME_MS");
}

}  // namespace

// The stand-ins run once each, as the station will run them: Docara from a
// program folder under a real X server, Pontil registering itself with the
// fake service manager and running as the service.
#include "tests/standins/KvStandins.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/os/KvWindowFinder.h"
#include "tests/peers/KvXvfbPeer.h"

namespace {

using namespace KvStandins;

TEST(Standins, CarryTheirVersion) {
  EXPECT_EQ(KvReadFileVersion(Docara()), DocaraVersion);
  EXPECT_EQ(KvReadFileVersion(Pontil()), PontilVersion);
}

TEST(Standins, DocaraRecordsItsStartShowsItsWindowAndClosesWhenTold) {
  TKvXvfbPeer X;
  X.Start();
  TKvTempDir Folder("kvdocara"), Elsewhere("kvdocara-cwd");
  std::string Pem;
  ByteArray Pub;
  KvEd25519GenerateKey(Pem, Pub);
  // The copy is signed with a fresh key pair, and checking it against the public half proves the
  // signing path before the run relies on it.
  const std::string Exe = Install(Docara(), Folder.Path(), "Docara.exe", Pem);
  ASSERT_EQ(KvCheckAppendedSignature(BytesOf(KvReadFile(Exe)), Pub), TKvSignatureStatus::Valid);
  KvWriteFile(Folder.File("Docara.ini"), "Source=Test Scanner\r\ncouleur=O\r\ndirectory=/srv/scans/PDF-ABC\r\n");
  const std::string Record = RecordFile(Folder.Path(), "Docara");

  TKvTestProcess P;
  P.Start({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" GO", Elsewhere.Path(), Exe}, Folder.File("docara.out"),
          {"DISPLAY=" + X.Display()});
  // A "window" line with a number means the window was created; on failure the record shows how
  // far the run got.
  ASSERT_TRUE(WaitForRecord(Record, "window [0-9]+", 10000, &P)) << KvReadFile(Record);
  TKvX11WindowFinder Finder(X.Display());
  bool Mapped = false;
  for (const auto& W : Finder.TopLevelWindows())
    if (W.Title == "Docara") Mapped = W.Mapped;
  EXPECT_TRUE(Mapped);

  KvWriteFile(Folder.File("Docara.close"), "");
  ASSERT_TRUE(P.WaitExit(10000));
  EXPECT_EQ(P.ExitCode(), 0);
  EXPECT_FALSE(Finder.FindTopLevelWindow("Docara"));
  const TRecord R = ReadRecord(Record);
  EXPECT_EQ(R.Values("arg"), std::vector<std::string>{"GO"});
  EXPECT_EQ(R.Value("cwd"), Elsewhere.Path());
  EXPECT_EQ(R.Value("exe"), Exe);
  EXPECT_EQ(R.Values("job"),
            (std::vector<std::string>{"Source=Test Scanner", "couleur=O", "directory=/srv/scans/PDF-ABC"}));
  EXPECT_EQ(R.Value("closed"), "close-file");
  EXPECT_EQ(R.Value("end"), "0");
  EXPECT_FALSE(std::filesystem::exists(Folder.File("Docara.close")));

  // A second run, stopped by force as the station stops it, without a job file.
  std::filesystem::remove(Folder.File("Docara.ini"));
  TKvTestProcess Q;
  // Started without the shell this time; both runs append to the same record file, so later
  // searches also see the first run's lines.
  Q.Start({Exe, "GO"}, Folder.File("docara.out"), {"DISPLAY=" + X.Display()});
  ASSERT_TRUE(WaitForRecord(Record, "job-missing", 10000, &Q));
  ASSERT_TRUE(WaitForRecord(Record, "window [0-9]+\n([^\n]*\n)*window [0-9]+", 10000, &Q));
  ::kill(Q.Pid(), SIGTERM);
  ASSERT_TRUE(Q.WaitExit(10000));
  // The last "closed" value belongs to the second run and carries signal number 15 as its reason.
  EXPECT_EQ(ReadRecord(Record).Values("closed").back(), "signal 15");
}

TEST(Standins, PontilRegistersWithTheFakeServiceManagerAndRunsAsTheService) {
  TKvTempDir Folder("kvpontil"), Services("kvservices");
  const std::string Exe = Install(Pontil(), Folder.Path(), "Pontil.exe");
  const std::vector<std::string> Env = {"KV_FAKE_SERVICE_DIR=" + Services.Path()};
  const std::string Record = RecordFile(Folder.Path(), "Pontil");

  EXPECT_EQ(KvRunCommand({Exe, "/install"}).ExitCode, 2);  // no fake manager: nothing happens
  EXPECT_EQ(KvRunCommand({Exe, "/install"}, 10000, Env).ExitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(Services.File("PONTIL.service")));
  EXPECT_EQ(KvRunCommand({Exe, "/uninstall"}, 10000, Env).ExitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(Services.File("PONTIL.service")));

  // The key matches "serviceName" ignoring case and its value is trimmed of blanks, so the unit
  // gets the suffix SITE2.
  KvWriteFile(Folder.File("Veltra.ini"), "UrlServer=ssh.tavoro.example\r\nservicename= SITE2 \r\n");
  EXPECT_EQ(KvRunCommand({Exe, "/install"}, 10000, Env).ExitCode, 0);
  const std::string Unit = KvReadFile(Services.File("PONTIL_SITE2.service"));
  EXPECT_NE(Unit.find("ExecStart=" + Exe + "\n"), std::string::npos) << Unit;
  EXPECT_EQ(KvRunCommand({Exe, "/install"}, 10000, Env).ExitCode, 1);  // already there
  EXPECT_EQ(KvRunCommand({Exe, "/uninstall"}, 10000, Env).ExitCode, 0);
  EXPECT_EQ(KvRunCommand({Exe, "/uninstall"}, 10000, Env).ExitCode, 1);  // gone already
  // A suffix with anything but letters and digits is refused with 1 before any unit is written,
  // which the empty folder then confirms.
  KvWriteFile(Folder.File("Veltra.ini"), "serviceName=A/../B\r\n");
  EXPECT_EQ(KvRunCommand({Exe, "/install"}, 10000, Env).ExitCode, 1);
  EXPECT_TRUE(std::filesystem::is_empty(Services.Path()));

  TKvTestProcess Service;
  Service.Start({Exe}, Folder.File("pontil.out"), Env);
  ASSERT_TRUE(WaitForRecord(Record, "service running", 10000, &Service));
  ::kill(Service.Pid(), SIGTERM);
  ASSERT_TRUE(Service.WaitExit(10000));
  EXPECT_EQ(Service.ExitCode(), 0);
  const TRecord R = ReadRecord(Record);
  // Only successful installs and uninstalls write these lines; refusals write "error" lines
  // instead, so each list holds two entries in order.
  EXPECT_EQ(R.Values("installed"),
            (std::vector<std::string>{"PONTIL " + Services.File("PONTIL.service"),
                                      "PONTIL_SITE2 " + Services.File("PONTIL_SITE2.service")}));
  EXPECT_EQ(R.Values("uninstalled"), (std::vector<std::string>{"PONTIL", "PONTIL_SITE2"}));
  EXPECT_EQ(R.Values("service"), (std::vector<std::string>{"running", "stopped"}));
  EXPECT_EQ(R.Value("cwd").empty(), false);
}

}  // namespace

// The operating-system layer on the real system: files, names, processes and
// the shell's argument vectors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/os/KvFileSystem.h"
#include "platform/os/KvOsDoubles.h"
#include "platform/os/KvProcess.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvShell.h"
#include "platform/os/KvSystemInfo.h"
#include "platform/os/KvWindowFinder.h"
#include "tests/station/TempDir.h"

TEST(FileSystem, AtomicWriteReplacesTheTargetAndLeavesNoTemporaryFile) {
  TTempDir D;
  TKvFileSystem& Fs = KvLocalFileSystem();
  D.Write("a.ini", "old");
  Fs.WriteFileAtomic(D / "a.ini", std::string("new\r\n\xFA\0x", 8));
  EXPECT_EQ(D.Read("a.ini"), std::string("new\r\n\xFA\0x", 8));
  EXPECT_EQ(D.Count(), 1u);
  struct stat St;
  ASSERT_EQ(::stat((D / "a.ini").c_str(), &St), 0);
  EXPECT_NE(St.st_mode & 0044, 0u);  // not left private like the temporary file
}

TEST(FileSystem, FailedWriteRaisesAndKeepsTheOldFile) {
  TTempDir D;
  TKvFileSystem& Fs = KvLocalFileSystem();
  EXPECT_THROW(Fs.WriteFileAtomic(D / "missing/a.ini", "x"), EKvFileError);
  // A target that is a folder cannot be replaced: the rename fails.
  ASSERT_TRUE(Fs.CreateDir(D / "dir"));
  Fs.WriteFileAtomic(D / "dir/keep", "k");
  EXPECT_THROW(Fs.WriteFileAtomic(D / "dir", "x"), EKvFileError);
  EXPECT_EQ(D.Count(), 1u);
  EXPECT_EQ(D.Read("dir/keep"), "k");
}

TEST(FileSystem, ReadIsBoundedAndTellsWhenItWasCut) {
  TTempDir D;
  D.Write("big", std::string(100, 'x'));
  bool Cut = false;
  EXPECT_EQ(KvLocalFileSystem().ReadFile(D / "big", 40, &Cut), std::string(40, 'x'));
  EXPECT_TRUE(Cut);
  EXPECT_EQ(KvLocalFileSystem().ReadFile(D / "big", 100, &Cut).size(), 100u);
  EXPECT_FALSE(Cut);
  EXPECT_THROW(KvLocalFileSystem().ReadFile(D / "none"), EKvFileError);
}

TEST(ProgramFolder, NamesResolveIgnoringAsciiCase) {
  TTempDir D;
  D.Write("Veltra.exe", "");
  D.Write("VELTRA.INI", "x");
  D.Write("\xC3\xA9t\xC3\xA9.txt", "");  // "été"
  TKvProgramFolder F(KvLocalFileSystem(), D / "Veltra.exe");
  EXPECT_EQ(F.Folder(), D.Path());
  EXPECT_EQ(F.ProgramFileName(), "Veltra.exe");
  EXPECT_EQ(F.Path("veltra.exe"), D / "Veltra.exe");
  EXPECT_EQ(F.Path("Veltra.ini"), D / "VELTRA.INI");
  EXPECT_EQ(F.Path("new.txt"), D / "new.txt");
  // Only a to z fold: "ÉTÉ.txt" is another name.
  EXPECT_EQ(F.Path("\xC3\x89T\xC3\x89.txt"), D / "\xC3\x89T\xC3\x89.txt");
  EXPECT_EQ(F.Path("\xC3\xA9T\xC3\xA9.TXT"), D / "\xC3\xA9t\xC3\xA9.txt");
}

TEST(Process, ParametersSplitLikeACommandLine) {
  struct {
    const char* Text;
    std::vector<std::string> Args;
  } Cases[] = {
      {" -admin", {"-admin"}},
      {"", {}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"C:\\Program Files\\x\" /install", {"C:\\Program Files\\x", "/install"}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}},
      {"\"\"", {""}},
  };
  for (const auto& C : Cases) EXPECT_EQ(KvSplitParameters(C.Text), C.Args) << C.Text;
}

TEST(Process, RunAndCaptureReadsOutputAndEndsAtTheLimit) {
  auto R = KvRunAndCapture({"/bin/echo", "un; $(deux) `trois`"}, 5000);
  EXPECT_TRUE(R.Started);
  EXPECT_TRUE(R.Exited);
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Output, "un; $(deux) `trois`\n");  // no shell saw the argument

  const auto T0 = std::chrono::steady_clock::now();
  R = KvRunAndCapture({"/bin/sleep", "10"}, 300);
  EXPECT_TRUE(R.Started);
  EXPECT_FALSE(R.Exited);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(3));

  EXPECT_FALSE(KvRunAndCapture({"/nonexistent/program"}, 1000).Started);
}

TEST(Process, StartDetachedRunsTheProgramAndReportsAMissingOne) {
  TTempDir D;
  ASSERT_TRUE(KvStartDetached({"/usr/bin/touch", D / "made"}));
  for (int I = 0; I < 200 && !D.Exists("made"); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(D.Exists("made"));
  EXPECT_FALSE(KvStartDetached({"/nonexistent/program"}));
}

TEST(Shell, VerbsBuildArgumentVectorsNotCommandLines) {
  TTempDir D;
  D.Write("tool.sh", "#!/bin/sh\n");
  ::chmod((D / "tool.sh").c_str(), 0755);
  D.Write("doc;rm -rf x.rdp", "");
  // A program runs with its arguments; a document goes to xdg-open as one argument.
  EXPECT_EQ(TKvLocalShell::OpenCommand(D / "tool.sh", {"GO"}), (std::vector<std::string>{D / "tool.sh", "GO"}));
  EXPECT_EQ(TKvLocalShell::OpenCommand(D / "doc;rm -rf x.rdp", {}),
            (std::vector<std::string>{"xdg-open", D / "doc;rm -rf x.rdp"}));
  EXPECT_EQ(TKvLocalShell::OpenCommand("-x.log", {}), (std::vector<std::string>{"xdg-open", "./-x.log"}));
  // "runas": pkexec unless already root; the parameters are split, never interpreted.
  EXPECT_EQ(TKvLocalShell::RunAsCommand("/opt/t/veltra.exe", " -admin", false),
            (std::vector<std::string>{"pkexec", "/opt/t/veltra.exe", "-admin"}));
  EXPECT_EQ(TKvLocalShell::RunAsCommand("/opt/t/veltra.exe", "a;b $(c)", true),
            (std::vector<std::string>{"/opt/t/veltra.exe", "a;b", "$(c)"}));
}

TEST(SystemInfo, NamesAreThoseOfTheSystem) {
  EXPECT_FALSE(KvUserName().empty());
  EXPECT_LE(KvComputerName().size(), 15u);
}

TEST(WindowFinder, WithoutADisplayNothingIsFound) {
  TKvX11WindowFinder Finder(":987");  // no server there
  EXPECT_TRUE(Finder.TopLevelWindows().empty());
  EXPECT_FALSE(Finder.FindTopLevelWindow("Tavoro-Veltra"));
  TKvFakeWindowFinder Fake;
  Fake.Windows.push_back({1, "Tavoro-Veltra Journalisation", true});
  EXPECT_FALSE(Fake.FindTopLevelWindow("Tavoro-Veltra"));  // exact titles only
  Fake.Windows.push_back({2, "Tavoro-Veltra", false});
  EXPECT_TRUE(Fake.FindTopLevelWindow("Tavoro-Veltra"));
}

// The operating-system layer on the real system: files, names, processes and
// the shell's argument vectors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/os/KvErrorText.h"
#include "platform/os/KvFileSystem.h"
#include "platform/os/KvOsDoubles.h"
#include "platform/os/KvProcess.h"
#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvSystemInfo.h"
#include "platform/os/KvWindowFinder.h"
#include "tests/station/AsAccount.h"
#include "tests/station/TempDir.h"

TEST(FileSystem, AtomicWriteReplacesTheTargetAndLeavesNoTemporaryFile) {
  TTempDir D;
  TKvFileSystem& Fs = KvLocalFileSystem();
  D.Write("a.ini", "old");
  // The length 8 is given explicitly so the embedded zero byte is kept; with CR LF and a high
  // byte, the write must be byte-exact.
  Fs.WriteFileAtomic(D / "a.ini", std::string("new\r\n\xFA\0x", 8));
  EXPECT_EQ(D.Read("a.ini"), std::string("new\r\n\xFA\0x", 8));
  // Only the target remains in the folder: the temporary file was renamed onto it.
  EXPECT_EQ(D.Count(), 1u);
  struct stat St;
  ASSERT_EQ(::stat((D / "a.ini").c_str(), &St), 0);
  // 0044 selects the group and other read bits.
  EXPECT_NE(St.st_mode & 0044, 0u);  // not left private like the temporary file
}

TEST(FileSystem, FailedWriteRaisesAndKeepsTheOldFile) {
  TTempDir D;
  TKvFileSystem& Fs = KvLocalFileSystem();
  // A missing parent folder makes the write raise.
  EXPECT_THROW(Fs.WriteFileAtomic(D / "missing/a.ini", "x"), EKvFileError);
  // A target that is a folder cannot be replaced: the rename fails.
  ASSERT_TRUE(Fs.CreateDir(D / "dir"));
  Fs.WriteFileAtomic(D / "dir/keep", "k");
  // The rename onto a folder fails; the folder and its file stay, and the count of one (the
  // folder) shows no temporary file was left.
  EXPECT_THROW(Fs.WriteFileAtomic(D / "dir", "x"), EKvFileError);
  EXPECT_EQ(D.Count(), 1u);
  EXPECT_EQ(D.Read("dir/keep"), "k");
}

TEST(FileSystem, TheSystemsReasonsAreToldInFrenchLikeTheRestOfTheMessage) {
  TTempDir D;
  TKvFileSystem& Fs = KvLocalFileSystem();
  auto What = [](const std::function<void()>& F) {
    try {
      F();
    } catch (const EKvFileError& E) {
      return std::string(E.what());
    }
    return std::string();
  };
  // Each message joins the French action text, the path and the system's reason after a colon.
  EXPECT_EQ(What([&] { Fs.WriteFileAtomic(D / "missing/a.ini", "x"); }),
            "Impossible d'écrire " + (D / "missing/a.ini") + ": fichier ou dossier introuvable");
  EXPECT_EQ(What([&] { Fs.ReadFile(D / "none"); }), "Impossible de lire " + (D / "none") + ": fichier ou dossier introuvable");
  ASSERT_TRUE(Fs.CreateDir(D / "dir"));
  // Reading a folder gives its own reason rather than a generic error.
  EXPECT_EQ(What([&] { Fs.ReadFile(D / "dir"); }), "Impossible de lire " + (D / "dir") + ": c'est un dossier");
  // Each listed errno maps to a fixed French text; a number with no text falls back to one that
  // carries the number itself.
  const std::pair<int, const char*> Known[] = {
      {EACCES, "permission refusée"}, {ENOSPC, "plus de place sur le disque"},
      {EROFS, "système de fichiers en lecture seule"}, {EEXIST, "le fichier existe déjà"},
      {ETXTBSY, "fichier en cours d'exécution"}, {9999, "erreur système 9999"},
  };
  for (const auto& [Err, Text] : Known) EXPECT_EQ(KvErrnoText(Err), Text) << Err;
}

TEST(FileSystem, ReadIsBoundedAndTellsWhenItWasCut) {
  TTempDir D;
  D.Write("big", std::string(100, 'x'));
  bool Cut = false;
  // With a limit of 40 only the first 40 of the 100 bytes come back and Cut is set; a limit equal
  // to the size reads everything and clears Cut.
  EXPECT_EQ(KvLocalFileSystem().ReadFile(D / "big", 40, &Cut), std::string(40, 'x'));
  EXPECT_TRUE(Cut);
  EXPECT_EQ(KvLocalFileSystem().ReadFile(D / "big", 100, &Cut).size(), 100u);
  EXPECT_FALSE(Cut);
  EXPECT_THROW(KvLocalFileSystem().ReadFile(D / "none"), EKvFileError);
}

namespace {
// Gives the permission and special bits of Path, or an all-ones value that no mode can equal when
// stat fails, so a missing file fails any mode check.
uint32_t ModeOf(const std::string& Path) {
  struct stat St;
  return ::stat(Path.c_str(), &St) == 0 ? St.st_mode & 07777 : 0xFFFFFFFF;
}
}  // namespace

TEST(FileSystem, AReplacedFileKeepsItsModeAndOwnerAndANewPrivateOneIsTheOwners) {
  TTempDir D;
  TKvFileSystem& Fs = KvLocalFileSystem();
  D.Write("kept.ini", "old");
  ::chmod((D / "kept.ini").c_str(), 0600);
  // Giving a file to other ids needs root, hence the assertion.
  ASSERT_EQ(::chown((D / "kept.ini").c_str(), 1234, 1235), 0);  // the tests run as root
  // Replacing the file keeps the old file's mode and owner rather than taking the writer's.
  Fs.WriteFileAtomic(D / "kept.ini", "new");
  EXPECT_EQ(ModeOf(D / "kept.ini"), 0600u);
  struct stat St;
  ASSERT_EQ(::stat((D / "kept.ini").c_str(), &St), 0);
  EXPECT_EQ(St.st_uid, 1234u);
  EXPECT_EQ(St.st_gid, 1235u);
  // A private file stays private even when written as shared, and the reverse.
  D.Write("open.ini", "old");
  ::chmod((D / "open.ini").c_str(), 0664);
  // OwnerOnly makes only new files private, so the existing 0664 file keeps its mode;
  // OwnerOnlyAlways forces 0600 even on an existing file.
  Fs.WriteFileAtomic(D / "open.ini", "new", TKvFileAccess::OwnerOnly);
  EXPECT_EQ(ModeOf(D / "open.ini"), 0664u);
  Fs.WriteFileAtomic(D / "open.ini", "secret", TKvFileAccess::OwnerOnlyAlways);
  EXPECT_EQ(ModeOf(D / "open.ini"), 0600u);
  // New files: the owner's only, or a plain create's mode.
  Fs.WriteFileAtomic(D / "secret.ini", "p", TKvFileAccess::OwnerOnly);
  EXPECT_EQ(ModeOf(D / "secret.ini"), 0600u);
  // The mask is set to 022 so a plain create gives 0644 whatever mask the test process had; it is
  // restored right after.
  const mode_t Mask = ::umask(022);
  Fs.WriteFileAtomic(D / "plain.ini", "p");
  ::umask(Mask);
  EXPECT_EQ(ModeOf(D / "plain.ini"), 0644u);
  // Four targets and no temporary files.
  EXPECT_EQ(D.Count(), 4u);
}

TEST(FileSystem, AWriteThroughALinkReplacesTheFileItPointsAt) {
  TTempDir D;
  ASSERT_TRUE(KvLocalFileSystem().CreateDir(D / "shared"));
  D.Write("shared/Veltra.ini", "old");
  // The link in D points at the file in the subfolder by absolute path and belongs to the test's
  // own user.
  ASSERT_EQ(::symlink((D / "shared/Veltra.ini").c_str(), (D / "Veltra.ini").c_str()), 0);
  KvLocalFileSystem().WriteFileAtomic(D / "Veltra.ini", "new");
  EXPECT_EQ(D.Read("shared/Veltra.ini"), "new");
  struct stat St;
  ASSERT_EQ(::lstat((D / "Veltra.ini").c_str(), &St), 0);
  // The link itself is still a link; only the file behind it was replaced.
  EXPECT_TRUE(S_ISLNK(St.st_mode));
}

TEST(FileSystem, ALinkOfAnotherAccountIsNeverWrittenThrough) {
  // The tests run as root; the links belong to an ordinary account.
  constexpr uid_t kOther = 4242;
  // What the change does behind this user's own link to the planted one.
  enum TBehind { Raises, ReplacesOwnLink, RefusedAndTold };
  // Each case is one file-changing operation, with what it must do at the planted link directly
  // and what it must do behind a link of the test's own.
  struct TCase {
    const char* What;
    std::function<bool(TKvFileSystem& Fs, const std::string& Path, const std::string& Source)> Write;
    bool Replaces;  // at the planted link: the file takes its place; else the change is refused
    TBehind Behind;
  };
  // The atomic write, whole-file write and copy put a regular file in place of the planted link,
  // while date and run bit refuse; behind an own link each case has its own outcome.
  const TCase Cases[] = {
      {"atomic write",
       [](TKvFileSystem& Fs, const std::string& P, const std::string&) {
         Fs.WriteFileAtomic(P, "new");
         return true;
       },
       true, Raises},
      {"whole-file write",
       [](TKvFileSystem& Fs, const std::string& P, const std::string&) {
         Fs.WriteWholeFile(P, "new", 3, {0600, {}, true});
         return true;
       },
       true, ReplacesOwnLink},
      {"copy", [](TKvFileSystem& Fs, const std::string& P, const std::string& S) { return Fs.CopyFile(S, P); },
       true, RefusedAndTold},
      {"date",
       [](TKvFileSystem& Fs, const std::string& P, const std::string&) {
         return Fs.SetFileDate(P, TKvDateTime{2020, 1, 2, 3, 4, 5});
       },
       false, RefusedAndTold},
      {"run bit",
       [](TKvFileSystem& Fs, const std::string& P, const std::string&) { return Fs.SetExecutable(P, true); }, false,
       RefusedAndTold},
  };
  // Every case runs twice, on the planted link directly and on an own link pointing at it, each
  // time in a fresh folder.
  for (const TCase& C : Cases) {
    for (bool Behind : {false, true}) {
      SCOPED_TRACE(std::string(C.What) + (Behind ? ", behind a link of this process's user" : ""));
      TTempDir D;
      ASSERT_TRUE(KvLocalFileSystem().CreateDir(D / "etc"));
      // A root-only file behind the planted link; every case must leave its content and mode
      // unchanged.
      D.Write("etc/crontab", "root only\n");
      ::chmod((D / "etc/crontab").c_str(), 0600);
      D.Write("source.pdf", "new");
      ASSERT_EQ(::symlink((D / "etc/crontab").c_str(), (D / "planted").c_str()), 0);
      // lchown changes the link itself, not the file behind it, so the link belongs to the other
      // account.
      ASSERT_EQ(::lchown((D / "planted").c_str(), kOther, kOther), 0);
      const std::string Name = Behind ? "own" : "planted";
      // The relative target resolves inside D, to the planted link.
      if (Behind) ASSERT_EQ(::symlink("planted", (D / "own").c_str()), 0);
      std::vector<std::string> Told;
      // The hook collects the messages that are told without an exception; it is cleared right
      // after the call, so later cases start with none.
      KvSetLinkNotice([&](const std::string& T) { Told.push_back(T); });
      bool Done = false, Raised = false;
      try {
        Done = C.Write(KvLocalFileSystem(), D / Name, D / "source.pdf");
      } catch (const EKvFileError& E) {
        Raised = true;
        EXPECT_NE(std::string(E.what()).find("le lien " + (D / "planted") + " appartient à un autre compte (4242)"),
                  std::string::npos)
            << E.what();
      }
      KvSetLinkNotice(nullptr);
      EXPECT_EQ(D.Read("etc/crontab"), "root only\n");
      EXPECT_EQ(ModeOf(D / "etc/crontab"), 0600u);
      struct stat St;
      ASSERT_EQ(::lstat((D / Name).c_str(), &St), 0);
      // At the planted link the case's Replaces decides; behind an own link only the whole-file
      // write replaces, and what it replaces is the own link.
      const bool Replaced = Behind ? C.Behind == ReplacesOwnLink : C.Replaces;
      EXPECT_EQ(Done, Replaced);
      // Only the atomic write behind an own link raises, and its message names the planted link
      // and the owner's id.
      EXPECT_EQ(Raised, Behind && C.Behind == Raises);
      EXPECT_EQ(S_ISREG(St.st_mode), Replaced);
      if (Replaced) EXPECT_EQ(D.Read(Name), "new");
      // Said where nothing else says it: a refusal that raises carries its reason.
      ASSERT_EQ(Told.size(), Behind && C.Behind != RefusedAndTold ? 0u : 1u);
      // A notice about a refusal begins with a lower-case "le lien", while one about replacing the
      // planted link begins with a capital.
      if (!Told.empty())
        EXPECT_NE(Told[0].find(Behind || !C.Replaces ? "le lien " + (D / "planted") + " appartient à un autre compte"
                                                     : "Le lien " + (D / "planted") + " appartient à un autre compte"),
                  std::string::npos)
            << Told[0];
    }
  }
}

// A program-folder file is read through links of this process's user and of
// root only: another account's link, anywhere on the way, fails the read and
// is named; the plain read still follows every link (a share's own).
TEST(FileSystem, AGuardedReadFollowsOnlyTheLinksOfThisUserOrOfRoot) {
  // Giving links to other accounts with lchown and switching accounts in the child both need root.
  ASSERT_EQ(::geteuid(), 0u) << "the accounts are set up as root";
  constexpr uid_t kOther = 4242, kOrdinary = 65534;
  TTempDir D;
  ::chmod(D.Path().c_str(), 0755);
  ASSERT_TRUE(KvLocalFileSystem().CreateDir(D / "etc"));
  ::chmod((D / "etc").c_str(), 0755);
  D.Write("etc/file", "behind\n");
  ::chmod((D / "etc/file").c_str(), 0644);
  // Each link is made and then handed to Owner, so its owner, not its target, is what the guarded
  // read judges.
  auto Link = [&](const std::string& To, const std::string& Name, uid_t Owner) {
    ASSERT_EQ(::symlink(To.c_str(), (D / Name).c_str()), 0);
    ASSERT_EQ(::lchown((D / Name).c_str(), Owner, Owner), 0);
  };
  Link(D / "etc/file", "planted", kOther);
  // A root-owned link to the planted one; the refusal still names the planted link that is reached
  // through it.
  Link("planted", "own-to-planted", 0);
  Link(D / "etc", "planted-dir", kOther);
  // A relative target that passes through ".." inside a real folder, owned by root, must be
  // followed.
  Link("etc/../etc/file", "own-relative", 0);
  // A link to itself makes the open fail with too many links.
  Link("loop", "loop", 0);
  Link(D / "etc/file", "root", 0);
  // A plain open of a FIFO blocks until a writer comes; the guarded read must refuse it as not a
  // file without waiting.
  ASSERT_EQ(::mkfifo((D / "fifo").c_str(), 0644), 0);
  auto Refused = [&](const std::string& L) {
    return "le lien " + (D / L) + " appartient à un autre compte (4242) et n'est pas suivi";
  };
  // A planted link to a folder also fails the read when it is only part of the path on the way.
  const struct {
    const char* Path;
    std::string Says;  // empty: read
  } Cases[] = {
      {"etc/file", ""},
      {"own-relative", ""},
      {"planted", Refused("planted")},
      {"own-to-planted", Refused("planted")},   // behind a link of one's own
      {"planted-dir/file", Refused("planted-dir")},  // a folder on the way
      {"loop", "trop de liens symboliques"},
      {"fifo", "ce n'est pas un fichier"},     // without waiting for a writer
      {"etc", "c'est un dossier"},
      {"none", "fichier ou dossier introuvable"},
  };
  auto Read = [&](TKvFileSystem& Fs, const std::string& Name) {
    try {
      // The prefix keeps a successful read from being mistaken for an error text.
      return "read: " + Fs.ReadFileNoForeignLinks(D / Name);
    } catch (const EKvFileError& E) {
      return std::string(E.what());
    }
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Path);
    const std::string Got = Read(KvLocalFileSystem(), C.Path);
    if (C.Says.empty()) {
      EXPECT_EQ(Got, "read: behind\n");
    } else {
      // A failed read raises with the French read prefix, the path asked for and the reason.
      EXPECT_EQ(Got, "Impossible de lire " + (D / C.Path) + ": " + C.Says);
    }
    std::string Why;
    // The lower-level open gives the same reason in Why without the prefix, and a descriptor only
    // where the read succeeds.
    const int Fd = KvOpenNoForeignLinks(D / C.Path, Why);
    EXPECT_EQ(Fd >= 0, C.Says.empty()) << Why;
    if (Fd >= 0) {
      ::close(Fd);
    } else {
      EXPECT_EQ(Why, C.Says);
    }
  }
  // The plain read follows even the other account's link.
  EXPECT_EQ(KvLocalFileSystem().ReadFile(D / "planted"), "behind\n");

  // An ordinary user follows its own links and root's, not another account's.
  Link(D / "etc/file", "ordinary", kOrdinary);
  // The child runs with the ordinary uid and gid and returns the three results joined by "|"; Done
  // is true only if the switch worked and the child exited with 0.
  const TAsAccount A = RunAsAccount(kOrdinary, [&] {
    TKvLocalFileSystem Fs;
    return Read(Fs, "ordinary") + "|" + Read(Fs, "root") + "|" + Read(Fs, "planted");
  });
  ASSERT_TRUE(A.Done);
  // The ordinary user's own link and root's link are followed; the other account's link is refused
  // for that user too.
  EXPECT_EQ(A.Output, "read: behind\n|read: behind\n|Impossible de lire " + (D / "planted") + ": " + Refused("planted"));
}

TEST(FileSystem, ACopyKeepsTheRunBitAndAMoveNeverReplaces) {
  TTempDir D;
  TKvFileSystem& Fs = KvLocalFileSystem();
  D.Write("Docaranew.exe", "#!/bin/sh\nexit 0\n");
  ::chmod((D / "Docaranew.exe").c_str(), 0755);
  D.Write("Docara.exe", "old");
  // A copy over an existing file replaces its content and takes the source's mode 0755, so the
  // copy then runs as a program.
  ASSERT_TRUE(Fs.CopyFile(D / "Docaranew.exe", D / "Docara.exe"));
  EXPECT_EQ(D.Read("Docara.exe"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ModeOf(D / "Docara.exe"), 0755u);
  EXPECT_TRUE(KvRunProgram({D / "Docara.exe", {}}).Succeeded());
  // A missing source fails and leaves the target's content as it was.
  EXPECT_FALSE(Fs.CopyFile(D / "none", D / "Docara.exe"));
  EXPECT_EQ(D.Read("Docara.exe"), "#!/bin/sh\nexit 0\n");

  // A move onto an existing name fails and leaves both files as they were.
  D.Write("Veltra.exe", "current");
  D.Write("Veltra_old.exe", "older");
  // A move never replaces an existing target: it fails with both files unchanged, and only after
  // the target is deleted does the same move succeed.
  EXPECT_FALSE(Fs.MoveFile(D / "Veltra.exe", D / "Veltra_old.exe"));
  EXPECT_EQ(D.Read("Veltra.exe"), "current");
  EXPECT_EQ(D.Read("Veltra_old.exe"), "older");
  ASSERT_TRUE(Fs.DeleteFile(D / "Veltra_old.exe"));
  EXPECT_TRUE(Fs.MoveFile(D / "Veltra.exe", D / "Veltra_old.exe"));
  EXPECT_EQ(D.Read("Veltra_old.exe"), "current");
  EXPECT_FALSE(D.Exists("Veltra.exe"));
  // The source is gone now, so a second move fails.
  EXPECT_FALSE(Fs.MoveFile(D / "Veltra.exe", D / "elsewhere.exe"));
  // Across file systems (the folder and /dev/shm) the same rule holds.
  const std::string Other = "/dev/shm/kv-move-" + std::to_string(::getpid());
  D.Write("x.bin", "payload");
  ::chmod((D / "x.bin").c_str(), 0750);
  if (Fs.MoveFile(D / "x.bin", Other)) {
    EXPECT_EQ(ModeOf(Other), 0750u);
    EXPECT_FALSE(D.Exists("x.bin"));
    D.Write("y.bin", "second");
    // Across file systems too, an existing target is not replaced and the source stays.
    EXPECT_FALSE(Fs.MoveFile(D / "y.bin", Other));
    EXPECT_TRUE(D.Exists("y.bin"));
    ::unlink(Other.c_str());
  }
}

TEST(FileSystem, FileDatesKeepTheirSecondsInLocalTime) {
  // The old TZ value, or its absence, is saved so the end of the test can restore it exactly; the
  // fixed zone below has summer-time rules, so the conversions give known seconds on any machine.
  const char* OldTz = std::getenv("TZ");
  const std::string Saved = OldTz ? OldTz : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  TTempDir D;
  TKvFileSystem& Fs = KvLocalFileSystem();
  D.Write("Veltranew.exe", "x");
  // An odd second, in summer time: 17 May 2024 08:30:07 EDT is 12:30:07 UTC.
  ASSERT_TRUE(Fs.SetFileDate(D / "Veltranew.exe", TKvDateTime{2024, 5, 17, 8, 30, 7, 0, 5}));
  struct stat St;
  ASSERT_EQ(::stat((D / "Veltranew.exe").c_str(), &St), 0);
  // Summer time is UTC-4 in this zone, so local 08:30:07 is stored as the epoch second of 12:30:07
  // UTC; reading it back converts to local time again.
  EXPECT_EQ(St.st_mtim.tv_sec, 1715949007);
  const auto Back = Fs.FileDate(D / "Veltranew.exe");
  ASSERT_TRUE(Back);
  EXPECT_EQ(std::vector<int>({Back->Year, Back->Month, Back->Day, Back->Hour, Back->Minute, Back->Second}),
            std::vector<int>({2024, 5, 17, 8, 30, 7}));
  // Winter time, with milliseconds.
  ASSERT_TRUE(Fs.SetFileDate(D / "Veltranew.exe", TKvDateTime{2024, 1, 2, 23, 59, 59, 250, 2}));
  ASSERT_EQ(::stat((D / "Veltranew.exe").c_str(), &St), 0);
  // Winter time is UTC-5, so local 23:59:59 is stored as 04:59:59 UTC on the next day; the 250
  // milliseconds survive in the file's sub-second part.
  EXPECT_EQ(St.st_mtim.tv_sec, 1704257999);
  EXPECT_EQ(Fs.FileDate(D / "Veltranew.exe")->Millisecond, 250);
  // Dates that do not exist: 30 February, the hour the clocks skip in March.
  EXPECT_FALSE(Fs.SetFileDate(D / "Veltranew.exe", TKvDateTime{2024, 2, 30, 8, 0, 0}));
  EXPECT_FALSE(Fs.SetFileDate(D / "Veltranew.exe", TKvDateTime{2024, 3, 10, 2, 30, 0}));
  EXPECT_FALSE(Fs.SetFileDate(D / "Veltranew.exe", TKvDateTime{2024, 5, 17, 24, 0, 0}));
  EXPECT_FALSE(Fs.SetFileDate(D / "none", TKvDateTime{2024, 5, 17, 8, 0, 0}));
  EXPECT_FALSE(Fs.FileDate(D / "none"));
  if (OldTz) ::setenv("TZ", Saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(FileSystem, AWholeFileWriteGivesItsModeAndDateAndCanRefuseToReplace) {
  TTempDir D;
  TKvFaultyFileSystem Fs;
  const TKvDateTime When{2023, 12, 31, 23, 59, 59};
  const std::string Bytes = "new bytes";
  const mode_t Mask = ::umask(022);
  // The requested 0666 passes through the 022 mask to become 0644; the date is stored and read
  // back in local time.
  Fs.WriteWholeFile(D / "a.exe", Bytes.data(), Bytes.size(), {0666, When, true});
  EXPECT_EQ(D.Read("a.exe"), Bytes);
  EXPECT_EQ(ModeOf(D / "a.exe"), 0644u);
  const auto Back = Fs.FileDate(D / "a.exe");
  ASSERT_TRUE(Back);
  EXPECT_EQ(std::vector<int>({Back->Year, Back->Month, Back->Day, Back->Hour, Back->Minute, Back->Second}),
            std::vector<int>({2023, 12, 31, 23, 59, 59}));
  // A program: the run bits, not the mode of the file it replaces.
  ::chmod((D / "a.exe").c_str(), 0600);
  // 0777 through the mask gives 0755, regardless of the 0600 of the file being replaced.
  Fs.WriteWholeFile(D / "a.exe", Bytes.data(), Bytes.size(), {0777, {}, true});
  EXPECT_EQ(ModeOf(D / "a.exe"), 0755u);
  ::umask(Mask);
  // No replace: an existing target stays as it was.
  EXPECT_THROW(Fs.WriteWholeFile(D / "a.exe", "x", 1, {0666, {}, false}), EKvFileError);
  EXPECT_EQ(D.Read("a.exe"), Bytes);
  Fs.WriteWholeFile(D / "b.exe", "b", 1, {0666, {}, false});
  EXPECT_EQ(D.Read("b.exe"), "b");
  // A missing folder, a date that does not exist: nothing is written.
  EXPECT_THROW(Fs.WriteWholeFile(D / "missing-folder/a.exe", "x", 1, {}), EKvFileError);
  // Month 13 fails the write before anything is kept.
  EXPECT_THROW(Fs.WriteWholeFile(D / "c.exe", "x", 1, {0666, TKvDateTime{2024, 13, 1, 0, 0, 0}, true}),
               EKvFileError);
  // Only a.exe and b.exe remain.
  EXPECT_EQ(D.Count(), 2u);  // no temporary file left behind
  // A file just written belongs to the effective uid; a missing path gives no owner.
  EXPECT_EQ(Fs.FileOwner(D / "b.exe"), ::geteuid());
  EXPECT_FALSE(Fs.FileOwner(D / "none"));
}

TEST(FileSystem, TheRunBitIsSetOnRequestForThoseWhoMayRead) {
  TTempDir D;
  TKvFileSystem& Fs = KvLocalFileSystem();
  D.Write("Pwseal.exe", "#!/bin/sh\n");
  ::chmod((D / "Pwseal.exe").c_str(), 0640);
  // Execute is added only where read is: 0640 has owner and group read, so it becomes 0750 with no
  // bit for others, and clearing it gives 0640 back.
  ASSERT_TRUE(Fs.SetExecutable(D / "Pwseal.exe", true));
  EXPECT_EQ(ModeOf(D / "Pwseal.exe"), 0750u);
  // FileMode reports the same bits that stat shows.
  EXPECT_EQ(Fs.FileMode(D / "Pwseal.exe"), 0750u);
  ASSERT_TRUE(Fs.SetExecutable(D / "Pwseal.exe", false));
  EXPECT_EQ(ModeOf(D / "Pwseal.exe"), 0640u);
  EXPECT_FALSE(Fs.SetExecutable(D / "none", true));
  EXPECT_FALSE(Fs.FileMode(D / "none"));
  // Anything at a path exists, a dangling link too; only a file is a file.
  ASSERT_EQ(::symlink((D / "gone").c_str(), (D / "link").c_str()), 0);
  // PathExists checks the entry itself without following the link, while FileExists needs a file
  // behind it.
  EXPECT_TRUE(Fs.PathExists(D / "link"));
  EXPECT_FALSE(Fs.FileExists(D / "link"));
  EXPECT_FALSE(Fs.PathExists(D / "gone"));
}

TEST(ProgramFolder, NamesResolveIgnoringAsciiCase) {
  TTempDir D;
  D.Write("Veltra.exe", "");
  D.Write("VELTRA.INI", "x");
  D.Write("\xC3\xA9t\xC3\xA9.txt", "");  // "été"
  // The folder comes from the program path given; a name looked up ignoring ASCII case resolves to
  // the existing entry's spelling, and an absent name is kept as asked.
  TKvProgramFolder F(KvLocalFileSystem(), D / "Veltra.exe");
  EXPECT_EQ(F.Folder(), D.Path());
  EXPECT_EQ(F.ProgramFileName(), "Veltra.exe");
  EXPECT_EQ(F.Path("veltra.exe"), D / "Veltra.exe");
  EXPECT_EQ(F.Path("Veltra.ini"), D / "VELTRA.INI");
  EXPECT_EQ(F.Path("new.txt"), D / "new.txt");
  // Only a to z fold: "ÉTÉ.txt" is another name.
  EXPECT_EQ(F.Path("\xC3\x89T\xC3\x89.txt"), D / "\xC3\x89T\xC3\x89.txt");
  // Only the ASCII letters differ in case here, so the lookup still finds the file.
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
  // Blanks and tabs separate arguments; double quotes group text with spaces, a backslash before a
  // quote gives a literal quote, a pair of empty quotes gives one empty argument and an empty text
  // gives none.
  for (const auto& C : Cases) EXPECT_EQ(KvSplitParameters(C.Text), C.Args) << C.Text;
}

TEST(Process, RunAndCaptureReadsOutputAndEndsAtTheLimit) {
  // The argument goes to the program as one vector entry, so the shell syntax inside it comes back
  // printed unchanged.
  auto R = KvRunAndCapture({"/bin/echo", "un; $(deux) `trois`"}, 5000);
  EXPECT_TRUE(R.Started);
  EXPECT_TRUE(R.Exited);
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Output, "un; $(deux) `trois`\n");  // no shell saw the argument

  const auto T0 = std::chrono::steady_clock::now();
  // The 300 ms limit ends the ten-second sleep: it is Started but not Exited, and the call returns
  // well within three seconds.
  R = KvRunAndCapture({"/bin/sleep", "10"}, 300);
  EXPECT_TRUE(R.Started);
  EXPECT_FALSE(R.Exited);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(3));

  // A program that cannot be run reports that it was not Started.
  EXPECT_FALSE(KvRunAndCapture({"/nonexistent/program"}, 1000).Started);
}

TEST(Process, StartDetachedRunsTheProgramAndReportsAMissingOne) {
  TTempDir D;
  ASSERT_TRUE(KvStartDetached({"/usr/bin/touch", D / "made"}));
  // The detached program runs on its own, so the test polls for up to two seconds until its file
  // appears.
  for (int I = 0; I < 200 && !D.Exists("made"); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(D.Exists("made"));
  EXPECT_FALSE(KvStartDetached({"/nonexistent/program"}));
}

TEST(SystemInfo, NamesAreThoseOfTheSystem) {
  EXPECT_FALSE(KvUserName().empty());
  // The computer name is at most 15 characters long.
  EXPECT_LE(KvComputerName().size(), 15u);
}

TEST(WindowFinder, WithoutADisplayNothingIsFound) {
  // Nothing listens at this display, so the finder lists no windows and finds none, without
  // raising.
  TKvX11WindowFinder Finder(":987");  // no server there
  EXPECT_TRUE(Finder.TopLevelWindows().empty());
  EXPECT_FALSE(Finder.FindTopLevelWindow("Tavoro-Veltra"));
  TKvFakeWindowFinder Fake;
  Fake.Windows.push_back({1, "Tavoro-Veltra Journalisation", true});
  EXPECT_FALSE(Fake.FindTopLevelWindow("Tavoro-Veltra"));  // exact titles only
  Fake.Windows.push_back({2, "Tavoro-Veltra", false});
  // An exact title is found even when the entry's last field is false, so the fake's search goes
  // by the whole title alone.
  EXPECT_TRUE(Fake.FindTopLevelWindow("Tavoro-Veltra"));
}

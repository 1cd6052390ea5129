// The machine readers of the workstation report on made-up trees: adapters
// in interface-index order with loopback, virtual, zero, odd-length and
// repeated addresses skipped; the boot time from the stat file; the computer
// name's first label cut to 15 characters. Then once on this machine.
#include "platform/os/KvMachineInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "platform/os/KvFileSystem.h"
#include "platform/os/KvSystemInfo.h"
#include "tests/station/TempDir.h"

namespace {

namespace fs = std::filesystem;

// One fake adapter folder under net/: each non-null string becomes a file of that name, so a
// nullptr field tests a missing file rather than an empty one.
struct TAdapter {
  const char* Name;
  const char* IfIndex;  // nullptr: no such file
  const char* Type;
  const char* Flags;
  const char* Address;
  bool Device;  // a device behind it (a link, as the system has it)
};

// Builds Root/net/<Name>/ for each adapter. Only entries with Device set get a device link to the
// shared devices/pci0 folder, so lo, ifb0 and docker0 stand for adapters with no device behind
// them.
void MakeAdapters(const TTempDir& Root, std::initializer_list<TAdapter> Adapters) {
  // Created first so every device link points at an existing folder.
  fs::create_directories(Root / "devices/pci0");
  fs::create_directories(Root / "net");
  for (const auto& A : Adapters) {
    const std::string Dir = Root / ("net/" + std::string(A.Name));
    fs::create_directories(Dir);
    // Each value is written with a trailing line end, so the reader has to strip it before parsing
    // an index or an address.
    auto Put = [&](const char* File, const char* Value) {
      if (Value) Root.Write("net/" + std::string(A.Name) + "/" + File, std::string(Value) + "\n");
    };
    Put("ifindex", A.IfIndex);
    Put("type", A.Type);
    Put("flags", A.Flags);
    Put("address", A.Address);
    if (A.Device) fs::create_directory_symlink(Root / "devices/pci0", Dir + "/device");
  }
}

// Traced by index: lo(1), ifb0(2) and docker0(3) have no device; eth0(4) is all zero; eth1(5) and
// wlan0(6) are kept; bond0(7) repeats eth1 apart from letter case, so it is dropped and the
// earlier entry keeps its place; loop9(8), sit0(9), ib0(10), odd (no index) and bad(11) are
// rejected; eth2(12) is kept last. Output is upper-case hexadecimal joined with dashes.
TEST(MachineInfo, AdaptersInIndexOrderWithoutLoopbackVirtualZeroOrRepeatedAddresses) {
  TTempDir Root;
  // Listed in an order unlike the index order.
  MakeAdapters(Root, {
                         {"wlan0", "6", "1", "0x1003", "3c:a9:f4:0a:0b:0c", true},
                         {"lo", "1", "772", "0x9", "00:00:00:00:00:00", false},
                         {"ifb0", "2", "1", "0x82", "c2:a1:ed:93:4f:a1", false},   // virtual
                         {"docker0", "3", "1", "0x1003", "02:42:ac:11:00:01", false},
                         {"eth1", "5", "1", "0x1003", "00:1a:2b:3c:4d:5e", true},
                         {"eth0", "4", "1", "0x1003", "00:00:00:00:00:00", true},  // all zero
                         {"bond0", "7", "1", "0x1403", "00:1A:2B:3C:4D:5E", true},  // the same as eth1
                         {"loop9", "8", "1", "0x9", "10:20:30:40:50:60", true},     // loopback by its flag
                         {"sit0", "9", "776", "0x80", "00:00:00:00", true},         // not six bytes
                         {"ib0", "10", "32", "0x1003", "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:00", true},
                         {"odd", nullptr, "1", "0x1003", "aa:bb:cc:dd:ee:ff", true},  // no index
                         {"bad", "11", "1", "0x1003", "aa:bb:cc:dd:ee:fg", true},     // not hexadecimal
                         {"eth2", "12", "1", "0x1002", "0a:0b:0c:0d:0e:0f", true},    // link down: still listed
                     });
  EXPECT_EQ(KvAdapterAddresses(Root / "net"),
            (std::vector<std::string>{"00-1A-2B-3C-4D-5E", "3C-A9-F4-0A-0B-0C", "0A-0B-0C-0D-0E-0F"}));
}

// A folder with only loopback gives an empty list, not an error, while a missing folder throws
// EKvFileError, so callers can tell the two apart.
TEST(MachineInfo, NoAdaptersAndAnUnreadableFolder) {
  TTempDir Root;
  MakeAdapters(Root, {{"lo", "1", "772", "0x9", "00:00:00:00:00:00", false}});
  EXPECT_TRUE(KvAdapterAddresses(Root / "net").empty());
  EXPECT_THROW(KvAdapterAddresses(Root / "missing"), EKvFileError);
}

// Only a line that starts with exactly "btime" counts ("xbtime 7" does not). A missing line or an
// empty file yields nullopt, but a btime line with a bad or absent value, or no stat file at all,
// throws.
TEST(MachineInfo, BootTimeFromTheStatFile) {
  struct TCase {
    const char* Name;
    const char* Stat;  // nullptr: no file
    std::optional<int64_t> Want;
    bool Raises;
  } Cases[] = {
      {"among the other lines", "cpu  1 2 3\nintr 5 0 0\nctxt 9\nbtime 1715927400\nprocesses 4\n", 1715927400, false},
      {"last line without a line end", "cpu  1 2 3\nbtime 42", 42, false},
      {"no btime line", "cpu  1 2 3\nxbtime 7\nprocesses 4\n", std::nullopt, false},
      {"empty file", "", std::nullopt, false},
      {"not a number", "btime soon\n", std::nullopt, true},
      {"no value", "btime \n", std::nullopt, true},
      {"no file", nullptr, std::nullopt, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A fresh folder for each case, so no stat file is left over from an earlier case.
    TTempDir Root;
    if (C.Stat) Root.Write("stat", C.Stat);
    if (C.Raises) {
      EXPECT_THROW(KvBootTime(Root.Path()), EKvFileError);
    } else {
      EXPECT_EQ(KvBootTime(Root.Path()), C.Want);
    }
  }
}

// The argument is a root under which sys/kernel/hostname is read. The cut counts characters:
// twenty É (40 bytes in UTF-8) keep 15 É, which is 30 bytes. An empty name and a missing file both
// give "", without a throw.
TEST(MachineInfo, ComputerNameIsTheHostNamesFirstLabelCutTo15Characters) {
  struct TCase {
    const char* HostName;  // nullptr: no file
    const char* Want;
  } Cases[] = {
      {"poste-12.clinique.example\n", "poste-12"},
      {"Élève-Poste\n", "Élève-Poste"},
      {"abcdefghijklmnopqrstuvwxyz\n", "abcdefghijklmno"},
      {"ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ.a\n", "ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ"},  // characters, not bytes
      {"\n", ""},
      {nullptr, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.HostName ? C.HostName : "no file");
    TTempDir Root;
    // Made even in the no-file case, so only the file's absence is tested.
    fs::create_directories(Root / "sys/kernel");
    if (C.HostName) Root.Write("sys/kernel/hostname", C.HostName);
    EXPECT_EQ(KvComputerName(Root.Path()), C.Want);
  }
}

// On the real system: every address must be six upper-case hexadecimal pairs joined by dashes, not
// all zero and not repeated. The boot time must be positive and no later than now, and the
// computer name must match the hostname taken from gethostname.
TEST(MachineInfo, ThisMachine) {
  const std::vector<std::string> A = KvAdapterAddresses();
  const std::regex Form("[0-9A-F]{2}(-[0-9A-F]{2}){5}");
  for (const auto& S : A) {
    EXPECT_TRUE(std::regex_match(S, Form)) << S;
    EXPECT_NE(S, "00-00-00-00-00-00");
  }
  EXPECT_EQ(std::set<std::string>(A.begin(), A.end()).size(), A.size());

  const auto Boot = KvBootTime();
  ASSERT_TRUE(Boot.has_value());
  EXPECT_GT(*Boot, 0);
  EXPECT_LE(*Boot, static_cast<int64_t>(::time(nullptr)));

  // The zeroed buffer and the size minus one keep the result null-terminated even if gethostname
  // truncates the name.
  char Host[256] = {0};
  ASSERT_EQ(::gethostname(Host, sizeof Host - 1), 0);
  std::string Label = Host;
  // First label, then at most 15: "poste-12.clinique.example" becomes "poste-12".
  Label = Label.substr(0, Label.find('.')).substr(0, 15);
  EXPECT_EQ(KvComputerName(), Label);
}

}  // namespace

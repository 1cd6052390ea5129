#include "platform/os/KvProcessList.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/os/KvFileSystem.h"

namespace {

// Linux keeps 15 bytes of a command name.
constexpr size_t kCommLength = 15;

std::string ReadSmall(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// The rest of the status file's line "Key:".
std::string StatusField(const std::string& Status, const std::string& Key) {
  std::istringstream In(Status);
  for (std::string L; std::getline(In, L);)
    if (L.rfind(Key + ":", 0) == 0) return L.substr(Key.size() + 1);
  return std::string();
}

// The real user id of the status file; -1 when unreadable.
long RealUid(const std::string& Status) {
  const std::string V = StatusField(Status, "Uid");
  return V.empty() ? -1 : std::strtol(V.c_str(), nullptr, 10);
}

// Ended, waiting for its parent: nothing left to stop.
bool IsZombie(const std::string& Status) { return StatusField(Status, "State").find('Z') != std::string::npos; }

std::string ExeName(pid_t Pid) {
  char Buf[4096];
  const ssize_t N = ::readlink(("/proc/" + std::to_string(Pid) + "/exe").c_str(), Buf, sizeof Buf - 1);
  if (N <= 0) return std::string();
  std::string P(Buf, static_cast<size_t>(N));
  const std::string Deleted = " (deleted)";
  if (P.size() > Deleted.size() && P.compare(P.size() - Deleted.size(), Deleted.size(), Deleted) == 0)
    P.resize(P.size() - Deleted.size());
  return P.substr(P.rfind('/') + 1);
}

// The name Pid runs under when it is ImageName; "" otherwise.
std::string MatchingName(pid_t Pid, const std::string& ImageName) {
  const std::string Exe = ExeName(Pid);
  if (!Exe.empty() && KvSameNameIgnoringCase(Exe, ImageName)) return Exe;
  std::string Comm = ReadSmall("/proc/" + std::to_string(Pid) + "/comm");
  while (!Comm.empty() && (Comm.back() == '\n' || Comm.back() == '\0')) Comm.pop_back();
  // A longer name would be cut in the command name, and then match others.
  if (Comm.empty() || ImageName.size() > kCommLength) return std::string();
  return KvSameNameIgnoringCase(Comm, ImageName) ? Comm : std::string();
}

// Visits the candidates of this user with a descriptor that pins each one.
void ForEachUserProcess(const std::string& ImageName, const std::function<void(int PidFd, const TKvProgramProcess&)>& Visit) {
  DIR* D = ::opendir("/proc");
  if (!D) return;
  const uid_t Me = ::getuid();
  const pid_t Self = ::getpid();
  while (dirent* E = ::readdir(D)) {
    char* End = nullptr;
    const long V = std::strtol(E->d_name, &End, 10);
    if (!End || *End || V <= 0 || V == Self) continue;
    const pid_t Pid = static_cast<pid_t>(V);
    const int Fd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
    if (Fd < 0) continue;  // ended meanwhile
    // Checked while the descriptor holds it: the id is this process's until it is closed.
    const std::string Status = ReadSmall("/proc/" + std::to_string(Pid) + "/status");
    if (RealUid(Status) == static_cast<long>(Me) && !IsZombie(Status)) {
      const std::string Name = MatchingName(Pid, ImageName);
      // Still alive after the reads: what was read was this process's, not a
      // later one's under the same id.
      if (!Name.empty() && ::syscall(SYS_pidfd_send_signal, Fd, 0, nullptr, 0) == 0)
        Visit(Fd, TKvProgramProcess{Pid, Name});
    }
    ::close(Fd);
  }
  ::closedir(D);
}

}  // namespace

std::vector<TKvProgramProcess> KvUserProcessesNamed(const std::string& ImageName) {
  std::vector<TKvProgramProcess> Out;
  if (ImageName.empty()) return Out;
  ForEachUserProcess(ImageName, [&](int, const TKvProgramProcess& P) { Out.push_back(P); });
  return Out;
}

TKvEndedPrograms KvEndUserPrograms(const std::string& ImageName) {
  TKvEndedPrograms R;
  if (ImageName.empty()) return R;
  ForEachUserProcess(ImageName, [&](int Fd, const TKvProgramProcess&) {
    if (::syscall(SYS_pidfd_send_signal, Fd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) ++R.Ended;
    else ++R.Failed;
  });
  return R;
}

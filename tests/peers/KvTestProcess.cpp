/*
 * Runs outside programs for the tests and tracks each one by its pid and, when the kernel has
 * them, by a pidfd that becomes readable when the process ends. Start forks and execs with output
 * going to a file, Running and WaitExit reap the child, and Stop signals the child and every
 * descendant found in /proc. KvRunCommand combines these into one blocking run and returns the
 * output from a temporary file. The wait helpers sleep on the pidfd or on inotify until something
 * changes. The state folder and its flock-based locks are shared by every test process on the
 * machine.
 */
#include "tests/peers/KvTestProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/net/KvSocket.h"
#include "platform/sync/KvWait.h"

extern char** environ;

namespace {

// PidFdOpen returns -1 when the kernel lacks pidfds, and the waiters then sleep in short steps
// instead of polling.
int PidFdOpen(pid_t Pid) { return int(syscall(SYS_pidfd_open, Pid, 0)); }
int PidFdSignal(int Fd, int Sig) { return int(syscall(SYS_pidfd_send_signal, Fd, Sig, nullptr, 0)); }

// Every process below Root, from the parent links in /proc.
std::vector<pid_t> DescendantsOf(pid_t Root) {
  std::multimap<pid_t, pid_t> children;
  DIR* d = opendir("/proc");
  if (!d) return {};
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string stat = KvReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // The fields after the last ')' are the state and then the parent pid, so parsing starts
    // there.
    size_t close = stat.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    children.emplace(pid_t(ppid), pid_t(pid));
  }
  closedir(d);
  // Walks depth-first from Root over the parent map; Root itself is not in the result.
  std::vector<pid_t> out, todo{Root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto range = children.equal_range(p);
    for (auto it = range.first; it != range.second; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

TKvTestProcess::~TKvTestProcess() { Stop(); }

void TKvTestProcess::Start(const std::vector<std::string>& Argv, const std::string& OutputFile,
                           const std::vector<std::string>& Env) {
  if (FPid > 0) throw std::runtime_error("process already started");
  if (Argv.empty()) throw std::runtime_error("no program");
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  // These pointers point into Argv and envCopy, which stay alive until execve.
  for (const auto& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  for (char** e = environ; *e; ++e) envCopy.emplace_back(*e);
  for (const auto& e : Env) envCopy.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = OutputFile.empty() ? "/dev/null" : OutputFile;

  int errPipe[2];
  // The error pipe is close-on-exec. A successful execve closes the child's write end, so the
  // parent reads end of file; a failure writes errno first.
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(errPipe[0]);
    close(errPipe[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Checks the parent pid after asking for the death signal, because a parent that died before
    // prctl would never send it. Exit code 126 reports that case.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    // Puts the child in its own process group. The signal mask and an ignored SIGPIPE survive
    // execve, so both are reset to their defaults.
    setpgid(0, 0);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || o < 0) {
      int e = errno;
      (void)!write(errPipe[1], &e, sizeof e);
      _exit(127);
    }
    dup2(in, 0);
    dup2(o, 1);
    dup2(o, 2);
    // Marks every descriptor from 3 up as close-on-exec instead of closing it, so the error pipe
    // still works if execve fails.
    syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  // The parent must close its write end before reading, or read would never see end of file.
  close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  while ((n = read(errPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  close(errPipe[0]);
  FPid = pid;
  FExitCode = -1;
  // A full errno arrived: reaps the failed child so no zombie is left, then reports the error.
  if (n == sizeof childErr) {
    int st = 0;
    waitpid(pid, &st, 0);
    FPid = -1;
    throw std::runtime_error("cannot run " + Argv[0] + ": " + std::strerror(childErr));
  }
  FPidFd = PidFdOpen(pid);
}

void TKvTestProcess::Reap(int Status) {
  // A normal exit gives its status, and a signal gives 128 plus its number; for example, SIGKILL
  // (9) gives 137.
  FExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  FPid = -1;
  if (FPidFd >= 0) close(FPidFd);
  FPidFd = -1;
}

bool TKvTestProcess::Running() {
  if (FPid <= 0) return false;
  int st = 0;
  // WNOHANG checks without blocking. Once the child is reaped its pid is forgotten, so later calls
  // return false.
  pid_t r = waitpid(FPid, &st, WNOHANG);
  if (r == FPid) {
    Reap(st);
    return false;
  }
  return true;
}

bool TKvTestProcess::WaitExit(int TimeoutMs) {
  TKvDeadline deadline(TimeoutMs);
  while (Running()) {
    if (deadline.Expired()) return false;
    if (FPidFd >= 0) {
      pollfd p{FPidFd, POLLIN, 0};
      KvPoll(&p, 1, deadline);
    } else {
      KvSleep(std::min(10, std::max(deadline.RemainingMs(), 1)));  // no pidfd on this kernel
    }
  }
  return true;
}

void TKvTestProcess::Stop(int GraceMs) {
  if (!Running()) return;
  // Collect the whole tree first: once the parent has gone its children are
  // re-parented and no longer found. The pidfds pin the exact processes.
  std::vector<int> tree;
  for (pid_t p : DescendantsOf(FPid)) {
    int fd = PidFdOpen(p);
    if (fd >= 0) tree.push_back(fd);
  }
  // SIGTERM goes to the direct child by its pid and to each collected descendant through its
  // pidfd.
  kill(FPid, SIGTERM);
  for (int fd : tree) PidFdSignal(fd, SIGTERM);
  if (!WaitExit(GraceMs)) {
    kill(FPid, SIGKILL);
    WaitExit(5000);
  }
  // Descendants get a fresh GraceMs after the main process has ended; any whose pidfd is still not
  // readable then gets SIGKILL.
  TKvDeadline grace(GraceMs);
  for (int fd : tree) {
    pollfd p{fd, POLLIN, 0};
    if (KvPoll(&p, 1, grace) == 0) PidFdSignal(fd, SIGKILL);
    close(fd);
  }
}

TKvCommandResult KvRunCommand(const std::vector<std::string>& Argv, int TimeoutMs, const std::vector<std::string>& Env) {
  char path[] = "/tmp/kvcmd-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  TKvCommandResult result;
  {
    TKvTestProcess p;
    try {
      p.Start(Argv, path, Env);
    } catch (...) {
      unlink(path);
      throw;
    }
    if (p.WaitExit(TimeoutMs))
      result.ExitCode = p.ExitCode();
    else
      p.Stop(1000);
  }
  result.Output = KvReadFile(path);
  unlink(path);
  return result;
}

std::string KvRunChecked(const std::vector<std::string>& Argv, int TimeoutMs) {
  TKvCommandResult r = KvRunCommand(Argv, TimeoutMs);
  if (r.ExitCode != 0) {
    std::string cmd;
    for (const auto& a : Argv) cmd += a + " ";
    throw std::runtime_error(cmd + "failed (" + std::to_string(r.ExitCode) + "): " + r.Output);
  }
  return r.Output;
}

bool KvWaitForFileMatch(const std::string& Path, const std::regex& Pattern, int TimeoutMs, TKvTestProcess* Process,
                        std::string* Text) {
  TKvDeadline deadline(TimeoutMs);
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::string dir = std::filesystem::path(Path).parent_path().string();
  // Watches the folder rather than the file, so writes, creation and replacement by rename are all
  // seen, even before the file exists.
  if (in >= 0) inotify_add_watch(in, dir.empty() ? "." : dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  bool matched = false;
  std::string text;
  for (;;) {
    text = KvReadFile(Path);
    if (std::regex_search(text, Pattern)) {
      matched = true;
      break;
    }
    // Once the process has ended, reads the file one last time to catch output written just before
    // the end.
    if (Process && !Process->Running()) {
      text = KvReadFile(Path);
      matched = std::regex_search(text, Pattern);
      break;
    }
    if (deadline.Expired()) break;
    // poll ignores a -1 descriptor, so without a process only inotify wakes the loop.
    pollfd p[2] = {{in, POLLIN, 0}, {Process ? Process->PidFd() : -1, POLLIN, 0}};
    if (in < 0) {
      KvSleep(std::min(20, std::max(deadline.RemainingMs(), 1)));  // no inotify: look again shortly
      continue;
    }
    KvPoll(p, 2, deadline);
    char buf[4096];
    // Drains the pending events. The descriptor is non-blocking, so the loop stops when none are
    // left.
    while (read(in, buf, sizeof buf) > 0) {
    }
  }
  if (in >= 0) close(in);
  if (Text) *Text = text;
  return matched;
}

bool KvWaitForListening(int Port, int TimeoutMs, TKvTestProcess* Process) {
  TKvDeadline deadline(TimeoutMs);
  for (;;) {
    TKvSocket s;
    s.SetAddress("127.0.0.1");
    s.SetPort(Port);
    // Each connect attempt is capped at 500 ms and gets at least 1 ms.
    if (s.Connect(std::max(1, std::min(500, deadline.RemainingMs()))) == 0) return true;
    if (deadline.Expired()) return false;
    if (Process) {
      if (!Process->Running()) return false;
      // Waiting on the process's end doubles as the pause between attempts.
      pollfd p{Process->PidFd(), POLLIN, 0};
      KvPoll(&p, 1, TKvDeadline(std::min(20, deadline.RemainingMs())));
    } else {
      KvSleep(std::min(20, deadline.RemainingMs()));
    }
  }
}

std::string KvReadFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void KvWriteFile(const std::string& Path, const std::string& Text, unsigned Mode) {
  int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Mode);
  if (fd < 0) throw std::runtime_error("cannot write " + Path + ": " + std::strerror(errno));
  // Sets the mode again, because open applies it only when it creates the file, and then filtered
  // by the umask.
  fchmod(fd, Mode);
  size_t done = 0;
  // Loops over partial writes and EINTR. Any other failure leaves done short, and the check below
  // throws.
  while (done < Text.size()) {
    ssize_t n = write(fd, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  if (done != Text.size()) throw std::runtime_error("cannot write " + Path);
}

std::vector<std::string> KvGrepLines(const std::string& Text, const std::regex& Pattern) {
  std::vector<std::string> out;
  std::istringstream in(Text);
  std::string line;
  while (std::getline(in, line))
    if (std::regex_search(line, Pattern)) out.push_back(line);
  return out;
}

int KvFreePort() {
  TKvSocket s;
  s.SetListenAddress("127.0.0.1");
  if (s.Bind() != 0) throw std::runtime_error("no free port");
  return s.BoundPort();
}

TKvTempDir::TKvTempDir(const std::string& Prefix) {
  std::string tmpl = "/tmp/" + Prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
  // Readable by the test account: sshd reads authorized keys as the user.
  chmod(FPath.c_str(), 0755);
}

TKvTempDir::~TKvTempDir() {
  if (FPath.empty() || getenv("KV_KEEP_PEER_FILES")) return;
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

std::string KvPeerScript(const std::string& Name) { return std::string(KV_SOURCE_DIR) + "/tests/peers/" + Name; }

std::string KvPeerStateDir() {
  static const std::string dir = [] {
    std::string d = "/var/lib/kvtestpeers";
    mkdir(d.c_str(), 0755);
    // lstat rejects a symbolic link instead of following it, and the 022 mask rejects write
    // permission for group or others.
    struct stat st {};
    // Only a root-owned real folder: the state includes a password.
    if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
      throw std::runtime_error(d + " is not a root-owned folder (the peer fixtures run as root)");
    return d;
  }();
  return dir;
}

TKvStateLock::TKvStateLock(const std::string& Name) {
  std::string path = KvPeerStateDir() + "/" + Name + ".lock";
  FFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (FFd < 0) throw std::runtime_error("cannot open " + path);
  // Blocks until this process holds the exclusive lock, retrying when a signal interrupts the
  // wait. Each Name has its own lock file, so different names do not block each other.
  while (flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

TKvStateLock::~TKvStateLock() {
  if (FFd >= 0) close(FFd);  // releases the lock
}

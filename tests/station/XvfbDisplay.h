#pragma once
// A real X server for a test: Xvfb on a display number it picks itself, and
// the helpers to start and stop programs on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

inline bool WaitFor(const std::function<bool()>& Done, int TimeoutMs) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < End) {
    if (Done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Done();
}

// Starts Argv on Display (Qt on its X11 platform), output to LogFile.
inline pid_t Spawn(const std::vector<std::string>& Argv, const std::string& Display, int KeepFd = -1,
                   const std::string& LogFile = std::string()) {
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    if (!Display.empty()) ::setenv("DISPLAY", Display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const int Null = ::open("/dev/null", O_RDWR);
    ::dup2(Null, 0);
    const int Out = LogFile.empty() ? Null : ::open(LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(Out, 1);
    ::dup2(Out, 2);
    for (int Fd = 3; Fd < 256; ++Fd)
      if (Fd != KeepFd) ::close(Fd);
    std::vector<char*> A;
    for (const auto& S : Argv) A.push_back(const_cast<char*>(S.c_str()));
    A.push_back(nullptr);
    ::execvp(A[0], A.data());
    _exit(127);
  }
  return Pid;
}

// Exit status, or -1 while still running after TimeoutMs.
inline int WaitExit(pid_t Pid, int TimeoutMs) {
  int Status = 0;
  const bool Ended = WaitFor([&] { return ::waitpid(Pid, &Status, WNOHANG) == Pid; }, TimeoutMs);
  if (!Ended) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

inline void Stop(pid_t Pid) {
  if (Pid <= 0) return;
  ::kill(Pid, SIGTERM);
  if (WaitExit(Pid, 5000) < 0) {
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
  }
}

class TXvfbDisplay {
 public:
  // Starts the server; Display() is empty when it did not start.
  explicit TXvfbDisplay(const std::string& LogFile) {
    int Fds[2];
    if (::pipe(Fds) != 0) return;
    FPid = Spawn({"Xvfb", "-displayfd", std::to_string(Fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
                  "1920x1080x24"},
                 std::string(), Fds[1], LogFile);
    ::close(Fds[1]);
    std::string Number;
    pollfd P{Fds[0], POLLIN, 0};
    while (::poll(&P, 1, 15000) > 0) {
      char C;
      if (::read(Fds[0], &C, 1) != 1 || C == '\n') break;
      Number += C;
    }
    ::close(Fds[0]);
    if (!Number.empty()) FDisplay = ":" + Number;
  }
  ~TXvfbDisplay() { Stop(FPid); }
  const std::string& Display() const { return FDisplay; }
  bool Running() const { return FPid > 0 && ::kill(FPid, 0) == 0; }

 private:
  pid_t FPid = -1;
  std::string FDisplay;
};

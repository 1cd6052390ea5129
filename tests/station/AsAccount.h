#pragma once
// Runs a piece of a test as another account, in a child process: the tests
// run as root and need to see what an ordinary user's program does.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

struct TAsAccount {
  bool Done = false;   // the child switched to the account and Body returned
  std::string Output;  // what Body returned
};

// Body runs in a fork of this process with Uid as its user and group (no
// supplementary groups); what it returns comes back through a pipe.
inline TAsAccount RunAsAccount(uid_t Uid, const std::function<std::string()>& Body) {
  TAsAccount R;
  int Pipe[2];
  if (::pipe(Pipe) != 0) return R;
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::close(Pipe[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(Uid, Uid, Uid) != 0 || ::setresuid(Uid, Uid, Uid) != 0)
      ::_exit(2);
    const std::string Out = Body();
    (void)!::write(Pipe[1], Out.data(), Out.size());
    ::_exit(0);
  }
  ::close(Pipe[1]);
  char Buf[4096];
  for (ssize_t N; (N = ::read(Pipe[0], Buf, sizeof Buf)) > 0;) R.Output.append(Buf, static_cast<size_t>(N));
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  R.Done = WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  return R;
}

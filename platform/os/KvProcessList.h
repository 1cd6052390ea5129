#pragma once
// The processes of this user by the name of their program file: how the
// station stops a program by force without asking anyone (no script, no
// other user's process touched).
#include <string>
#include <sys/types.h>
#include <vector>

struct TKvProgramProcess {
  pid_t Pid = 0;
  std::string Name;  // the program file's name (its interpreter's process: the script's)
};

// The processes of this user (real user id) whose program file name is
// ImageName, ASCII case ignored; this process excluded. The name is the file
// name of the running program (/proc/PID/exe) or the kernel's command name
// (which a script keeps, while its program file is the interpreter).
std::vector<TKvProgramProcess> KvUserProcessesNamed(const std::string& ImageName);

struct TKvEndedPrograms {
  int Ended = 0;   // processes sent SIGKILL
  int Failed = 0;  // found but could not be signalled
};

// Ends each of those processes at once with SIGKILL. Every process is held
// by a process descriptor from before it is checked to its signal, so a
// process id reused meanwhile is never hit.
TKvEndedPrograms KvEndUserPrograms(const std::string& ImageName);

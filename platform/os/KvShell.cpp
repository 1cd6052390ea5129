#include "platform/os/KvShell.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/KvProcess.h"

namespace {

bool IsExecutableFile(const std::string& File) {
  struct stat St;
  return ::stat(File.c_str(), &St) == 0 && S_ISREG(St.st_mode) && ::access(File.c_str(), X_OK) == 0;
}

// A relative name starting with "-" must not read as an option.
std::string SafePath(const std::string& File) {
  if (!File.empty() && File[0] == '-') return "./" + File;
  return File;
}

}  // namespace

std::vector<std::string> TKvLocalShell::OpenCommand(const std::string& File, const std::vector<std::string>& Args) {
  if (IsExecutableFile(File)) {
    std::vector<std::string> Argv{File.find('/') == std::string::npos ? "./" + File : File};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return Argv;
  }
  return {"xdg-open", SafePath(File)};
}

std::vector<std::string> TKvLocalShell::RunAsCommand(const std::string& File, const std::string& Parameters,
                                                     bool IsRoot) {
  std::vector<std::string> Argv;
  if (!IsRoot) Argv.push_back("pkexec");
  Argv.push_back(File.find('/') == std::string::npos ? "./" + File : File);
  for (auto& A : KvSplitParameters(Parameters)) Argv.push_back(A);
  return Argv;
}

bool TKvLocalShell::ShellOpen(const std::string& File, const std::vector<std::string>& Args, TKvShowMode) {
  // Hidden has no meaning for a program started on a Linux desktop.
  return KvStartDetached(OpenCommand(File, Args));
}

bool TKvLocalShell::RunAs(const std::string& File, const std::string& Parameters) {
  return KvStartDetached(RunAsCommand(File, Parameters, ::geteuid() == 0));
}

TKvShell& KvLocalShell() {
  static TKvLocalShell Shell;
  return Shell;
}

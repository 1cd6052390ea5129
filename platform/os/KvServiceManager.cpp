/*
 * Drives systemd through the systemctl program. The code finds systemctl and checks service names
 * before they reach a command line. It runs "systemctl show" with a deadline and parses its
 * Key=Value answer into a TKvServiceStatus. Start and stop commands are only built as argument
 * lists, never run here. Each query and each command looks for systemctl again, so nothing is
 * cached between calls.
 */
#include "platform/os/KvServiceManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/os/KvProcess.h"

namespace {

bool IsExecutableFile(const std::string& Path) {
  struct stat St;
  // A directory with execute permission also passes access(X_OK), so the regular-file test is what
  // rules it out.
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) && ::access(Path.c_str(), X_OK) == 0;
}

TKvServiceState ActiveStateOf(const std::string& Active, bool& Known) {
  Known = true;
  if (Active == "active" || Active == "reloading" || Active == "refreshing") return TKvServiceState::Running;
  if (Active == "activating") return TKvServiceState::StartPending;
  if (Active == "deactivating") return TKvServiceState::StopPending;
  if (Active == "inactive" || Active == "failed" || Active == "maintenance") return TKvServiceState::Stopped;
  // An unlisted ActiveState, including an empty one, leaves Known false, and ParseShow then
  // reports an unexpected answer.
  Known = false;
  return TKvServiceState::NotInstalled;
}

}  // namespace

std::optional<std::string> KvFindOnAbsolutePath(const std::string& Name) {
  // A name with a slash is already a path, not something to search for.
  if (Name.empty() || Name.find('/') != std::string::npos) return std::nullopt;
  const char* Env = std::getenv("PATH");
  std::istringstream In(Env ? Env : "");
  for (std::string Dir; std::getline(In, Dir, ':');) {
    if (Dir.empty() || Dir[0] != '/') continue;
    // A separator is added only when the folder lacks one: "/usr/bin/" and "/usr/bin" both give
    // "/usr/bin/systemctl".
    const std::string Candidate = Dir + (Dir.back() == '/' ? "" : "/") + Name;
    if (IsExecutableFile(Candidate)) return Candidate;
  }
  return std::nullopt;
}

TKvSystemdServiceManager::TKvSystemdServiceManager(std::string Systemctl, int QueryTimeoutMs)
    : FSystemctl(std::move(Systemctl)), FQueryTimeoutMs(QueryTimeoutMs) {}

std::optional<std::string> TKvSystemdServiceManager::Systemctl() const {
  if (!FSystemctl.empty()) {
    if (FSystemctl[0] == '/' && IsExecutableFile(FSystemctl)) return FSystemctl;
    // A configured path that is relative or not executable gives none; PATH and the standard
    // locations are not tried in that case.
    return std::nullopt;
  }
  if (auto Found = KvFindOnAbsolutePath("systemctl")) return Found;
  for (const char* P : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (IsExecutableFile(P)) return std::string(P);
  return std::nullopt;
}

bool TKvSystemdServiceManager::IsValidServiceName(const std::string& Name) {
  if (Name.empty() || Name.size() > 200) return false;
  for (char C : Name)
    if (!((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_')) return false;
  return true;
}

TKvServiceStatus TKvSystemdServiceManager::ParseShow(const std::string& Output) {
  std::map<std::string, std::string> Values;
  std::istringstream In(Output);
  for (std::string Line; std::getline(In, Line);) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    const size_t Eq = Line.find('=');
    // Each line is split at its first "=", so a value that contains "=" is kept whole; lines
    // without "=" are ignored.
    if (Eq != std::string::npos) Values[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  TKvServiceStatus S;
  // A key missing from the output reads as empty through the map's operator[].
  S.LoadState = Values["LoadState"];
  S.ActiveState = Values["ActiveState"];
  S.SubState = Values["SubState"];
  S.FreezerState = Values["FreezerState"];
  bool Known = false;
  const TKvServiceState Active = ActiveStateOf(S.ActiveState, Known);
  if (S.LoadState.empty() || !Known) {
    S.Error = "unexpected answer: LoadState=" + S.LoadState + " ActiveState=" + S.ActiveState;
    return S;
  }
  S.Answered = true;
  // A unit whose file is gone is no longer installed, unless it still runs
  // (its file was removed under it): then it is shown as it runs.
  if (S.LoadState == "not-found" && Active == TKvServiceState::Stopped) return S;
  S.State = Active;
  // systemd has no pause; a frozen unit (systemctl freeze) is the nearest.
  if (S.FreezerState == "frozen") S.State = TKvServiceState::Paused;
  else if (S.FreezerState == "freezing") S.State = TKvServiceState::PausePending;
  else if (S.FreezerState == "thawing") S.State = TKvServiceState::ContinuePending;
  return S;
}

TKvServiceStatus TKvSystemdServiceManager::QueryStatus(const std::string& Name) {
  TKvServiceStatus S;
  if (!IsValidServiceName(Name)) {
    S.Error = "invalid service name";
    return S;
  }
  const auto Program = Systemctl();
  if (!Program) {
    S.Error = "systemctl not found";
    return S;
  }
  // What systemctl says of a failure (no manager running, for one) is kept
  // for the caller's log, never written to this process's terminal.
  TKvStartOptions O;
  O.DeadlineMs = FQueryTimeoutMs;
  O.CaptureOutput = true;
  // Errors are merged into the captured output, which is capped at 64 KiB, so the failure message
  // below can quote them.
  O.ErrorsToOutput = true;
  O.MaxOutput = 64 * 1024;
  const TKvProcessResult R =
      KvRunProgram({*Program, {"show", UnitName(Name), "--property=LoadState,ActiveState,SubState,FreezerState"}}, O);
  if (!R.Started || !R.Exited || R.ExitCode != 0) {
    S.Error = !R.Started ? "systemctl could not be started"
              : !R.Exited ? "systemctl did not answer in time"
                          : "systemctl show ended with status " + std::to_string(R.ExitCode);
    // Only the first line of output is quoted, cut to 200 characters, and only when systemctl
    // exited; a run that timed out adds nothing.
    const std::string First = R.Output.substr(0, R.Output.find('\n'));
    if (R.Exited && !First.empty()) S.Error += ": " + First.substr(0, 200);
    return S;
  }
  return ParseShow(R.Output);
}

std::optional<TKvCommand> TKvSystemdServiceManager::Command(const char* Verb, const std::string& Name,
                                                                TKvServiceWait Wait) const {
  if (!IsValidServiceName(Name)) return std::nullopt;
  const auto Program = Systemctl();
  if (!Program) return std::nullopt;
  TKvCommand C{*Program, {Verb}};
  // --no-block goes before the unit name. For the name "kiosk" with Queue, the arguments are
  // start, --no-block, kiosk.service.
  if (Wait == TKvServiceWait::Queue) C.Args.push_back("--no-block");
  C.Args.push_back(UnitName(Name));
  return C;
}

std::optional<TKvCommand> TKvSystemdServiceManager::StartCommand(const std::string& Name, TKvServiceWait Wait) {
  return Command("start", Name, Wait);
}

std::optional<TKvCommand> TKvSystemdServiceManager::StopCommand(const std::string& Name, TKvServiceWait Wait) {
  return Command("stop", Name, Wait);
}

#pragma once
// The system's service manager, as the station controls a service: its state
// asked with query rights only, and the commands that start and stop it as
// argument lists for the elevation layer (KvElevation.h). On this system
// the manager is systemd: a service named N is the unit "N.service", its
// state is read with "systemctl show" and changed with "systemctl start" and
// "systemctl stop".
#include <optional>
#include <string>

#include "platform/os/KvProcess.h"

// The states a service manager reports, numbered as the station's state
// table numbers them (0 for none at all).
enum class TKvServiceState {
  NotInstalled = 0,  // no such service, or no answer
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Whether a start or stop command returns once the manager has taken the
// job (the state poll then shows it pending) or once the job is done.
enum class TKvServiceWait { Queue, UntilDone };

struct TKvServiceStatus {
  TKvServiceState State = TKvServiceState::NotInstalled;
  bool Answered = false;  // the manager answered (else Error says why)
  std::string Error;
  // What systemd said, for the log.
  std::string LoadState, ActiveState, SubState, FreezerState;
};

class TKvServiceManager {
 public:
  virtual ~TKvServiceManager() = default;
  // The state of service Name; never needs administrator rights.
  virtual TKvServiceStatus QueryStatus(const std::string& Name) = 0;
  // The commands that start and stop Name, to be run elevated; none when the
  // name is not a valid service name or the manager's program is missing.
  virtual std::optional<TKvCommand> StartCommand(const std::string& Name, TKvServiceWait Wait) = 0;
  virtual std::optional<TKvCommand> StopCommand(const std::string& Name, TKvServiceWait Wait) = 0;
};

class TKvSystemdServiceManager : public TKvServiceManager {
 public:
  // Systemctl: an absolute path to use; empty: "systemctl" looked up on the
  // PATH at each call (absolute folders only), else /usr/bin or /bin.
  explicit TKvSystemdServiceManager(std::string Systemctl = std::string(), int QueryTimeoutMs = 3000);

  TKvServiceStatus QueryStatus(const std::string& Name) override;
  std::optional<TKvCommand> StartCommand(const std::string& Name, TKvServiceWait Wait) override;
  std::optional<TKvCommand> StopCommand(const std::string& Name, TKvServiceWait Wait) override;

  // The systemctl program used now, or none when it cannot be found.
  std::optional<std::string> Systemctl() const;

  // A service name is one to 200 letters, digits and "_" (so it can never
  // read as an option or name another kind of unit).
  static bool IsValidServiceName(const std::string& Name);
  static std::string UnitName(const std::string& Name) { return Name + ".service"; }
  // The state from the "Key=Value" lines of "systemctl show".
  static TKvServiceStatus ParseShow(const std::string& Output);

 private:
  std::optional<TKvCommand> Command(const char* Verb, const std::string& Name, TKvServiceWait Wait) const;
  std::string FSystemctl;
  int FQueryTimeoutMs;
};

// The first absolute folder of PATH that holds an executable Name; folders
// that are empty or relative (the current folder) are skipped.
std::optional<std::string> KvFindOnAbsolutePath(const std::string& Name);

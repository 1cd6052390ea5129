#pragma once
// What the station asks of the desktop and the process table: open a
// document, start or run a program, and do either with administrator
// rights. Opening a document and running a program are two services: a
// document goes to the desktop's handler (xdg-open) and is never executed,
// whatever its mode. Arguments always travel as an argument vector.
#include <string>
#include <vector>

#include "platform/os/KvElevation.h"
#include "platform/os/KvProcess.h"
#include "platform/os/KvProcessList.h"

class TKvShell {
 public:
  virtual ~TKvShell() = default;
  // The desktop's handler for the file's type opens it. False when the
  // handler could not be started or reported a failure at once.
  virtual bool OpenDocument(const std::string& Path) = 0;
  // Starts a program detached (see KvStartProgram).
  virtual TKvProcessResult StartProgram(const TKvCommand& Command, const TKvStartOptions& Options) = 0;
  // Runs a program and waits for it (see KvRunProgram).
  virtual TKvProcessResult RunProgram(const TKvCommand& Command, const TKvStartOptions& Options) = 0;
  // Whether this process itself runs with administrator rights.
  virtual bool Administrator() = 0;
  // With administrator rights (see TKvElevator): CancelFd, when >= 0, ends
  // the waits once it turns readable.
  virtual TKvElevatedStart StartElevated(const TKvCommand& Command, bool WindowProgram, int CancelFd = -1) = 0;
  virtual TKvElevatedRun RunElevated(const std::vector<TKvCommand>& Commands, int DeadlineMs, int CancelFd = -1) = 0;
  // Ends at once this user's processes of the program file ImageName (see
  // KvEndUserPrograms); nobody else's.
  virtual TKvEndedPrograms EndPrograms(const std::string& ImageName) = 0;
};

class TKvLocalShell : public TKvShell {
 public:
  // How long xdg-open is given to report a failure (no handler, no file)
  // before the document counts as opened; a handler that runs in the
  // foreground is left running.
  static constexpr int kOpenSettleMs = 1500;

  explicit TKvLocalShell(TKvElevationSettings Elevation = {}, std::string Opener = "xdg-open");
  bool OpenDocument(const std::string& Path) override;
  TKvProcessResult StartProgram(const TKvCommand& Command, const TKvStartOptions& Options) override;
  TKvProcessResult RunProgram(const TKvCommand& Command, const TKvStartOptions& Options) override;
  bool Administrator() override { return FElevator.Administrator(); }
  TKvElevatedStart StartElevated(const TKvCommand& Command, bool WindowProgram, int CancelFd = -1) override;
  TKvElevatedRun RunElevated(const std::vector<TKvCommand>& Commands, int DeadlineMs, int CancelFd = -1) override;
  TKvEndedPrograms EndPrograms(const std::string& ImageName) override { return KvEndUserPrograms(ImageName); }

  // The command that opens a document (exposed for tests).
  TKvCommand OpenCommand(const std::string& Path) const;

 private:
  TKvElevator FElevator;
  std::string FOpener;
};

TKvShell& KvLocalShell();

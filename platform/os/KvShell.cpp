/*
 * Implements TKvShell for the local machine. Each request is passed to the process layer, to the
 * elevator built from the given settings, or to the document opener program; this file adds only
 * the opener's argument handling and its settle time.
 */
#include "platform/os/KvShell.h"

TKvLocalShell::TKvLocalShell(TKvElevationSettings Elevation, std::string Opener)
    : FElevator(std::move(Elevation)), FOpener(std::move(Opener)) {}

TKvCommand TKvLocalShell::OpenCommand(const std::string& Path) const {
  // A relative name starting with "-" must not read as an option.
  const std::string Arg = !Path.empty() && Path[0] == '-' ? "./" + Path : Path;
  return {FOpener, {Arg}};
}

bool TKvLocalShell::OpenDocument(const std::string& Path) {
  TKvStartOptions O;
  O.DeadlineMs = kOpenSettleMs;
  return KvStartProgram(OpenCommand(Path), O).StartedWell();
}

TKvProcessResult TKvLocalShell::StartProgram(const TKvCommand& Command, const TKvStartOptions& Options) {
  return KvStartProgram(Command, Options);
}

TKvProcessResult TKvLocalShell::RunProgram(const TKvCommand& Command, const TKvStartOptions& Options) {
  return KvRunProgram(Command, Options);
}

TKvElevatedStart TKvLocalShell::StartElevated(const TKvCommand& Command, bool WindowProgram, int CancelFd) {
  return FElevator.Start(Command, WindowProgram, CancelFd);
}

TKvElevatedRun TKvLocalShell::RunElevated(const std::vector<TKvCommand>& Commands, int DeadlineMs, int CancelFd) {
  return FElevator.Run(Commands, DeadlineMs, CancelFd);
}

TKvShell& KvLocalShell() {
  // Built on the first call with the default elevation settings and xdg-open, then shared by every
  // caller.
  static TKvLocalShell Shell;
  return Shell;
}

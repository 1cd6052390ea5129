#include "station/core/VeltraPontilService.h"

#include "station/core/VeltraOutsidePrograms.h"

std::optional<std::vector<TKvCommandLine>> VeltraServiceCommands(TVeltra_ServiceAction Action,
                                                                 TKvServiceManager& Manager,
                                                                 const TKvProgramFolder& Folder,
                                                                 const std::string& Name) {
  const TKvCommandLine Program{Folder.Path(VeltraProgramNames(TVeltra_Program::Pontil).File)};
  auto With = [&Program](const char* Argument) {
    TKvCommandLine C = Program;
    C.push_back(Argument);
    return C;
  };
  using Commands = std::vector<TKvCommandLine>;
  switch (Action) {
    case TVeltra_ServiceAction::Install:
      if (auto Start = Manager.StartCommand(Name, TKvServiceWait::Queue))
        return Commands{With(VeltraPontil::InstallArgument), *Start};
      break;
    case TVeltra_ServiceAction::Uninstall:
      // The program is unregistered only once it has stopped.
      if (auto Stop = Manager.StopCommand(Name, TKvServiceWait::UntilDone))
        return Commands{*Stop, With(VeltraPontil::UninstallArgument)};
      break;
    case TVeltra_ServiceAction::Start:
      if (auto Start = Manager.StartCommand(Name, TKvServiceWait::Queue)) return Commands{*Start};
      break;
    case TVeltra_ServiceAction::Stop:
      if (auto Stop = Manager.StopCommand(Name, TKvServiceWait::Queue)) return Commands{*Stop};
      break;
  }
  return std::nullopt;
}

TVeltra_ServiceView VeltraServiceView(TKvServiceState State, bool ProgramPresent) {
  using S = TVeltra_Switch;
  namespace T = VeltraServiceTexts;
  TVeltra_ServiceView V;
  auto FileCheck = [&] {
    V.FileText = ProgramPresent ? "" : T::ProgramMissing;
    V.Install = ProgramPresent ? S::Off : S::On;
  };
  switch (State) {
    case TKvServiceState::Stopped:
      V.StateText = T::Stopped;
      V.Stop = S::Off, V.Start = S::On, V.Uninstall = S::On;
      FileCheck();
      break;
    case TKvServiceState::Running:
      V.StateText = T::Running;
      V.Stop = S::On, V.Start = S::Off, V.Uninstall = S::On;
      FileCheck();
      break;
    case TKvServiceState::StartPending:
      V.StateText = T::StartPending;
      break;
    case TKvServiceState::StopPending:
      V.StateText = T::StopPending;
      break;
    case TKvServiceState::ContinuePending:
      V.StateText = T::ContinuePending;
      break;
    case TKvServiceState::PausePending:
      V.StateText = T::PausePending;
      break;
    case TKvServiceState::Paused:
      V.StateText = T::Paused;
      break;
    case TKvServiceState::NotInstalled:
      V.StateText = T::NotInstalled;
      V.Stop = S::Off, V.Start = S::Off, V.Uninstall = S::Off, V.Install = S::On;
      break;
  }
  return V;
}

TVeltra_ServicePoll VeltraPollService(TKvServiceManager& Manager, const TKvProgramFolder& Folder,
                                      const std::string& Name) {
  TVeltra_ServicePoll P;
  P.Status = Manager.QueryStatus(Name);
  const bool Present = VeltraFindInFolder(Folder, VeltraProgramNames(TVeltra_Program::Pontil).File).has_value();
  P.View = VeltraServiceView(P.Status.State, Present);
  return P;
}

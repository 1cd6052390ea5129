#include "station/core/VeltraPontilService.h"

#include "station/core/VeltraOutsidePrograms.h"

std::optional<std::vector<TKvCommand>> VeltraServiceCommands(TVeltra_ServiceAction Action,
                                                                 TKvServiceManager& Manager,
                                                                 const TKvProgramFolder& Folder,
                                                                 const std::string& Name) {
  const std::string Program = Folder.Path(VeltraProgramNames(TVeltra_Program::Pontil).File);
  auto With = [&Program](const char* Argument) { return TKvCommand{Program, {Argument}}; };
  using Commands = std::vector<TKvCommand>;
  // Each command returns once its job is done, so that its status is the
  // outcome (a start that fails is a failure, not a job queued); the
  // commands run beside the user-interface thread, whose poll shows the
  // pending states meanwhile.
  switch (Action) {
    case TVeltra_ServiceAction::Install:
      if (auto Start = Manager.StartCommand(Name, TKvServiceWait::UntilDone))
        return Commands{With(VeltraPontil::InstallArgument), *Start};
      break;
    case TVeltra_ServiceAction::Uninstall:
      // The program is unregistered only once it has stopped.
      if (auto Stop = Manager.StopCommand(Name, TKvServiceWait::UntilDone))
        return Commands{*Stop, With(VeltraPontil::UninstallArgument)};
      break;
    case TVeltra_ServiceAction::Start:
      if (auto Start = Manager.StartCommand(Name, TKvServiceWait::UntilDone)) return Commands{*Start};
      break;
    case TVeltra_ServiceAction::Stop:
      if (auto Stop = Manager.StopCommand(Name, TKvServiceWait::UntilDone)) return Commands{*Stop};
      break;
  }
  return std::nullopt;
}

TVeltra_ServiceView VeltraServiceView(TKvServiceState State, bool ProgramPresent) {
  using S = TVeltra_Switch;
  namespace T = VeltraServiceTexts;
  // The state table: text, then start, stop, uninstall and install, and
  // whether the program file is looked at (which then sets install).
  struct TRow {
    TKvServiceState State;
    const char* Text;
    S Start, Stop, Uninstall, Install;
    bool FileCheck;
  };
  static constexpr TRow Rows[] = {
      {TKvServiceState::Stopped, T::Stopped, S::On, S::Off, S::On, S::Unchanged, true},
      {TKvServiceState::StartPending, T::StartPending, S::Unchanged, S::Unchanged, S::Unchanged, S::Unchanged, false},
      {TKvServiceState::StopPending, T::StopPending, S::Unchanged, S::Unchanged, S::Unchanged, S::Unchanged, false},
      {TKvServiceState::Running, T::Running, S::Off, S::On, S::On, S::Unchanged, true},
      {TKvServiceState::ContinuePending, T::ContinuePending, S::Unchanged, S::Unchanged, S::Unchanged, S::Unchanged,
       false},
      {TKvServiceState::PausePending, T::PausePending, S::Unchanged, S::Unchanged, S::Unchanged, S::Unchanged, false},
      {TKvServiceState::Paused, T::Paused, S::Unchanged, S::Unchanged, S::Unchanged, S::Unchanged, false},
  };
  // Anything else, no answer included.
  TRow Row{State, T::NotInstalled, S::Off, S::Off, S::Off, S::On, false};
  for (const TRow& R : Rows)
    if (R.State == State) Row = R;
  TVeltra_ServiceView V{Row.Text, std::nullopt, Row.Start, Row.Stop, Row.Uninstall, Row.Install};
  if (Row.FileCheck) {
    V.FileText = ProgramPresent ? "" : T::ProgramMissing;
    V.Install = ProgramPresent ? S::Off : S::On;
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

std::string VeltraCommandErrorsText(const TKvProcessResult& Command) {
  std::string Out;
  for (const char C : Command.Output) {
    const bool Blank = static_cast<unsigned char>(C) < 0x20 || C == 0x7F || C == ' ';
    if (Blank) {
      if (!Out.empty() && Out.back() != ' ') Out += ' ';
    } else {
      Out += C;
    }
  }
  while (!Out.empty() && Out.back() == ' ') Out.pop_back();
  constexpr size_t kMost = 300;
  if (Out.size() > kMost) {
    size_t Cut = kMost;
    // Not inside a character.
    while (Cut > 0 && (static_cast<unsigned char>(Out[Cut]) & 0xC0) == 0x80) --Cut;
    Out = Out.substr(0, Cut) + "…";
  }
  return Out;
}

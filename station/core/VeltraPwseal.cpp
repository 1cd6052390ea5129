/*
 * Runs the password helper and turns its outcome into a sealed form or a failure message.
 * VeltraSealPassword finds the helper in the program folder, downloads it when it is missing, and
 * has the verifier pass it. VeltraRunPwseal then runs it under a deadline and an output cap.
 */
#include "station/core/VeltraPwseal.h"

#include <chrono>

#include "platform/os/KvProcess.h"
#include "station/core/VeltraOutsidePrograms.h"

TVeltra_SealedPassword VeltraRunPwseal(const std::string& Program, const std::string& Password, int TimeoutMs) {
  TVeltra_SealedPassword R;
  const std::string Name = KvExtractFileName(Program);
  // A path without a folder would be looked up on the PATH.
  const std::string Path = Program.find('/') == std::string::npos ? "./" + Program : Program;
  const auto Start = std::chrono::steady_clock::now();
  // One byte over the cap is captured, so output that is too long can be told apart from output of
  // exactly the cap.
  const TKvProcessResult P = KvRunAndCapture({Path, Password}, TimeoutMs, VeltraPwsealMaxOutput + 1);
  const auto Elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
  if (!P.Started) {
    R.Message = Name + " n'a pas pu être démarré";
  } else if (!P.Exited || P.Signal != 0) {
    // A process that has not exited once the deadline is reached is reported as stopped on
    // timeout; a signal, or an early stop without an exit, is reported as an abnormal end.
    R.Message = !P.Exited && Elapsed >= TimeoutMs
                    ? Name + " n'a pas terminé en " + std::to_string(TimeoutMs) + " ms: arrêté"
                    : Name + " s'est arrêté anormalement";
  } else if (P.ExitCode != 0) {
    R.Message = Name + " a échoué (code " + std::to_string(P.ExitCode) + ")";
  } else if (P.Output.size() > VeltraPwsealMaxOutput) {
    R.Message = Name + " a écrit plus de " + std::to_string(VeltraPwsealMaxOutput) + " octets";
  } else {
    R.Sealed = true;
    R.Form = P.Output;
  }
  return R;
}

TVeltra_SealedPassword VeltraSealPassword(const TVeltra_PwsealSource& Source, const std::string& Password) {
  const std::string File = VeltraProviderFiles::Pwseal;
  auto Path = VeltraFindInFolder(Source.Folder, File);
  if (!Path) {
    const std::string Local = Source.Folder.Path(File);
    try {
      // With no download function, the code takes the same catch path as a failed download and
      // gives the plain, non-error message.
      if (!Source.Download) throw EVeltra_DownloadError("no download");
      Source.Download(Local);
    } catch (const std::exception&) {
      TVeltra_SealedPassword R;
      R.Message = "impossible de récupérer " + File;
      R.LogAsError = false;
      return R;
    }
    // The helper is looked up again because the search ignores case; when it still finds nothing,
    // the expected local path goes to the verifier.
    Path = VeltraFindInFolder(Source.Folder, File);
    if (!Path) Path = Local;
  }
  const TVeltra_VerifiedProgram Checked = VeltraMakeRunnable(Source.Verifier, *Path);
  if (!Checked) {
    TVeltra_SealedPassword R;
    R.Message = Checked.Message;
    return R;
  }
  return VeltraRunPwseal(*Path, Password, Source.TimeoutMs);
}

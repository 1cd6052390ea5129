/*
 * Places a downloaded program in an installation folder and starts it, either directly or from a
 * worker lane. Place runs InstallIn (folder, HEAD request, date, download) and then PlaceFiles
 * (temporary file, check, backups, rename, marker), and removes a folder it made when nothing got
 * installed. TVeltra_InstallControl runs Place on a lane and sets the title on the user-interface
 * thread. It then queues the start on the same lane, while TPostingView posts every panel change
 * back.
 */
#include "station/core/VeltraInstaller.h"

#include "station/core/VeltraConfigChecks.h"
#include "station/core/VeltraIniLines.h"
#include "station/core/VeltraOutsidePrograms.h"
#include "station/core/VeltraText.h"

namespace T = VeltraInstallerTexts;
namespace F = VeltraInstallerFiles;
using O = TVeltra_InstallOutcome;

bool TVeltra_InstallResult::IsMessage() const {
  return Outcome == O::RefusedFolder || Outcome == O::NoServer || Outcome == O::NotVerified ||
         Outcome == O::StartFailed;
}

bool TVeltra_InstallResult::Installed() const {
  return Outcome == O::Installed || Outcome == O::StartFailed || Outcome == O::Placed;
}

TVeltra_Installer::TVeltra_Installer(TVeltra_InstallerServices Services) : FS(std::move(Services)) {}

void TVeltra_Installer::Log(const std::string& Text) const {
  if (FS.AddLog) FS.AddLog("Config- Installation: " + Text, true);
}

TVeltra_InstallResult TVeltra_Installer::Install(const TVeltra_InstallRequest& Request, TVeltra_InstallerView& View) {
  TVeltra_InstallResult R = Place(Request, View);
  if (R.Outcome != O::Placed) return R;
  View.SetTitle(T::Done);
  return VeltraStartInstalled(FS.Shell, std::move(R));
}

TVeltra_InstallResult TVeltra_Installer::Place(const TVeltra_InstallRequest& Request, TVeltra_InstallerView& View) {
  bool Created = false;
  const TVeltra_InstallResult R = InstallIn(Request, View, Created);
  // A folder made for an installation that did not happen goes again, if
  // nothing else has been put in it meanwhile.
  if (Created && !R.Installed()) FS.Fs.RemoveDir(R.Folder);
  return R;
}

TVeltra_InstallResult TVeltra_Installer::InstallIn(const TVeltra_InstallRequest& Request, TVeltra_InstallerView& View,
                                                   bool& Created) {
  TVeltra_InstallResult R;
  // Stop records the outcome in R and returns a copy, so each early return carries whatever Folder
  // has been set so far.
  auto Stop = [&](O Outcome, const std::string& Message) {
    R.Outcome = Outcome;
    R.Message = Message;
    return R;
  };
  // The alphabet is checked on the text as typed, before any trimming.
  if (!VeltraAcceptsAll(Request.Folder, TVeltra_Alphabet::InstallFolder)) return Stop(O::RefusedFolder, T::RefusedFolder);
  // Blanks and trailing separators are cut, so a folder typed with a final separator is shown and
  // created without it.
  R.Folder = VeltraCutTrailingSeparators(VeltraTrim(Request.Folder));
  View.SetFolder(R.Folder);
  const TVeltra_FolderCreationResult Folder = VeltraCreateFolder(FS.Fs, R.Folder);
  // This return comes before Created is set, so Place removes nothing.
  if (Folder.Outcome == TVeltra_FolderCreation::Failed) return Stop(O::FolderFailed, Folder.Error);
  Created = Folder.Outcome == TVeltra_FolderCreation::Created;

  FS.Client.ClearResponseStream();
  const std::string Host = View.SelectServers(Request.Rtss);
  // Only the shown line uses the trimmed host; the URL and the NoServer message use the text as
  // returned.
  View.AddLine(T::Trying + VeltraTrim(Host));

  // The host must answer for the program before anything is fetched.
  std::string URL, Why;
  int Status = 0;
  try {
    URL = VeltraProviderFileURL(Host, F::Program);
    Status = FS.Client.Head(URL);
    // Any status outside 200 to 299 is a refusal: a 404 gives "le serveur a répondu 404". An
    // exception from building the URL or from the request gives its own text instead.
    if (Status < 200 || Status > 299) Why = "le serveur a répondu " + std::to_string(Status);
  } catch (const std::exception& E) {
    Why = E.what();
  }
  if (!Why.empty()) {
    Log(std::string(F::Program) + ": " + Why);
    R.Outcome = O::NoServer;
    R.Message = T::NoServer + Host;
    return R;
  }

  // The date is read before the download, so that a bad one leaves nothing behind.
  std::string DateText;
  if (!FS.Client.FindHeaderValue("Update", DateText) || DateText.empty())
    return Stop(O::BadDate, "Date de mise à jour de Veltra.exe absente: le serveur n'a pas envoyé l'en-tête \"Update\"");
  TKvDateTime Date;
  if (!VeltraParseDateText(DateText, Date))
    return Stop(O::BadDate, "Date de mise à jour de Veltra.exe invalide: \"" + DateText.substr(0, 64) + "\"");

  ByteArray Body;
  try {
    Body = VeltraFetchFile(FS.Client, URL, F::Program);
  } catch (const std::exception& E) {
    return Stop(O::DownloadFailed, E.what());
  }
  return PlaceFiles(std::move(R), Date, Body, Request.Rtss, View);
}

TVeltra_InstallResult TVeltra_Installer::PlaceFiles(TVeltra_InstallResult R, const TKvDateTime& Date,
                                                    const ByteArray& Body, bool Rtss, TVeltra_InstallerView& View) {
  TKvFileSystem& Fs = FS.Fs;
  auto Stop = [&](O Outcome, const std::string& Message) {
    R.Outcome = Outcome;
    R.Message = Message;
    return R;
  };
  // The temporary file lies in the installation folder itself, so the final step is a rename
  // within one folder.
  const std::string Temp = KvJoinPath(R.Folder, F::Download);
  // Discard deletes the temporary file first, so each failure up to the rename leaves the folder's
  // files as they were.
  auto Discard = [&](O Outcome, const std::string& Message) {
    Fs.DeleteFile(Temp);
    return Stop(Outcome, Message);
  };
  // The download, whole, into the folder, without the run bit; checked as it lies there.
  try {
    Fs.WriteWholeFile(Temp, Body.data(), Body.size(), {0666, Date, true});
  } catch (const EKvFileError& E) {
    return Discard(O::WriteFailed, E.what());
  }
  TVeltra_VerifiedProgram Checked;
  try {
    bool Truncated = false;
    // The bytes are read back from the written file, so the check judges what lies on disk, capped
    // at MaxProgramSize.
    const std::string Bytes = Fs.ReadFileNoForeignLinks(Temp, TVeltra_ProgramVerifier::MaxProgramSize, &Truncated);
    if (Truncated) return Discard(O::NotVerified, std::string(F::Program) + " refusé: fichier trop grand");
    Checked = FS.Verifier.VerifyBytes(ByteArray(Bytes.begin(), Bytes.end()), F::Program);
  } catch (const EKvFileError& E) {
    return Discard(O::WriteFailed, E.what());
  }
  if (!Checked) return Discard(O::NotVerified, Checked.Message);
  // The run bit is set only after the check has passed.
  if (!Fs.SetExecutable(Temp, true))
    return Discard(O::WriteFailed, "Impossible de rendre exécutable " + Temp);

  // A settings file found there is kept before the marker replaces it (a
  // marker left by an earlier installation holds nothing to keep). What is
  // kept is what was read: never another account's file behind its link.
  const std::string Settings = KvResolveInDir(Fs, R.Folder, F::Settings);
  if (Fs.PathExists(Settings)) {
    const std::string Keeping = "Impossible de conserver " + Settings + " sous " + F::OldSettings;
    std::string Bytes;
    try {
      Bytes = Fs.ReadFileNoForeignLinks(Settings);
      // A one-line file is taken for an earlier marker and is not kept; a file of two or more
      // lines is copied, owner-only, to the old settings name.
      if (TVeltra_IniLines::FromBytes(Bytes).Count() > 1)
        Fs.WriteFileAtomic(KvResolveInDir(Fs, R.Folder, F::OldSettings), Bytes, TKvFileAccess::OwnerOnly);
    } catch (const EKvFileError& E) {
      return Discard(O::WriteFailed, Keeping + ": " + E.what());
    }
  }

  // The former program becomes the old copy; one in the way keeps it in
  // place, and the new program replaces it.
  const std::string Former = KvResolveInDir(Fs, R.Folder, F::Program);
  std::string Old;
  bool Moved = false;
  if (Fs.FileExists(Former)) {
    Old = KvResolveInDir(Fs, R.Folder, F::OldProgram);
    // Moved stays false when there is no former program or the move fails; the rename below then
    // replaces the former file in place.
    Moved = Fs.MoveFile(Former, Old);
  }
  R.Program = KvResolveInDir(Fs, R.Folder, F::Program);
  if (!Fs.RenameFile(Temp, R.Program)) {
    // The folder keeps its program.
    if (Moved) Fs.MoveFile(Old, Former);
    R.Program.clear();
    return Discard(O::WriteFailed, "Impossible de placer " + std::string(F::Program) + " dans " + R.Folder);
  }
  // The date came with the download; set again on the file in place.
  if (!Fs.SetFileDate(R.Program, Date)) Log("Impossible de dater " + R.Program);
  View.AddLine(T::Restarting + R.Program);

  // When the station is inside the health network, T::Rtss is appended right after the settings
  // path, with no separator.
  R.MarkerText = Settings + (Rtss ? T::Rtss : "");
  View.SetMarkerText(R.MarkerText);
  try {
    Fs.WriteFileAtomic(Settings, R.MarkerText + "\r\n", TKvFileAccess::OwnerOnly);
  } catch (const EKvFileError& E) {
    // The program is already in place, so Stop is used rather than Discard: the temporary file was
    // renamed, and R.Program keeps the placed path.
    R.MarkerText.clear();
    return Stop(O::WriteFailed, E.what());
  }

  // The workstation's desktop opens the connection files with the Remote Desktop client.
  if (const TKvRegistrationResult H = VeltraRegisterRdpHandler(FS.RdpHandler); !H.Done)
    Log("type " + std::string(VeltraRdpHandler::MimeType) + " des fichiers de connexion non enregistré: " + H.Error);

  R.Outcome = O::Placed;
  R.Message.clear();
  return R;
}

TVeltra_InstallResult VeltraStartInstalled(TKvShell& Shell, TVeltra_InstallResult R, int CancelFd) {
  const TKvElevatedStart Start = Shell.StartElevated({R.Program, {}}, true, CancelFd);
  R.Message.clear();
  if (Start.Result != TKvElevation::Accepted) {
    R.Outcome = O::StartFailed;
    // Any result other than Accepted counts as a failed start; the start's error text is added in
    // parentheses when there is one.
    R.Message = "Le programme " + R.Program + " n'a pas pu être démarré en tant qu'administrateur: " +
                KvElevationText(Start.Result) + (Start.Error.empty() ? "" : " (" + Start.Error + ")");
    return R;
  }
  R.Outcome = O::Installed;
  return R;
}

// ---------------------------------------------------------------------------

namespace {

// The panel as the installer sees it from its lane: each change posted to
// the user-interface thread in order, the update host known beforehand.
class TPostingView : public TVeltra_InstallerView {
 public:
  // The lane never touches the panel: each change captures a copy of its argument and is posted to
  // the user-interface thread.
  TPostingView(TVeltra_Job& Job, TVeltra_InstallerView& Panel, std::string Host)
      : FJob(Job), FPanel(Panel), FHost(std::move(Host)) {}
  void SetFolder(const std::string& Folder) override {
    FJob.Post([P = &FPanel, Folder] { P->SetFolder(Folder); });
  }
  std::string SelectServers(bool Rtss) override {
    FJob.Post([P = &FPanel, Rtss] { P->SelectServers(Rtss); });
    // The selection is posted, but the returned host is the text read on the user-interface thread
    // before the lane started; the lane does not wait for the panel.
    return FHost;
  }
  std::string ServerHost(bool) override { return FHost; }
  void AddLine(const std::string& Line) override {
    FJob.Post([P = &FPanel, Line] { P->AddLine(Line); });
  }
  void SetMarkerText(const std::string& Text) override {
    FJob.Post([P = &FPanel, Text] { P->SetMarkerText(Text); });
  }
  void SetTitle(const std::string& Title) override {
    FJob.Post([P = &FPanel, Title] { P->SetTitle(Title); });
  }

 private:
  TVeltra_Job& FJob;
  TVeltra_InstallerView& FPanel;
  std::string FHost;
};

}  // namespace

TVeltra_InstallControl::TVeltra_InstallControl(TVeltra_InstallControlServices Services)
    : FServices(std::move(Services)) {}

bool TVeltra_InstallControl::Busy() const { return FServices.Worker.Busy(Lane); }

void TVeltra_InstallControl::Install(const TVeltra_InstallRequest& Request) {
  if (Busy()) return;
  TVeltra_InstallerView* Panel = &FServices.View;
  // What the lane needs from the panel and the services is read here, on the user-interface
  // thread, and captured by value or as pointers.
  const std::string Host = Panel->ServerHost(Request.Rtss);
  const TVeltra_ConfigFetch Fetch = FServices.PrepareFetch();
  const TKvDocumentTypePlace Rdp = FServices.RdpHandler ? FServices.RdpHandler() : VeltraRdpHandlerPlaceOfProcess();
  TKvFileSystem* Fs = &FServices.Fs;
  TKvShell* Shell = &FServices.Shell;
  const TVeltra_LogFn Log = FServices.Worker.UILog(FServices.AddLog);
  FServices.Worker.Start(Lane, [=, this](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
    const std::unique_ptr<TKvHTTPSClient> Client = Fetch.MakeClient(Job);
    TPostingView View(Job, *Panel, Host);
    TVeltra_Installer Installer({*Client, *Fs, Fetch.Verifier, *Shell, Log, Rdp});
    // The lane runs Place, not Install: the title must be set on the user-interface thread before
    // the start, and Placed arranges that.
    const TVeltra_InstallResult R = Installer.Place(Request, View);
    return [this, R] { Placed(R); };
  });
}

void TVeltra_InstallControl::Placed(const TVeltra_InstallResult& R) {
  if (R.Outcome != O::Placed) {
    // Any outcome other than Placed goes straight to Done, and no start is tried.
    if (FServices.Done) FServices.Done(R);
    return;
  }
  // Renamed first: the installed program must not take this one for a running instance.
  FServices.View.SetTitle(T::Done);
  TKvShell* Shell = &FServices.Shell;
  // The start is queued on the same lane, and the job's cancel handle lets the wait for consent be
  // ended.
  FServices.Worker.Queue(Lane, [this, Shell, R](TVeltra_Job& Job) -> TVeltra_Worker::TLanding {
    const TVeltra_InstallResult Started = VeltraStartInstalled(*Shell, R, Job.CancelHandle());
    return [this, Started] {
      if (FServices.Done) FServices.Done(Started);
    };
  });
}

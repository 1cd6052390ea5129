/*
 * Gives the fixed names of the three programs, finds and reads program files in the program
 * folder, formats and parses the date text the update check compares, and starts Docara.
 * VeltraReadProgramFile goes through VeltraFindInFolder and keeps a date cut to whole seconds, so
 * VeltraDateText shows it exactly. VeltraStartDocara finds the file, has the verifier pass it, and
 * only then starts it with its single argument and the program folder as working directory.
 */
#include "station/core/VeltraOutsidePrograms.h"

#include <cstdio>

#include "station/core/VeltraFormat.h"
#include "station/core/VeltraText.h"

const TVeltra_ProgramNames& VeltraProgramNames(TVeltra_Program P) {
  // Function-local statics are built once on first use and live for the whole run, so the returned
  // reference and its name pointers stay valid for every caller.
  static const TVeltra_ProgramNames Veltra{"Veltra", "Veltra.exe", "Veltranew.exe", "Veltra_old.exe", "Veltra_beta.exe"};
  static const TVeltra_ProgramNames Pontil{"Pontil", "Pontil.exe", "Pontilnew.exe", "Pontil_old.exe", "Pontil_beta.exe"};
  static const TVeltra_ProgramNames Docara{"Docara", "Docara.exe", "Docaranew.exe", "Docara_old.exe", "Docara_beta.exe"};
  switch (P) {
    case TVeltra_Program::Pontil:
      return Pontil;
    case TVeltra_Program::Docara:
      return Docara;
    case TVeltra_Program::Veltra:
      // Veltra, and any value outside the three named cases, falls through to the Veltra names.
      break;
  }
  return Veltra;
}

std::string VeltraPontil::ServiceName(const std::string& Suffix) {
  const std::string S = VeltraTrim(Suffix);
  return S.empty() ? std::string(ServiceNameBase) : std::string(ServiceNameBase) + "_" + S;
}

std::optional<std::string> VeltraFindInFolder(const TKvProgramFolder& Folder, const std::string& Name) {
  std::string Path = Folder.Path(Name);
  if (!Folder.FileSystem().FileExists(Path)) return std::nullopt;
  return Path;
}

TVeltra_ProgramFileInfo VeltraReadProgramFile(const TKvProgramFolder& Folder, const std::string& Name) {
  TVeltra_ProgramFileInfo I;
  if (auto Path = VeltraFindInFolder(Folder, Name)) {
    I.Path = *Path;
    I.Date = Folder.FileSystem().FileDate(I.Path);
    // Milliseconds are dropped so the date equals what VeltraDateText prints, which stops at
    // seconds; a sub-second difference therefore never makes two dates of the same second compare
    // unequal.
    if (I.Date) I.Date->Millisecond = 0;
    I.Version = KvReadFileVersion(I.Path);
  }
  return I;
}

std::string VeltraDateText(const std::optional<TKvDateTime>& Date) {
  if (!Date) return std::string();
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%04d.%02d.%02d %02d:%02d:%02d", Date->Year, Date->Month, Date->Day, Date->Hour,
                Date->Minute, Date->Second);
  return Buf;
}

bool VeltraParseDateText(const std::string& Text, TKvDateTime& Out) {
  TKvDateTime T;
  // The round trip refuses any text the parser accepts that VeltraDateText would write
  // differently, such as one with an unpadded field, and Out is assigned only when both checks
  // pass, so on false it keeps its old value.
  if (!VeltraTryStrToDateTime(Text, T) || VeltraDateText(T) != Text) return false;
  Out = T;
  return true;
}

std::string VeltraVersionText(const std::optional<TKvFileVersion>& Version, const std::string& Format) {
  return Version ? KvFormatFileVersion(Format, *Version) : std::string();
}

TVeltra_StartResult VeltraStartDocara(TKvShell& Shell, const TKvProgramFolder& Folder,
                                      const TVeltra_ProgramVerifier& Verifier, bool Hidden) {
  const std::string File = VeltraProgramNames(TVeltra_Program::Docara).File;
  TVeltra_StartResult R;
  const auto Path = VeltraFindInFolder(Folder, File);
  if (!Path) {
    R.Message = File + " est absent";
    return R;
  }
  const TVeltra_VerifiedProgram P = VeltraMakeRunnable(Verifier, *Path);
  // A program that fails the check is not started; its message is passed on unchanged and Started
  // stays false.
  if (!P) {
    R.Message = P.Message;
    return R;
  }
  TKvStartOptions O;
  O.Show = Hidden ? TKvShowMode::Hidden : TKvShowMode::Normal;
  O.WorkingDir = Folder.Path("");
  R.Started = Shell.StartProgram({*Path, {VeltraDocara::Argument}}, O).Started;
  if (!R.Started) R.Message = File + " n'a pas pu être démarré";
  return R;
}

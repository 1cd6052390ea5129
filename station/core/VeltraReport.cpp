/*
 * Gathers the workstation's values, builds the Windows-1252 report from them and posts it to the
 * update host, keeping a copy only after a 2xx answer. TVeltra_WorkstationReport reads the machine
 * under the roots it was given and reads the program folder. Send wraps sendinfo, which reads the
 * settings file and then calls Gather, VeltraBuildReport and VeltraPostReport in that order. The
 * HTTP client is shared with its owner: the report's content type is set only for the post, and
 * the response stream is cleared after each attempt. chksql shapes the computer name for the
 * server, and VeltraPercentEncode shapes it for the URL.
 */
#include "station/core/VeltraReport.h"

#include <sys/stat.h>

#include "platform/os/KvFileSystem.h"
#include "platform/os/KvMachineInfo.h"
#include "platform/os/KvSystemInfo.h"
#include "platform/os/KvWin1252.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraText.h"

namespace {

// Maps the French accented letters, lower and upper case, to their plain capital, and passes every
// other code point through; chksql upper-cases ASCII before calling this, so plain letters are
// already capitals.
char32_t FoldAccent(char32_t C) {
  switch (C) {
    case U'é': case U'ê': case U'è': case U'ë': case U'Ë': case U'É': case U'È': case U'Ê':
      return U'E';
    case U'î': case U'ï': case U'Î': case U'Ï':
      return U'I';
    case U'â': case U'à': case U'Â': case U'À':
      return U'A';
    case U'ô': case U'Ô':
      return U'O';
    case U'û': case U'Û':
      return U'U';
    case U'ç': case U'Ç':
      return U'C';
    default:
      return C;
  }
}

// The lines of a file's bytes: split at CR LF, a lone CR or a lone LF; a
// final line break adds no line.
std::vector<std::string> SplitLines(const std::string& Bytes) {
  std::vector<std::string> Lines;
  size_t B = 0;
  for (size_t I = 0; I < Bytes.size(); ++I) {
    if (Bytes[I] != '\r' && Bytes[I] != '\n') continue;
    Lines.push_back(Bytes.substr(B, I - B));
    // A CR followed by LF is one break: without the skip, "a\r\nb" would give three lines with an
    // empty one between instead of two.
    if (Bytes[I] == '\r' && I + 1 < Bytes.size() && Bytes[I + 1] == '\n') ++I;
    B = I + 1;
  }
  // Text after the last break is a line, so "a\n" gives only "a" and empty bytes give no lines.
  if (B < Bytes.size()) Lines.push_back(Bytes.substr(B));
  return Lines;
}

// Puts the client's POST content type for one request and restores the
// caller's afterwards.
class TContentTypeScope {
 public:
  TContentTypeScope(TKvHTTPSClient& Client, const std::string& Type)
      : FParams(Client.RequestParameters()), FOld(FParams.ContentType) {
    FParams.ContentType = Type;
  }
  // Also runs when Post throws, so a failed post never leaves the report's type on the shared
  // client.
  ~TContentTypeScope() { FParams.ContentType = FOld; }

 private:
  TKvHTTPRequestParameters& FParams;
  std::string FOld;
};

}  // namespace

// Works on code points, so a two-byte UTF-8 letter is folded whole; a letter outside the table,
// such as "ñ", stays as it is.
std::string chksql(const std::string& Text) {
  std::u32string Chars = KvUtf8ToCodePoints(VeltraUpperAscii(Text));
  for (char32_t& C : Chars) C = FoldAccent(C);
  return KvCodePointsToUtf8(Chars);
}

// Encodes byte by byte, so a UTF-8 "é" becomes "%C3%A9" and a space becomes "%20".
std::string VeltraPercentEncode(const std::string& Text) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : Text) {
    const bool Plain = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
                       C == '.' || C == '_' || C == '~';
    if (Plain) {
      Out += static_cast<char>(C);
    } else {
      Out += '%';
      // Writes the high nibble and then the low one, with upper-case hex digits.
      Out += Digits[C >> 4];
      Out += Digits[C & 15];
    }
  }
  return Out;
}

// Every line except the settings file's goes through Line, which converts UTF-8 to Windows-1252
// and adds CR LF.
std::string VeltraBuildReport(const TVeltra_ReportValues& V) {
  std::string Out;
  auto Line = [&Out](const std::string& Utf8) {
    Out += KvUtf8ToWin1252(Utf8);
    Out += "\r\n";
  };
  // First keeps the first non-blank code untrimmed, and All gathers each trimmed code with ", "
  // after it, the last included: codes " AB", "", "CD" give "User= AB" and "Users=AB, CD, ".
  std::string First, All;
  bool HaveFirst = false;
  for (const std::string& Code : V.UserCodes) {
    const std::string Trimmed = VeltraTrim(Code);
    if (Trimmed.empty()) continue;
    if (!HaveFirst) First = Code, HaveFirst = true;
    All += Trimmed + ", ";
  }
  Line("User=" + First);
  // Only the first address is used, with its dashes removed and its letters upper-cased:
  // "00-1a-2b-3c-4d-5e" gives "001A2B3C4D5E".
  if (!V.AdapterAddresses.empty())
    Line("Mac=" + VeltraUpperAscii(VeltraReplaceAll(V.AdapterAddresses.front(), "-", "")));
  Line("Poste=" + V.ComputerName);
  Line("Users=" + All);
  Line("Veltra=" + V.VeltraVersion);
  Line("Pontil=" + V.PontilVersion);
  Line("Docara=" + V.DocaraVersion);
  if (V.LastBoot) Line("ClasseurT=" + *V.LastBoot);
  Line("");
  Line("[config]");
  // The settings file's own bytes: no conversion, so none is lost.
  for (const std::string& L : SplitLines(V.SettingsFile)) {
    Out += L;
    Out += "\r\n";
  }
  return Out;
}

std::string VeltraReportURL(const std::string& UpdateHost, const std::string& ComputerName) {
  // The round trip through Windows-1252 makes the URL name match the "Poste=" line: a character
  // the code page lacks becomes "?" in both, and then "%3F" in the URL.
  const std::string Name = KvWin1252ToUtf8(KvUtf8ToWin1252(ComputerName));
  return VeltraProviderFileURL(UpdateHost, VeltraPercentEncode(Name) + ".inf");
}

TVeltra_ReportResult VeltraPostReport(TKvHTTPSClient& Client, const std::string& UpdateHost,
                                      const std::string& ComputerName, const std::string& Report, TKvFileSystem& Fs,
                                      const std::string& CopyPath, const TVeltra_LogFn& AddLog) {
  // Outcome starts as Failed. Fail sets the outcome, logs the fixed failure text, and returns the
  // result with whatever StatusCode it already holds.
  TVeltra_ReportResult R;
  auto Fail = [&](TVeltra_ReportOutcome Outcome, const std::string& Why) {
    R.Outcome = Outcome;
    if (AddLog) AddLog(std::string(VeltraReport::FailedText) + ": " + Why, true);
    return R;
  };
  std::string URL;
  try {
    URL = VeltraReportURL(UpdateHost, ComputerName);
  } catch (const EVeltra_DownloadError& E) {
    // A host value that is not accepted is Refused before any request is made, so StatusCode stays
    // 0.
    return Fail(TVeltra_ReportOutcome::Refused, E.what());
  }
  // Report is Windows-1252; the body is its UTF-8 form, which matches the charset named in
  // VeltraReport::ContentType.
  const std::string Body = KvWin1252ToUtf8(Report);
  try {
    // The scope ends with this try block, so the caller's content type is back before the status
    // is checked.
    TContentTypeScope Type(Client, VeltraReport::ContentType);
    R.StatusCode = Client.Post(URL, ByteArray(Body.begin(), Body.end()));
  } catch (const std::exception& E) {
    // The response stream is cleared on both paths, so the shared client keeps nothing from this
    // post.
    Client.ClearResponseStream();
    return Fail(TVeltra_ReportOutcome::Failed, E.what());
  }
  Client.ClearResponseStream();
  // Any status outside 200 to 299, a 3xx included, is Refused, and no copy is written.
  if (R.StatusCode < 200 || R.StatusCode > 299)
    return Fail(TVeltra_ReportOutcome::Refused, "le serveur a répondu " + std::to_string(R.StatusCode));
  R.Outcome = TVeltra_ReportOutcome::Sent;
  try {
    // The copy holds the Windows-1252 report, not the UTF-8 body, with only the owner's read and
    // write bits.
    Fs.WriteWholeFile(CopyPath, Report.data(), Report.size(), {S_IRUSR | S_IWUSR, {}, true});
    R.CopyWritten = true;
  } catch (const EKvFileError& E) {
    // A failed copy is logged, but the outcome stays Sent with CopyWritten false.
    if (AddLog) AddLog(E.what(), true);
  }
  return R;
}

TVeltra_WorkstationReport::TVeltra_WorkstationReport(TKvHTTPSClient& Client, const TKvProgramFolder& Folder,
                                                     TVeltra_LogFn AddLog, TVeltra_MachineRoots Roots)
    : FClient(Client), FFolder(Folder), FAddLog(std::move(AddLog)), FRoots(std::move(Roots)) {}

std::vector<std::string> TVeltra_WorkstationReport::GetMACAdress() const {
  return KvAdapterAddresses(FRoots.SysClassNet);
}

// The name is folded when it is read, so both the "Poste=" line and the URL use the folded form.
std::string TVeltra_WorkstationReport::ComputerName() const { return chksql(KvComputerName(FRoots.Proc)); }

std::string TVeltra_WorkstationReport::GetWin32_OperatingSystemInfo() const {
  const auto Boot = KvBootTime(FRoots.Proc);
  return Boot ? VeltraDateText(KvLocalDateTime(*Boot, 0)) : std::string();
}

std::string TVeltra_WorkstationReport::ProgramVersion(TVeltra_Program P) const {
  const auto Path = VeltraFindInFolder(FFolder, VeltraProgramNames(P).File);
  // A program file missing from the folder gives an empty version, not an error.
  return Path ? VeltraVersionText(KvReadFileVersion(*Path)) : std::string();
}

TVeltra_ReportValues TVeltra_WorkstationReport::Gather(const std::vector<std::string>& UserCodes,
                                                       std::string SettingsFile) const {
  TVeltra_ReportValues V;
  V.UserCodes = UserCodes;
  // A failed query leaves its line out; the rest of the report still goes.
  try {
    V.AdapterAddresses = GetMACAdress();
  } catch (const std::exception&) {
  }
  V.ComputerName = ComputerName();
  V.VeltraVersion = ProgramVersion(TVeltra_Program::Veltra);
  V.PontilVersion = ProgramVersion(TVeltra_Program::Pontil);
  V.DocaraVersion = ProgramVersion(TVeltra_Program::Docara);
  try {
    // LastBoot stays nullopt only when this throws; an empty string is still a value and still
    // writes "ClasseurT=".
    V.LastBoot = GetWin32_OperatingSystemInfo();
  } catch (const std::exception&) {
  }
  V.SettingsFile = std::move(SettingsFile);
  return V;
}

TVeltra_ReportResult TVeltra_WorkstationReport::sendinfo(const std::vector<std::string>& UserCodes,
                                                         const std::string& UpdateHost) {
  // As it stands, but never another account's file behind a link of theirs.
  std::string Settings = FFolder.FileSystem().ReadFileNoForeignLinks(FFolder.Path(VeltraReport::SettingsFile));
  const TVeltra_ReportValues V = Gather(UserCodes, std::move(Settings));
  // The URL uses the folded name Gather read, the same text the report's "Poste=" line carries.
  return VeltraPostReport(FClient, UpdateHost, V.ComputerName, VeltraBuildReport(V), FFolder.FileSystem(),
                          FFolder.Path(VeltraReport::Copy), FAddLog);
}

TVeltra_ReportResult TVeltra_WorkstationReport::Send(const std::vector<std::string>& UserCodes,
                                                     const std::string& UpdateHost) {
  // Any exception, from reading the settings file or from Gather, is logged and gives a default
  // result: Failed, status 0 and no copy.
  try {
    return sendinfo(UserCodes, UpdateHost);
  } catch (const std::exception& E) {
    if (FAddLog) FAddLog(std::string(VeltraReport::FailedText) + ": " + E.what(), true);
  }
  return TVeltra_ReportResult{};
}

/*
 * Builds and deletes Remote Desktop connection files named after a user code in the program
 * folder. VeltraMakeRdp checks the code, removes an earlier file and has the password sealed.
 * VeltraWriteRdpFile then loads the template, writing the built-in one when none exists, converts
 * it to Windows-1252 with CR LF line ends, appends the address, domain, user and password lines,
 * and writes the file. Failures come back as a message in the result.
 */
#include "station/core/VeltraRdpFile.h"

#include <stdexcept>

#include "platform/KvCharset.h"
#include "platform/os/KvWin1252.h"
#include "station/core/VeltraText.h"

namespace {

// The built-in template holds one setting per entry, without line ends; it is written as the
// template file when the program folder has none.
const char* const kBuiltIn[] = {
    "screen mode id:i:2",
    "use multimon:i:0",
    "desktopwidth:i:1920",
    "desktopheight:i:1200",
    "session bpp:i:32",
    "winposstr:s:0,1,163,81,1838,1096",
    "compression:i:1",
    "keyboardhook:i:2",
    "audiocapturemode:i:0",
    "videoplaybackmode:i:1",
    "connection type:i:7",
    "networkautodetect:i:1",
    "bandwidthautodetect:i:1",
    "displayconnectionbar:i:1",
    "enableworkspacereconnect:i:0",
    "disable wallpaper:i:0",
    "allow font smoothing:i:0",
    "allow desktop composition:i:0",
    "disable full window drag:i:1",
    "disable menu anims:i:1",
    "disable themes:i:0",
    "disable cursor setting:i:0",
    "bitmapcachepersistenable:i:1",
    "audiomode:i:0",
    "redirectprinters:i:1",
    "redirectcomports:i:0",
    "redirectsmartcards:i:1",
    "redirectclipboard:i:1",
    "redirectposdevices:i:0",
    "autoreconnection enabled:i:1",
    "authentication level:i:0",
    "prompt for credentials:i:0",
    "negotiate security layer:i:1",
    "remoteapplicationmode:i:0",
    "alternate shell:s:",
    "shell working directory:s:",
    "gatewayhostname:s:",
    "gatewayusagemethod:i:4",
    "gatewaycredentialssource:i:4",
    "gatewayprofileusagemethod:i:0",
    "promptcredentialonce:i:0",
    "gatewaybrokeringtype:i:0",
    "use redirection server name:i:0",
    "rdgiskdcproxy:i:0",
    "kdcproxyname:s:",
    "redirectwebauthn:i:1",
    "enablerdsaadauth:i:0",
    "drivestoredirect:s:",
};

constexpr const char* kCRLF = "\r\n";

// The template's text in Windows-1252: a file with a byte order mark is
// UTF-8 or UTF-16 (as the Remote Desktop client saves one); any other is
// taken as Windows-1252 already.
std::string TemplateAsWin1252(const std::string& Bytes) {
  auto Starts = [&](const char* Mark, size_t N) { return Bytes.size() >= N && Bytes.compare(0, N, Mark, N) == 0; };
  // The three-byte UTF-8 mark is dropped before conversion, so it never reaches the connection
  // file.
  if (Starts("\xEF\xBB\xBF", 3)) return KvUtf8ToWin1252(Bytes.substr(3));
  const char* From = Starts("\xFF\xFE", 2) ? "UTF-16LE" : Starts("\xFE\xFF", 2) ? "UTF-16BE" : nullptr;
  // Without a mark the bytes pass through unchanged, so a UTF-8 file that has no mark is taken as
  // Windows-1252.
  if (!From) return Bytes;
  TKvCharsetConverter C(From, KV_CHARSET_UTF8);
  const ByteArray Utf8 = C.Convert(std::string_view(Bytes).substr(2));
  return KvUtf8ToWin1252(std::string(Utf8.begin(), Utf8.end()));
}

// Every line of Text with CR LF after it; CR, LF and CR LF all end a line,
// and a last line without an end counts as one.
void AppendLines(std::string& Out, const std::string& Text) {
  // Example: 'a CR LF b CR c' gives "a", "b" and "c", each followed by CR LF; 'LF CR' gives two
  // empty lines, because only CR followed by LF counts as one end; empty Text adds nothing.
  for (size_t Pos = 0; Pos < Text.size();) {
    size_t End = Text.find_first_of("\r\n", Pos);
    if (End == std::string::npos) End = Text.size();
    Out.append(Text, Pos, End - Pos);
    Out += kCRLF;
    Pos = End;
    if (Pos < Text.size() && Text[Pos] == '\r') ++Pos;
    if (Pos < Text.size() && Text[Pos] == '\n') ++Pos;
  }
}

std::string Win1252Of(const std::string& Utf8, const char* What) {
  bool Lossless = true;
  std::string Out = KvUtf8ToWin1252(Utf8, &Lossless);
  // Thrown as invalid_argument, so the catch in VeltraWriteRdpFile turns it into the file's
  // failure message.
  if (!Lossless) throw std::invalid_argument(std::string(What) + " ne peut pas s'écrire en Windows-1252");
  return Out;
}

// Removes an earlier file at Path; false (with Message) when one stays.
bool RemoveEarlier(TKvFileSystem& Fs, const std::string& Path, std::string& Message) {
  if (!Fs.FileExists(Path) && !Fs.DirectoryExists(Path)) return true;
  // Existence is checked again after the delete, so a delete that reports success while the entry
  // stays still fails, and so does a folder that remains at Path.
  if (Fs.DeleteFile(Path) && !Fs.FileExists(Path)) return true;
  Message = "Impossible de supprimer l'ancien " + KvExtractFileName(Path);
  return false;
}

}  // namespace

const std::vector<std::string>& VeltraRdpBuiltInTemplate() {
  static const std::vector<std::string> Lines(std::begin(kBuiltIn), std::end(kBuiltIn));
  return Lines;
}

std::string VeltraRdpBuiltInTemplateBytes() {
  std::string Out;
  for (const std::string& L : VeltraRdpBuiltInTemplate()) Out += L + kCRLF;
  return Out;
}

std::string VeltraCheckUserCode(const std::string& Code) {
  if (Code.empty()) return "Code utilisateur vide: pas de fichier de connexion";
  const std::string Refused = "Code utilisateur refusé pour un nom de fichier: ";
  bool Lossless = true;
  KvUtf8ToWin1252(Code, &Lossless);
  if (!Lossless) return Refused + "caractère hors de Windows-1252";
  // Refuses C0 controls, DEL and the C1 range 0x80-0x9F, tested on code points rather than bytes.
  for (char32_t C : KvUtf8ToCodePoints(Code))
    if (C < 0x20 || (C >= 0x7F && C <= 0x9F)) return Refused + "caractère de contrôle";
  // Each of these is refused wherever it appears in the code, so the file name stays a single
  // plain name inside the program folder.
  for (const char* Bad : {"/", "\\", "..", ":"})
    if (Code.find(Bad) != std::string::npos) return Refused + "il contient \"" + Bad + "\"";
  // Its file would be the template, which the next build reads.
  if (KvSameNameIgnoringCase(VeltraRdpFileName(Code), VeltraRdpTemplateFile))
    return Refused + std::string("c'est le nom du modèle ") + VeltraRdpTemplateFile;
  return std::string();
}

std::string VeltraRdpFileName(const std::string& Code) { return Code + VeltraRdpExtension; }

std::string VeltraBuildRdpBytes(const std::string& TemplateBytes, int LocalPort, const std::string& Domain,
                                const std::string& UserCode, const std::string& PasswordForm) {
  // The port is checked before anything is built, so a value outside 1-65535 produces no bytes at
  // all.
  if (LocalPort < 1 || LocalPort > 65535) throw std::invalid_argument("port local " + std::to_string(LocalPort) + " hors de 1-65535");
  std::string Out;
  AppendLines(Out, TemplateAsWin1252(TemplateBytes));
  Out += "full address:s:127.0.0.1:" + std::to_string(LocalPort) + kCRLF;
  Out += "domain:s:" + Win1252Of(Domain, "Le domaine") + kCRLF;
  Out += "username:s:" + Win1252Of(UserCode, "Le code utilisateur") + kCRLF;
  // The form's own line ends become CR LF, and the line it is on ends as
  // every line does: after a form of one line the file ends with an empty line.
  Out += "password 51:b:";
  // Example: a form of 'AB CR LF CD LF' becomes "AB" CR LF "CD" CR LF, and the CR LF after the
  // loop then leaves an empty last line.
  for (size_t I = 0; I < PasswordForm.size(); ++I) {
    const char C = PasswordForm[I];
    if (C == '\r' || C == '\n') {
      Out += kCRLF;
      if (C == '\r' && I + 1 < PasswordForm.size() && PasswordForm[I + 1] == '\n') ++I;
    } else {
      Out += C;
    }
  }
  Out += kCRLF;
  return Out;
}

std::string VeltraLoadRdpTemplate(const TKvProgramFolder& Folder) {
  TKvFileSystem& Fs = Folder.FileSystem();
  const std::string Path = Folder.Path(VeltraRdpTemplateFile);
  // The built-in template is written only when no template file exists, with mode 0666; an
  // existing file is never overwritten.
  if (!Fs.FileExists(Path)) {
    const std::string Bytes = VeltraRdpBuiltInTemplateBytes();
    try {
      Fs.WriteWholeFile(Path, Bytes.data(), Bytes.size(), {0666, {}, false});
    } catch (const EKvFileError&) {
      // Another writer may have put one there meanwhile: that one is read.
      if (!Fs.FileExists(Path)) throw;
    }
  }
  // Both paths end by reading the file from disk, so the built-in text goes through the same
  // reading and conversion as a user's template.
  return Fs.ReadFileNoForeignLinks(Path);
}

TVeltra_RdpFile VeltraWriteRdpFile(const TKvProgramFolder& Folder, const std::string& UserCode, int LocalPort,
                                   const std::string& PasswordForm, const std::string& Domain) {
  TVeltra_RdpFile R;
  R.Message = VeltraCheckUserCode(UserCode);
  if (!R.Message.empty()) return R;
  R.Path = Folder.Path(VeltraRdpFileName(UserCode));
  // The earlier file is removed before the new one is built, so a failed build leaves no
  // connection file rather than a stale one.
  if (!RemoveEarlier(Folder.FileSystem(), R.Path, R.Message)) return R;
  try {
    const std::string Bytes =
        VeltraBuildRdpBytes(VeltraLoadRdpTemplate(Folder), LocalPort, Domain, UserCode, PasswordForm);
    // The connection file holds the password form, so it is written with mode 0600.
    Folder.FileSystem().WriteWholeFile(R.Path, Bytes.data(), Bytes.size(), {0600, {}, true});
  } catch (const std::exception& E) {
    // This catches template loading, the port and conversion checks, and the write alike; Written
    // stays false and Path keeps the intended path.
    R.Message = "Fichier de connexion " + KvExtractFileName(R.Path) + " non écrit: " + E.what();
    return R;
  }
  R.Written = true;
  return R;
}

TVeltra_RdpFile VeltraMakeRdp(const TKvProgramFolder& Folder, const std::string& UserCode,
                              const std::string& Password, int LocalPort, const TVeltra_PasswordSealer& Seal,
                              const std::string& Domain) {
  TVeltra_RdpFile R;
  R.Message = VeltraCheckUserCode(UserCode);
  if (!R.Message.empty()) return R;
  R.Path = Folder.Path(VeltraRdpFileName(UserCode));
  // The code check and the removal come before sealing, so the helper never runs for a refused
  // code; VeltraWriteRdpFile repeats both afterwards.
  if (!RemoveEarlier(Folder.FileSystem(), R.Path, R.Message)) return R;
  const TVeltra_SealedPassword S = Seal(Password);
  if (!S.Sealed) {
    R.Message = S.Message;
    // The sealer decides whether its failure is logged as an error, as it does for a failed helper
    // download.
    R.LogAsError = S.LogAsError;
    return R;
  }
  return VeltraWriteRdpFile(Folder, UserCode, LocalPort, S.Form, Domain);
}

void VeltraDeleteRdpFiles(const TKvProgramFolder& Folder, const std::vector<std::string>& UserCodes) {
  for (const std::string& Raw : UserCodes) {
    const std::string Code = VeltraTrim(Raw);
    // Codes are trimmed first; refused ones are skipped without a message, and the result of the
    // delete is not looked at.
    if (!VeltraCheckUserCode(Code).empty()) continue;
    const std::string Path = Folder.Path(VeltraRdpFileName(Code));
    if (Folder.FileSystem().FileExists(Path)) Folder.FileSystem().DeleteFile(Path);
  }
}

#pragma once
// The Remote Desktop connection file of an account, named after its user
// code in the program folder: every line of the template "defaut.rdp", then
// the tunnel's local end, the domain, the user code and the password in the
// password helper's form. Windows-1252 text with CR LF line ends.
//
// The file holds the password in the helper's form, so it is readable by its
// owner only, and a build that fails removes any earlier file of that name:
// nothing stale is left to be opened.
#include <functional>
#include <string>
#include <vector>

#include "platform/os/KvProgramFolder.h"

inline constexpr const char* VeltraRdpTemplateFile = "defaut.rdp";
inline constexpr const char* VeltraRdpExtension = ".rdp";
// The provider's Windows domain for the Remote Desktop logon.
inline constexpr const char* VeltraRdpDomain = "TAVORO";

// The built-in template, one entry a line (also what a missing "defaut.rdp"
// is created from).
const std::vector<std::string>& VeltraRdpBuiltInTemplate();
// The same as a file holds it: CR LF after every line.
std::string VeltraRdpBuiltInTemplateBytes();

// Empty when Code may name a connection file; otherwise why not, ready for
// the log. Refused: an empty code, "/", "\", "..", ":", a control
// character, malformed UTF-8, a character Windows-1252 cannot hold, and the
// code whose file would be the template.
std::string VeltraCheckUserCode(const std::string& Code);

// "<Code>.rdp".
std::string VeltraRdpFileName(const std::string& Code);

// The bytes of a connection file. TemplateBytes: a template file as read
// (CR, LF or CR LF line ends; Windows-1252, or UTF-8 or UTF-16 with a byte
// order mark). Domain and UserCode: UTF-8 text that Windows-1252 holds.
// PasswordForm: what the helper printed, written unchanged but for its line
// ends, which become CR LF; the line it starts is ended as every other.
std::string VeltraBuildRdpBytes(const std::string& TemplateBytes, int LocalPort, const std::string& Domain,
                                const std::string& UserCode, const std::string& PasswordForm);

struct TVeltra_RdpFile {
  bool Written = false;
  std::string Path;     // the connection file
  std::string Message;  // why it was not written, ready for the log
  bool LogAsError = true;
  explicit operator bool() const { return Written; }
};

// What the password helper gave for one password.
struct TVeltra_SealedPassword {
  bool Sealed = false;
  std::string Form;     // the password in the helper's form
  std::string Message;  // why not, ready for the log
  bool LogAsError = true;
};
using TVeltra_PasswordSealer = std::function<TVeltra_SealedPassword(const std::string& Password)>;

// Creates "defaut.rdp" from the built-in template when it is missing (an
// existing one is never overwritten) and returns its bytes. Raises
// EKvFileError when it can be neither read nor created.
std::string VeltraLoadRdpTemplate(const TKvProgramFolder& Folder);

// The connection file for UserCode: removes any earlier one, builds it on
// the template and writes it, readable by its owner only.
TVeltra_RdpFile VeltraWriteRdpFile(const TKvProgramFolder& Folder, const std::string& UserCode, int LocalPort,
                                   const std::string& PasswordForm, const std::string& Domain = VeltraRdpDomain);

// The whole of a connection file's making: checks the user code, removes any
// earlier file, has Seal turn Password into the helper's form and writes the
// file. The file is opened only when the result says Written.
TVeltra_RdpFile VeltraMakeRdp(const TKvProgramFolder& Folder, const std::string& UserCode,
                              const std::string& Password, int LocalPort, const TVeltra_PasswordSealer& Seal,
                              const std::string& Domain = VeltraRdpDomain);

// Removes the connection files of these user codes (trimmed first); a code
// that cannot name a connection file is passed over, as are missing files.
void VeltraDeleteRdpFiles(const TKvProgramFolder& Folder, const std::vector<std::string>& UserCodes);

#pragma once
// The configuration window's downloads, made with its own HTTPS client: the
// beta files (saved as they come and never run, so without the run bit), the
// transfer service's program when it is missing (saved only once it passed
// the provider's signature check), and the basic credentials that client
// sends, read from the administrator's credentials file.
#include <functional>
#include <string>

#include "platform/net/KvHTTPSClient.h"
#include "platform/os/KvProgramFolder.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraOutsidePrograms.h"

struct TVeltra_BasicCredentials {
  std::string User, Password;
  bool operator==(const TVeltra_BasicCredentials&) const = default;
};

// The configuration client's credentials (UpdateUser, UpdatePassword) of the
// administrator's credentials file at Path (see VeltraCredentials.h): none
// when it is missing or not kept private.
TVeltra_BasicCredentials VeltraReadBasicCredentials(TKvFileSystem& Fs, const std::string& Path);

// The client's settings (the main window's client has the same, without
// credentials): 5000 ms socket time-out, HTTP/1.0, user agent "Kovra".
void VeltraConfigureClient(TKvHTTPSClient& Client);
void VeltraSetBasicCredentials(TKvHTTPSClient& Client, const TVeltra_BasicCredentials& Credentials);

// Program's beta file ("Veltra_beta.exe" ...) from the update host into the
// program folder under its own name. Raises as VeltraDownloadFile does; the
// file that was there stays as it was then.
TVeltra_Download VeltraDownloadBeta(TKvHTTPSClient& Client, const std::string& UpdateHost,
                                    const TKvProgramFolder& Folder, TVeltra_Program Program);

namespace VeltraServiceFetchTexts {
inline constexpr const char* Missing = "Config- Le fichier Pontil.exe est absent";
inline constexpr const char* Trying = "Config- Tentative de récupérer Pontil.exe sur ";
inline constexpr const char* Fetched = "Config- Le fichier Pontil.exe récupéré";
inline constexpr const char* NotFetched = "Config- Le fichier Pontil.exe n'a pas pu être récupéré";
}  // namespace VeltraServiceFetchTexts

// The transfer service's program "Pontil.exe", missing from the program
// folder, fetched from UpdateHost. Logs each step (the host named in the log
// is the default update host); a failed request, another status than 2xx or
// a program that fails the check writes nothing and is logged with its
// reason. True when the program is now in place.
bool VeltraFetchServiceProgram(TKvHTTPSClient& Client, const std::string& UpdateHost, const TKvProgramFolder& Folder,
                               const TVeltra_ProgramVerifier& Verifier,
                               const std::function<void(const std::string& Text, bool IsError)>& AddLog);

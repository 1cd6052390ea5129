#include "station/core/VeltraConfigDownloads.h"

#include "station/core/VeltraCredentials.h"
#include "station/core/VeltraDefaults.h"
#include "station/core/VeltraIniLines.h"
#include "station/core/VeltraText.h"

TVeltra_BasicCredentials VeltraReadBasicCredentials(TKvFileSystem& Fs, const std::string& Path) {
  const TVeltra_CredentialsLoad L = VeltraLoadCredentials(Fs, Path);
  return {L.Values.UpdateUser, L.Values.UpdatePassword};
}

void VeltraConfigureClient(TKvHTTPSClient& Client) {
  Client.SetSocketTimeout(5000);
  Client.SetHTTPVersion(TKvHTTPVersion::hv10);
  Client.RequestParameters().UserAgent = "Kovra";
}

void VeltraSetBasicCredentials(TKvHTTPSClient& Client, const TVeltra_BasicCredentials& Credentials) {
  Client.RequestParameters().Username = Credentials.User;
  Client.RequestParameters().Password = Credentials.Password;
}

TVeltra_Download VeltraDownloadBeta(TKvHTTPSClient& Client, const std::string& UpdateHost,
                                    const TKvProgramFolder& Folder, TVeltra_Program Program) {
  const std::string Name = VeltraProgramNames(Program).Beta;
  return VeltraDownloadProviderFile(Client, UpdateHost, Name, Folder.Path(Name));
}

bool VeltraFetchServiceProgram(TKvHTTPSClient& Client, const std::string& UpdateHost, const TKvProgramFolder& Folder,
                               const TVeltra_ProgramVerifier& Verifier,
                               const std::function<void(const std::string& Text, bool IsError)>& AddLog) {
  namespace T = VeltraServiceFetchTexts;
  const std::string Name = VeltraProgramNames(TVeltra_Program::Pontil).File;
  AddLog(T::Missing, true);
  AddLog(std::string(T::Trying) + VeltraDefaults::UpdateHost, false);
  try {
    TVeltra_DownloadOptions O;
    O.Verifier = &Verifier;
    VeltraDownloadProviderFile(Client, UpdateHost, Name, Folder.Path(Name), O);
  } catch (const std::exception& E) {
    AddLog(std::string("Config- ") + E.what(), true);
    AddLog(T::NotFetched, true);
    return false;
  }
  AddLog(T::Fetched, false);
  return true;
}

#pragma once
// The provider's password helper "Pwseal.exe" of the program folder. Started
// directly (no command interpreter) with the clear password as its single
// argument, it prints the password in the form the connection file holds.
// It must end with exit code 0 within its deadline; otherwise it is killed
// and nothing it printed is used.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/os/KvProgramFolder.h"
#include "station/core/VeltraDownloads.h"
#include "station/core/VeltraRdpFile.h"

inline constexpr int VeltraPwsealTimeoutMs = 1000;
// More output than this is no password form.
inline constexpr size_t VeltraPwsealMaxOutput = 64 * 1024;

// Runs Program with Password as its only argument and takes what it printed.
TVeltra_SealedPassword VeltraRunPwseal(const std::string& Program, const std::string& Password,
                                       int TimeoutMs = VeltraPwsealTimeoutMs);

// Where the helper comes from.
struct TVeltra_PwsealSource {
  const TKvProgramFolder& Folder;
  const TVeltra_ProgramVerifier& Verifier;
  // Fetches the helper into LocalPath (a provider download); raises when it
  // fails.
  std::function<void(const std::string& LocalPath)> Download;
  int TimeoutMs = VeltraPwsealTimeoutMs;
};

// The helper of the program folder, downloaded when it is missing and
// checked before it runs, run on Password. A failed download gives "impossible
// de récupérer Pwseal.exe", logged as a plain entry; every other failure is
// logged as an error.
TVeltra_SealedPassword VeltraSealPassword(const TVeltra_PwsealSource& Source, const std::string& Password);

// Stand-in for the transfer service Pontil, for the station's tests. It
// records its arguments and working folder, and:
//   /install    registers the service with the fake service manager: a unit
//               file "<name>.service" in $KV_FAKE_SERVICE_DIR, where <name>
//               is "PONTIL", or "PONTIL_" + the "serviceName" value of the
//               settings file "Veltra.ini" beside the program;
//   /uninstall  removes that unit file;
//   no argument runs as the service until SIGTERM or SIGINT.
// Exit codes: 0 done, 1 refused (already registered, not registered, a bad
// name), 2 no $KV_FAKE_SERVICE_DIR (it never touches the real system).
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include "tests/standins/StandinRecord.h"

namespace {

std::string Trim(const std::string& S) {
  const size_t B = S.find_first_not_of(" \t");
  if (B == std::string::npos) return std::string();
  return S.substr(B, S.find_last_not_of(" \t") - B + 1);
}

bool SameIgnoringCase(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (std::tolower(static_cast<unsigned char>(A[I])) != std::tolower(static_cast<unsigned char>(B[I]))) return false;
  return true;
}

// The service-name suffix of the settings file ("" when none).
std::string Suffix(const std::string& Folder) {
  std::ifstream F(Folder + "Veltra.ini", std::ios::binary);
  for (std::string L; std::getline(F, L);) {
    if (!L.empty() && L.back() == '\r') L.pop_back();
    const size_t Eq = L.find('=');
    if (Eq != std::string::npos && SameIgnoringCase(L.substr(0, Eq), "serviceName")) return Trim(L.substr(Eq + 1));
  }
  return std::string();
}

}  // namespace

int main(int Argc, char** Argv) {
  TStandinRecord Rec("Pontil", Argc, Argv);
  if (Argc == 1) {
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGTERM);
    sigaddset(&Signals, SIGINT);
    sigprocmask(SIG_BLOCK, &Signals, nullptr);
    Rec.Line("service running");
    int Sig = 0;
    sigwait(&Signals, &Sig);
    Rec.Line("service stopped");
    Rec.End(0);
  }
  const std::string Arg = Argv[1];
  if (Argc != 2 || (Arg != "/install" && Arg != "/uninstall")) {
    Rec.Line("error usage");
    Rec.End(1);
  }
  const char* Dir = std::getenv("KV_FAKE_SERVICE_DIR");
  if (!Dir || !*Dir) {
    Rec.Line("error no KV_FAKE_SERVICE_DIR");
    Rec.End(2);
  }
  const std::string S = Suffix(Rec.Folder);
  for (char C : S)
    if (!std::isalnum(static_cast<unsigned char>(C))) {
      Rec.Line("error bad service name suffix " + S);
      Rec.End(1);
    }
  const std::string Name = S.empty() ? "PONTIL" : "PONTIL_" + S;
  const std::string Unit = std::string(Dir) + "/" + Name + ".service";
  struct stat St;
  const bool Exists = ::stat(Unit.c_str(), &St) == 0;
  if (Arg == "/install") {
    if (Exists) {
      Rec.Line("error already installed " + Name);
      Rec.End(1);
    }
    std::ofstream U(Unit);
    U << "[Unit]\nDescription=Pontil transfer service (" << Name << ")\n\n[Service]\nExecStart=" << Rec.Exe
      << "\nWorkingDirectory=" << Rec.Folder << "\n\n[Install]\nWantedBy=multi-user.target\n";
    if (!U.flush()) {
      Rec.Line("error cannot write " + Unit);
      Rec.End(1);
    }
    Rec.Line("installed " + Name + " " + Unit);
    Rec.End(0);
  }
  if (!Exists) {
    Rec.Line("error not installed " + Name);
    Rec.End(1);
  }
  ::unlink(Unit.c_str());
  Rec.Line("uninstalled " + Name);
  Rec.End(0);
}

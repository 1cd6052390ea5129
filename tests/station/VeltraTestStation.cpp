// The station as a test builds it (a test fixture, not product code): the
// program block itself, with both HTTPS clients trusting the test CA and
// mapping the test host to 127.0.0.1, and the update-host list holding the
// test server in both entries, as a build for that host would. The end-to-end
// tests serve it as "Veltra.exe" and install it. Set by the environment:
//   KV_TEST_STATION_CA           the test CA's certificate file
//   KV_TEST_STATION_RESOLVE      "host:port:127.0.0.1"
//   KV_TEST_STATION_UPDATE_HOST  "host:port"
//   KV_TEST_STATION_PID          a file that receives this process's id
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "station/VeltraApp.h"
#include "station/Veltra_Config.h"
#include "station/veltra_main.h"

namespace {
std::string Env(const char* Name) {
  const char* V = std::getenv(Name);
  return V ? V : "";
}
}  // namespace

int main(int argc, char** argv) {
  return VeltraProgramMain(argc, argv, [](TVeltra_Application& Station) {
    for (TKvHTTPSClient* C : {&Station.Main().h1, &Station.Config().ht}) {
      if (!Env("KV_TEST_STATION_CA").empty()) C->SetCAFile(Env("KV_TEST_STATION_CA"));
      if (!Env("KV_TEST_STATION_RESOLVE").empty()) C->SetResolveOverrides({Env("KV_TEST_STATION_RESOLVE")});
    }
    if (const std::string Host = Env("KV_TEST_STATION_UPDATE_HOST"); !Host.empty()) {
      TVeltra_Settings& S = Station.Settings();
      const int Entry = S.ItemIndex(TVeltra_FieldId::urlmaj);
      S.SetItems(TVeltra_FieldId::urlmaj, {Host, Host});
      if (Entry >= 0) S.SetItemIndex(TVeltra_FieldId::urlmaj, Entry);
    }
    if (const std::string Pid = Env("KV_TEST_STATION_PID"); !Pid.empty())
      std::ofstream(Pid, std::ios::trunc) << ::getpid() << "\n";
  });
}

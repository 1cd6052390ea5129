// The settings load on a large file: one pass indexes the keys, so the cost
// grows with the file, not with the file times the number of keys.
//   settings_bench [--lines N]   (default 80000)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/KvFileSystem.h"
#include "platform/os/KvProgramFolder.h"
#include "station/core/VeltraSettings.h"

namespace {
int GLines = 80000;

void LoadLargeSettingsFile(benchmark::State& State) {
  const std::string Dir = std::filesystem::temp_directory_path() / ("settings-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  {
    std::ofstream F(Dir + "/Veltra.ini", std::ios::binary);
    for (int I = 0; I < GLines; ++I) F << "Cle_" << I << "=valeur " << I << "\r\n";
    F << "UrlPort=2222\r\nCompte_Tavoro_16=Z16\r\n";
  }
  TKvProgramFolder Folder(KvLocalFileSystem(), Dir + "/Veltra.exe");
  TVeltra_SettingsStore Store(Folder, nullptr);
  for (auto _ : State) {
    TVeltra_ConfigValues V = TVeltra_ConfigValues::Design();
    Store.LoadConfig(V, {});
    benchmark::DoNotOptimize(V);
  }
  State.counters["lines"] = GLines;
  std::filesystem::remove_all(Dir);
}
BENCHMARK(LoadLargeSettingsFile)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv) {
  for (int I = 1; I + 1 < argc; ++I)
    if (std::strcmp(argv[I], "--lines") == 0) {
      GLines = std::atoi(argv[I + 1]);
      for (int K = I; K + 2 <= argc; ++K) argv[K] = argv[K + 2];
      argc -= 2;
      break;
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

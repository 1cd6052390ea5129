#pragma once
// Helpers of the forwarding tests: a watchdog that ends a hung scenario, a
// user-interface loop for the manual dispatcher, an event log, and a local
// client of a forwarded port.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/KvSocket.h"
#include "platform/ui/KvUIDispatcher.h"

namespace kvfwdtest {

using namespace std::chrono_literals;

// Ends the test run when a scenario hangs, instead of hanging ctest.
class TWatchdog {
 public:
  explicit TWatchdog(std::chrono::seconds Limit) {
    FThread = std::thread([this, Limit] {
      std::unique_lock<std::mutex> L(FMutex);
      if (!FCond.wait_for(L, Limit, [&] { return FDone; })) {
        std::fprintf(stderr, "watchdog: scenario hung\n");
        std::abort();
      }
    });
  }
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> L(FMutex);
      FDone = true;
    }
    FCond.notify_all();
    FThread.join();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FDone = false;
  std::thread FThread;
};

// Runs the dispatcher's queue until Done holds (the user-interface loop).
template <class TPred>
bool PumpUntil(TKvManualDispatcher& D, TPred Done, std::chrono::milliseconds T = 30s) {
  auto deadline = std::chrono::steady_clock::now() + T;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    D.WaitForWork(5ms);
    D.RunPending();
  }
  return true;
}

// Runs the dispatcher's queue for a while.
inline void PumpFor(TKvManualDispatcher& D, std::chrono::milliseconds T) {
  auto deadline = std::chrono::steady_clock::now() + T;
  while (std::chrono::steady_clock::now() < deadline) {
    D.WaitForWork(5ms);
    D.RunPending();
  }
}

// Events as text lines, in arrival order (any thread).
class TEventLog {
 public:
  void Add(const std::string& S) {
    std::lock_guard<std::mutex> L(FMutex);
    FLines.push_back(S);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> L(FMutex);
    return FLines;
  }
  bool Has(const std::string& S) const {
    std::lock_guard<std::mutex> L(FMutex);
    for (const std::string& l : FLines)
      if (l == S) return true;
    return false;
  }
  size_t Count(const std::string& S) const {
    std::lock_guard<std::mutex> L(FMutex);
    size_t n = 0;
    for (const std::string& l : FLines) n += l == S;
    return n;
  }
  std::string Text() const {
    std::string t;
    for (const std::string& l : Lines()) t += l + "; ";
    return t;
  }

 private:
  mutable std::mutex FMutex;
  std::vector<std::string> FLines;
};

// A local client of the forwarded port.
inline int ConnectLocal(TKvSocket& S, int Port, const std::string& Host = "127.0.0.1") {
  S.SetAddress(Host);
  S.SetPort(Port);
  return S.Connect(5000);
}

// The addresses (hex, as /proc/net/tcp writes them) that listen on Port.
inline std::vector<std::string> ListeningAddresses(int Port) {
  std::vector<std::string> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(file, "r");
    if (!f) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      char local[64], remote[64];
      unsigned state = 0;
      if (std::sscanf(line, " %*d: %63s %63s %x", local, remote, &state) != 3 || state != 0x0A) continue;
      std::string l = local;
      size_t colon = l.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtol(l.c_str() + colon + 1, nullptr, 16) == Port) out.push_back(l.substr(0, colon));
    }
    std::fclose(f);
  }
  return out;
}

}  // namespace kvfwdtest

// Tunnel benchmark: the forwarding component (run as its own process,
// tunnel_forwarder) against the system's "ssh -N -L" and PuTTY's
// "plink -N -L", through the same sshd on loopback, with the same cipher.
// The component announces a maximum packet of 16384 for its "direct-tcpip"
// channels, as plink does; OpenSSH's client announces a larger one, which
// lets the server send larger packets downstream: plink is the peer measured
// on the same terms. For each it measures:
//   - throughput of a transfer in each direction (default 1 GiB), and the
//     CPU seconds (user + system) the client process spends per GiB;
//   - the median round trip of a 1-byte ping-pong, after an idle second and
//     back to back;
//   - the time from starting the client to the first forwarded byte;
//   - the peak resident memory of the client with 50 idle connections;
//   - the growth of its resident memory while a slow local reader takes a
//     transfer.
// and prints every figure for each with the ratios component / ssh and
// component / plink. The clients of a cipher are started together and their
// transfers take turns, run by run; the figures are medians, and the CPU
// figure of every run is printed below them, for the spread.
// With --only load it measures instead the time that many connections at
// once (default 200) take to send their bytes (default 10 MiB each) to an
// echo server and read them back, every byte checked, with the client on
// all cores and pinned to core 0 (taskset -c 0). plink takes its own MAC
// order (it has no option for it); the cipher is the same for all three.
//
//   tunnel_bench --forwarder build/bench/tunnel_forwarder [--size-mib 1024]
//                [--repeat 3] [--connections 50] [--slow-mib-per-s 128]
//                [--cipher NAME] [--client component|ssh|plink] [--only download|upload|ping|load]
//                [--load-connections 200] [--load-mib 10] [--load-limit-s 900]
//
// --cipher, --client and --only narrow a run down for profiling (one cipher,
// one client, one direction or the round trips; no memory figures). The
// load compares the component with ssh unless --client names one.
//
// The local servers (sink, source, echo) only count bytes: they never limit
// the rate. Must run as root (sshd with its own configuration and account).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/KvSocket.h"
#include "platform/os/KvDescriptorLimit.h"
#include "platform/sync/KvEvent.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvTestServers.h"
#include "tests/peers/KvTestProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

// ---- Local servers that only count ----

enum class TMode { Sink, Source, Echo };

class TCountingServer {
 public:
  TCountingServer(TMode Mode, uint64_t SourceBytes = 0) : FMode(Mode), FSourceBytes(SourceBytes) {
    FListener.SetListenAddress("127.0.0.1");
    if (FListener.Bind() != 0 || FListener.Listen() != 0) throw std::runtime_error("local server cannot listen");
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~TCountingServer() {
    FStop.Set();
    FAccept.join();
    for (auto& t : FThreads) t.join();
  }
  int Port() const { return FListener.BoundPort(); }
  void SetSourceBytes(uint64_t N) { FSourceBytes = N; }
  // Sink: waits for the next connection's end of stream; its byte count.
  uint64_t WaitSinkDone() {
    std::unique_lock<std::mutex> L(FMutex);
    FCond.wait(L, [&] { return !FDone.empty(); });
    uint64_t n = FDone.front();
    FDone.erase(FDone.begin());
    return n;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      std::unique_ptr<TKvSocket> c;
      int r = FListener.Accept(KvInfinite, c, &FStop);
      if (r == ECANCELED || FStop.IsSet()) return;
      if (r != 0) continue;
      FThreads.emplace_back([this, s = std::shared_ptr<TKvSocket>(std::move(c))] { Serve(*s); });
    }
  }
  void Serve(TKvSocket& S) {
    static std::vector<uint8_t> block(1 << 20, 0x5A);
    std::vector<uint8_t> buf(1 << 20);
    if (FMode == TMode::Source) {
      for (uint64_t at = 0; at < FSourceBytes;) {
        size_t n = size_t(std::min<uint64_t>(block.size(), FSourceBytes - at));
        if (S.SendAll(block.data(), n, 60000, &FStop) != 0) return;
        at += n;
      }
      S.ShutdownSend();
    }
    uint64_t total = 0;
    for (;;) {
      unsigned w = S.Wait(kvwRead, KvInfinite, &FStop);
      if (w & kvwEvent) return;
      size_t n = 0;
      int r = S.Receive(buf.data(), buf.size(), n);
      if (r == EAGAIN) continue;
      if (r != 0 || n == 0) break;
      total += n;
      if (FMode == TMode::Echo && S.SendAll(buf.data(), n, 60000, &FStop) != 0) return;
    }
    if (FMode == TMode::Sink) {
      std::lock_guard<std::mutex> L(FMutex);
      FDone.push_back(total);
      FCond.notify_all();
    }
    S.Close(false);
  }

  TMode FMode;
  std::atomic<uint64_t> FSourceBytes;
  TKvSocket FListener;
  TKvEvent FStop;
  std::thread FAccept;
  std::vector<std::thread> FThreads;
  std::mutex FMutex;
  std::condition_variable FCond;
  std::vector<uint64_t> FDone;
};

// ---- The client process ----

double CpuSeconds(pid_t Pid) {
  std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(s.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t Pid, const char* Key) {
  std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(Key, 0) == 0) return std::atol(line.c_str() + std::strlen(Key));
  return 0;
}

int Connect(TKvSocket& S, int Port) {
  S.SetAddress("127.0.0.1");
  S.SetPort(Port);
  return S.Connect(5000);
}

// The client accepts local connections once it is authenticated: tries
// until a ping answers. Returns false after the limit.
bool WaitForFirstByte(int Port, int LimitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(LimitMs);
  while (Clock::now() < end) {
    TKvSocket s;
    if (Connect(s, Port) == 0) {
      uint8_t b = 1, back = 0;
      size_t n = 0;
      if (s.SendAll(&b, 1, 5000) == 0 && s.ReceiveAll(&back, 1, n, 10000) == 0 && n == 1) return true;
    }
    // A measurement loop of the benchmark, bounded by LimitMs.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct TCipher {
  const char* Name;
  const char* Mac;  // "" for the AEAD ciphers
};

enum class TKind { Component, Ssh, Plink };

struct TClientKind {
  TKind Kind;
  const char* Label;
};

// plink's name of a cipher family, for its saved session ("Cipher=").
const char* PlinkCipher(const std::string& Name) {
  if (Name.rfind("aes", 0) == 0 && Name.find("gcm") != std::string::npos) return "aesgcm";
  if (Name.rfind("aes", 0) == 0) return "aes";
  if (Name.rfind("chacha20", 0) == 0) return "chacha20";
  return "aes";
}

// The SHA-256 fingerprint ("SHA256:...") of a public key file.
std::string Fingerprint(const std::string& PublicKeyFile) {
  std::string out = KvRunChecked({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", PublicKeyFile});
  const size_t a = out.find("SHA256:");
  if (a == std::string::npos) throw std::runtime_error("no fingerprint of " + PublicKeyFile);
  return out.substr(a, out.find(' ', a) - a);
}

class TClient {
 public:
  // Pinned: the client process runs on core 0 only.
  TClient(const TClientKind& Kind, const std::string& Forwarder, TKvSshdPeer& Sshd, const TCipher& Cipher, int Sink,
          int Source, int Echo, bool Pinned = false)
      : FKind(Kind) {
    for (int& p : FLocal) p = KvFreePort();
    std::vector<std::string> fw;
    const int dest[3] = {Sink, Source, Echo};
    for (int i = 0; i < 3; ++i)
      fw.push_back(std::to_string(FLocal[i]) + ":127.0.0.1:" + std::to_string(dest[i]));
    const TKvTestAccount& a = Sshd.Account();
    std::vector<std::string> argv, env;
    if (Kind.Kind == TKind::Plink) {
      // Settings plink takes only from a saved session: the one cipher
      // (none other above the warning line, so with -batch it cannot fall
      // back), no keyboard-interactive (the password file answers the
      // password method), no compression.
      std::filesystem::create_directories(FDir.File("home/.putty/sessions"));
      KvWriteFile(FDir.File("home/.putty/sessions/kvbench"),
                  std::string("Cipher=") + PlinkCipher(Cipher.Name) + ",WARN,aes,chacha20,aesgcm,3des,des,blowfish,arcfour\n"
                  "AuthKI=0\nCompression=0\n", 0600);
      KvWriteFile(FDir.File("password"), a.Password, 0600);
      argv = {"/usr/bin/plink", "-load", "kvbench", "-ssh", "-batch", "-N", "-noagent", "-noshare", "-no-antispoof",
              "-P", std::to_string(Sshd.Port()), "-l", a.User, "-pwfile", FDir.File("password")};
      for (TKvHostKeyType t : KvAllHostKeyTypes())
        argv.insert(argv.end(), {"-hostkey", Fingerprint(Sshd.HostKeyFile(t) + ".pub")});
      for (auto& f : fw) argv.insert(argv.end(), {"-L", f});
      argv.push_back("127.0.0.1");
      env = {"HOME=" + FDir.File("home")};
    } else if (Kind.Kind == TKind::Component) {
      argv = {Forwarder, "--server-port", std::to_string(Sshd.Port()), "--user", a.User, "--password-env", "KV_BENCH_PW",
              "--cipher", Cipher.Name};
      for (TKvHostKeyType t : KvAllHostKeyTypes()) argv.insert(argv.end(), {"--host-key", Sshd.HostKeyFile(t) + ".pub"});
      if (*Cipher.Mac) argv.insert(argv.end(), {"--mac", Cipher.Mac});
      for (auto& f : fw) argv.insert(argv.end(), {"--forward", f});
      env = {"KV_BENCH_PW=" + a.Password};
    } else {
      std::vector<std::string> extra{"-N", "-c", Cipher.Name, "-o", "Compression=no", "-o", "ExitOnForwardFailure=yes",
                                     "-o", "PubkeyAuthentication=no", "-o",
                                     "PreferredAuthentications=keyboard-interactive,password"};
      if (*Cipher.Mac) extra.insert(extra.end(), {"-m", Cipher.Mac});
      for (auto& f : fw) extra.insert(extra.end(), {"-L", f});
      argv = KvSshCommand(Sshd.Port(), a.User, extra);
      env = KvSshAskPassEnv(FDir, {{"assword", a.Password}});
    }
    if (Pinned) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", "0"});
    FStart = Clock::now();
    FProcess.Start(argv, FDir.File("client.log"), env);
    if (!WaitForFirstByte(FLocal[2], 30000))
      throw std::runtime_error(std::string(Kind.Label) + " did not forward: " + KvReadFile(FDir.File("client.log")));
    FFirstByte = Seconds(Clock::now() - FStart);
  }
  ~TClient() { FProcess.Stop(); }
  pid_t Pid() const { return FProcess.Pid(); }
  int SinkPort() const { return FLocal[0]; }
  int SourcePort() const { return FLocal[1]; }
  int EchoPort() const { return FLocal[2]; }
  double FirstByteSeconds() const { return FFirstByte; }

 private:
  TClientKind FKind;
  TKvTempDir FDir{"kvbench"};
  TKvTestProcess FProcess;
  int FLocal[3] = {};
  Clock::time_point FStart;
  double FFirstByte = 0;
};

struct TTransfer {
  double MiBPerSecond = 0;
  double CpuPerGiB = 0;
};

TTransfer Upload(TClient& C, TCountingServer& Sink, uint64_t Size) {
  static std::vector<uint8_t> block(1 << 20, 0xA5);
  TKvSocket s;
  if (Connect(s, C.SinkPort()) != 0) throw std::runtime_error("upload connect");
  const double cpu0 = CpuSeconds(C.Pid());
  const auto t0 = Clock::now();
  for (uint64_t at = 0; at < Size; at += block.size())
    if (s.SendAll(block.data(), size_t(std::min<uint64_t>(block.size(), Size - at)), 60000) != 0)
      throw std::runtime_error("upload send");
  s.ShutdownSend();
  const uint64_t got = Sink.WaitSinkDone();
  const double secs = Seconds(Clock::now() - t0);
  const double cpu = CpuSeconds(C.Pid()) - cpu0;
  if (got != Size) throw std::runtime_error("upload lost bytes");
  return {double(Size) / (1 << 20) / secs, cpu / (double(Size) / (1 << 30))};
}

TTransfer Download(TClient& C, TCountingServer& Source, uint64_t Size, int SpeedLimit = 0,
                   long* PeakGrowthKiB = nullptr) {
  Source.SetSourceBytes(Size);
  TKvSocket s;
  if (SpeedLimit) s.SetIncomingSpeedLimit(SpeedLimit);
  std::atomic<bool> running{true};
  long base = StatusKiB(C.Pid(), "VmRSS:"), peak = base;
  std::thread monitor;
  if (PeakGrowthKiB)
    monitor = std::thread([&] {
      while (running) {
        peak = std::max(peak, StatusKiB(C.Pid(), "VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  if (Connect(s, C.SourcePort()) != 0) throw std::runtime_error("download connect");
  const double cpu0 = CpuSeconds(C.Pid());
  const auto t0 = Clock::now();
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    if (!(s.Wait(kvwRead, 60000) & (kvwRead | kvwError))) break;
    size_t n = 0;
    int r = s.Receive(buf.data(), buf.size(), n);
    if (r == EAGAIN) continue;
    if (r != 0 || n == 0) break;
    total += n;
  }
  const double secs = Seconds(Clock::now() - t0);
  const double cpu = CpuSeconds(C.Pid()) - cpu0;
  running = false;
  if (monitor.joinable()) monitor.join();
  if (PeakGrowthKiB) *PeakGrowthKiB = peak - base;
  if (total != Size) throw std::runtime_error("download lost bytes");
  return {double(Size) / (1 << 20) / secs, cpu / (double(Size) / (1 << 30))};
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V.empty() ? 0 : V[V.size() / 2];
}

double PingSeconds(TKvSocket& S) {
  uint8_t b = 7, back = 0;
  size_t n = 0;
  const auto t0 = Clock::now();
  if (S.SendAll(&b, 1, 5000) != 0 || S.ReceiveAll(&back, 1, n, 5000) != 0 || n != 1)
    throw std::runtime_error("ping");
  return Seconds(Clock::now() - t0);
}

// ---- Two-way load ----

struct TLoad {
  double Seconds = 0;  // until the last connection had its whole echo
  int Ended = 0;       // connections that had their whole echo, intact
  int Failed = 0;      // connections that failed or got other bytes
};

// Connections at once, each sending Size bytes of its own pattern to the
// echo port while it reads the echo back and checks every byte. Gives up
// after LimitS seconds.
TLoad TwoWayLoad(int EchoPort, int Connections, uint64_t Size, int LimitS) {
  TKvEvent abort;  // manual reset: ends every wait of the connections
  std::mutex m;
  std::condition_variable done;
  int ended = 0, failed = 0;
  Clock::time_point last{};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < Connections; ++i)
    threads.emplace_back([&, i] {
      bool ok = false;
      {
        TKvSocket s;
        if (Connect(s, EchoPort) == 0) {
          const uint64_t base = uint64_t(i) << 40;
          std::vector<uint8_t> out(256 * 1024), in(256 * 1024), expect(256 * 1024);
          uint64_t sent = 0, got = 0;
          size_t outPos = 0, outLen = 0;
          bool shut = false;
          for (;;) {
            if (outPos == outLen && sent < Size) {
              outLen = size_t(std::min<uint64_t>(out.size(), Size - sent));
              KvFillPattern(base + sent, out.data(), outLen);
              outPos = 0;
            }
            if (!shut && sent == Size && outPos == outLen) shut = s.ShutdownSend() == 0;
            const unsigned what = outPos < outLen ? unsigned(kvwRead | kvwWrite) : unsigned(kvwRead);
            const unsigned w = s.Wait(what, KvInfinite, &abort);
            if (w & kvwEvent) break;
            if ((w & kvwWrite) && outPos < outLen) {
              size_t n = 0;
              const int r = s.Send(out.data() + outPos, outLen - outPos, n);
              if (r != 0 && r != EAGAIN) break;
              outPos += n;
              sent += n;
            }
            if (w & (kvwRead | kvwError)) {
              size_t n = 0;
              const int r = s.Receive(in.data(), in.size(), n);
              if (r == EAGAIN) continue;
              if (r != 0) break;
              if (n == 0) {
                ok = got == Size;
                break;
              }
              KvFillPattern(base + got, expect.data(), n);
              if (got + n > Size || std::memcmp(in.data(), expect.data(), n) != 0) break;
              got += n;
            }
          }
        }
      }
      std::lock_guard<std::mutex> L(m);
      if (ok) {
        ++ended;
        last = Clock::now();
      } else {
        ++failed;
      }
      done.notify_all();
    });
  {
    std::unique_lock<std::mutex> L(m);
    done.wait_until(L, t0 + std::chrono::seconds(LimitS), [&] { return ended + failed == Connections; });
  }
  abort.Set();
  for (std::thread& t : threads) t.join();
  TLoad r;
  r.Ended = ended;
  r.Failed = failed;
  r.Seconds = ended == Connections ? Seconds(last - t0) : double(LimitS);
  return r;
}

std::string LoadText(const std::vector<TLoad>& Runs, int Connections) {
  std::string t;
  char buf[96];
  for (const TLoad& r : Runs) {
    if (r.Ended == Connections)
      std::snprintf(buf, sizeof buf, "%.1f", r.Seconds);
    else
      std::snprintf(buf, sizeof buf, "not ended (%d ended, %d failed in %.0f s)", r.Ended, r.Failed, r.Seconds);
    t += (t.empty() ? "" : ", ") + std::string(buf);
  }
  return t;
}

struct TFigures {
  double Up = 0, Down = 0, CpuUp = 0, CpuDown = 0;
};

constexpr int kKinds = 3;

struct TRow {
  std::string Name, Unit;
  double Value[kKinds];  // component, ssh, plink
  bool HigherIsBetter;
};

void Print(const std::vector<TRow>& Rows) {
  std::printf("\n%-48s %12s %12s %12s %8s %8s\n", "figure", "component", "ssh -N -L", "plink -N -L", "/ssh",
              "/plink");
  auto ratio = [](double A, double B) { return B != 0 ? A / B : 0.0; };
  for (const TRow& r : Rows) {
    std::string name = r.Name + " (" + r.Unit + ")";
    std::printf("%-48s %12.3f %12.3f %12.3f %8.2f %8.2f\n", name.c_str(), r.Value[0], r.Value[1], r.Value[2],
                ratio(r.Value[0], r.Value[1]), ratio(r.Value[0], r.Value[2]));
  }
  std::fflush(stdout);
}

// Each run's figure in the order they ran, for the spread behind a median.
std::string RunsText(const std::vector<double>& V) {
  std::string t;
  char b[32];
  for (double v : V) {
    std::snprintf(b, sizeof b, "%s%.2f", t.empty() ? "" : " ", v);
    t += b;
  }
  return t;
}

void PrintRuns(const std::vector<std::string>& Runs) {
  if (Runs.empty()) return;
  std::printf("\nCPU per GiB of each run (s/GiB, in the order they ran):\n");
  for (const std::string& r : Runs) std::printf("  %s\n", r.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string forwarder;
  uint64_t sizeMiB = 1024;
  int repeat = 3, connections = 50, slowMiB = 128;
  int loadConnections = 200, loadMiB = 10, loadLimit = 900;
  std::string onlyCipher, onlyClient, only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--forwarder") forwarder = next();
    else if (a == "--size-mib") sizeMiB = std::stoull(next());
    else if (a == "--repeat") repeat = std::stoi(next());
    else if (a == "--connections") connections = std::stoi(next());
    else if (a == "--slow-mib-per-s") slowMiB = std::stoi(next());
    else if (a == "--cipher") onlyCipher = next();
    else if (a == "--client") onlyClient = next();
    else if (a == "--only") only = next();
    else if (a == "--load-connections") loadConnections = std::stoi(next());
    else if (a == "--load-mib") loadMiB = std::stoi(next());
    else if (a == "--load-limit-s") loadLimit = std::stoi(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (forwarder.empty()) {
    std::fprintf(stderr, "usage: tunnel_bench --forwarder PATH [--size-mib N] [--repeat N]\n");
    return 2;
  }
  // Hundreds of local connections, and as many on the servers' side.
  KvRaiseDescriptorLimit();
  const uint64_t size = sizeMiB << 20;

  try {
    TKvSshdPeer sshd;
    sshd.SetLogLevel("INFO").Set("Ciphers", "aes128-ctr,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com");
    sshd.Start();
    TCountingServer sink(TMode::Sink), source(TMode::Source, size), echo(TMode::Echo);
    const TClientKind kinds[kKinds] = {
        {TKind::Component, "component"}, {TKind::Ssh, "ssh"}, {TKind::Plink, "plink"}};
    const TCipher ciphers[3] = {{"aes128-ctr", "hmac-sha2-256"},
                                {"aes256-gcm@openssh.com", ""},
                                {"chacha20-poly1305@openssh.com", ""}};
    if (only == "load") {
      std::printf("Two-way load: %d connections x %d MiB through the echo server, %d runs each, sshd on "
                  "127.0.0.1:%d (%u cores)\n",
                  loadConnections, loadMiB, repeat, sshd.Port(), std::thread::hardware_concurrency());
      const TCipher& c = ciphers[0];
      for (bool pinned : {false, true}) {
        for (int k = 0; k < kKinds; ++k) {
          if (onlyClient.empty() ? kinds[k].Kind == TKind::Plink : onlyClient != kinds[k].Label) continue;
          std::vector<TLoad> runs;
          for (int r = 0; r < repeat; ++r) {
            TCountingServer loadEcho(TMode::Echo);
            TClient client(kinds[k], forwarder, sshd, c, sink.Port(), source.Port(), loadEcho.Port(), pinned);
            runs.push_back(TwoWayLoad(client.EchoPort(), loadConnections, uint64_t(loadMiB) << 20, loadLimit));
            std::printf("  %s, %s, run %d: %s\n", kinds[k].Label, pinned ? "pinned to core 0" : "all cores", r + 1,
                        LoadText({runs.back()}, loadConnections).c_str());
            std::fflush(stdout);
          }
          std::printf("%-12s %-18s seconds: %s\n", kinds[k].Label, pinned ? "pinned to core 0" : "all cores",
                      LoadText(runs, loadConnections).c_str());
          std::fflush(stdout);
        }
      }
      return 0;
    }
    std::printf("Tunnel benchmark: %llu MiB per transfer, %d runs each, sshd on 127.0.0.1:%d (%u cores)\n",
                (unsigned long long)sizeMiB, repeat, sshd.Port(), std::thread::hardware_concurrency());
    std::vector<TRow> rows;
    std::vector<std::string> runs;  // each run's CPU figure, for the spread
    std::vector<double> firstByte[kKinds], pingIdle[kKinds], pingBusy[kKinds];
    const bool narrowed = !onlyCipher.empty() || !onlyClient.empty() || !only.empty();
    for (const TCipher& c : ciphers) {
      if (!onlyCipher.empty() && onlyCipher != c.Name) continue;
      std::string cname = std::string(c.Name) + (*c.Mac ? std::string("/") + c.Mac : "");
      TFigures fig[kKinds];
      // Every client is up before the first transfer, and the runs take
      // turns (component, ssh, plink, then again): a machine that gets
      // busier or quieter meanwhile weighs on all of them alike.
      std::unique_ptr<TClient> clients[kKinds];
      for (int k = 0; k < kKinds; ++k) {
        if (!onlyClient.empty() && onlyClient != kinds[k].Label) continue;
        std::printf("  %s, %s ...\n", cname.c_str(), kinds[k].Label);
        std::fflush(stdout);
        clients[k] = std::make_unique<TClient>(kinds[k], forwarder, sshd, c, sink.Port(), source.Port(), echo.Port());
        firstByte[k].push_back(clients[k]->FirstByteSeconds());
      }
      std::vector<double> up[kKinds], down[kKinds], cpuUp[kKinds], cpuDown[kKinds];
      for (int r = 0; r < repeat && only != "ping"; ++r) {
        for (int k = 0; k < kKinds; ++k) {
          if (!clients[k]) continue;
          TTransfer u = only == "download" ? TTransfer() : Upload(*clients[k], sink, size);
          TTransfer d = only == "upload" ? TTransfer() : Download(*clients[k], source, size);
          up[k].push_back(u.MiBPerSecond);
          cpuUp[k].push_back(u.CpuPerGiB);
          down[k].push_back(d.MiBPerSecond);
          cpuDown[k].push_back(d.CpuPerGiB);
        }
      }
      for (int k = 0; k < kKinds; ++k) {
        if (!clients[k]) continue;
        fig[k] = {Median(up[k]), Median(down[k]), Median(cpuUp[k]), Median(cpuDown[k])};
        if (only != "ping" && only != "download")
          runs.push_back(cname + " CPU upload, " + kinds[k].Label + ": " + RunsText(cpuUp[k]));
        if (only != "ping" && only != "upload")
          runs.push_back(cname + " CPU download, " + kinds[k].Label + ": " + RunsText(cpuDown[k]));
        if (narrowed && only != "ping") continue;
        // Round trips on one connection: after an idle second, and at once.
        TKvSocket s;
        if (Connect(s, clients[k]->EchoPort()) != 0) throw std::runtime_error("echo connect");
        PingSeconds(s);
        for (int i = 0; i < 5; ++i) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          pingIdle[k].push_back(PingSeconds(s));
        }
        for (int i = 0; i < 50; ++i) PingSeconds(s);
        for (int i = 0; i < 1000; ++i) pingBusy[k].push_back(PingSeconds(s));
      }
      rows.push_back({cname + " upload", "MiB/s", {fig[0].Up, fig[1].Up, fig[2].Up}, true});
      rows.push_back({cname + " download", "MiB/s", {fig[0].Down, fig[1].Down, fig[2].Down}, true});
      rows.push_back({cname + " CPU upload", "s/GiB", {fig[0].CpuUp, fig[1].CpuUp, fig[2].CpuUp}, false});
      rows.push_back({cname + " CPU download", "s/GiB", {fig[0].CpuDown, fig[1].CpuDown, fig[2].CpuDown}, false});
    }
    auto perKind = [](const std::vector<double>* V, double Scale) {
      TRow r{};
      for (int k = 0; k < kKinds; ++k) r.Value[k] = Median(V[k]) * Scale;
      return r;
    };
    auto add = [&](const std::string& Name, const std::string& Unit, TRow R) {
      R.Name = Name;
      R.Unit = Unit;
      rows.push_back(R);
    };
    add("ping after an idle second, median", "ms", perKind(pingIdle, 1e3));
    add("ping back to back, median", "us", perKind(pingBusy, 1e6));
    if (narrowed) {
      Print(rows);
      PrintRuns(runs);
      return 0;
    }
    add("start to first forwarded byte, median", "ms", perKind(firstByte, 1e3));

    // Memory: a fresh client each, 50 idle connections, then a slow reader.
    double peak[kKinds] = {}, growth[kKinds] = {};
    for (int k = 0; k < kKinds; ++k) {
      std::printf("  memory, %s ...\n", kinds[k].Label);
      std::fflush(stdout);
      TClient client(kinds[k], forwarder, sshd, ciphers[0], sink.Port(), source.Port(), echo.Port());
      {
        std::vector<std::unique_ptr<TKvSocket>> socks;
        for (int i = 0; i < connections; ++i) {
          socks.push_back(std::make_unique<TKvSocket>());
          if (Connect(*socks.back(), client.EchoPort()) != 0) throw std::runtime_error("memory connect");
          PingSeconds(*socks.back());
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        peak[k] = double(StatusKiB(client.Pid(), "VmHWM:")) / 1024.0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      long g = 0;
      Download(client, source, size, slowMiB << 20, &g);
      growth[k] = double(g) / 1024.0;
    }
    rows.push_back(
        {"peak RSS with " + std::to_string(connections) + " idle connections", "MiB", {peak[0], peak[1], peak[2]}, false});
    rows.push_back({"RSS growth, slow reader (" + std::to_string(slowMiB) + " MiB/s)", "MiB",
                    {growth[0], growth[1], growth[2]}, false});
    Print(rows);
    PrintRuns(runs);
    std::printf(
        "\nratios = component / ssh and component / plink. Targets: throughput >= 1.0, CPU <= 0.7, round trips <= 1.0, peak RSS <= 64 MiB,\n"
        "slow-reader growth within the configured buffers (read 0.5 + write 0.5 + cache 1 MiB + window 2 MB per "
        "connection).\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

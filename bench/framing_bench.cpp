// The client's packet path with keys in force, for 32 KiB packets: sending
// (the packet layer's SendPacket: padding, protection, hand-off to OnSend) and receiving
// (Feed, as the forwarding worker hands over what it read: the packet taken
// into the receive buffer, checked and dispatched; "pump" the same read
// through DataAvailable and OnReceive), beside the protection object alone
// in the same run. The ratio tells what framing adds on top of the
// cryptography; the aim is that it adds next to nothing (one copy, no
// allocation per packet).
//
//   build/bench/framing_bench [--benchmark_repetitions=5] [--benchmark_min_time=0.5]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRatioReporter.h"
#include "platform/crypto/KvCrypto.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHPacketProtection.h"

namespace {

constexpr size_t kPayload = 32768 - 5 - 16;  // a packet of 32 KiB with its padding
constexpr int kRing = 32;

struct TAlgorithm {
  const char* Label;
  int Cipher;
  int Mac;
};
const TAlgorithm kAlgorithms[] = {
    {"aes128-ctr+hmac-sha2-256", SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA2_256},
    {"aes256-gcm@openssh.com", SSH_EA_AES256_GCM_OPENSSH, SSH_MA_AES256_GCM},
    {"chacha20-poly1305@openssh.com", SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305},
};

ByteArray Fixed(size_t n, uint8_t seed) {
  ByteArray b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

std::unique_ptr<TKvSSHPacketProtection> Make(const TAlgorithm& A, TSSHDirection D) {
  return TKvSSHPacketProtection::Create(D, A.Cipher, A.Mac, SSH_CA_NONE, Fixed(size_t(SSHCiphers[A.Cipher].KeyBytes), 1),
                                        Fixed(16, 2), Fixed(size_t(SSHMacs[A.Mac].KeyBytes), 3));
}

// The client past its identification with keys in force; the dispatch
// hook counts the channel data that reaches the handler.
class TBenchClient : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  size_t Delivered = 0;
  void Start(const TAlgorithm& A) {
    Open();
    InstallKeys(A);
    L.State.EncryptionActive = true;
    L.State.Protocol = TKvSSHProtocol::SSH2;
    L.State.Identification = TKvSSHIdentification::Sent;
    L.Framing = &L.Packets;
    L.DispatchHook = [this](const TKvSSHRoute& R, const uint8_t*, size_t Length) {
      if (R.Handler != TKvSSHHandler::ChannelData) return false;
      Delivered += Length;
      return true;
    };
    DoOpenConnection();
  }
  // Fresh keys and sequence numbers 0, between two packets.
  void RestartReceive(const TAlgorithm& A) {
    L.Packets.Reset();
    InstallKeys(A);
  }

 private:
  void InstallKeys(const TAlgorithm& A) {
    L.Packets.InstallSend(Make(A, TSSHDirection::ClientToServer));
    L.Packets.InstallReceive(Make(A, TSSHDirection::ServerToClient));
  }
};

// Channel-data packets as the server would send them, sequence 0 onwards.
ByteArray SealedRing(const TAlgorithm& A) {
  auto out = Make(A, TSSHDirection::ClientToServer);
  const size_t block = size_t(out->BlockSize());
  size_t padding = out->IsAEAD() ? block - ((kPayload + 1) % block) : block - ((kPayload + 5) % block);
  if (padding < 4) padding += block;
  const size_t total = 5 + kPayload + padding;
  ByteArray wire;
  for (int i = 0; i < kRing; ++i) {
    size_t at = wire.size();
    wire.resize(at + total + out->MACLength());
    uint8_t* p = wire.data() + at;
    const uint32_t length = uint32_t(total - 4);
    p[0] = uint8_t(length >> 24), p[1] = uint8_t(length >> 16), p[2] = uint8_t(length >> 8), p[3] = uint8_t(length);
    p[4] = uint8_t(padding);
    std::memset(p + 5, 0x42, kPayload);
    p[5] = SSH_MSG_CHANNEL_DATA;
    out->EncryptPacket(p, total, uint32_t(i), p + total);
  }
  return wire;
}

void FramingSend(benchmark::State& State, const TAlgorithm& A) {
  TBenchClient c;
  size_t sent = 0;
  c.OnSend = [&](TKvSSHClass*, const uint8_t* Buffer, int Size) {
    benchmark::DoNotOptimize(Buffer);
    sent += size_t(Size);
  };
  c.Start(A);
  uint8_t* payload = c.L.Packets.PayloadBuffer();
  std::memset(payload, 0x42, kPayload);
  payload[0] = SSH_MSG_IGNORE;
  int error = 0;
  c.OnError = [&](TKvSSHClass*, int Code) { error = Code; };
  for (auto _ : State) {
    // Protection works in place: the message number is ciphertext now.
    payload[0] = SSH_MSG_IGNORE;
    c.L.Packets.SendPacket(kPayload);
  }
  if (error) State.SkipWithError(("error " + std::to_string(error)).c_str());
  State.SetBytesProcessed(int64_t(sent));
}

// Through Feed or, with Pump, through DataAvailable: one packet a round.
void Receive(benchmark::State& State, const TAlgorithm& A, bool Pump) {
  const ByteArray ring = SealedRing(A);
  TBenchClient c;
  const size_t packet = ring.size() / kRing;
  size_t pos = 0;
  c.OnReceive = [&](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    const size_t n = std::min(size_t(MaxSize), packet);
    std::memcpy(Buffer, ring.data() + pos, n);
    Written = int(n);
  };
  c.Start(A);
  for (auto _ : State) {
    if (pos == ring.size()) {
      State.PauseTiming();
      pos = 0;
      c.RestartReceive(A);
      State.ResumeTiming();
    }
    if (Pump)
      c.DataAvailable();
    else
      c.Feed(ring.data() + pos, packet);
    pos += packet;
  }
  if (c.Delivered == 0 || !c.Active()) State.SkipWithError("packets did not arrive");
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(packet));
}

void FramingReceive(benchmark::State& State, const TAlgorithm& A) { Receive(State, A, false); }
void PumpReceive(benchmark::State& State, const TAlgorithm& A) { Receive(State, A, true); }

// The protection object alone, on the same packets.
void ObjectSend(benchmark::State& State, const TAlgorithm& A) {
  auto out = Make(A, TSSHDirection::ClientToServer);
  ByteArray ring = SealedRing(A);
  const size_t packet = ring.size() / kRing, mac = out->MACLength();
  uint32_t seq = 0;
  for (auto _ : State) {
    out->EncryptPacket(ring.data(), packet - mac, seq++, ring.data() + packet - mac);
    benchmark::DoNotOptimize(ring.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(packet));
}

void ObjectReceive(benchmark::State& State, const TAlgorithm& A) {
  const ByteArray ring = SealedRing(A);
  ByteArray work = ring;
  auto in = Make(A, TSSHDirection::ServerToClient);
  const size_t packet = ring.size() / kRing;
  int at = 0;
  for (auto _ : State) {
    if (at == kRing) {
      State.PauseTiming();
      work = ring;
      in = Make(A, TSSHDirection::ServerToClient);
      at = 0;
      State.ResumeTiming();
    }
    uint8_t* p = work.data() + size_t(at) * packet;
    bool ok = in->DecryptFirstBlock(p, size_t(in->FirstBlockSize()), uint32_t(at)) &&
              in->DecryptAndVerifyPacket(p, packet, uint32_t(at));
    ++at;
    if (!ok) State.SkipWithError("packet did not verify");
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(packet));
}

}  // namespace

int main(int argc, char** argv) {
  KvCryptoInitialize();
  for (const TAlgorithm& a : kAlgorithms) {
    const std::string l = a.Label;
    benchmark::RegisterBenchmark(("Send/" + l + "/framing").c_str(), FramingSend, a);
    benchmark::RegisterBenchmark(("Send/" + l + "/object").c_str(), ObjectSend, a);
    benchmark::RegisterBenchmark(("Receive/" + l + "/framing").c_str(), FramingReceive, a);
    benchmark::RegisterBenchmark(("Receive/" + l + "/pump").c_str(), PumpReceive, a);
    benchmark::RegisterBenchmark(("Receive/" + l + "/object").c_str(), ObjectReceive, a);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n%-30s %9s %9s %9s %9s %8s %8s\n", "MB/s, 32 KiB packets", "send", "object", "receive", "object",
              "send", "receive");
  for (const TAlgorithm& a : kAlgorithms) {
    const std::string l = a.Label;
    const double sf = reporter.Speed["Send/" + l + "/framing"], so = reporter.Speed["Send/" + l + "/object"];
    const double rf = reporter.Speed["Receive/" + l + "/framing"], ro = reporter.Speed["Receive/" + l + "/object"];
    if (sf <= 0 || so <= 0 || rf <= 0 || ro <= 0) continue;
    std::printf("%-30s %9.0f %9.0f %9.0f %9.0f %8.2f %8.2f\n", a.Label, sf / 1e6, so / 1e6, rf / 1e6, ro / 1e6,
                sf / so, rf / ro);
  }
  return 0;
}

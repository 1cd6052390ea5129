// A channel found by its number among many: the server's CHANNEL_DATA of 64
// bytes to the last channel opened (the one a walk over the list reaches
// last), received through the client's whole path (Feed, one packet a
// round, as the forwarding worker hands over what it read; framing without
// keys, dispatch, lookup by local number, window, delivery), and a
// channel's SendData of 64 bytes (lookup by remote number, CHANNEL_DATA
// out), each with 1 to 4096 channels open. With lookup by number the time
// per message stays flat as the channels grow.
//
//   build/bench/channel_bench [--benchmark_repetitions=5] [--benchmark_min_time=0.5]
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/crypto/KvCrypto.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHTunnels.h"

namespace {

constexpr size_t kData = 64;
constexpr int kRing = 256;

// A packet without keys: length, padding length, payload, padding.
void AppendPacket(ByteArray& Wire, const ByteArray& Payload) {
  size_t padding = 8 - ((Payload.size() + 5) % 8);
  if (padding < 4) padding += 8;
  AppendUINT32(Wire, uint32_t(Payload.size() + padding + 1));
  Wire.push_back(uint8_t(padding));
  Wire.insert(Wire.end(), Payload.begin(), Payload.end());
  Wire.insert(Wire.end(), padding, 0);
}

// A client past authentication with Count "direct-tcpip" channels open.
class TBenchClient : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  TKvSSHTunnelList List;
  TKvLocalPortForwardSSHTunnel Forward;
  size_t Delivered = 0;
  int Error = 0;

  explicit TBenchClient(int Count) {
    OnSend = [](TKvSSHClass*, const uint8_t* Buffer, int) { benchmark::DoNotOptimize(Buffer); };
    OnError = [this](TKvSSHClass*, int Code) { Error = Code; };
    SetTunnelList(&List);
    Forward.SetTunnelList(&List);
    Forward.SetToHost("dest");
    Forward.SetToPort(7);
    Forward.OnOpen = [this](TKvCustomSSHTunnel*, TKvSSHTunnelConnection* C) {
      C->OnData = [this](TKvSSHTunnelConnection*, const uint8_t* Buffer, int Size) {
        benchmark::DoNotOptimize(Buffer);
        Delivered += size_t(Size);
      };
    };
    Open();
    FeedBytes(BytesOf("SSH-2.0-OpenSSH_9.2\r\n"));
    L.State.Authenticated = true;
    L.State.EncryptionActive = true;
    DoOpenConnection();
    // Channel i is local i + 1, remote 1000000 + i, with the largest windows.
    ByteArray confirms;
    for (int i = 0; i < Count; ++i) {
      Forward.Open();
      AppendPacket(confirms, TKvSSHWriter(SSH_MSG_CHANNEL_OPEN_CONFIRMATION)
                                 .UInt32(uint32_t(i + 1))
                                 .UInt32(uint32_t(1000000 + i))
                                 .UInt32(0xFFFFFFFFu)
                                 .UInt32(32768)
                                 .Take());
    }
    FeedBytes(confirms);
  }

  void FeedBytes(const ByteArray& Bytes) { Feed(Bytes.data(), Bytes.size()); }
};

void Receive(benchmark::State& State) {
  const int count = int(State.range(0));
  TBenchClient c(count);
  ByteArray ring;
  const ByteArray data(kData, 0x42);
  for (int i = 0; i < kRing; ++i)
    AppendPacket(ring, TKvSSHWriter(SSH_MSG_CHANNEL_DATA).UInt32(uint32_t(count)).String(data).Take());
  const size_t packet = ring.size() / kRing;
  size_t pos = 0;
  if (c.Error || c.Channels().size() != size_t(count)) State.SkipWithError("the channels did not open");
  for (auto _ : State) {
    if (pos == ring.size()) pos = 0;
    c.Feed(ring.data() + pos, packet);
    pos += packet;
  }
  if (c.Error || c.Delivered == 0) State.SkipWithError("the data did not arrive");
  State.SetItemsProcessed(int64_t(State.iterations()));
}

void Send(benchmark::State& State) {
  const int count = int(State.range(0));
  TBenchClient c(count);
  TKvSSHTunnelConnection* last = c.FindChannel(uint32_t(count));
  const ByteArray data(kData, 0x42);
  for (auto _ : State) last->SendData(data.data(), data.size());
  if (c.Error || !c.Active()) State.SkipWithError("the data did not go out");
  State.SetItemsProcessed(int64_t(State.iterations()));
}

}  // namespace

BENCHMARK(Receive)->RangeMultiplier(16)->Range(1, 4096);
BENCHMARK(Send)->RangeMultiplier(16)->Range(1, 4096);

int main(int argc, char** argv) {
  KvCryptoInitialize();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Arbitrary channel traffic against a client past authentication (no
// network, no keys): the input is a series of steps, each either a server
// packet (message numbers 80-100 most of the time) or something the
// channel's user does (send, close, half-close, hold the window, open,
// free a tunnel). Channels are freed and reused under every ordering.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHTunnels.h"
#include "tests/ssh_client/AllAvailable.h"

namespace {

// Reaches the client's internal layers through L, so the harness can skip the key exchange and
// authentication and drive the channel layer directly.
class TFuzzClient : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  TFuzzClient() {
    // The key exchange does nothing; a server NEWKEYS only ends it, so the
    // held channel data flows again.
    L.KexFactory = [](int) { return std::make_unique<TNoKex>(); };
    // Only NEWKEYS is taken over: returning true consumes it, clears the exchange flag and flushes
    // the channels. Every other route returns false and is left to the client.
    L.DispatchHook = [this](const TKvSSHRoute& Route, const uint8_t*, size_t) {
      if (Route.Handler != TKvSSHHandler::NewKeys) return false;
      L.KexState.InProgress = false;
      FlushChannels();
      return true;
    };
  }
  // Sets the authenticated and encrypted flags before opening the connection layer and the
  // tunnels, with no server messages involved.
  void Authenticate() {
    L.State.Authenticated = true;
    L.State.EncryptionActive = true;
    DoOpenConnection();
    OpenTunnels();
  }

 private:
  class TNoKex : public TKvSSHKexAlgorithm {
    void Start(::TKvSSHKexContext&) override {}
    void Handle(TKvSSHKexStep, const uint8_t*, size_t, ::TKvSSHKexContext&) override {}
  };
};

// Frames a payload as an unprotected packet: the padding makes Size + 5 + padding a multiple of 8
// with at least 4 padding bytes. Size 13 gives 6 (total 24, length field 20); Size 0 gives 3,
// raised to 11 (total 16).
ByteArray Packet(const uint8_t* Payload, size_t Size) {
  size_t padding = 8 - ((Size + 5) % 8);
  if (padding < 4) padding += 8;
  ByteArray p;
  AppendUINT32(p, uint32_t(Size + padding + 1));
  p.push_back(uint8_t(padding));
  p.insert(p.end(), Payload, Payload + Size);
  p.insert(p.end(), padding, 0);
  return p;
}

// Byte returns 0 without advancing once the input is used up, so a short input still runs every
// step to the end.
struct TInput {
  const uint8_t* Data;
  size_t Size;
  size_t Pos = 0;
  bool More() const { return Pos < Size; }
  uint8_t Byte() { return Pos < Size ? Data[Pos++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TAllAvailable available;
  TInput in{Data, Size};
  ByteArray wire;
  size_t wirePos = 0;
  auto client = std::make_unique<TFuzzClient>();
  TFuzzClient& c = *client;
  c.SetCryptoProviderManager(&available);
  // Hands out only the bytes appended to wire since the last read, capped by MaxSize; a negative
  // MaxSize reads nothing.
  c.OnReceive = [&](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    size_t n = std::min(size_t(MaxSize > 0 ? MaxSize : 0), wire.size() - wirePos);
    if (n) std::memcpy(Buffer, wire.data() + wirePos, n);
    wirePos += n;
    Written = int(n);
  };
  c.OnSend = [](TKvSSHClass*, const uint8_t*, int) {};
  TKvSSHTunnelList list;
  c.SetTunnelList(&list);
  std::vector<std::unique_ptr<TKvCustomSSHTunnel>> tunnels;
  auto addTunnel = [&](bool Shell) {
    std::unique_ptr<TKvCustomSSHTunnel> t;
    if (Shell) {
      auto s = std::make_unique<TKvShellSSHTunnel>();
      s->SetRequestTerminal(in.Byte() & 1);
      s->Environment() = {"A=1", "B"};
      t = std::move(s);
    } else {
      auto f = std::make_unique<TKvLocalPortForwardSSHTunnel>();
      f->SetToHost("h");
      f->SetToPort(22);
      t = std::move(f);
    }
    t->SetTunnelList(&list);
    tunnels.push_back(std::move(t));
  };
  // Index 0 is a port forward and index 1 a shell. Case 11 only replaces index 1, so tunnels[0]
  // always exists for cases 8 and 10.
  addTunnel(false);
  addTunnel(true);

  c.Open();
  wire = BytesOf("SSH-2.0-OpenSSH_9.2\r\n");
  for (int i = 0; i < 100 && wirePos < wire.size(); ++i) c.DataAvailable();
  c.Authenticate();

  uint8_t buffer[70000];
  for (int step = 0; step < 2000 && in.More(); ++step) {
    uint8_t op = in.Byte();
    const auto& channels = c.Channels();
    // The channel byte is taken on every step, even when the operation ignores it; ch is null
    // while no channel is listed.
    TKvSSHTunnelConnection* ch = channels.empty() ? nullptr : channels[in.Byte() % channels.size()];
    switch (op % 12) {
      default: {  // a server packet: number, then up to 255 bytes of fields
        size_t length = in.Byte();
        ByteArray payload;
        // When op % 3 == 0 any message number is sent; otherwise it is 80 + 0..20, which gives 80
        // to 100.
        payload.push_back(op % 3 == 0 ? in.Byte() : uint8_t(80 + in.Byte() % 21));
        // Recipient channels small enough to hit listed ones.
        for (int k = 0; k < 3; ++k) payload.insert(payload.end(), {0, 0, 0, uint8_t(in.Byte() % 5)});
        for (size_t k = 0; k < length && in.More(); ++k) payload.push_back(in.Byte());
        ByteArray p = Packet(payload.data(), payload.size());
        wire.insert(wire.end(), p.begin(), p.end());
        for (int i = 0; i < 100 && wirePos < wire.size(); ++i) c.DataAvailable();
        break;
      }
      case 6:
        if (ch) {
          // n is at most 255 * 256 + 255 = 65535, which fits in buffer.
          size_t n = size_t(in.Byte()) * 256 + in.Byte();
          std::memset(buffer, 0x61, n);
          ch->SendData(buffer, n);
        }
        break;
      case 7:
        if (ch) ch->Close(in.Byte() & 1);
        break;
      case 8:
        if (ch) ch->SendEOF();
        else tunnels[0]->Open();
        break;
      case 9:
        if (ch) ch->SetReceiveHeld(in.Byte() & 1);
        break;
      case 10:
        tunnels[in.Byte() % tunnels.size()]->Open();
        break;
      case 11:
        // With probability one in eight, the shell tunnel is freed and a new tunnel is added while
        // its channels may still be listed.
        if (tunnels.size() > 1 && (in.Byte() & 7) == 0) {
          tunnels.erase(tunnels.begin() + 1);
          addTunnel(in.Byte() & 1);
        } else if (in.Byte() & 1) {
          c.SendChannelKeepAlive(nullptr);
        } else {
          c.FlushChannels();
        }
        break;
    }
    if (!c.Active()) break;
  }
  c.Close(in.Byte() & 1);
  return 0;
}

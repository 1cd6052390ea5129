// Protected packets through the client's framing with every cipher and MAC
// of the tables that the library has, against a peer made of the packet
// protection objects: what the client sends opens on the other side, what
// the other side sends reaches the handler whole, at every size, and a
// changed byte anywhere in a packet is error 105. The path itself neither
// copies a packet nor allocates memory for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHPacketProtection.h"
#include "tests/ssh_client/FakeCipher.h"

namespace {
std::atomic<long> gAllocations{0};
std::atomic<bool> gCounting{false};
}  // namespace

// Counts every C++ allocation of this test program while gCounting is on.
// (g++ cannot see that these replacements pair malloc with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t Size) {
  if (gCounting) ++gAllocations;
  if (void* p = std::malloc(Size ? Size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t Size) { return operator new(Size); }
void operator delete(void* P) noexcept { std::free(P); }
void operator delete[](void* P) noexcept { std::free(P); }
void operator delete(void* P, size_t) noexcept { std::free(P); }
void operator delete[](void* P, size_t) noexcept { std::free(P); }

namespace {

uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The client with keys in force in both directions, past identification;
// the dispatch hook counts the channel data that reaches the handler.
class TFramingClient : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  size_t DataPackets = 0, DataBytes = 0;
  uint8_t LastByte = 0;

  void Start(std::unique_ptr<TKvSSHPacketProtection> Send, std::unique_ptr<TKvSSHPacketProtection> Receive) {
    Open();
    ASSERT_TRUE(L.Packets.InstallSend(std::move(Send)));
    ASSERT_TRUE(L.Packets.InstallReceive(std::move(Receive)));
    L.State.EncryptionActive = true;
    L.State.Protocol = TKvSSHProtocol::SSH2;
    L.State.Identification = TKvSSHIdentification::Sent;
    L.Framing = &L.Packets;
    L.DispatchHook = [this](const TKvSSHRoute& R, const uint8_t* Payload, size_t Length) {
      if (R.Handler != TKvSSHHandler::ChannelData) return false;
      ++DataPackets;
      DataBytes += Length;
      LastByte = Payload[Length - 1];
      return true;
    };
  }
};

struct TKeys {
  ByteArray Key, IV, Mac;
};

TKeys RandomKeys(int Cipher, int Mac) {
  return {KvRandomBytes(size_t(SSHCiphers[Cipher].KeyBytes)), KvRandomBytes(16),
          KvRandomBytes(size_t(SSHMacs[Mac].KeyBytes))};
}

std::unique_ptr<TKvSSHPacketProtection> Make(TSSHDirection D, int Cipher, int Mac, const TKeys& K) {
  return TKvSSHPacketProtection::Create(D, Cipher, Mac, SSH_CA_NONE, K.Key, K.IV, K.Mac);
}

// The other side: seals what the client receives, opens what it sends.
struct TPeer {
  std::unique_ptr<TKvSSHPacketProtection> Out, In;
  uint32_t OutSeq = 0, InSeq = 0;
  ByteArray Wire;      // to the client, not yet read
  size_t WirePos = 0;
  ByteArray Sent;      // the client's last packet
  size_t SentSize = 0;
  bool SentOpened = false;
  size_t SentPayload = 0;

  // A CHANNEL_DATA-numbered payload of Size bytes, sealed and queued.
  void Queue(size_t Size, uint8_t Fill) {
    const size_t block = size_t(Out->BlockSize());
    size_t padding = Out->IsAEAD() ? block - ((Size + 1) % block) : block - ((Size + 5) % block);
    if (padding < 4) padding += block;
    const size_t total = 5 + Size + padding;
    const size_t at = Wire.size();
    Wire.resize(at + total + Out->MACLength());
    uint8_t* p = Wire.data() + at;
    p[0] = uint8_t((total - 4) >> 24);
    p[1] = uint8_t((total - 4) >> 16);
    p[2] = uint8_t((total - 4) >> 8);
    p[3] = uint8_t(total - 4);
    p[4] = uint8_t(padding);
    std::memset(p + 5, Fill, Size);
    p[5] = SSH_MSG_CHANNEL_DATA;
    std::memset(p + 5 + Size, 0x33, padding);
    Out->EncryptPacket(p, total, OutSeq++, p + total);
  }

  void Attach(TFramingClient& C) {
    Sent.resize(SSH_SEND_BUFFER_SIZE);
    C.OnReceive = [this](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
      size_t n = std::min(size_t(MaxSize), Wire.size() - WirePos);
      std::memcpy(Buffer, Wire.data() + WirePos, n);
      WirePos += n;
      Written = int(n);
    };
    C.OnSend = [this](TKvSSHClass*, const uint8_t* Buffer, int Size) {
      // One packet per call; opened in place.
      std::memcpy(Sent.data(), Buffer, size_t(Size));
      SentSize = size_t(Size);
      uint8_t* p = Sent.data();
      SentOpened = In->DecryptFirstBlock(p, size_t(In->FirstBlockSize()), InSeq) &&
                   In->DecryptAndVerifyPacket(p, SentSize, InSeq);
      ++InSeq;
      SentPayload = SentOpened ? BE32(p) - 1 - p[4] : 0;
    };
  }

  void Pump(TFramingClient& C) {
    while (WirePos < Wire.size() && C.Active()) {
      size_t before = WirePos;
      C.DataAvailable();
      if (WirePos == before) break;
    }
  }
};

struct TAlgorithm {
  int Cipher, Mac;
};

// Every cipher and MAC the library has, each MAC once under a CTR cipher.
std::vector<TAlgorithm> AllAvailable() {
  std::vector<TAlgorithm> r;
  for (int c = 0; c < SSH_CIPHER_COUNT; ++c) {
    if (c == SSH_EA_NONE || !IsCipherAvailable(c)) continue;
    int mac = SSH_MA_HMAC_SHA2_256;
    if (c == SSH_EA_AES128_GCM || c == SSH_EA_AES128_GCM_OPENSSH) mac = SSH_MA_AES128_GCM;
    if (c == SSH_EA_AES256_GCM || c == SSH_EA_AES256_GCM_OPENSSH) mac = SSH_MA_AES256_GCM;
    if (c == SSH_EA_CHACHA20_POLY1305 || c == SSH_EA_CHACHA20_POLY1305_OPENSSH) mac = SSH_MA_CHACHA20_POLY1305;
    r.push_back({c, mac});
  }
  for (int m = 0; m < SSH_MAC_COUNT; ++m)
    if (m != SSH_MA_NONE && m < SSH_MA_AES128_GCM && IsMacAvailable(m)) r.push_back({SSH_EA_AES128_CTR, m});
  return r;
}

struct TPair {
  TFramingClient C;
  TPeer P;
  explicit TPair(const TAlgorithm& A) {
    TKeys c2s = RandomKeys(A.Cipher, A.Mac), s2c = RandomKeys(A.Cipher, A.Mac);
    P.Out = Make(TSSHDirection::ClientToServer, A.Cipher, A.Mac, s2c);
    P.In = Make(TSSHDirection::ServerToClient, A.Cipher, A.Mac, c2s);
    P.Attach(C);
    C.OnError = [this](TKvSSHClass*, int Code) { Errors.push_back(Code); };
    C.Start(Make(TSSHDirection::ClientToServer, A.Cipher, A.Mac, c2s),
            Make(TSSHDirection::ServerToClient, A.Cipher, A.Mac, s2c));
    C.DoOpenConnection();
  }
  std::vector<int> Errors;
  // A payload written at offset 5 of the send buffer, as every sender does.
  void SendData(size_t Size) {
    uint8_t* b = C.L.Packets.PayloadBuffer();
    b[0] = SSH_MSG_IGNORE;
    std::memset(b + 1, 0x5C, Size - 1);
    C.L.Packets.SendPacket(Size);
  }
};

std::string Name(const TAlgorithm& A) { return std::string(SSHCiphers[A.Cipher].Name) + " + " + SSHMacs[A.Mac].Name; }

}  // namespace

TEST(SSHFramingProtected, EveryCipherAndMacBothWaysAtEverySize) {
  const std::vector<size_t> sizes = {1, 2, 3, 11, 12, 15, 16, 17, 31, 100, 255, 256, 1000, 4095, 32768, 100000};
  auto all = AllAvailable();
  ASSERT_GT(all.size(), 40u);
  for (const TAlgorithm& a : all) {
    SCOPED_TRACE(Name(a));
    TPair t(a);
    size_t expectBytes = 0;
    for (size_t n : sizes) {
      t.P.Queue(n, uint8_t(n));
      expectBytes += n;
    }
    // Read in the client's own pieces: first block, then the rest.
    t.P.Pump(t.C);
    ASSERT_TRUE(t.Errors.empty()) << ::testing::PrintToString(t.Errors);
    EXPECT_EQ(t.C.DataPackets, sizes.size());
    EXPECT_EQ(t.C.DataBytes, expectBytes);
    EXPECT_EQ(t.C.LastByte, uint8_t(100000 & 0xFF));
    for (size_t n : sizes) {
      if (n > TKvSSHPacketLayer::MaxSendPayload) continue;
      t.SendData(n);
      ASSERT_TRUE(t.P.SentOpened) << n;
      EXPECT_EQ(t.P.SentPayload, n);
      // The padding fills the cipher's blocks.
      const size_t block = size_t(std::max(8, SSHCipherBlockSize(a.Cipher)));
      const size_t counted = t.P.SentSize - t.P.In->MACLength() - (t.P.In->IsAEAD() ? 4 : 0);
      EXPECT_EQ(counted % block, 0u) << n;
    }
  }
}

TEST(SSHFramingProtected, AnyChangedByteIsError105) {
  for (const TAlgorithm& a : {TAlgorithm{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA2_256},
                              TAlgorithm{SSH_EA_ARCFOUR256, SSH_MA_HMAC_SHA1},
                              TAlgorithm{SSH_EA_AES256_GCM_OPENSSH, SSH_MA_AES256_GCM},
                              TAlgorithm{SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305},
                              TAlgorithm{SSH_EA_AES128_CBC, SSH_MA_UMAC64}}) {
    SCOPED_TRACE(Name(a));
    TPair probe(a);
    probe.P.Queue(40, 1);
    const size_t size = probe.P.Wire.size();
    // The length field itself excepted (with CBC its whole first block): a
    // changed length is a size error or waits for bytes that never come.
    const size_t from = a.Cipher == SSH_EA_AES128_CBC ? 16 : 4;
    for (size_t at = from; at < size; ++at) {
      TPair t(a);
      t.P.Queue(40, 1);
      t.P.Wire[at] ^= 0x20;
      t.P.Pump(t.C);
      ASSERT_EQ(t.Errors, std::vector<int>{SSH_ERROR_MAC_ERROR}) << "byte " << at << " of " << size;
      EXPECT_EQ(t.C.DataPackets, 0u);
    }
  }
}

// Once running, a packet in either direction costs no allocation and no
// copy beyond the read into the receive buffer.
TEST(SSHFramingProtected, NoAllocationPerPacket) {
  for (const TAlgorithm& a : {TAlgorithm{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA2_256},
                              TAlgorithm{SSH_EA_AES256_GCM_OPENSSH, SSH_MA_AES256_GCM},
                              TAlgorithm{SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305}}) {
    SCOPED_TRACE(Name(a));
    TPair t(a);
    t.P.Wire.reserve(110 * (32768 + 128));
    // Warm-up: the receive buffer reaches its size.
    t.P.Queue(32768, 0);
    t.P.Pump(t.C);
    t.SendData(32768);
    for (int i = 0; i < 100; ++i) t.P.Queue(32768, uint8_t(i));
    gAllocations = 0;
    gCounting = true;
    ::operator delete(::operator new(16));  // the counter counts
    for (int i = 0; i < 100; ++i) t.SendData(32768);
    t.P.Pump(t.C);
    gCounting = false;
    EXPECT_EQ(gAllocations.load(), 1);
    EXPECT_TRUE(t.Errors.empty());
    EXPECT_EQ(t.C.DataPackets, 101u);
    EXPECT_TRUE(t.P.SentOpened);
  }
}

// A host that offers room where its bytes leave from gets each packet built
// there: the client hands that very place to OnSend, a run of packets lies
// back to back (PacketSize apart, the last shorter), and each opens on the
// other side with its own payload. Without such room, or while packets
// cannot be built in place, the send buffer serves as before.
TEST(SSHFramingProtected, PacketsAreBuiltWhereTheyLeaveFrom) {
  for (const TAlgorithm& a : {TAlgorithm{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA2_256},
                              TAlgorithm{SSH_EA_AES192_CTR, SSH_MA_HMAC_SHA1},
                              TAlgorithm{SSH_EA_AES256_GCM_OPENSSH, SSH_MA_AES256_GCM},
                              TAlgorithm{SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305},
                              TAlgorithm{SSH_EA_AES128_CBC, SSH_MA_UMAC64}}) {
    SCOPED_TRACE(Name(a));
    TPair t(a);
    ByteArray room(1u << 20);
    std::vector<int> asked;
    t.C.OnSendPlace = [&](TKvSSHClass*, int Size) {
      asked.push_back(Size);
      return room.data();
    };
    std::vector<const uint8_t*> from;
    std::vector<size_t> payloads;
    auto peerSend = t.C.OnSend;
    t.C.OnSend = [&](TKvSSHClass* S, const uint8_t* Buffer, int Size) {
      from.push_back(Buffer);
      peerSend(S, Buffer, Size);
      EXPECT_TRUE(t.P.SentOpened);
      payloads.push_back(t.P.SentPayload);
    };
    TKvSSHPacketLayer& packets = t.C.L.Packets;

    // One packet.
    uint8_t* p = packets.PayloadPlace(1000);
    ASSERT_EQ(p, room.data() + 5);
    p[0] = SSH_MSG_IGNORE;
    std::memset(p + 1, 7, 499);
    packets.SendPacket(500);
    ASSERT_EQ(from, std::vector<const uint8_t*>{room.data()});
    EXPECT_EQ(payloads, std::vector<size_t>{500});

    // A run of three, the last one shorter.
    const size_t length = 16393, stride = packets.PacketSize(length);
    from.clear();
    payloads.clear();
    uint8_t* first = packets.PayloadPlaces(length, 3);
    ASSERT_EQ(first, room.data() + 5);
    EXPECT_EQ(asked.back(), int(3 * stride));
    for (size_t i = 0; i < 3; ++i) {
      uint8_t* q = first + i * stride;
      q[0] = SSH_MSG_IGNORE;
      std::memset(q + 1, int(i), length - 1);
      packets.SendPacketAt(q, i == 2 ? 100 : length);
      EXPECT_EQ(t.P.SentSize, i == 2 ? packets.PacketSize(100) : stride);
    }
    EXPECT_EQ(from, (std::vector<const uint8_t*>{room.data(), room.data() + stride, room.data() + 2 * stride}));
    EXPECT_EQ(payloads, (std::vector<size_t>{length, length, 100}));

    // No room: the send buffer.
    t.C.OnSendPlace = [&](TKvSSHClass*, int) -> uint8_t* { return nullptr; };
    EXPECT_EQ(packets.PayloadPlaces(length, 2), nullptr);
    from.clear();
    t.SendData(300);
    ASSERT_EQ(from.size(), 1u);
    EXPECT_FALSE(from[0] >= room.data() && from[0] < room.data() + room.size());
    EXPECT_TRUE(t.Errors.empty());
  }
}

// Packets that may change size or are held back are not built in place:
// in the clear (the handshake may filter them), compressed, or between the
// client's KEXINIT and its NEWKEYS.
TEST(SSHFramingProtected, OnlyPacketsOfAKnownSizeAreBuiltInPlace) {
  struct TCase {
    const char* Name;
    std::function<void(TFramingClient&)> Set;
  };
  const TCase cases[] = {
      {"no keys yet", [](TFramingClient& C) { C.L.Packets.Reset(); }},
      {"compressing",
       [](TFramingClient& C) {
         auto z = std::make_unique<TFakeCipher>(SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1);
         z->Compression = SSH_CA_ZLIB;
         z->Compressing = true;
         ASSERT_TRUE(C.L.Packets.InstallSend(std::move(z)));
       }},
      {"key exchange", [](TFramingClient& C) { C.L.Packets.SendMessage(ByteArray{SSH_MSG_KEXINIT, 0, 0}); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPair t({SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA2_256});
    ByteArray room(1u << 16);
    int asked = 0;
    t.C.OnSendPlace = [&](TKvSSHClass*, int) {
      ++asked;
      return room.data();
    };
    c.Set(t.C);
    EXPECT_EQ(t.C.L.Packets.PayloadPlaces(100, 1), nullptr);
    EXPECT_NE(t.C.L.Packets.PayloadPlace(100), room.data() + 5);
    EXPECT_EQ(asked, 0);
  }
}

// Channels against the scripted server: opening and numbering, both
// windows, the send cache, the hold during a key exchange, EOF and CLOSE
// ordering in both directions, refusals, malformed messages and the
// channels' lifetime.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/ssh_client/ChannelScript.h"

namespace {

// Bytes stepping by 7 from Seed, so a shifted or reordered block differs from the expected bytes;
// a different Seed makes two buffers differ.
ByteArray Pattern(size_t Size, uint8_t Seed = 0) {
  ByteArray b(Size);
  for (size_t i = 0; i < Size; ++i) b[i] = uint8_t(Seed + i * 7);
  return b;
}

// Sizes of the CHANNEL_DATA payloads in send order, skipping every other message type, so tests
// can check how data was split into packets.
std::vector<size_t> DataSizes(const std::vector<TSent>& Sent) {
  std::vector<size_t> r;
  for (const auto& m : Sent)
    if (m.Type() == SSH_MSG_CHANNEL_DATA) r.push_back(m.DataBytes().size());
  return r;
}

// All CHANNEL_DATA bytes joined in send order, to compare with what was passed to SendData.
ByteArray DataOf(const std::vector<TSent>& Sent) {
  ByteArray r;
  for (const auto& m : Sent)
    if (m.Type() == SSH_MSG_CHANNEL_DATA) {
      ByteArray d = m.DataBytes();
      r.insert(r.end(), d.begin(), d.end());
    }
  return r;
}

// ---- Opening ----

TEST(SSHChannelOpen, DirectTcpipRequestAndNumbering) {
  // OpenWithOriginator sends a direct-tcpip CHANNEL_OPEN whose fields are read back in wire order:
  // type, sender channel, window, maximum packet, destination host and port, then originator
  // address and port.
  TChannelSession t;
  t.Forward.OpenWithOriginator(nullptr, "10.1.2.3", 51000);
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Type(), SSH_MSG_CHANNEL_OPEN);
  TKvSSHReader r = sent[0].Fields();
  EXPECT_EQ(r.Text(), "direct-tcpip");
  EXPECT_EQ(r.UInt32(), 1u);      // sender channel
  EXPECT_EQ(r.UInt32(), 32768u);  // initial window
  EXPECT_EQ(r.UInt32(), 16384u);  // maximum packet
  // Destination host and port are not passed here; they come from the forward tunnel the session
  // set up.
  EXPECT_EQ(r.Text(), "dest.example");
  EXPECT_EQ(r.UInt32(), 7u);
  EXPECT_EQ(r.Text(), "10.1.2.3");
  EXPECT_EQ(r.UInt32(), 51000u);
  EXPECT_TRUE(r.AtEnd());

  // Plain Open reports no originator; numbers go on while channels exist.
  t.Forward.Open();
  sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  r = sent[0].Fields();
  // The unchecked reads step over fields already checked above, leaving the reader at the
  // originator fields.
  r.String();
  EXPECT_EQ(r.UInt32(), 2u);
  r.UInt32();
  r.UInt32();
  r.String();
  r.UInt32();
  EXPECT_EQ(r.Text(), "0.0.0.0");
  EXPECT_EQ(r.UInt32(), 0u);

  // Both closed by the server: numbering starts at 1 again.
  t.Server(srv::Confirm(1, 100, 65536, 32768));
  t.Server(srv::Confirm(2, 101, 65536, 32768));
  t.Server(srv::Close(1));
  t.Server(srv::Close(2));
  EXPECT_TRUE(t.C.Channels().empty());
  // The CLOSE replies are cleared so the next message read is the new open.
  t.Sent();
  t.Forward.Open();
  sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  r = sent[0].Fields();
  r.String();
  EXPECT_EQ(r.UInt32(), 1u);
}

// Before confirmation the channel has no remote number and no window; the confirmation fills
// remote number, window and maximum packet from the server and raises the open event with the data
// pointer given to Open.
TEST(SSHChannelOpen, ConfirmationReportsTheChannelOpen) {
  TChannelSession t;
  int data = 42;
  t.Forward.Open(&data);
  ASSERT_EQ(t.C.Channels().size(), 1u);
  TKvSSHTunnelConnection* c = t.C.Channels()[0];
  EXPECT_EQ(c->RemoteChannel(), SSH_CHANNEL_UNASSIGNED);
  EXPECT_EQ(c->LocalWindow(), 0);
  EXPECT_FALSE(c->CanSend()) << "no window before the confirmation";
  EXPECT_EQ(t.Forward.ConnectionCount(), 1);
  t.Server(srv::Confirm(1, 900, 65536, 32768));
  ASSERT_EQ(t.Opened.size(), 1u);
  EXPECT_EQ(t.Opened[0], c);
  EXPECT_EQ(c->Data(), &data);
  EXPECT_EQ(c->RemoteChannel(), 900u);
  EXPECT_EQ(c->RemoteWindow(), 65536u);
  EXPECT_EQ(c->RemoteMaxPacket(), 32768u);
  EXPECT_TRUE(c->CanSend());
  EXPECT_TRUE(t.S.Errors.empty());
}

TEST(SSHChannelOpen, InitialWindowAndMaximumPacket) {
  struct Case {
    uint32_t Window, MaxPacket, WantWindow;
    int Error;
  };
  // A window of 0 becomes 131072, and a maximum packet of 0 ends the connection with error 102 and
  // no open event.
  const Case cases[] = {
      {0, 32768, 131072, 0},   // a window of 0 is taken as 131072
      {65536, 32768, 65536, 0},
      {65536, 0, 0, 102},      // no data could ever go out: protocol error
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.MaxPacket);
    TChannelSession t;
    t.Forward.Open();
    t.Sent();
    t.Server(srv::Confirm(1, 5, tc.Window, tc.MaxPacket));
    // An error case ends the connection, so the open checks below do not apply.
    if (tc.Error) {
      EXPECT_EQ(t.S.Errors, std::vector<int>{tc.Error});
      EXPECT_TRUE(t.Opened.empty());
      EXPECT_FALSE(t.C.Active());
      continue;
    }
    ASSERT_EQ(t.Opened.size(), 1u);
    EXPECT_EQ(t.Opened[0]->RemoteWindow(), tc.WantWindow);
  }
}

TEST(SSHChannelOpen, RefusalReportsTheReasonAndFreesTheChannel) {
  // Each reason code from 1 to 4 comes back unchanged as the tunnel error together with the Open's
  // user data, and the description text goes to OnDebugData.
  for (uint32_t reason : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(reason);
    TChannelSession t;
    std::string debug;
    t.C.OnDebugData = [&](TKvSSHClass*, const uint8_t* b, int n) { debug.assign(b, b + n); };
    int data = 0;
    t.Forward.Open(&data);
    t.Sent();
    t.Server(srv::Failure(1, reason, "connect failed"));
    ASSERT_EQ(t.TunnelErrors.size(), 1u);
    EXPECT_EQ(t.TunnelErrors[0].first, int(reason));
    EXPECT_EQ(t.TunnelErrors[0].second, &data);
    EXPECT_TRUE(t.Closed.empty()) << "no close notice for a refused channel";
    EXPECT_TRUE(t.C.Channels().empty());
    EXPECT_EQ(t.Forward.ConnectionCount(), 0);
    EXPECT_EQ(debug, "connect failed");
    // A refusal needs no reply, so nothing is sent and the session stays up.
    EXPECT_TRUE(t.Sent().empty());
    EXPECT_TRUE(t.C.Active());
  }
  // A refusal of a channel the client does not have is a malformed packet.
  TChannelSession t;
  // Channel 9 was never opened.
  t.Server(srv::Failure(9, 2, ""));
  EXPECT_EQ(t.S.Errors, std::vector<int>{6});
}

// ---- Sending: window, packet size, cache ----

TEST(SSHChannelSend, WindowSplitsCachesAndAdjustReleases) {
  // Window 40000 and maximum packet 16384: 100000 bytes go out as 16384 + 16384 + 7232 = 40000,
  // and the other 60000 wait in the cache with the window at 0.
  TChannelSession t;
  TKvSSHTunnelConnection* c = t.OpenChannel(300, 40000, 16384);
  ASSERT_TRUE(c);
  int canSend = 0;
  c->OnCanSend = [&](TKvSSHTunnelConnection*) { ++canSend; };
  ByteArray data = Pattern(100000);
  c->SendData(data.data(), data.size());
  auto sent = t.Sent();
  EXPECT_EQ(DataSizes(sent), (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(sent[0].Recipient(), 300u);
  EXPECT_EQ(c->SendCacheLength(), 60000u);
  EXPECT_EQ(c->RemoteWindow(), 0u);
  EXPECT_FALSE(c->CanSend());

  // The grant of 65536 releases the 60000 cached bytes as three full packets and 10848, leaving
  // 65536 - 60000 = 5536 of window.
  t.Server(srv::Adjust(1, 65536));
  sent = t.Sent();
  EXPECT_EQ(DataSizes(sent), (std::vector<size_t>{16384, 16384, 16384, 10848}));
  EXPECT_EQ(c->RemoteWindow(), 5536u);
  EXPECT_EQ(c->SendCacheLength(), 0u);
  EXPECT_EQ(canSend, 1) << "the sender is told once the window lets it go on";

  // The bytes arrived in order and whole.
  TChannelSession u;
  // Window 1000 and maximum packet 300: of 3200 bytes only 1000 go at once; five grants of 450 add
  // 2250, enough for the 2200 still held, and the joined bytes must be first then second.
  TKvSSHTunnelConnection* d = u.OpenChannel(1, 1000, 300);
  ByteArray first = Pattern(2500, 1), second = Pattern(700, 2);
  d->SendData(first.data(), first.size());
  d->SendData(second.data(), second.size());  // behind the cached ones
  ByteArray got = DataOf(u.Sent());
  for (int i = 0; i < 5; ++i) {
    u.Server(srv::Adjust(1, 450));
    ByteArray more = DataOf(u.Sent());
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, Concat({first, second}));
}

// The server version string picks the limit: a server announcing 65536 still gets data packets of
// at most 34000, a maximum packet of 1000000 is capped at 131944, and a maximum packet of 1 gives
// five one-byte packets for five bytes.
TEST(SSHChannelSend, PacketSizeLimits) {
  struct Case {
    const char* Server;
    uint32_t MaxPacket;
    size_t Largest;
  };
  const Case cases[] = {
      {"SSH-2.0-6.1 SSH Tectia Server\r\n", 65536, 34000},
      {"SSH-2.0-OpenSSH_9.2p1\r\n", 1000000, 131944},
      {"SSH-2.0-OpenSSH_9.2p1\r\n", 1, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Server);
    TChannelSession t(tc.Server);
    TKvSSHTunnelConnection* c = t.OpenChannel(1, 400000, tc.MaxPacket);
    ASSERT_TRUE(c);
    ByteArray data = Pattern(tc.MaxPacket == 1 ? 5 : 300000);
    c->SendData(data.data(), data.size());
    auto sent = t.Sent();
    auto sizes = DataSizes(sent);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), tc.Largest);
    // However the data is split, the joined packets equal it.
    EXPECT_EQ(DataOf(sent), data);
    EXPECT_TRUE(t.S.Errors.empty());
  }
}

TEST(SSHChannelSend, WindowAdjustArithmetic) {
  {
    TChannelSession t;  // OpenSSH announces its first window twice
    TKvSSHTunnelConnection* c = t.OpenChannel(1, 131072);
    // The grant of 131072 leaves the window at 131072 rather than doubling it.
    t.Server(srv::Adjust(1, 131072));
    EXPECT_EQ(c->RemoteWindow(), 131072u);
  }
  {
    TChannelSession t("SSH-2.0-dropbear_2022.83\r\n");
    TKvSSHTunnelConnection* c = t.OpenChannel(1, 131072);
    // For this server the same grant is added: 131072 + 131072 = 262144.
    t.Server(srv::Adjust(1, 131072));
    EXPECT_EQ(c->RemoteWindow(), 262144u);
    // 262144 + 0xFFFFFFF0 passes 32 bits; the window stops at 0xFFFFFFFF and no error is raised.
    t.Server(srv::Adjust(1, 0xFFFFFFF0u));
    EXPECT_EQ(c->RemoteWindow(), 0xFFFFFFFFu) << "held at the largest window";
    EXPECT_TRUE(t.S.Errors.empty());
  }
}

// A server KEXINIT starts an exchange: the client answers with its own KEXINIT and then keeps
// channel data in the cache; after both NEWKEYS the client's NEWKEYS goes first and the 50000
// cached bytes follow.
TEST(SSHChannelSend, KeyExchangeHoldsDataUntilTheNewKeys) {
  TChannelSession t;
  TKvSSHTunnelConnection* c = t.OpenChannel(1, 1u << 20, 32768);
  int canSend = 0;
  c->OnCanSend = [&](TKvSSHTunnelConnection*) { ++canSend; };
  t.Server(KexInitPayload(TypicalServerLists()));
  EXPECT_EQ(t.SentTypes(), std::vector<uint8_t>{SSH_MSG_KEXINIT});
  ByteArray data = Pattern(50000);
  c->SendData(data.data(), data.size());
  EXPECT_TRUE(t.Sent().empty()) << "nothing goes out during the exchange";
  EXPECT_EQ(c->SendCacheLength(), 50000u);
  t.C.SendNewKeys();
  t.Server(ByteArray{SSH_MSG_NEWKEYS});
  auto sent = t.Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Type(), SSH_MSG_NEWKEYS);
  EXPECT_EQ(DataOf(sent), data);
  EXPECT_EQ(c->SendCacheLength(), 0u);
  EXPECT_TRUE(t.S.Errors.empty());

  // The cache during the exchange stays within the window: a sender that
  // asks CanSend stops, and is told when the window grows.
  TChannelSession u;
  // Window 1000: the 1000 bytes held during the exchange use it all, so CanSend is false; a grant
  // of 5000 makes it true and fires OnCanSend, and after NEWKEYS the window is 1000 + 5000 - 1000
  // = 5000.
  TKvSSHTunnelConnection* d = u.OpenChannel(1, 1000, 32768);
  d->OnCanSend = [&](TKvSSHTunnelConnection*) { ++canSend; };
  u.Server(KexInitPayload(TypicalServerLists()));
  ByteArray small = Pattern(1000);
  d->SendData(small.data(), small.size());
  EXPECT_FALSE(d->CanSend());
  u.Server(srv::Adjust(1, 5000));
  EXPECT_TRUE(d->CanSend());
  EXPECT_EQ(canSend, 1);
  u.C.SendNewKeys();
  u.Sent();
  u.Server(ByteArray{SSH_MSG_NEWKEYS});
  EXPECT_EQ(DataOf(u.Sent()), small);
  EXPECT_EQ(d->RemoteWindow(), 5000u);
}

// The client's packets protected (by keys that leave them as they are),
// and built where the test's room says: what SendDataFrom needs.
struct TInPlaceSession : TChannelSession {
  // A 1 MiB buffer that OnSendPlace hands out as the place to build each packet.
  ByteArray Room = ByteArray(1u << 20);
  int InRoom = 0, Elsewhere = 0;
  // A full key exchange runs first so packets go out protected, then what it sent is cleared.
  TInPlaceSession() {
    Server(KexInitPayload(TypicalServerLists()));
    C.SendNewKeys();
    Server(ByteArray{SSH_MSG_NEWKEYS});
    Sent();
    // Every packet the client builds is placed at the start of Room.
    C.OnSendPlace = [this](TKvSSHClass*, int) { return Room.data(); };
    auto server = C.OnSend;
    // The previous OnSend is kept and called after counting whether each packet's buffer lies
    // inside Room, telling in-place packets from copied ones.
    C.OnSend = [this, server](TKvSSHClass* S, const uint8_t* Buffer, int Size) {
      ++(Buffer >= Room.data() && Buffer < Room.data() + Room.size() ? InRoom : Elsewhere);
      server(S, Buffer, Size);
    };
  }
};

// Data written straight into its packets: as many as the window lets go,
// each within the server's maximum packet, in order; a fill that brings
// less makes fewer packets, one that brings nothing sends nothing.
TEST(SSHChannelSend, DataFilledIntoItsPacketsGoesWithinTheWindow) {
  struct TCase {
    const char* Name;
    size_t Max;
    ptrdiff_t Fill;  // what the fill writes: -1 none, else up to this
    std::vector<size_t> Packets;
    uint32_t WindowLeft;
  };
  // Window 40000 and maximum packet 16384: the window ends at 16384 + 16384 + 7232; a limit of
  // 20000 gives 16384 + 3616 and leaves 20000; a 5000-byte fill makes one packet and leaves 35000;
  // a fill returning -1 sends nothing and leaves 40000.
  const TCase cases[] = {
      {"the window ends it", 100000, 1 << 20, {16384, 16384, 7232}, 0},
      {"the caller's limit ends it", 20000, 1 << 20, {16384, 3616}, 20000},
      {"a short read", 100000, 5000, {5000}, 35000},
      {"nothing read", 100000, -1, {}, 40000},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TInPlaceSession t;
    TKvSSHTunnelConnection* c = t.OpenChannel(300, 40000, 16384);
    ASSERT_TRUE(c);
    t.InRoom = t.Elsewhere = 0;  // the open went from the send buffer
    ByteArray data = Pattern(100000, 9);
    size_t offered = 0;
    // The fill copies the pattern into the pieces in order, at most tc.Fill bytes across all of
    // them, and counts every byte offered.
    auto fill = [&](const iovec* Pieces, int Count) -> ptrdiff_t {
      size_t at = 0;
      for (int i = 0; i < Count; ++i) {
        offered += Pieces[i].iov_len;
        const size_t want = size_t(std::max<ptrdiff_t>(tc.Fill, 0));
        // want - min(at, want) is what may still be written; once at reaches want it is 0 and
        // later pieces get nothing.
        const size_t n = std::min(Pieces[i].iov_len, want - std::min(at, want));
        std::memcpy(Pieces[i].iov_base, data.data() + at, n);
        at += n;
      }
      return tc.Fill < 0 ? -1 : ptrdiff_t(at);
    };
    ptrdiff_t filled = 0;
    ASSERT_TRUE(c->SendDataFrom(tc.Max, fill, filled));
    // The pieces offered cover the smaller of the caller's limit and the 40000-byte window.
    EXPECT_EQ(offered, std::min<size_t>(tc.Max, 40000));
    auto sent = t.Sent();
    EXPECT_EQ(DataSizes(sent), tc.Packets);
    const size_t total = std::accumulate(tc.Packets.begin(), tc.Packets.end(), size_t(0));
    EXPECT_EQ(DataOf(sent), ByteArray(data.begin(), data.begin() + ptrdiff_t(total)));
    // Each data packet was built inside Room, none copied in from elsewhere.
    EXPECT_EQ(t.InRoom, int(tc.Packets.size()));
    EXPECT_EQ(t.Elsewhere, 0);
    EXPECT_EQ(c->RemoteWindow(), tc.WindowLeft);
    EXPECT_TRUE(t.S.Errors.empty());
  }
}

// Where SendData would not send at once, SendDataFrom declines and never
// calls its fill: bytes cached before (they go first), a window used up,
// a key exchange, or a host with no room.
TEST(SSHChannelSend, DataIsNotFilledIntoPacketsWhereSendDataWouldWait) {
  struct TCase {
    const char* Name;
    std::function<void(TInPlaceSession&, TKvSSHTunnelConnection*)> Set;
  };
  // 50000 cached bytes exceed the 40000 window; 40000 bytes use it up exactly; the other cases
  // begin an exchange, give no room, or send the EOF first.
  const TCase cases[] = {
      {"bytes cached",
       [](TInPlaceSession&, TKvSSHTunnelConnection* C) {
         ByteArray more = Pattern(50000);
         C->SendData(more.data(), more.size());
       }},
      {"window used up",
       [](TInPlaceSession&, TKvSSHTunnelConnection* C) {
         ByteArray all = Pattern(40000);
         C->SendData(all.data(), all.size());
       }},
      {"key exchange", [](TInPlaceSession& T, TKvSSHTunnelConnection*) { T.Server(KexInitPayload(TypicalServerLists())); }},
      {"no room", [](TInPlaceSession& T, TKvSSHTunnelConnection*) {
         T.C.OnSendPlace = [](TKvSSHClass*, int) -> uint8_t* { return nullptr; };
       }},
      {"after the EOF", [](TInPlaceSession&, TKvSSHTunnelConnection* C) { C->SendEOF(); }},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TInPlaceSession t;
    TKvSSHTunnelConnection* c = t.OpenChannel(300, 40000, 16384);
    ASSERT_TRUE(c);
    tc.Set(t, c);
    // What the setup itself sent is cleared so only a later CHANNEL_DATA would show.
    t.Sent();
    bool called = false;
    ptrdiff_t filled = 0;
    // SendDataFrom must return false without ever calling the fill.
    EXPECT_FALSE(c->SendDataFrom(10000, [&](const iovec*, int) -> ptrdiff_t {
      called = true;
      return 0;
    }, filled));
    EXPECT_FALSE(called);
    EXPECT_TRUE(DataSizes(t.Sent()).empty());
  }
}

// ---- Receiving ----

TEST(SSHChannelReceive, WindowRefillGoesOutBeforeDelivery) {
  TChannelSession t;
  TKvSSHTunnelConnection* c = t.OpenChannel(7);
  std::vector<size_t> outAtDelivery;
  ByteArray got;
  c->OnData = [&](TKvSSHTunnelConnection*, const uint8_t* b, int n) {
    // Records how many messages were out when OnData ran, to compare with the count after the
    // message is handled.
    outAtDelivery.push_back(t.S.Out.size());
    got.insert(got.end(), b, b + n);
  };
  t.Server(srv::Data(1, Pattern(100)));
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type(), SSH_MSG_CHANNEL_WINDOW_ADJUST);
  TKvSSHReader r = sent[0].Fields();
  EXPECT_EQ(r.UInt32(), 7u);
  // The refill grants the default window of 2048000.
  EXPECT_EQ(r.UInt32(), 2048000u);
  // LocalWindow counts from 0 after the open: 100 bytes take it to -100, then the refill adds
  // 2048000.
  EXPECT_EQ(c->LocalWindow(), -100 + 2048000);
  ASSERT_EQ(outAtDelivery.size(), 1u);
  EXPECT_EQ(outAtDelivery[0], t.S.Out.size()) << "the adjustment was out before OnData ran";
  EXPECT_EQ(got, Pattern(100));

  // From 2500, 1000 bytes leave 1500, below the low mark, so a refill follows; the next 1000 leave
  // plenty, so none does.
  c->SetLocalWindow(2500);
  t.Server(srv::Data(1, Pattern(1000)));
  EXPECT_EQ(c->LocalWindow(), 1500 + 2048000);
  EXPECT_EQ(t.SentTypes(), std::vector<uint8_t>{SSH_MSG_CHANNEL_WINDOW_ADJUST});
  t.Server(srv::Data(1, Pattern(1000)));
  EXPECT_TRUE(t.Sent().empty()) << "no refill while the window is above the low mark";

  // Extended data: its own event and type code, the same window.
  uint32_t type = 0;
  ByteArray ext;
  c->OnExtendedData = [&](TKvSSHTunnelConnection* s, const uint8_t* b, int n) {
    // The extended type code is read from the client-side connection class.
    type = static_cast<TKvSSHClientTunnelConnection*>(s)->ExtendedDataType();
    ext.assign(b, b + n);
  };
  int32_t before = c->LocalWindow();
  t.Server(srv::ExtData(1, 1, BytesOf("err")));
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(ext, BytesOf("err"));
  // Extended data is charged to the same window: three bytes.
  EXPECT_EQ(c->LocalWindow(), before - 3);
}

TEST(SSHChannelReceive, HeldWindowIsNotRefilledUntilReleased) {
  TChannelSession t;
  TKvSSHTunnelConnection* c = t.OpenChannel(7);
  // Held before any data arrives, so nothing has been refilled yet.
  c->SetReceiveHeld(true);
  size_t delivered = 0;
  c->OnData = [&](TKvSSHTunnelConnection*, const uint8_t*, int n) { delivered += size_t(n); };
  EXPECT_EQ(c->ReceiveWindow(), 32768u) << "the window announced at the open";
  t.Server(srv::Data(1, Pattern(16000)));
  t.Server(srv::Data(1, Pattern(16000)));
  EXPECT_TRUE(t.Sent().empty()) << "no refill while held";
  EXPECT_EQ(delivered, 32000u) << "data inside the announced window is still delivered";
  EXPECT_EQ(c->LocalWindow(), -32000);
  // 32768 announced minus 32000 received leaves 768.
  EXPECT_EQ(c->ReceiveWindow(), 768u);
  // The release sends the refill held back, adding 2048000 to both counts.
  c->SetReceiveHeld(false);
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type(), SSH_MSG_CHANNEL_WINDOW_ADJUST);
  EXPECT_EQ(c->LocalWindow(), -32000 + 2048000);
  EXPECT_EQ(c->ReceiveWindow(), 768u + 2048000u);
  c->SetReceiveHeld(false);
  EXPECT_TRUE(t.Sent().empty()) << "released again above the low mark: nothing";
  EXPECT_TRUE(t.S.Errors.empty());
}

// A server that goes on sending into a held window (or past any window)
// breaks the protocol: the connection ends before the bytes are taken.
TEST(SSHChannelReceive, DataBeyondTheWindowEndsTheConnection) {
  // Data and extended data both count against the window, so both run.
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended data" : "data");
    auto message = [&](size_t Size) {
      return extended ? srv::ExtData(1, 1, Pattern(Size)) : srv::Data(1, Pattern(Size));
    };
    TChannelSession t;
    TKvSSHTunnelConnection* c = t.OpenChannel(7);
    c->SetReceiveHeld(true);
    size_t delivered = 0;
    c->OnData = [&](TKvSSHTunnelConnection*, const uint8_t*, int n) { delivered += size_t(n); };
    c->OnExtendedData = c->OnData;
    // 32767 + 1 bytes use the 32768 window exactly without error; one more byte is past it.
    t.Server(message(32767));
    t.Server(message(1));  // the window exactly
    EXPECT_TRUE(t.S.Errors.empty());
    EXPECT_EQ(c->ReceiveWindow(), 0u);
    t.Server(message(1));
    EXPECT_EQ(t.S.Errors, std::vector<int>{6});
    // The byte past the window is never delivered; the connection ended first.
    EXPECT_EQ(delivered, 32768u);
    EXPECT_FALSE(t.C.Active());
    EXPECT_FALSE(t.Closed.empty());
  }
  // Past a window that was refilled: what the adjustments granted counts.
  TChannelSession t;
  TKvSSHTunnelConnection* c = t.OpenChannel(7);
  // Each refill now grants 50000.
  t.C.SetDefaultWindowSize(50000);
  t.Server(srv::Data(1, Pattern(100)));  // refilled at once: 32668 + 50000 left
  EXPECT_EQ(c->ReceiveWindow(), 32668u + 50000u);
  c->SetReceiveHeld(true);
  // Exactly what the announced window and one refill left is still allowed while held.
  t.Server(srv::Data(1, Pattern(32668 + 50000)));
  EXPECT_TRUE(t.S.Errors.empty());
  t.Server(srv::Data(1, Pattern(1)));
  EXPECT_EQ(t.S.Errors, std::vector<int>{6});
}

TEST(SSHChannelReceive, MalformedDataEndsTheConnection) {
  struct Case {
    const char* Name;
    ByteArray Payload;
  };
  // Builds a message of the given type with the uint32 fields in order and Tail bytes of 0xAB, so
  // a length field can claim more than follows.
  auto raw = [](uint8_t Msg, std::initializer_list<uint32_t> Ints, size_t Tail) {
    TKvSSHWriter w(Msg);
    for (uint32_t v : Ints) w.UInt32(v);
    w.Raw(ByteArray(Tail, 0xAB));
    return w.Take();
  };
  // "length past the message" claims 11 bytes with 10 following; the top-bit cases claim lengths
  // at or above 0x80000000; the last case addresses 7, the remote number, instead of the local 1.
  const Case cases[] = {
      {"length past the message", raw(SSH_MSG_CHANNEL_DATA, {1, 11}, 10)},
      {"length with the top bit set", raw(SSH_MSG_CHANNEL_DATA, {1, 0xFFFFFFF0u}, 10)},
      {"extended length past the message", raw(SSH_MSG_CHANNEL_EXTENDED_DATA, {1, 1, 11}, 10)},
      {"extended length with the top bit set", raw(SSH_MSG_CHANNEL_EXTENDED_DATA, {1, 1, 0x80000000u}, 4)},
      {"data for an unknown channel", srv::Data(9, Pattern(4))},
      {"EOF for an unknown channel", srv::Eof(9)},
      {"data without its length", raw(SSH_MSG_CHANNEL_DATA, {1}, 2)},
      // Messages for a channel number the client never opened.
      {"confirmation of an unknown channel", srv::Confirm(77, 1, 65536, 32768)},
      {"second confirmation of a channel", srv::Confirm(1, 901, 5, 5)},
      {"window adjustment for an unknown channel", srv::Adjust(55, 10)},
      {"CLOSE for an unknown channel", srv::Close(9)},
      {"data for the server's number of the channel", srv::Data(7, Pattern(4))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TChannelSession t;
    TKvSSHTunnelConnection* c = t.OpenChannel(7);
    int delivered = 0;
    c->OnData = [&](TKvSSHTunnelConnection*, const uint8_t*, int) { ++delivered; };
    c->OnExtendedData = c->OnData;
    // Every case ends the connection with error 6 before any byte reaches the channel's events,
    // and the channel is dropped with a close notice.
    t.Server(tc.Payload);
    EXPECT_EQ(t.S.Errors, std::vector<int>{6});
    EXPECT_EQ(delivered, 0);
    EXPECT_FALSE(t.C.Active());
    EXPECT_FALSE(t.Closed.empty()) << "the channel's user hears of the end";
    EXPECT_TRUE(t.C.Channels().empty());
  }
  // A channel opened and not yet confirmed takes no data, window or close.
  for (const ByteArray& payload : {srv::Adjust(1, 10), srv::Data(1, Pattern(4)), srv::Close(1)}) {
    TChannelSession t;
    t.Forward.Open();
    t.Server(payload);
    EXPECT_EQ(t.S.Errors, std::vector<int>{6});
    EXPECT_FALSE(t.C.Active());
  }
}

// ---- Closing ----

TEST(SSHChannelClose, ClientCloseWithAndWithoutFlush) {
  TChannelSession t;
  // Window 5000: of 10000 bytes 5000 go and 5000 stay cached.
  TKvSSHTunnelConnection* c = t.OpenChannel(7, 5000);
  std::vector<uint8_t> notices;
  c->OnClose = [&](TKvSSHTunnelConnection*, uint8_t type) { notices.push_back(type); };
  ByteArray data = Pattern(10000);
  c->SendData(data.data(), data.size());
  t.Sent();
  ASSERT_EQ(c->SendCacheLength(), 5000u);
  // Close(true) waits for the cache: nothing is sent and no notice is given until the window lets
  // the last bytes go.
  c->Close(true);
  EXPECT_TRUE(t.Sent().empty());
  EXPECT_TRUE(notices.empty()) << "the notice waits for the cache";
  EXPECT_TRUE(c->CloseWhenSent());
  // The 8000 grant covers the 5000 cached bytes; DATA, EOF and CLOSE then go out in that order and
  // the first notice, type 0, fires.
  t.Server(srv::Adjust(1, 8000));
  auto sent = t.Sent();
  std::vector<uint8_t> types;
  for (auto& m : sent) types.push_back(m.Type());
  EXPECT_EQ(types, (std::vector<uint8_t>{SSH_MSG_CHANNEL_DATA, SSH_MSG_CHANNEL_EOF, SSH_MSG_CHANNEL_CLOSE}));
  EXPECT_EQ(DataOf(sent).size(), 5000u);
  EXPECT_EQ(notices, std::vector<uint8_t>{0});
  EXPECT_EQ(t.Closed.size(), 1u);
  EXPECT_EQ(t.C.Channels().size(), 1u) << "listed until the server's CLOSE";
  // Data after the close is dropped.
  c->SendData(data.data(), 10);
  EXPECT_TRUE(t.Sent().empty()) << "nothing after the close";
  t.Server(srv::Close(1));
  EXPECT_TRUE(t.Sent().empty()) << "the client had sent its CLOSE";
  EXPECT_EQ(notices, (std::vector<uint8_t>{0, 0})) << "second notice when the server's CLOSE drops it";
  EXPECT_TRUE(t.C.Channels().empty());
  EXPECT_EQ(t.Forward.ConnectionCount(), 0);

  // Without flush the cache is dropped and the close goes out at once.
  TChannelSession u;
  // Window 100: most of the 10000 bytes are cached when Close(false) runs.
  TKvSSHTunnelConnection* d = u.OpenChannel(7, 100);
  d->SendData(data.data(), data.size());
  u.Sent();
  d->Close(false);
  EXPECT_EQ(u.SentTypes(), (std::vector<uint8_t>{SSH_MSG_CHANNEL_EOF, SSH_MSG_CHANNEL_CLOSE}));
  EXPECT_EQ(u.Closed.size(), 1u);
  // Even a large grant sends nothing, since the cache was dropped.
  u.Server(srv::Adjust(1, 100000));
  EXPECT_TRUE(u.Sent().empty());
  d->Close(false);
  EXPECT_EQ(u.Closed.size(), 1u) << "closing twice gives one notice";
}

// A CLOSE from the server is answered with the client's CLOSE to remote 7, one notice, and the
// channel leaves the table.
TEST(SSHChannelClose, ServerCloseIsAnsweredAndDrops) {
  TChannelSession t;
  TKvSSHTunnelConnection* c = t.OpenChannel(7);
  std::vector<uint8_t> notices;
  c->OnClose = [&](TKvSSHTunnelConnection*, uint8_t type) { notices.push_back(type); };
  t.Server(srv::Close(1));
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type(), SSH_MSG_CHANNEL_CLOSE);
  EXPECT_EQ(sent[0].Recipient(), 7u);
  EXPECT_EQ(notices, std::vector<uint8_t>{0});
  EXPECT_EQ(t.Closed.size(), 1u);
  EXPECT_TRUE(t.C.Channels().empty());
}

TEST(SSHChannelClose, ServerEOFSendsWhatIsHeldFirst) {
  TChannelSession t;
  // Window 1000: 1000 of 6000 bytes go and 5000 wait.
  TKvSSHTunnelConnection* c = t.OpenChannel(7, 1000);
  ByteArray data = Pattern(6000);
  c->SendData(data.data(), data.size());
  t.Sent();
  ASSERT_EQ(c->SendCacheLength(), 5000u);
  t.Server(srv::Eof(1));
  EXPECT_TRUE(c->EOFReceived());
  EXPECT_TRUE(t.Sent().empty()) << "the close waits for the cached bytes";
  EXPECT_FALSE(c->CloseSent());
  // 3000 of the 5000 go now; the second 3000 grant carries the last 2000 and then EOF and CLOSE.
  t.Server(srv::Adjust(1, 3000));
  EXPECT_EQ(DataOf(t.Sent()).size(), 3000u);
  t.Server(srv::Adjust(1, 3000));
  auto sent = t.Sent();
  std::vector<uint8_t> types;
  for (auto& m : sent) types.push_back(m.Type());
  EXPECT_EQ(types, (std::vector<uint8_t>{SSH_MSG_CHANNEL_DATA, SSH_MSG_CHANNEL_EOF, SSH_MSG_CHANNEL_CLOSE}));
  EXPECT_EQ(DataOf(sent).size(), 2000u);
  EXPECT_TRUE(t.Closed.empty()) << "the notice comes with the server's CLOSE";
  t.Server(srv::Close(1));
  EXPECT_EQ(t.Closed.size(), 1u);

  // Nothing held: EOF and CLOSE at once.
  TChannelSession u;
  u.OpenChannel(7);
  u.Server(srv::Eof(1));
  EXPECT_EQ(u.SentTypes(), (std::vector<uint8_t>{SSH_MSG_CHANNEL_EOF, SSH_MSG_CHANNEL_CLOSE}));
}

TEST(SSHChannelClose, HalfCloseSendsEOFAfterTheCacheAndKeepsReceiving) {
  TChannelSession t;
  // Window 1000: of 1500 bytes, 500 wait in the cache.
  TKvSSHTunnelConnection* c = t.OpenChannel(7, 1000);
  ByteArray data = Pattern(1500);
  c->SendData(data.data(), data.size());
  t.Sent();
  // SendEOF waits behind the 500 cached bytes and makes CanSend false at once.
  c->SendEOF();
  EXPECT_TRUE(t.Sent().empty());
  EXPECT_FALSE(c->CanSend());
  c->SendData(data.data(), 100);  // after the EOF: dropped
  EXPECT_EQ(c->SendCacheLength(), 500u);
  // The grant sends the 500 cached bytes, then the EOF.
  t.Server(srv::Adjust(1, 5000));
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].DataBytes(), ByteArray(data.begin() + 1000, data.end()));
  EXPECT_EQ(sent[1].Type(), SSH_MSG_CHANNEL_EOF);
  ByteArray got;
  c->OnData = [&](TKvSSHTunnelConnection*, const uint8_t* b, int n) { got.insert(got.end(), b, b + n); };
  t.Server(srv::Data(1, BytesOf("answer")));
  EXPECT_EQ(got, BytesOf("answer"));
  EXPECT_EQ(t.SentTypes(), std::vector<uint8_t>{SSH_MSG_CHANNEL_WINDOW_ADJUST}) << "the window still refills";
  c->Close(false);
  EXPECT_EQ(t.SentTypes(), std::vector<uint8_t>{SSH_MSG_CHANNEL_CLOSE}) << "no second EOF";
  // An EOF from the server after the client's CLOSE needs no answer.
  t.Server(srv::Eof(1));
  EXPECT_TRUE(t.Sent().empty());
}

TEST(SSHChannelClose, CloseBeforeConfirmationIsSentWhenConfirmed) {
  TChannelSession t;
  int data = 0;
  t.Forward.Open(&data);
  t.Sent();
  TKvSSHTunnelConnection* c = t.C.Channels()[0];
  // Closed before confirmation: the notice fires now, but there is no remote number to send to.
  c->Close(false);
  EXPECT_EQ(t.Closed.size(), 1u) << "the notice comes at once";
  EXPECT_TRUE(t.Sent().empty()) << "nothing to send to before the confirmation";
  EXPECT_EQ(t.C.Channels().size(), 1u);
  // The confirmation sends the deferred EOF and CLOSE to remote 44.
  t.Server(srv::Confirm(1, 44, 65536, 32768));
  EXPECT_TRUE(t.Opened.empty()) << "no open event for a channel already closed";
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Type(), SSH_MSG_CHANNEL_EOF);
  EXPECT_EQ(sent[1].Type(), SSH_MSG_CHANNEL_CLOSE);
  EXPECT_EQ(sent[1].Recipient(), 44u);
  // The server's CLOSE then drops it from the table.
  t.Server(srv::Close(1));
  EXPECT_TRUE(t.C.Channels().empty());

  // Refused after it was closed: no error for a user already gone.
  TChannelSession u;
  u.Forward.Open(&data);
  u.C.Channels()[0]->Close(false);
  // The refusal of a channel already closed drops it without a tunnel error.
  u.Server(srv::Failure(1, 2, ""));
  EXPECT_TRUE(u.TunnelErrors.empty());
  EXPECT_TRUE(u.C.Channels().empty());
}

// A server DISCONNECT reaches both the open and the opening channel.
TEST(SSHChannelClose, ConnectionEndReachesEveryChannel) {
  TChannelSession t;
  TKvSSHTunnelConnection* open = t.OpenChannel(7);
  ASSERT_TRUE(open);
  t.Forward.Open();  // still opening
  t.Sent();
  TKvSSHWriter d(SSH_MSG_DISCONNECT);
  d.UInt32(11).String("bye").String("");
  t.Server(d.Take());
  EXPECT_EQ(t.Closed.size(), 2u) << "open and opening channels alike";
  EXPECT_TRUE(t.C.Channels().empty());
  EXPECT_EQ(t.Forward.ConnectionCount(), 0);
  EXPECT_TRUE(t.Sent().empty()) << "nothing is sent to a server that has gone";

  // The client's own close: EOF and CLOSE for each open channel, then the
  // DISCONNECT.
  TChannelSession u;
  u.OpenChannel(7);
  u.OpenChannel(8);
  u.C.Close(false);
  EXPECT_EQ(u.SentTypes(), (std::vector<uint8_t>{SSH_MSG_CHANNEL_EOF, SSH_MSG_CHANNEL_CLOSE, SSH_MSG_CHANNEL_EOF,
                                                 SSH_MSG_CHANNEL_CLOSE, SSH_MSG_DISCONNECT}));
  EXPECT_TRUE(u.C.Channels().empty());
  EXPECT_EQ(u.Closed.size(), 4u) << "the close and the drop";
}

// With SetCloseIfNoActiveTunnels the session ends when its last channel closes, and not before.
TEST(SSHChannelClose, CloseIfNoActiveTunnelsEndsWithTheLastChannel) {
  TChannelSession t;
  t.C.SetCloseIfNoActiveTunnels(true);
  t.OpenChannel(7);
  t.OpenChannel(8);
  t.Server(srv::Close(1));
  EXPECT_TRUE(t.C.Active());
  t.Server(srv::Close(2));
  EXPECT_FALSE(t.C.Active());
  EXPECT_EQ(t.S.Closed, 1);
}

// ---- Lifetime ----

TEST(SSHChannelLifetime, DroppedInsideItsOwnEvent) {
  // The connection ends from inside a data event and from inside a send:
  // the channel being used is freed only once that use is over.
  {
    TChannelSession t;
    TKvSSHTunnelConnection* c = t.OpenChannel(7);
    int after = 0;
    // The session is closed from inside OnData: the channel stays a valid object until the event
    // returns, and its Client is null by then.
    c->OnData = [&](TKvSSHTunnelConnection* s, const uint8_t*, int) {
      t.C.Close(true);
      after = s->Client() == nullptr ? 1 : 2;  // still a valid object here
    };
    t.Server(srv::Data(1, Pattern(10)));
    EXPECT_EQ(after, 1);
    EXPECT_TRUE(t.C.Channels().empty());
  }
  {
    TChannelSession t;
    // Maximum packet 1000: the 5000 bytes would be five packets, but the close on the second send
    // ends the connection first.
    TKvSSHTunnelConnection* c = t.OpenChannel(7, 1u << 20, 1000);
    int sends = 0;
    t.C.OnSend = [&](TKvSSHClass*, const uint8_t*, int) {
      if (++sends == 2) t.C.Close(true);  // a write failure, say
    };
    ByteArray data = Pattern(5000);
    c->SendData(data.data(), data.size());
    EXPECT_EQ(sends, 4) << "two CHANNEL_DATA, then EOF and CLOSE of the closing; no more data";
    EXPECT_FALSE(t.C.Active());
    EXPECT_TRUE(t.C.Channels().empty());
  }
}

TEST(SSHChannelLifetime, DestroyingTheTunnelClosesItsChannels) {
  TChannelSession t;
  auto* tunnel = new TKvLocalPortForwardSSHTunnel();
  tunnel->SetTunnelList(&t.List);
  int closes = 0;
  tunnel->OnClose = [&](TKvCustomSSHTunnel*, TKvSSHTunnelConnection*) { ++closes; };
  // Two channels open; only the first is confirmed, as remote 70.
  tunnel->Open();
  tunnel->Open();
  t.Sent();
  t.Server(srv::Confirm(1, 70, 65536, 32768));  // the second stays opening
  TKvSSHTunnelConnection* c = t.C.Channels()[0];
  bool channelNotice = false;
  c->OnClose = [&](TKvSSHTunnelConnection*, uint8_t) { channelNotice = true; };
  // Deleting the tunnel closes both channels: each gets the tunnel's close event, the confirmed
  // one sends EOF and CLOSE, and the opening one sends nothing yet.
  delete tunnel;
  EXPECT_EQ(closes, 2) << "each channel's user hears of it";
  EXPECT_TRUE(channelNotice);
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Type(), SSH_MSG_CHANNEL_EOF);
  EXPECT_EQ(sent[1].Type(), SSH_MSG_CHANNEL_CLOSE);
  EXPECT_EQ(sent[1].Recipient(), 70u);
  ASSERT_EQ(t.C.Channels().size(), 2u) << "the server may still send to them";
  EXPECT_EQ(t.C.Channels()[0]->Tunnel(), nullptr);
  // Data for the first still gets a window refill; confirming the second sends its deferred EOF
  // and CLOSE.
  t.Server(srv::Data(1, Pattern(10)));
  t.Server(srv::Confirm(2, 71, 65536, 32768));
  EXPECT_EQ(t.SentTypes(), (std::vector<uint8_t>{SSH_MSG_CHANNEL_WINDOW_ADJUST, SSH_MSG_CHANNEL_EOF,
                                                 SSH_MSG_CHANNEL_CLOSE}));
  t.Server(srv::Close(1));
  t.Server(srv::Close(2));
  EXPECT_TRUE(t.C.Channels().empty());
  EXPECT_TRUE(t.S.Errors.empty());
}

// After the session is closed, sending on a channel and opening a tunnel each report an error
// instead of sending.
TEST(SSHChannelLifetime, NotConnectedSendsNothing) {
  TChannelSession t;
  t.OpenChannel(7);
  t.C.Close(true);
  EXPECT_TRUE(t.C.Channels().empty());
  // Errors from the close itself are cleared so only the errors of the calls below are checked.
  t.S.Errors.clear();
  t.C.SendChannelData(7, Pattern(10).data(), 10);
  EXPECT_EQ(t.S.Errors, std::vector<int>{222});
  t.Forward.Open();
  EXPECT_EQ(t.TunnelErrors.back().first, 702);
}

}  // namespace

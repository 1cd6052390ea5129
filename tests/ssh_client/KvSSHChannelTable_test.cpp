// The channel table: lookup by local and remote number through every
// change a channel goes through, numbers given twice, the numbering, a walk
// over the channels whose callback drops or opens channels, and the same
// through the client against the scripted server.
#include <gtest/gtest.h>

#include <algorithm>

#include "ssh_client/KvSSHChannelTable.h"
#include "tests/ssh_client/ChannelScript.h"

namespace {

// The connection of a bare table: nothing is sent anywhere.
class TQuietContext : public TKvSSHChannelContext {
 public:
  TKvSSHServerQuirks Quirks;
  bool ChannelsRunning() const override { return true; }
  void FailChannels(int, const std::string&) override {}
  void SendChannelMessage(const TKvSSHWriter&) override {}
  void SendChannelPayload(uint32_t, const uint8_t*, size_t) override {}
  bool ChannelSendHeld() const override { return false; }
  int ChannelMinWindowSize() const override { return 2048; }
  int ChannelDefaultWindowSize() const override { return 2048000; }
  const TKvSSHServerQuirks& ChannelQuirks() const override { return Quirks; }
  uint32_t ChannelSessionMaxPacket() const override { return 32768; }
  TKvSSHTunnelList* ChannelTunnels() const override { return nullptr; }
  void ChannelTunnelError(TKvCustomSSHTunnel*, int, void*) override {}
  void ChannelRefusalText(const ByteArray&) override {}
  ByteArray ChannelTextToWire(const std::string& Text) override { return BytesOf(Text); }
  std::string ChannelWireToText(const ByteArray& Bytes) override { return StringOf(Bytes); }
  void LastChannelDropped() override {}
};

class TQuietHost : public TKvSSHChannelHost {
 public:
  void ChannelSendData(uint32_t, const uint8_t*, size_t) override {}
  void ChannelSendEOF(uint32_t) override {}
  void ChannelSendClose(uint32_t) override {}
  void ChannelSendWindowAdjust(uint32_t, uint32_t) override {}
  bool ChannelSendHeld() const override { return false; }
  int ChannelMinWindowSize() const override { return 0; }
  int ChannelDefaultWindowSize() const override { return 0; }
  void ChannelClose(TKvSSHTunnelConnection* Channel, bool Flush) override { Channel->CloseOut(Flush); }
};

struct TBareTable {
  TKvSharedResource Lock;
  TQuietContext Context;
  TQuietHost Host;
  TKvSSHChannelTable Table{nullptr, Lock, Context};

  TKvSSHTunnelConnection* Add(uint32_t Local) { return Table.Add(Host, Local, nullptr, 32768, nullptr); }
  TKvSSHTunnelConnection* Confirmed(uint32_t Local, uint32_t Remote) {
    TKvSSHTunnelConnection* c = Add(Local);
    c->ServerConfirmed(Remote, 65536, 32768);
    return c;
  }
  void Remove(TKvSSHTunnelConnection* Channel) {
    Table.Unlink(Channel);
    Channel->Free();
  }
};

// ---- Lookup ----

TEST(SSHChannelTable, FindsEachChannelByItsNumbersThroughEveryChange) {
  TBareTable t;
  TKvSSHTunnelConnection* a = t.Add(1);
  TKvSSHTunnelConnection* b = t.Add(2);
  EXPECT_EQ(t.Table.Find(1), a);
  EXPECT_EQ(t.Table.Find(2), b);
  EXPECT_EQ(t.Table.FindOpen(1), nullptr) << "not confirmed yet";
  EXPECT_EQ(t.Table.FindByRemote(SSH_CHANNEL_UNASSIGNED), nullptr) << "an opening channel has no remote number";

  a->ServerConfirmed(500, 65536, 32768);
  EXPECT_EQ(t.Table.FindOpen(1), a);
  EXPECT_EQ(t.Table.FindByRemote(500), a);

  // Numbers set from outside move the channel in the indexes.
  a->SetLocalChannel(9);
  a->SetRemoteChannel(600);
  b->SetRemoteChannel(700);  // not confirmed: still not known by it
  EXPECT_EQ(t.Table.Find(1), nullptr);
  EXPECT_EQ(t.Table.Find(9), a);
  EXPECT_EQ(t.Table.FindByRemote(500), nullptr);
  EXPECT_EQ(t.Table.FindByRemote(600), a);
  EXPECT_EQ(t.Table.FindByRemote(700), nullptr);
  b->ServerConfirmed(701, 65536, 32768);
  EXPECT_EQ(t.Table.FindByRemote(701), b);

  t.Remove(a);
  EXPECT_EQ(t.Table.Find(9), nullptr);
  EXPECT_EQ(t.Table.FindByRemote(600), nullptr);
  EXPECT_EQ(t.Table.Channels(), std::vector<TKvSSHTunnelConnection*>{b});

  // A channel freed by other code leaves the table too.
  delete b;
  EXPECT_TRUE(t.Table.Empty());
  EXPECT_EQ(t.Table.Find(2), nullptr);
  EXPECT_EQ(t.Table.FindByRemote(701), nullptr);
}

TEST(SSHChannelTable, ANumberTwiceFindsTheChannelListedFirst) {
  // A server that confirms two channels with one number: the list's order
  // decides, whichever was confirmed first.
  TBareTable t;
  TKvSSHTunnelConnection* first = t.Add(1);
  TKvSSHTunnelConnection* second = t.Confirmed(2, 5);
  EXPECT_EQ(t.Table.FindByRemote(5), second);
  first->ServerConfirmed(5, 65536, 32768);
  EXPECT_EQ(t.Table.FindByRemote(5), first);
  t.Remove(first);
  EXPECT_EQ(t.Table.FindByRemote(5), second);

  // The same for local numbers set from outside.
  TKvSSHTunnelConnection* third = t.Add(3);
  third->SetLocalChannel(2);
  EXPECT_EQ(t.Table.Find(2), second);
  t.Remove(second);
  EXPECT_EQ(t.Table.Find(2), third);
}

TEST(SSHChannelTable, ManyChannelsEachFoundByItsNumbers) {
  TBareTable t;
  constexpr uint32_t kCount = 5000;
  std::vector<TKvSSHTunnelConnection*> channels;
  for (uint32_t i = 0; i < kCount; ++i) channels.push_back(t.Confirmed(t.Table.NextNumber(true), 3 * (kCount - i)));
  // Every other one goes; the rest must still be found, the gone ones not.
  for (uint32_t i = 0; i < kCount; i += 2) t.Remove(channels[i]);
  for (uint32_t i = 0; i < kCount; ++i) {
    const bool kept = i % 2 == 1;
    EXPECT_EQ(t.Table.Find(i + 1), kept ? channels[i] : nullptr) << i;
    EXPECT_EQ(t.Table.FindByRemote(3 * (kCount - i)), kept ? channels[i] : nullptr) << i;
  }
  EXPECT_EQ(t.Table.Channels().size(), size_t(kCount / 2));
  EXPECT_TRUE(std::is_sorted(t.Table.Channels().begin(), t.Table.Channels().end(),
                             [](auto* x, auto* y) { return x->LocalChannel() < y->LocalChannel(); }))
      << "the list keeps the order of the opens";
}

// ---- Numbers ----

TEST(SSHChannelTable, Numbering) {
  struct Case {
    const char* Name;
    int Counter;
    bool RestartWhenEmpty;
    std::vector<uint32_t> Listed;
    uint32_t Want;
  };
  const Case cases[] = {
      {"first of a connection", 0, true, {}, 1},
      {"restart once none is listed", 7, true, {}, 1},
      {"a session channel goes on", 7, false, {}, 8},
      {"a quirk's start of -1", -1, false, {}, 0},
      {"a quirk's start of 1", 1, false, {}, 2},
      {"goes on while channels are listed", 2, true, {1, 2}, 3},
      {"passes over numbers in use", 0, false, {1, 2, 4}, 3},
      {"passes over the unassigned number", int(0xFFFFFFFEu), false, {}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TBareTable t;
    for (uint32_t n : tc.Listed) t.Add(n);
    t.Table.SetCounter(tc.Counter);
    EXPECT_EQ(t.Table.NextNumber(tc.RestartWhenEmpty), tc.Want);
    EXPECT_EQ(uint32_t(t.Table.Counter()), tc.Want);
  }
}

// ---- Walks ----

TEST(SSHChannelTable, AWalkWhoseCallbackDropsAndOpensChannels) {
  TBareTable t;
  TKvSSHTunnelConnection* a = t.Confirmed(1, 10);
  TKvSSHTunnelConnection* b = t.Confirmed(2, 20);
  TKvSSHTunnelConnection* c = t.Confirmed(3, 30);
  TKvSSHTunnelConnection* added = nullptr;
  std::vector<TKvSSHTunnelConnection*> visited;
  t.Table.ForEach([&](TKvSSHTunnelConnection* x) {
    visited.push_back(x);
    if (x == a) {
      t.Remove(b);  // not visited, and not freed before the walk ends
      added = t.Add(4);
    }
  });
  EXPECT_EQ(visited, (std::vector<TKvSSHTunnelConnection*>{a, c})) << "only channels listed at the start and still";
  EXPECT_EQ(t.Table.Channels(), (std::vector<TKvSSHTunnelConnection*>{a, c, added}));
  EXPECT_EQ(t.Table.FindByRemote(20), nullptr);
}

// ---- Through the client ----

TEST(SSHChannelTable, AHandlerThatOpensAChannelWhileTheServerLeaves) {
  // The server's DISCONNECT tells every channel; a handler that opens a
  // channel then must not disturb the walk over the others.
  TChannelSession t;
  TKvSSHTunnelConnection* first = t.OpenChannel(7);
  TKvSSHTunnelConnection* second = t.OpenChannel(8);
  ASSERT_TRUE(first && second);
  int opens = 0;
  first->OnStateChange = [&](TKvSSHTunnelConnection*, const std::string& Transition) {
    if (Transition != "in: close received") return;
    for (; opens < 3; ++opens) t.Forward.Open();
  };
  bool secondTold = false;
  second->OnStateChange = [&](TKvSSHTunnelConnection* c, const std::string&) { secondTold = c->CloseReceived(); };
  t.Sent();
  TKvSSHWriter d(SSH_MSG_DISCONNECT);
  d.UInt32(11).String("bye").String("");
  t.Server(d.Take());
  EXPECT_TRUE(secondTold);
  EXPECT_FALSE(t.C.Active());
  EXPECT_TRUE(t.C.Channels().empty());
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(t.Closed.size(), 5u) << "every channel, the ones opened meanwhile too";
}

TEST(SSHChannelTable, NumbersGivenAgainNameTheNewChannel) {
  TChannelSession t;
  TKvSSHTunnelConnection* old = t.OpenChannel(100);
  ASSERT_TRUE(old);
  t.Server(srv::Close(1));
  t.Sent();
  ASSERT_TRUE(t.C.Channels().empty());

  // The same local number (numbering starts again) and the same remote
  // number from the server.
  TKvSSHTunnelConnection* fresh = t.OpenChannel(100);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->LocalChannel(), 1u);
  EXPECT_EQ(t.C.FindChannel(1), fresh);
  EXPECT_EQ(t.C.FindChannelByRemote(100), fresh);
  ByteArray got;
  fresh->OnData = [&](TKvSSHTunnelConnection*, const uint8_t* b, int n) { got.insert(got.end(), b, b + n); };
  t.Server(srv::Data(1, BytesOf("to the new one")));
  EXPECT_EQ(got, BytesOf("to the new one"));
  t.Sent();
  fresh->SendData(got.data(), got.size());
  auto sent = t.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Recipient(), 100u);
  EXPECT_TRUE(t.S.Errors.empty());
}

}  // namespace

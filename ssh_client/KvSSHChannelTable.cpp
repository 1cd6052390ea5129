// The channel table's own part: the list and its indexes by number, the
// numbering, the channels' lifetime, and what it does to every channel.
#include "ssh_client/KvSSHChannelTable.h"

#include <algorithm>

#include "ssh_client/KvSSHTunnels.h"

TKvSSHChannelTable::TKvSSHChannelTable(TKvSSHClient* Owner, TKvSharedResource& Lock, TKvSSHChannelContext& Context)
    : FOwner(Owner), FLock(Lock), FContext(Context) {}

// Channels are freed from the back after Unlink takes each out of the indexes and detaches it;
// unlike Drop, no DoClose notice runs here.
TKvSSHChannelTable::~TKvSSHChannelTable() {
  while (!FList.empty()) {
    TKvSSHTunnelConnection* c = FList.back();
    Unlink(c);
    c->Free();
  }
}

// ---- Lookup ----

TKvSSHTunnelConnection* TKvSSHChannelTable::First(const TIndex& Index, uint32_t Number) {
  // Several channels may share a number; the one added earliest (lowest Order) wins. For example,
  // two entries under remote number 5 with orders 3 and 7 give the channel of order 3.
  auto [from, to] = Index.equal_range(Number);
  const TEntry* first = nullptr;
  for (auto it = from; it != to; ++it)
    if (!first || it->second.Order < first->Order) first = &it->second;
  return first ? first->Channel : nullptr;
}

// Only the entry of this channel goes, so another channel listed under the same number stays
// findable.
void TKvSSHChannelTable::Erase(TIndex& Index, uint32_t Number, const TKvSSHTunnelConnection* Channel) {
  auto [from, to] = Index.equal_range(Number);
  for (auto it = from; it != to; ++it)
    if (it->second.Channel == Channel) {
      Index.erase(it);
      return;
    }
}

TKvSSHTunnelConnection* TKvSSHChannelTable::Find(uint32_t LocalChannel) const { return First(FByLocal, LocalChannel); }

TKvSSHTunnelConnection* TKvSSHChannelTable::FindOpen(uint32_t LocalChannel) const {
  TKvSSHTunnelConnection* c = Find(LocalChannel);
  return c && c->Confirmed() ? c : nullptr;
}

TKvSSHTunnelConnection* TKvSSHChannelTable::FindByRemote(uint32_t RemoteChannel) const {
  return First(FByRemote, RemoteChannel);
}

// The channel keeps its original Order under the new number, so its rank among duplicates does not
// change; a channel not in the table is ignored.
void TKvSSHChannelTable::LocalChanged(TKvSSHTunnelConnection* Channel, uint32_t Old) {
  auto it = FOrder.find(Channel);
  if (it == FOrder.end()) return;
  Erase(FByLocal, Old, Channel);
  FByLocal.emplace(Channel->LocalChannel(), TEntry{it->second, Channel});
}

// Old is erased only if the channel was confirmed, because only then was it listed by its remote
// number.
void TKvSSHChannelTable::RemoteChanged(TKvSSHTunnelConnection* Channel, bool WasConfirmed, uint32_t Old) {
  auto it = FOrder.find(Channel);
  if (it == FOrder.end()) return;
  if (WasConfirmed) Erase(FByRemote, Old, Channel);
  // Only a confirmed channel is known by its remote number.
  if (Channel->Confirmed()) FByRemote.emplace(Channel->RemoteChannel(), TEntry{it->second, Channel});
}

// ---- Numbers ----

uint32_t TKvSSHChannelTable::NextNumber(bool RestartWhenEmpty) {
  if (RestartWhenEmpty && FList.empty()) FCounter = 0;
  // The sum is taken in 64 bits so a counter at its int maximum does not overflow. Example:
  // FCounter 2 with channel 3 listed gives n = 3, which is taken, so n = 4 and FCounter becomes 4.
  uint32_t n = uint32_t(int64_t(FCounter) + 1);
  while (n == SSH_CHANNEL_UNASSIGNED || Find(n)) ++n;
  FCounter = int(n);
  return n;
}

void TKvSSHChannelTable::Reset() {
  FCounter = 0;
  FNextTunnelIndex = -1;
}

// ---- Lifetime ----

TKvSSHClientTunnelConnection* TKvSSHChannelTable::Add(TKvSSHChannelHost& Host, uint32_t Local,
                                                      TKvCustomSSHTunnel* Tunnel, uint32_t Window, void* Data) {
  auto* c = new TKvSSHClientTunnelConnection();
  c->Attach(FOwner, this, &Host, Local, Tunnel, Window);
  c->SetData(Data);
  // Orders only grow, which lets First rank duplicate numbers by age.
  const uint64_t order = FNextOrder++;
  FList.push_back(c);
  FOrder.emplace(c, order);
  FByLocal.emplace(Local, TEntry{order, c});
  if (Tunnel) Tunnel->AddConnection(c);
  return c;
}

void TKvSSHChannelTable::Unlink(TKvSSHTunnelConnection* Channel) {
  // Index entries go only for a listed channel; Detach runs either way.
  if (FOrder.erase(Channel) > 0) {
    FList.erase(std::find(FList.begin(), FList.end(), Channel));
    Erase(FByLocal, Channel->LocalChannel(), Channel);
    if (Channel->Confirmed()) Erase(FByRemote, Channel->RemoteChannel(), Channel);
  }
  Channel->Detach();
}

void TKvSSHChannelTable::Drop(TKvSSHTunnelConnection* Channel, bool KeepConnection) {
  if (Channel->Dropped()) return;
  {
    // DoClose may drop the channel itself; in that case it is neither unlinked nor freed a second
    // time here.
    TKvSSHChannelUse use(Channel);
    Channel->DoClose(Channel->CloseType());
    if (!use.Dropped()) {
      Unlink(Channel);
      Channel->Free();
    }
  }
  if (FList.empty() && !KeepConnection) FContext.LastChannelDropped();
}

void TKvSSHChannelTable::DropAll() {
  // The table is empty while the notices run: a handler finds no channel.
  std::vector<TKvSSHTunnelConnection*> channels = std::move(FList);
  // A moved-from vector is not promised to be empty, so it is cleared.
  FList.clear();
  FOrder.clear();
  FByLocal.clear();
  FByRemote.clear();
  for (TKvSSHTunnelConnection* c : channels) {
    if (c->Dropped()) continue;
    TKvSSHChannelUse use(c);
    c->DoClose(c->CloseType());
    if (!use.Dropped()) {
      // The indexes are already empty, so Detach is enough where Unlink would search them.
      c->Detach();
      c->Free();
    }
  }
}

// ---- Every channel ----

void TKvSSHChannelTable::Flush() {
  ForEach([this](TKvSSHTunnelConnection* c) {
    if (!Running() || !c->Confirmed()) return;
    // The qualified calls read the base class's CanSend, so DoCanSend fires only when sending
    // turns it from false to true.
    const bool could = c->TKvSSHTunnelConnection::CanSend();
    c->SendData(nullptr, 0);
    if (!c->Dropped() && !could && c->TKvSSHTunnelConnection::CanSend()) c->DoCanSend();
  });
}

void TKvSSHChannelTable::ConnectionGone(bool SSH1) {
  ForEach([SSH1](TKvSSHTunnelConnection* c) { c->ConnectionGone(SSH1); });
}

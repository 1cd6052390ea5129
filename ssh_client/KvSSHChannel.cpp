// The channel objects: their send cache, SendData / CanSend, Close, the
// half-close state and its transitions, the receive window with its hold.
#include "ssh_client/KvSSHChannel.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ssh_client/KvSSHChannelTable.h"
#include "ssh_client/KvSSHTunnels.h"

namespace {

// Saturates a 64-bit result into the int32_t range, so LocalWindow can go below zero without
// wrapping: -2147483000 less 1000 becomes INT32_MIN rather than a large positive value.
int32_t ClampWindow(int64_t V) {
  return int32_t(std::clamp<int64_t>(V, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Gives the words used by StateText and OnStateChange; "?" is returned only for a value outside
// the enumerators.
const char* OutText(TKvSSHTunnelConnection::TOut V) {
  using T = TKvSSHTunnelConnection::TOut;
  switch (V) {
    case T::Open: return "open";
    case T::EOFWanted: return "eof wanted";
    case T::EOFSent: return "eof sent";
    case T::CloseSent: return "close sent";
  }
  return "?";
}

const char* InText(TKvSSHTunnelConnection::TIn V) {
  using T = TKvSSHTunnelConnection::TIn;
  switch (V) {
    case T::Open: return "open";
    case T::EOFReceived: return "eof received";
    case T::CloseReceived: return "close received";
  }
  return "?";
}

const char* WaitText(TKvSSHTunnelConnection::TCloseWait V) {
  using T = TKvSSHTunnelConnection::TCloseWait;
  switch (V) {
    case T::None: return "none";
    case T::DrainAnswer: return "the cache, to answer the server's eof";
    case T::Drain: return "the cache";
    case T::Confirmation: return "the confirmation";
  }
  return "?";
}

}  // namespace

TKvSSHTunnelConnection::TKvSSHTunnelConnection() = default;

TKvSSHTunnelConnection::~TKvSSHTunnelConnection() {
  // Normally unlinked already; a channel freed by other code must not stay
  // listed anywhere.
  if (FTable)
    FTable->Destroyed(this);
  else if (FTunnel)
    FTunnel->RemoveConnection(this);
}

// The last use to end deletes a channel whose Free came while FUseCount was above zero.
TKvSSHChannelUse::~TKvSSHChannelUse() {
  if (--FChannel->FUseCount == 0 && FChannel->FFreeRequested) delete FChannel;
}

// ---- State ----

std::string TKvSSHTunnelConnection::StateText() const {
  // For example "out: eof sent, in: open, close waits for the cache"; the wait part appears only
  // when a close is waiting.
  std::string s = std::string("out: ") + OutText(FOut) + ", in: " + InText(FIn);
  if (FCloseWait != TCloseWait::None) s += std::string(", close waits for ") + WaitText(FCloseWait);
  return s;
}

// Only a real change is stored and reported, so setting the same half twice raises OnStateChange
// once.
void TKvSSHTunnelConnection::SetOut(TOut Value) {
  if (Value == FOut) return;
  FOut = Value;
  if (OnStateChange) OnStateChange(this, std::string("out: ") + OutText(Value));
}

void TKvSSHTunnelConnection::SetIn(TIn Value) {
  if (Value == FIn) return;
  FIn = Value;
  if (OnStateChange) OnStateChange(this, std::string("in: ") + InText(Value));
}

// The rank is the enumerator order: with Drain waiting, a DrainAnswer is ignored, while None is
// always taken and clears any wait.
void TKvSSHTunnelConnection::SetCloseWait(TCloseWait Value) {
  // A close decided before the confirmation stays so; a close the user asks
  // for outranks the answer to the server's EOF.
  if (Value != TCloseWait::None && Value < FCloseWait) return;
  if (Value == FCloseWait) return;
  FCloseWait = Value;
  if (OnStateChange) OnStateChange(this, std::string("close waits for ") + WaitText(Value));
}

// The table is told the previous number along with the channel, and only when the number changes.
void TKvSSHTunnelConnection::SetLocalChannel(uint32_t Value) {
  const uint32_t old = FLocalChannel;
  FLocalChannel = Value;
  if (FTable && old != Value) FTable->LocalChanged(this, old);
}

void TKvSSHTunnelConnection::SetRemoteChannel(uint32_t Value) {
  const uint32_t old = FRemoteChannel;
  FRemoteChannel = Value;
  if (FTable && old != Value) FTable->RemoteChanged(this, FConfirmed, old);
}

// Clearing goes back to EOFSent when the EOF already went out, else to Open; clearing while the
// out half is not CloseSent does nothing.
void TKvSSHTunnelConnection::SetCloseSent(bool Value) {
  if (Value)
    SetOut(TOut::CloseSent);
  else if (FOut == TOut::CloseSent)
    SetOut(FEOFWentOut ? TOut::EOFSent : TOut::Open);
}

void TKvSSHTunnelConnection::SetCloseReceived(bool Value) {
  if (Value)
    SetIn(TIn::CloseReceived);
  else if (FIn == TIn::CloseReceived)
    SetIn(TIn::Open);
}

// Clearing undoes only a Drain wait; a DrainAnswer or Confirmation wait stays.
void TKvSSHTunnelConnection::SetCloseWhenSent(bool Value) {
  if (Value)
    SetCloseWait(TCloseWait::Drain);
  else if (FCloseWait == TCloseWait::Drain)
    SetCloseWait(TCloseWait::None);
}

// ---- Send cache ----

void TKvSSHTunnelConnection::CacheAppend(const uint8_t* Buffer, size_t Size) {
  // The live bytes are moved to the front before the array grows, and growth is to at least
  // double. Size 8, start 5, end 8, appending 4: 3 bytes move to the front, end becomes 3, 7 fits,
  // and the new bytes go at 3.
  if (Size == 0) return;
  size_t live = FCacheEnd - FCacheStart;
  if (FCacheEnd + Size > FCache.size()) {
    if (FCacheStart > 0) {
      std::memmove(FCache.data(), FCache.data() + FCacheStart, live);
      FCacheStart = 0;
      FCacheEnd = live;
    }
    if (live + Size > FCache.size()) FCache.resize(std::max(live + Size, FCache.size() * 2));
  }
  std::memcpy(FCache.data() + FCacheEnd, Buffer, Size);
  FCacheEnd += Size;
}

// Count is capped at the live bytes; an emptied cache resets both ends to 0, so the next append
// needs no move.
void TKvSSHTunnelConnection::CacheDrop(size_t Count) {
  FCacheStart += std::min(Count, FCacheEnd - FCacheStart);
  if (FCacheStart == FCacheEnd) FCacheStart = FCacheEnd = 0;
}

// ---- Raisers ----

void TKvSSHTunnelConnection::DoData(const uint8_t* Buffer, int Size) {
  if (OnData) OnData(this, Buffer, Size);
}

void TKvSSHTunnelConnection::DoExtendedData(const uint8_t* Buffer, int Size) {
  if (OnExtendedData) OnExtendedData(this, Buffer, Size);
}

void TKvSSHTunnelConnection::DoClose(uint8_t ACloseType) {
  if (FTunnel) FTunnel->DoClose(this);
  if (OnClose) OnClose(this, ACloseType);
}

void TKvSSHTunnelConnection::DoCanSend() {
  if (OnCanSend) OnCanSend(this);
}

// Later calls only report whether the channel is still listed. The use keeps the object alive if
// the close handler drops or frees it.
bool TKvSSHTunnelConnection::NotifyClosed(uint8_t ACloseType) {
  if (FCloseNotified) return !FDropped;
  FCloseNotified = true;
  TKvSSHChannelUse use(this);
  DoClose(ACloseType);
  return !use.Dropped();
}

// ---- Operations of the channel's user ----

bool TKvSSHTunnelConnection::CanSend() { return Accepting() && SendCacheLength() < FRemoteWindow; }

// Without the table there is no lock to take and nothing to close.
void TKvSSHTunnelConnection::Close(bool FlushCachedData) {
  TKvSSHChannelTable* table = FTable;
  if (!table) return;  // dropped with its connection
  TKvExclusiveLock lock(table->Lock());
  TKvSSHChannelUse use(this);
  // With FlushCachedData and bytes cached, the notice is left to FinishDrained once the cache is
  // sent. Otherwise it is raised now, and a handler that drops the channel stops the close here.
  if (!(FlushCachedData && SendCacheLength() > 0) && !NotifyClosed(SSH_CLOSE_NORMAL)) return;
  FHost->ChannelClose(this, FlushCachedData);
}

void TKvSSHTunnelConnection::SendEOF() {
  TKvSSHChannelTable* table = FTable;
  if (!table) return;
  TKvExclusiveLock lock(table->Lock());
  TKvSSHChannelUse use(this);
  // After SendEOF, a close, or the server's CLOSE, a second EOF is not asked for.
  if (!Accepting()) return;
  SetOut(TOut::EOFWanted);
  // Behind the cached bytes: the drain sends it (after the confirmation,
  // for a channel that is still opening).
  if (FConfirmed && SendCacheLength() == 0) FinishDrained();
}

// A channel without a table only keeps the flag; a refill needs the table's lock and the host.
void TKvSSHTunnelConnection::SetReceiveHeld(bool Value) {
  TKvSSHChannelTable* table = FTable;
  if (!table) {
    FReceiveHeld = Value;
    return;
  }
  TKvExclusiveLock lock(table->Lock());
  FReceiveHeld = Value;
  if (!Value) RefillWindow();
}

bool TKvSSHClientTunnelConnection::CanSend() {
  TKvSSHChannelTable* table = FTable;
  if (!table) return false;
  TKvExclusiveLock lock(table->Lock());
  return TKvSSHTunnelConnection::CanSend();
}

void TKvSSHClientTunnelConnection::SendData(const uint8_t* Buffer, size_t Size) {
  TKvSSHChannelTable* table = FTable;
  if (!table) return;
  TKvExclusiveLock lock(table->Lock());
  TKvSSHChannelUse use(this);
  if (Closed()) return;
  // After the EOF nothing new may go out; what was cached before still does.
  const bool take = Buffer && Size > 0 && FOut == TOut::Open;
  // Before the confirmation, or while a key exchange holds data back, nothing goes out and new
  // bytes are only cached.
  if (!FConfirmed || FHost->ChannelSendHeld()) {
    if (take) CacheAppend(Buffer, Size);
    return;
  }
  // Cached bytes first, so that new ones never overtake them.
  if (size_t cached = SendCacheLength(); cached > 0) {
    // Window 100 and 150 cached: 100 go out, the window becomes 0 and 50 stay cached. New bytes
    // then go to the cache, behind those 50.
    size_t n = std::min<size_t>(FRemoteWindow, cached);
    if (n > 0) {
      FHost->ChannelSendData(FRemoteChannel, CacheData(), n);
      // A failed send may end the connection and drop the channel; the cache and window are then
      // left as they are.
      if (use.Dropped()) return;
      CacheDrop(n);
      FRemoteWindow -= uint32_t(n);
    }
  }
  if (take) {
    size_t n = 0;
    if (SendCacheLength() == 0) {
      n = std::min<size_t>(Size, FRemoteWindow);
      if (n > 0) {
        FHost->ChannelSendData(FRemoteChannel, Buffer, n);
        if (use.Dropped()) return;
        FRemoteWindow -= uint32_t(n);
      }
    }
    if (n < Size) CacheAppend(Buffer + n, Size - n);
  }
  // Only an empty cache lets a waiting close or EOF go out.
  if (SendCacheLength() == 0) FinishDrained();
}

// Refuses in every case where SendData would cache, so the bytes Fill writes are never behind
// cached ones.
bool TKvSSHClientTunnelConnection::SendDataFrom(size_t Max, const TKvSSHChannelFill& Fill, ptrdiff_t& Filled) {
  TKvSSHChannelTable* table = FTable;
  if (!table || Max == 0) return false;
  TKvExclusiveLock lock(table->Lock());
  if (Closed() || FOut != TOut::Open || !FConfirmed || FHost->ChannelSendHeld() || SendCacheLength() > 0 ||
      FRemoteWindow == 0)
    return false;
  TKvSSHChannelUse use(this);
  if (!FHost->ChannelSendDataFrom(FRemoteChannel, std::min<size_t>(Max, FRemoteWindow), Fill, Filled)) return false;
  if (use.Dropped()) return true;
  // A negative Filled reports no bytes and leaves the window as it was.
  if (Filled > 0) FRemoteWindow -= uint32_t(Filled);
  FinishDrained();
  return true;
}

// ---- The channel table and the protocol branch ----

void TKvSSHTunnelConnection::Attach(TKvSSHClient* AClient, TKvSSHChannelTable* Table, TKvSSHChannelHost* Host,
                                    uint32_t Local, TKvCustomSSHTunnel* ATunnel, uint32_t Window) {
  FClient = AClient;
  FTable = Table;
  FHost = Host;
  FLocalChannel = Local;
  FTunnel = ATunnel;
  FReceiveWindow = Window;
}

// A pending flush is checked before the confirmation, so Drain outranks nothing here and CloseOut
// is called again by FinishDrained once the cache is empty.
void TKvSSHTunnelConnection::CloseOut(bool Flush) {
  if (Flush && SendCacheLength() > 0) {
    SetCloseWait(TCloseWait::Drain);
    return;
  }
  if (FOut == TOut::CloseSent) return;
  if (!FConfirmed) {
    // Sent when the confirmation comes, so that no channel stays open on
    // the server.
    SetCloseWait(TCloseWait::Confirmation);
    return;
  }
  SendClose();
}

// The EOF decision is taken before SetOut, and the remote number is copied first. The EOF send may
// end the connection and Detach clears FHost, so FHost is checked again before the CLOSE.
void TKvSSHTunnelConnection::SendClose() {
  const bool eof = !FEOFWentOut && FIn != TIn::CloseReceived;
  SetOut(TOut::CloseSent);
  const uint32_t remote = FRemoteChannel;
  TKvSSHChannelUse use(this);  // a failed send may end the connection
  if (eof) {
    FEOFWentOut = true;
    FHost->ChannelSendEOF(remote);
  }
  if (FHost) FHost->ChannelSendClose(remote);
}

void TKvSSHTunnelConnection::FinishDrained() {
  // A dropped, closed or still opening channel sends nothing; the confirmation brings its own
  // handling.
  if (FDropped || Closed() || !FConfirmed) return;
  // A flushed user close raises its notice only now, then sends EOF and CLOSE; a DrainAnswer close
  // has no notice to raise.
  if (FCloseWait == TCloseWait::Drain) {
    SetCloseWait(TCloseWait::None);
    TKvSSHChannelUse use(this);
    if (!NotifyClosed(SSH_CLOSE_NORMAL)) return;
    CloseOut(false);
    return;
  }
  if (FCloseWait == TCloseWait::DrainAnswer) {
    CloseOut(false);
    return;
  }
  if (FOut == TOut::EOFWanted) {
    SetOut(TOut::EOFSent);
    FEOFWentOut = true;
    FHost->ChannelSendEOF(FRemoteChannel);
  }
}

// The table hears the previous confirmed flag and number, so it can move the channel from its
// unconfirmed listing.
bool TKvSSHTunnelConnection::ServerConfirmed(uint32_t Remote, uint32_t Window, uint32_t MaxPacket) {
  const uint32_t old = FRemoteChannel;
  const bool was = FConfirmed;
  FRemoteChannel = Remote;
  FConfirmed = true;
  if (FTable) FTable->RemoteChanged(this, was, old);
  FRemoteWindow = Window;
  FRemoteMaxPacket = MaxPacket;
  if (OnStateChange) OnStateChange(this, "confirmed");
  if (FCloseWait != TCloseWait::Confirmation) return true;
  // Closed while it was opening: its user has gone, only the server is told.
  SendClose();
  return false;
}

void TKvSSHTunnelConnection::ServerWindowAdjust(uint32_t Bytes, bool OpenSSHQuirk) {
  TKvSSHChannelUse use(this);
  const bool could = TKvSSHTunnelConnection::CanSend();
  // The sum is capped at 0xFFFFFFFF. With the quirk, 131072 held plus 131072 announced gives
  // 262144, which is cut back to 131072.
  uint64_t window = std::min<uint64_t>(uint64_t(FRemoteWindow) + Bytes, 0xFFFFFFFFu);
  // Older OpenSSH servers announce their window twice.
  if (OpenSSHQuirk && window == 262144 && Bytes == 131072) window = 131072;
  FRemoteWindow = uint32_t(window);
  // Drains the cache into the new window; OnCanSend follows only when CanSend turns from false to
  // true and the channel is still listed.
  SendData(nullptr, 0);
  if (!use.Dropped() && !could && TKvSSHTunnelConnection::CanSend()) DoCanSend();
}

void TKvSSHTunnelConnection::ServerData(uint32_t Length) {
  // Both counts fall by Length. LocalWindow may go below zero and only decides the refill;
  // ReceiveWindow is the enforced one.
  FLocalWindow = ClampWindow(int64_t(FLocalWindow) - int64_t(Length));
  FReceiveWindow -= Length;
  // The refill goes out before the data is delivered.
  RefillWindow();
}

// Minimum 16384, default 65536, LocalWindow 10000: it becomes 75536 and an adjust of 65536 goes
// out. A refill of zero or less sends nothing.
void TKvSSHTunnelConnection::RefillWindow() {
  if (FReceiveHeld || !FConfirmed || FIn == TIn::CloseReceived || FDropped || !FHost) return;
  const int minimum = FHost->ChannelMinWindowSize(), refill = FHost->ChannelDefaultWindowSize();
  if (FLocalWindow >= minimum || refill <= 0) return;
  FLocalWindow = ClampWindow(int64_t(FLocalWindow) + refill);
  FReceiveWindow = uint32_t(std::min<uint64_t>(uint64_t(FReceiveWindow) + uint64_t(refill), 0xFFFFFFFFu));
  FHost->ChannelSendWindowAdjust(FRemoteChannel, uint32_t(refill));
}

// A CLOSE already sent needs no answer. With an empty cache EOF and CLOSE go out now; otherwise
// they wait for the drain.
void TKvSSHTunnelConnection::ServerEOF() {
  if (FIn == TIn::Open) SetIn(TIn::EOFReceived);
  if (FOut == TOut::CloseSent) return;
  // What the client still holds goes out first, then its EOF and CLOSE.
  if (SendCacheLength() == 0) {
    CloseOut(false);
    return;
  }
  SetCloseWait(TCloseWait::DrainAnswer);
  TKvSSHChannelUse use(this);
  SendData(nullptr, 0);
}

void TKvSSHTunnelConnection::ServerClose() {
  SetIn(TIn::CloseReceived);
  if (FOut == TOut::CloseSent) return;
  SetOut(TOut::CloseSent);
  // The answering CLOSE goes without an EOF.
  FHost->ChannelSendClose(FRemoteChannel);
}

// Only the in half is closed, so no message is sent; an SSH1 connection records the connection as
// the close reason.
void TKvSSHTunnelConnection::ConnectionGone(bool SSH1) {
  SetIn(TIn::CloseReceived);
  if (SSH1) FCloseType = SSH_CLOSE_CONNECTION;
}

// FDropped is set last; every use still running sees it through Dropped and stops touching the
// host.
void TKvSSHTunnelConnection::Detach() {
  if (FTunnel) {
    FTunnel->RemoveConnection(this);
    FTunnel = nullptr;
  }
  FClient = nullptr;
  FTable = nullptr;
  FHost = nullptr;
  FDropped = true;
}

// While an operation runs on the object, deletion is left to the last TKvSSHChannelUse.
void TKvSSHTunnelConnection::Free() {
  if (FUseCount > 0) {
    FFreeRequested = true;
    return;
  }
  delete this;
}

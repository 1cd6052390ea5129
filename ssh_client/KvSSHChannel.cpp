// The channel objects: their send cache, SendData / CanSend, Close, the
// half-close and the receive-window hold. The message handling is the
// client's (KvSSHClientChannels.cpp).
#include "ssh_client/KvSSHChannel.h"

#include <algorithm>
#include <cstring>

#include "ssh_client/KvSSHClient.h"

TKvSSHTunnelConnection::TKvSSHTunnelConnection() = default;

TKvSSHTunnelConnection::~TKvSSHTunnelConnection() {
  // Normally unlinked already; a channel freed by other code must not stay
  // listed anywhere.
  if (FClient)
    FClient->UnlinkChannel(this);
  else if (FTunnel)
    FTunnel->RemoveConnection(this);
}

TKvSSHChannelUse::~TKvSSHChannelUse() {
  if (--FChannel->FUseCount == 0 && FChannel->FFreeRequested) delete FChannel;
}

// ---- Send cache ----

void TKvSSHTunnelConnection::CacheAppend(const uint8_t* Buffer, size_t Size) {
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

// ---- Operations ----

bool TKvSSHTunnelConnection::CanSend() {
  if (FCloseSent || FCloseReceived || FEOFRequested || FEOFSent) return false;
  return SendCacheLength() < FRemoteWindow;
}

void TKvSSHTunnelConnection::Close(bool FlushCachedData) {
  TKvSSHClient* client = FClient;
  if (!client) return;  // dropped with its connection
  TKvExclusiveLock lock(client->GetSharedResource());
  TKvSSHChannelUse use(this);
  if (!(FlushCachedData && SendCacheLength() > 0) && !FCloseNotified) {
    FCloseNotified = true;
    DoClose(SSH_CLOSE_NORMAL);
    if (use.Dropped()) return;
  }
  client->CloseChannel(this, FlushCachedData);
}

void TKvSSHTunnelConnection::SendEOF() {
  TKvSSHClient* client = FClient;
  if (!client) return;
  TKvExclusiveLock lock(client->GetSharedResource());
  TKvSSHChannelUse use(this);
  if (FCloseSent || FCloseReceived || FEOFRequested || FEOFSent) return;
  FEOFRequested = true;
  // Behind the cached bytes: the drain sends it (after the confirmation,
  // for a channel that is still opening).
  if (FConfirmed && SendCacheLength() == 0) client->FinishDrainedChannel(this);
}

void TKvSSHTunnelConnection::SetReceiveHeld(bool Value) {
  TKvSSHClient* client = FClient;
  if (!client) {
    FReceiveHeld = Value;
    return;
  }
  TKvExclusiveLock lock(client->GetSharedResource());
  FReceiveHeld = Value;
  if (!Value) client->RefillWindow(this);
}

bool TKvSSHClientTunnelConnection::CanSend() {
  TKvSSHClient* client = FClient;
  if (!client) return false;
  TKvExclusiveLock lock(client->GetSharedResource());
  return TKvSSHTunnelConnection::CanSend();
}

void TKvSSHClientTunnelConnection::SendData(const uint8_t* Buffer, size_t Size) {
  TKvSSHClient* client = FClient;
  if (!client) return;
  TKvExclusiveLock lock(client->GetSharedResource());
  TKvSSHChannelUse use(this);
  if (FCloseSent || FCloseReceived) return;
  // After the EOF nothing new may go out; what was cached before still does.
  const bool take = Buffer && Size > 0 && !FEOFRequested && !FEOFSent;
  if (!FConfirmed || client->ChannelSendHeld()) {
    if (take) CacheAppend(Buffer, Size);
    return;
  }
  // Cached bytes first, so that new ones never overtake them.
  if (size_t cached = SendCacheLength(); cached > 0) {
    size_t n = std::min<size_t>(FRemoteWindow, cached);
    if (n > 0) {
      client->SendChannelData(FRemoteChannel, CacheData(), n);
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
        client->SendChannelData(FRemoteChannel, Buffer, n);
        if (use.Dropped()) return;
        FRemoteWindow -= uint32_t(n);
      }
    }
    if (n < Size) CacheAppend(Buffer + n, Size - n);
  }
  if (SendCacheLength() == 0) client->FinishDrainedChannel(this);
}

/*
 * Runs loopback TCP servers for tests, one thread per connection, plus a streaming SHA-256 and a
 * byte pattern derived from stream offset, so transfers can be checked by hash. AcceptLoop gives
 * each client a record and a thread that runs the subclass's Serve, then closes the socket and
 * marks the record Closed. Every record change goes through Update under FMutex and wakes
 * FChanged, which WaitUntil waits on. Stop sets FStop, which every blocking accept, wait and send
 * here watches, then joins the threads.
 */
#include "tests/peers/KvTestServers.h"

#include <openssl/evp.h>

#include <stdexcept>

TKvSha256::TKvSha256() : FCtx(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(FCtx), EVP_sha256(), nullptr);
}

TKvSha256::~TKvSha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(FCtx)); }

void TKvSha256::Update(const void* Data, size_t Size) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(FCtx), Data, Size); }

// Each digest byte becomes two lowercase hex digits, high nibble first: 0xa5 gives "a5", and
// SHA-256's 32 bytes give 64 characters.
std::string TKvSha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(FCtx), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string KvSha256Hex(const void* Data, size_t Size) {
  TKvSha256 h;
  h.Update(Data, Size);
  return h.HexDigest();
}

// Byte i depends only on Offset + i: offset 1 gives 131, and the shifts by 11 and 23 mix in higher
// offset bits so the pattern does not repeat every 256 bytes.
void KvFillPattern(uint64_t Offset, uint8_t* Data, size_t Size) {
  for (size_t i = 0; i < Size; ++i) {
    uint64_t x = Offset + i;
    Data[i] = uint8_t((x * 131) ^ (x >> 11) ^ (x >> 23));
  }
}

// Each 64 KiB piece is filled from its own start offset, so the result matches a TKvSourceServer
// stream of Size bytes; Size 70000 hashes 65536 then 4464 bytes, and Size 0 hashes nothing.
std::string KvPatternSha256(uint64_t Size) {
  TKvSha256 h;
  uint8_t buf[65536];
  for (uint64_t at = 0; at < Size;) {
    size_t n = size_t(std::min<uint64_t>(sizeof buf, Size - at));
    KvFillPattern(at, buf, n);
    h.Update(buf, n);
    at += n;
  }
  return h.HexDigest();
}

// ---- server base ----

TKvTestServer::~TKvTestServer() { Stop(); }

// FStop is reset so that a server stopped earlier can start again; the port is read back after
// Listen because the system chooses it.
void TKvTestServer::Start() {
  if (FStarted) return;
  FListener.SetListenAddress("127.0.0.1");
  int r = FListener.Listen();
  if (r != 0) throw std::runtime_error("test server cannot listen: " + KvSocketErrorText(r));
  FPort = FListener.BoundPort();
  FStop.Reset();
  FStarted = true;
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

// The accept thread is joined first because it is the one that appends to FThreads; after it ends
// the vector no longer changes.
void TKvTestServer::Stop() {
  if (!FStarted) return;
  FStop.Set();
  FAcceptThread.join();
  for (auto& t : FThreads) t.join();
  FThreads.clear();
  FListener.Close(true);
  FStarted = false;
}

// The stop check comes before the error check so a stop is not taken for an accept error;
// transient errors retry, and any other error ends accepting while running connections go on.
void TKvTestServer::AcceptLoop() {
  for (;;) {
    std::unique_ptr<TKvSocket> c;
    int r = FListener.Accept(KvInfinite, c, &FStop);
    if (FStop.IsSet()) return;
    if (r != 0) {
      if (TKvSocket::IsTransientAcceptError(r)) continue;
      return;
    }
    size_t index;
    {
      // The record exists before its thread starts and FRecords only grows, so Index keeps naming
      // this connection's record.
      std::lock_guard<std::mutex> g(FMutex);
      index = FRecords.size();
      FRecords.emplace_back();
      FRecords.back().Peer = c->Address() + ":" + std::to_string(c->Port());
    }
    FChanged.notify_all();
    if (FReadLimit > 0) c->SetIncomingSpeedLimit(FReadLimit);
    FThreads.emplace_back([this, index, s = std::shared_ptr<TKvSocket>(std::move(c))] {
      Serve(*s, index);
      s->Close(true);
      Update(index, [](TKvConnectionRecord& r) { r.Closed = true; });
    });
  }
}

void TKvTestServer::Update(size_t Index, const std::function<void(TKvConnectionRecord&)>& Change) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    Change(FRecords[Index]);
  }
  FChanged.notify_all();
}

size_t TKvTestServer::ConnectionCount() {
  std::lock_guard<std::mutex> g(FMutex);
  return FRecords.size();
}

std::vector<TKvConnectionRecord> TKvTestServer::Connections() {
  std::lock_guard<std::mutex> g(FMutex);
  return FRecords;
}

uint64_t TKvTestServer::TotalBytesIn() {
  std::lock_guard<std::mutex> g(FMutex);
  uint64_t n = 0;
  for (const auto& r : FRecords) n += r.BytesIn;
  return n;
}

// Condition is checked before any waiting and runs with FMutex held, so it must not call
// ConnectionCount, Connections or TotalBytesIn; false means it still failed after TimeoutMs.
bool TKvTestServer::WaitUntil(const std::function<bool(const std::vector<TKvConnectionRecord>&)>& Condition,
                              int TimeoutMs) {
  std::unique_lock<std::mutex> g(FMutex);
  return FChanged.wait_for(g, std::chrono::milliseconds(TimeoutMs), [&] { return Condition(FRecords); });
}

bool TKvTestServer::WaitForClosed(size_t Count, int TimeoutMs) {
  return WaitUntil(
      [Count](const std::vector<TKvConnectionRecord>& All) {
        size_t n = 0;
        for (const auto& r : All) n += r.Closed ? 1 : 0;
        return n >= Count;
      },
      TimeoutMs);
}

bool TKvTestServer::WaitForBytesIn(uint64_t Total, int TimeoutMs) {
  return WaitUntil(
      [Total](const std::vector<TKvConnectionRecord>& All) {
        uint64_t n = 0;
        for (const auto& r : All) n += r.BytesIn;
        return n >= Total;
      },
      TimeoutMs);
}

// A stop returns false with no digest stored. A zero-byte read without error is the peer's end:
// the digest is stored, PeerEnded set and true returned; an error stores its code and the digest
// of what arrived, and returns false.
bool TKvTestServer::ReceiveCounted(TKvSocket& S, size_t Index,
                                   const std::function<bool(const uint8_t*, size_t)>& OnData) {
  std::vector<uint8_t> buf(65536);
  TKvSha256 hash;
  for (;;) {
    unsigned w = S.Wait(kvwRead, KvInfinite, &StopEvent());
    if (w & kvwEvent) return false;
    size_t n = 0;
    int r = S.Receive(buf.data(), buf.size(), n);
    if (r == EAGAIN) continue;
    if (r != 0 || n == 0) {
      std::string digest = hash.HexDigest();
      Update(Index, [&](TKvConnectionRecord& c) {
        c.Error = r;
        c.PeerEnded = r == 0;
        c.Sha256In = digest;
      });
      return r == 0;
    }
    hash.Update(buf.data(), n);
    // The piece is counted before OnData sees it, so a piece the callback refuses is still in
    // BytesIn.
    Update(Index, [n](TKvConnectionRecord& c) { c.BytesIn += n; });
    if (!OnData(buf.data(), n)) return false;
  }
}

// ---- the three servers ----

void TKvEchoServer::Serve(TKvSocket& S, size_t Index) {
  // A failed send returns false, which stops ReceiveCounted; only a clean peer end makes the
  // server end its own send side, after every echoed byte.
  const bool ended = ReceiveCounted(S, Index, [&](const uint8_t* Data, size_t N) {
    // Everything read goes back before more is read: memory stays bounded.
    int r = S.SendAll(Data, N, KvInfinite, &StopEvent());
    if (r != 0) {
      Update(Index, [r](TKvConnectionRecord& c) { c.Error = r; });
      return false;
    }
    Update(Index, [N](TKvConnectionRecord& c) { c.BytesOut += N; });
    return true;
  });
  if (ended) S.ShutdownSend();
}

void TKvSinkServer::Serve(TKvSocket& S, size_t Index) {
  ReceiveCounted(S, Index, [](const uint8_t*, size_t) { return true; });
}

// Sends FBytes pattern bytes from offset 0 in 64 KiB pieces, counting each piece after it is sent,
// then drains until the client ends, counting anything it sends.
void TKvSourceServer::Serve(TKvSocket& S, size_t Index) {
  std::vector<uint8_t> buf(65536);
  for (uint64_t at = 0; at < FBytes;) {
    size_t n = size_t(std::min<uint64_t>(buf.size(), FBytes - at));
    KvFillPattern(at, buf.data(), n);
    int r = S.SendAll(buf.data(), n, KvInfinite, &StopEvent());
    if (r != 0) {
      Update(Index, [r](TKvConnectionRecord& c) { c.Error = r; });
      return;
    }
    at += n;
    Update(Index, [n](TKvConnectionRecord& c) { c.BytesOut += n; });
  }
  S.ShutdownSend();
  // Wait for the client's end so that closing does not cut what is in flight.
  for (;;) {
    unsigned w = S.Wait(kvwRead, KvInfinite, &StopEvent());
    if (w & kvwEvent) return;
    size_t n = 0;
    int r = S.Receive(buf.data(), buf.size(), n);
    if (r == EAGAIN) continue;
    if (r != 0 || n == 0) {
      Update(Index, [r](TKvConnectionRecord& c) {
        c.Error = r;
        c.PeerEnded = r == 0;
      });
      return;
    }
    Update(Index, [n](TKvConnectionRecord& c) { c.BytesIn += n; });
  }
}

// The position wraps, so "ab" sends a, b, a, b. Each pause waits on the stop event, so Stop ends
// it at once; an empty text waits forever and sends nothing.
void TKvDripServer::Serve(TKvSocket& S, size_t Index) {
  for (size_t at = 0; !StopEvent().IsSet(); at = FText.empty() ? 0 : (at + 1) % FText.size()) {
    if (StopEvent().WaitFor(FText.empty() ? KvInfinite : FInterval) == TKvWaitResult::wrSignaled) return;
    int r = S.SendAll(FText.data() + at, 1, KvInfinite, &StopEvent());
    if (r != 0) {
      Update(Index, [r](TKvConnectionRecord& c) { c.Error = r; });
      return;
    }
    Update(Index, [](TKvConnectionRecord& c) { c.BytesOut += 1; });
  }
}

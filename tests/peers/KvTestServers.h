#pragma once
// Plain TCP servers for the tests, on 127.0.0.1 in threads of this process
// that wait on their sockets and one stop event (no polling):
//   TKvEchoServer    sends back what it receives, then ends its side after the peer's end
//   TKvSinkServer    counts and hashes (SHA-256) what it receives
//   TKvSourceServer  sends a fixed number of pattern bytes, then ends its side
//   TKvDripServer    sends a text one byte at a time, slowly, and never ends
// Each keeps a record per connection. A read speed limit makes a slow reader.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/KvSocket.h"
#include "platform/sync/KvEvent.h"

// Streaming SHA-256 (hex result).
class TKvSha256 {
 public:
  TKvSha256();
  ~TKvSha256();
  TKvSha256(const TKvSha256&) = delete;
  TKvSha256& operator=(const TKvSha256&) = delete;
  void Update(const void* Data, size_t Size);
  std::string HexDigest();  // ends the hash

 private:
  void* FCtx;
};
std::string KvSha256Hex(const void* Data, size_t Size);

// The byte at stream offset i is a function of i alone, so any split of
// the stream into writes gives the same bytes.
void KvFillPattern(uint64_t Offset, uint8_t* Data, size_t Size);
std::string KvPatternSha256(uint64_t Size);

struct TKvConnectionRecord {
  std::string Peer;        // "address:port" of the client
  uint64_t BytesIn = 0;    // received from the client
  uint64_t BytesOut = 0;   // sent to the client
  std::string Sha256In;    // of everything received, set once the client ended its side
  bool PeerEnded = false;  // the client ended its side
  bool Closed = false;     // the server has closed the connection
  int Error = 0;           // a socket error that ended it
};

class TKvTestServer {
 public:
  virtual ~TKvTestServer();
  TKvTestServer(const TKvTestServer&) = delete;
  TKvTestServer& operator=(const TKvTestServer&) = delete;

  void Start();  // listens on 127.0.0.1, port chosen by the system
  void Stop();   // ends every connection and joins the threads
  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return FPort; }
  // Bytes per second each connection reads at most (0 = as fast as it can).
  void SetReadSpeedLimit(int BytesPerSecond) { FReadLimit = BytesPerSecond; }

  size_t ConnectionCount();
  std::vector<TKvConnectionRecord> Connections();
  uint64_t TotalBytesIn();
  // Waits until Condition (called under the records' lock) holds.
  bool WaitUntil(const std::function<bool(const std::vector<TKvConnectionRecord>&)>& Condition, int TimeoutMs);
  bool WaitForClosed(size_t Count, int TimeoutMs);
  bool WaitForBytesIn(uint64_t Total, int TimeoutMs);

 protected:
  TKvTestServer() = default;
  // Runs one connection until it ends; updates its record through Update.
  virtual void Serve(TKvSocket& Socket, size_t Index) = 0;
  void Update(size_t Index, const std::function<void(TKvConnectionRecord&)>& Change);
  TKvEvent& StopEvent() { return FStop; }
  // Reads S to its end, counting and hashing what comes into the record;
  // OnData gets each piece and returns false to stop there. True when the
  // peer ended its side.
  bool ReceiveCounted(TKvSocket& S, size_t Index, const std::function<bool(const uint8_t*, size_t)>& OnData);

 private:
  void AcceptLoop();
  TKvSocket FListener;
  TKvEvent FStop;
  std::thread FAcceptThread;
  std::vector<std::thread> FThreads;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TKvConnectionRecord> FRecords;
  int FPort = 0;
  int FReadLimit = 0;
  bool FStarted = false;
};

class TKvEchoServer : public TKvTestServer {
 public:
  TKvEchoServer() = default;
  ~TKvEchoServer() override { Stop(); }

 protected:
  void Serve(TKvSocket& Socket, size_t Index) override;
};

class TKvSinkServer : public TKvTestServer {
 public:
  TKvSinkServer() = default;
  ~TKvSinkServer() override { Stop(); }

 protected:
  void Serve(TKvSocket& Socket, size_t Index) override;
};

class TKvSourceServer : public TKvTestServer {
 public:
  explicit TKvSourceServer(uint64_t Bytes) : FBytes(Bytes) {}
  ~TKvSourceServer() override { Stop(); }
  uint64_t Bytes() const { return FBytes; }
  std::string ExpectedSha256() const { return KvPatternSha256(FBytes); }

 protected:
  void Serve(TKvSocket& Socket, size_t Index) override;

 private:
  uint64_t FBytes;
};

// A server that stalls a client: it sends Text one byte every IntervalMs
// (nothing at all for an empty text), starting over at its end, and keeps
// the connection open until it is stopped.
class TKvDripServer : public TKvTestServer {
 public:
  TKvDripServer(std::string Text, int IntervalMs) : FText(std::move(Text)), FInterval(IntervalMs) {}
  ~TKvDripServer() override { Stop(); }

 protected:
  void Serve(TKvSocket& Socket, size_t Index) override;

 private:
  std::string FText;
  int FInterval;
};

#pragma once
// The station's HTTPS client on libcurl: one object per client, each request
// blocking on the calling thread.
//
// What it always does, whatever the caller sets: TLS 1.2 or later; the
// server's certificate chain, dates and host name verified; no proxy (the
// proxy variables of the environment are ignored); no redirect followed, so
// credentials never reach another host; https only. A transfer that ends
// before the length the server announced is a failure, never a short body.
// SocketTimeout bounds the connection (TCP and TLS) and every stall of the
// transfer, and each transfer has an overall deadline fit for its size (a
// base time, plus the time its size takes at a minimum rate), so a host that
// trickles cannot hold a request for days. An answer that announces more
// than MaxResponseSize is refused at once. A request can be cancelled from
// another thread through the cancel flag; it then fails within about a
// second.
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/KvTypes.h"

enum class TKvHTTPVersion { hv10, hv11 };

enum class TKvHTTPErrorKind {
  Url,          // not an https URL the client can send
  Connect,      // name resolution or TCP connection failed
  Tls,          // the TLS handshake failed
  Certificate,  // the server's certificate was refused
  Timeout,      // no connection, or the transfer stalled, within SocketTimeout, or it passed its deadline
  Truncated,    // the connection ended before the whole answer arrived
  TooLarge,     // the answer passed (or announced more than) MaxResponseSize
  Cancelled,    // the cancel flag was raised
  Other,
};

// Raised by a request that did not get a whole answer.
class EKvHTTPError : public std::runtime_error {
 public:
  EKvHTTPError(TKvHTTPErrorKind Kind, const std::string& Text) : std::runtime_error(Text), FKind(Kind) {}
  TKvHTTPErrorKind Kind() const { return FKind; }

 private:
  TKvHTTPErrorKind FKind;
};

struct TKvHTTPRequestParameters {
  std::string UserAgent = "Kovra";
  // HTTP basic credentials, sent with the first request (no challenge round)
  // when Username is not empty.
  std::string Username;
  std::string Password;
  // Content type of a POST body; empty gives libcurl's default
  // (application/x-www-form-urlencoded).
  std::string ContentType;
};

// Everything a client is set up with, so that another client can be made
// like it (a request on another thread gets its own client).
struct TKvHTTPSSettings {
  int SocketTimeout = 5000;
  TKvHTTPVersion HTTPVersion = TKvHTTPVersion::hv10;
  TKvHTTPRequestParameters RequestParameters;
  uint64_t MaxResponseSize = 512ull << 20;
  std::string CAFile;
  std::vector<std::string> ResolveOverrides;
  // The overall deadline of one request: TransferBaseMs, plus the time its
  // body (the announced length, else the bytes so far; the upload for a
  // POST) takes at MinTransferRate bytes per second.
  int TransferBaseMs = 60000;
  uint64_t MinTransferRate = 8 * 1024;
};

class TKvHTTPSClient {
 public:
  TKvHTTPSClient();
  ~TKvHTTPSClient();
  TKvHTTPSClient(const TKvHTTPSClient&) = delete;
  TKvHTTPSClient& operator=(const TKvHTTPSClient&) = delete;

  // Milliseconds for the connection (TCP and TLS) and for any wait without
  // a byte moving once it stands (checked about once a second).
  int SocketTimeout() const { return FSettings.SocketTimeout; }
  void SetSocketTimeout(int Ms) { FSettings.SocketTimeout = Ms > 0 ? Ms : 1; }
  TKvHTTPVersion HTTPVersion() const { return FSettings.HTTPVersion; }
  void SetHTTPVersion(TKvHTTPVersion V) { FSettings.HTTPVersion = V; }
  TKvHTTPRequestParameters& RequestParameters() { return FSettings.RequestParameters; }
  const TKvHTTPRequestParameters& RequestParameters() const { return FSettings.RequestParameters; }
  // An answer body longer than this fails with TooLarge (memory and disk
  // stay bounded); one that announces more is refused before its body.
  uint64_t MaxResponseSize() const { return FSettings.MaxResponseSize; }
  void SetMaxResponseSize(uint64_t Bytes) { FSettings.MaxResponseSize = Bytes; }
  // The overall deadline (see TKvHTTPSSettings).
  void SetTransferDeadline(int BaseMs, uint64_t MinRate) {
    FSettings.TransferBaseMs = BaseMs > 0 ? BaseMs : 1;
    FSettings.MinTransferRate = MinRate > 0 ? MinRate : 1;
  }

  // Trust anchors in a PEM file in place of the system's store.
  const std::string& CAFile() const { return FSettings.CAFile; }
  void SetCAFile(const std::string& Path) { FSettings.CAFile = Path; }
  // Fixed addresses for host names, as "host:port:address" entries, looked
  // up before DNS (the certificate is still checked against the host name).
  const std::vector<std::string>& ResolveOverrides() const { return FSettings.ResolveOverrides; }
  void SetResolveOverrides(std::vector<std::string> Entries) { FSettings.ResolveOverrides = std::move(Entries); }

  const TKvHTTPSSettings& Settings() const { return FSettings; }
  void SetSettings(const TKvHTTPSSettings& S) {
    FSettings = S;
    SetSocketTimeout(S.SocketTimeout);
    SetTransferDeadline(S.TransferBaseMs, S.MinTransferRate);
  }

  // While *Flag is true every request fails at once with Cancelled; a
  // request under way ends within about a second. The flag may be raised
  // from any thread and must outlive the client's requests (nullptr: none).
  void SetCancelFlag(const std::atomic<bool>* Flag) { FCancel = Flag; }

  // Each returns the answer's status code and raises EKvHTTPError when there
  // is no whole answer (connection, TLS, certificate, time-out, cut short).
  int Head(const std::string& URL);
  int Get(const std::string& URL);  // the body lands in ResponseStream()
  int Post(const std::string& URL, const ByteArray& Body);

  // When set, the body of each answer goes here as it arrives, in place of
  // ResponseStream() (MaxResponseSize still counts). An exception thrown by
  // the sink ends the request and leaves the request call.
  std::function<void(const uint8_t* Data, size_t Size)> ResponseSink;

  // Status code of the last answer; 0 after a request that raised.
  int StatusCode() const { return FStatusCode; }
  // Body of the last answer (empty after a HEAD or a failure).
  const ByteArray& ResponseStream() const { return FResponseStream; }
  ByteArray TakeResponseStream() { return std::move(FResponseStream); }
  void ClearResponseStream() { FResponseStream.clear(); }
  // Header lines of the last answer, as received without the line end.
  const std::vector<std::string>& ResponseHeaders() const { return FResponseHeaders; }
  // The value of the first header named Name (ignoring case): the rest of
  // its line after the colon and one blank. Empty when there is none.
  std::string FindHeaderValue(const std::string& Name) const;
  bool FindHeaderValue(const std::string& Name, std::string& Value) const;

  // Called while a body moves: bytes expected (0 when unknown) and bytes so
  // far; downloads for HEAD and GET, the upload for POST. An exception thrown
  // by the handler ends the request and leaves the request call.
  std::function<void(TKvHTTPSClient* Sender, int64_t Total, int64_t Current)> OnProgress;

 private:
  struct TTransfer;
  enum class TMethod { Head, Get, Post };
  int Perform(TMethod Method, const std::string& URL, const ByteArray* Body);

  TKvHTTPSSettings FSettings;
  const std::atomic<bool>* FCancel = nullptr;

  int FStatusCode = 0;
  ByteArray FResponseStream;
  std::vector<std::string> FResponseHeaders;
};

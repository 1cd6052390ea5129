#pragma once
// The provider's update host for the tests: an HTTPS server on 127.0.0.1
// (python3's http.server with ssl, tests/peers/https_update_server.py) with
// certificates of a test CA made with openssl. The certificate names
// HostName, which the client maps to 127.0.0.1, so server name indication
// and the host-name check run as they do against the real host.
//
// Every setter takes effect from the next connection: files and their
// "Update" dates, fault rules, the certificate shown, basic authentication.
// Every request is logged (method, path, server name sent, Authorization,
// body) and can be read back.
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "tests/peers/KvPeerServer.h"

class TKvHTTPSClient;

class TKvHttpsUpdatePeer : public TKvPeerServer {
 public:
  static constexpr const char* HostName = "maj.tavoro.test";
  static constexpr const char* OtherHostName = "other.tavoro.test";

  enum class TFault {
    NotFound,   // 404 with an HTML page
    Truncate,   // GET: half the announced body, then the connection closes; HEAD: headers cut
    Stall,      // the request is read and never answered
    StallBody,  // headers and the first KiB of the body, then nothing
    Status,     // the status given, with a small HTML body
    StallHandshake,  // every connection is accepted and never gets a TLS answer
    // AddSlowBody only:
    Trickle,   // the file with its true length, BytesPerSecond a second
    Endless,   // no length, bytes without end (BytesPerSecond a second; 0: as fast as they go)
    Announce,  // a Content-Length of AnnouncedLength, then bytes without end
  };
  enum class TCertificate { Good, WrongHost, Expired };

  struct TRequest {
    std::string Method, Path;
    std::string Version;        // "HTTP/1.0"
    std::string ServerName;     // what the client sent as server name indication ("-" for none)
    std::string UserAgent, ContentType;
    std::string Authorization;  // the header's value, "" when absent
    ByteArray Body;
  };

  TKvHttpsUpdatePeer();
  void Start(int TimeoutMs = 15000);

  // "maj.tavoro.test:PORT": the update host as the station's setting holds it.
  std::string HostPort() const;
  std::string URL(const std::string& Path) const;  // "https://" + HostPort() + Path
  // The test CA's certificate (PEM) and the host mapping for the client.
  static std::string CAFile();
  std::string ResolveEntry() const;  // "maj.tavoro.test:PORT:127.0.0.1"
  // Points a client at this server: the test CA and the host mapping.
  void Configure(TKvHTTPSClient& Client) const;

  // Path as requested ("/tavoro/Veltra.exe").
  void PutFile(const std::string& Path, const ByteArray& Bytes);
  void PutFile(const std::string& Path, const std::string& Bytes) { PutFile(Path, BytesOf(Bytes)); }
  void RemoveFile(const std::string& Path);
  // The "Update" header sent for Path; an empty value sends none.
  void SetUpdate(const std::string& Path, const std::string& Date);
  // Adds a rule: requests matching Method ("*" any) and Path ("*" any) get the
  // fault. The first matching rule applies; ClearFaults removes all.
  void AddFault(TFault Fault, const std::string& Method = "*", const std::string& Path = "*", int Status = 500,
                const std::string& Location = "");
  // A body that comes slowly or never ends, for GET and HEAD of Path ("*" any).
  void AddSlowBody(TFault Fault, const std::string& Path, int BytesPerSecond, uint64_t AnnouncedLength = 0);
  void ClearFaults();
  void SetCertificate(TCertificate C);
  // Every request must then carry these basic credentials (else 401).
  void RequireBasicAuth(const std::string& User, const std::string& Password);
  void SetPostStatus(int Status);

  std::vector<TRequest> Requests() const;
  // Connections that carried no request: the TLS handshake failed, or the
  // client left once it was done (a client that refuses the server's
  // certificate does one or the other).
  int DroppedConnections() const;
  // Wait until at least N requests, or N dropped connections, are logged.
  bool WaitForRequests(size_t N, int TimeoutMs = 10000);
  bool WaitForDroppedConnections(size_t N, int TimeoutMs = 10000);

 private:
  struct TRule {
    TFault Fault;
    std::string Method, Path;
    int Status;
    std::string Location;
    int Rate = 0;
    uint64_t Length = 0;
  };
  void WriteControl() const;
  std::string DocRoot() const { return FDir.File("docroot"); }

  std::vector<std::pair<std::string, std::string>> FUpdates;
  std::vector<TRule> FRules;
  TCertificate FCert = TCertificate::Good;
  std::string FAuthUser, FAuthPassword;
  bool FAuth = false;
  int FPostStatus = 200;
};

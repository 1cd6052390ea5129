// The HTTPS client against a real HTTPS server (the update host's test
// fixture): the station's settings on the wire, headers, basic credentials,
// progress, POST, every way a transfer can fail, the bounds on a body that
// trickles, never ends or is announced too large, cancelling from another
// thread, and a body taken as it arrives.
#include "platform/net/KvHTTPSClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/peers/KvHttpsUpdatePeer.h"

namespace {

using TFault = TKvHttpsUpdatePeer::TFault;
using TCert = TKvHttpsUpdatePeer::TCertificate;

ByteArray RandomBytes(size_t N, unsigned Seed) {
  std::mt19937 G(Seed);
  ByteArray B(N);
  for (auto& X : B) X = static_cast<uint8_t>(G());
  return B;
}

class HTTPSClient : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.Start();
    Server.Configure(Client);
    Server.PutFile("/tavoro/Veltra.exe", Program);
  }
  TKvHttpsUpdatePeer Server;
  TKvHTTPSClient Client;
  ByteArray Program = RandomBytes(300 * 1024 + 17, 1);
};

TKvHTTPErrorKind KindOf(const std::function<void()>& Request) {
  try {
    Request();
  } catch (const EKvHTTPError& E) {
    return E.Kind();
  }
  throw std::runtime_error("the request did not fail");
}

// Why a request failed, as the station's messages show it: the text after
// "METHOD URL: ".
std::string ReasonOf(const std::function<void()>& Request) {
  try {
    Request();
  } catch (const EKvHTTPError& E) {
    const std::string W = E.what();
    const size_t Url = W.find(' ');
    const size_t Colon = W.find(": ", Url == std::string::npos ? 0 : Url + 1);
    return Colon == std::string::npos ? W : W.substr(Colon + 2);
  }
  return "the request did not fail";
}

// The reason is the station's French, with none of libcurl's or OpenSSL's words.
void ExpectFrench(const std::string& Reason) {
  for (const char* English : {"Failed", "failed", "Could", "could", "timed out", "Operation", "SSL", "OpenSSL",
                              "closed", "Connection", "connection", "certificate", "error", "after"})
    EXPECT_EQ(Reason.find(English), std::string::npos) << English << " in: " << Reason;
}

// Answers any connection in plain text, as a server that speaks no TLS on its port.
class TPlainServer {
 public:
  TPlainServer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    ::bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    ::listen(FListen, 4);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len);
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this] {
      for (int C; (C = ::accept(FListen, nullptr, nullptr)) >= 0;) {
        char Buf[4096];
        (void)!::read(C, Buf, sizeof Buf);
        const char Answer[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(C, Answer, sizeof Answer - 1);
        ::close(C);
      }
    });
  }
  ~TPlainServer() {
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }

 private:
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
};

TEST_F(HTTPSClient, HeadAndGetSendTheStationsSettingsAndReadHeadersIgnoringCase) {
  Server.SetUpdate("/tavoro/Veltra.exe", "2024.05.17 08:30:01");
  EXPECT_EQ(Client.Head(Server.URL("/tavoro/Veltra.exe")), 200);
  EXPECT_EQ(Client.FindHeaderValue("Update"), "2024.05.17 08:30:01");
  EXPECT_EQ(Client.FindHeaderValue("uPdAtE"), "2024.05.17 08:30:01");
  EXPECT_EQ(Client.FindHeaderValue("content-length"), std::to_string(Program.size()));
  EXPECT_TRUE(Client.ResponseStream().empty());

  EXPECT_EQ(Client.Get(Server.URL("/tavoro/Veltra.exe")), 200);
  EXPECT_EQ(Client.StatusCode(), 200);
  EXPECT_EQ(Client.ResponseStream(), Program);

  ASSERT_TRUE(Server.WaitForRequests(2));
  const auto R = Server.Requests();
  ASSERT_EQ(R.size(), 2u);
  EXPECT_EQ(R[0].Method, "HEAD");
  EXPECT_EQ(R[1].Method, "GET");
  for (const auto& Q : R) {
    EXPECT_EQ(Q.Path, "/tavoro/Veltra.exe");
    EXPECT_EQ(Q.Version, "HTTP/1.0");
    EXPECT_EQ(Q.ServerName, TKvHttpsUpdatePeer::HostName);
    EXPECT_EQ(Q.UserAgent, "Kovra");
    EXPECT_EQ(Q.Authorization, "");  // credentials are for the configuration window's client only
  }
}

TEST_F(HTTPSClient, AbsentHeaderIsEmptyAndAnErrorPageIsAnAnswerNotAFailure) {
  std::string V = "x";
  EXPECT_EQ(Client.Head(Server.URL("/tavoro/Veltra.exe")), 200);
  EXPECT_FALSE(Client.FindHeaderValue("Update", V));
  EXPECT_EQ(V, "");

  EXPECT_EQ(Client.Get(Server.URL("/tavoro/Missing.exe")), 404);
  EXPECT_NE(StringOf(Client.ResponseStream()).find("<html>"), std::string::npos);
}

TEST_F(HTTPSClient, BasicCredentialsGoWithTheFirstRequest) {
  Server.RequireBasicAuth("station", "s3cret");
  EXPECT_EQ(Client.Get(Server.URL("/tavoro/Veltra.exe")), 401);

  Client.RequestParameters().Username = "station";
  Client.RequestParameters().Password = "s3cret";
  EXPECT_EQ(Client.Get(Server.URL("/tavoro/Veltra.exe")), 200);
  EXPECT_EQ(Client.ResponseStream(), Program);
  ASSERT_TRUE(Server.WaitForRequests(2));
  const auto R = Server.Requests();
  ASSERT_EQ(R.size(), 2u);  // no challenge round
  EXPECT_EQ(R[1].Authorization, "Basic c3RhdGlvbjpzM2NyZXQ=");
}

TEST_F(HTTPSClient, RedirectIsNotFollowedSoCredentialsStayWithTheHost) {
  Server.AddFault(TFault::Status, "GET", "/tavoro/Veltra.exe", 302, "https://" + std::string(TKvHttpsUpdatePeer::OtherHostName) + "/x");
  Client.RequestParameters().Username = "station";
  Client.RequestParameters().Password = "s3cret";
  EXPECT_EQ(Client.Get(Server.URL("/tavoro/Veltra.exe")), 302);
  EXPECT_EQ(Client.FindHeaderValue("Location"), "https://" + std::string(TKvHttpsUpdatePeer::OtherHostName) + "/x");
  ASSERT_TRUE(Server.WaitForRequests(1));
  EXPECT_EQ(Server.Requests().size(), 1u);
}

TEST_F(HTTPSClient, ProgressReachesTheWholeSizeAndAThrowingHandlerEndsTheRequest) {
  std::vector<std::pair<int64_t, int64_t>> Seen;
  Client.OnProgress = [&](TKvHTTPSClient* Sender, int64_t Total, int64_t Current) {
    EXPECT_EQ(Sender, &Client);
    Seen.emplace_back(Total, Current);
  };
  ASSERT_EQ(Client.Get(Server.URL("/tavoro/Veltra.exe")), 200);
  ASSERT_FALSE(Seen.empty());
  EXPECT_EQ(Seen.back(), std::make_pair(int64_t(Program.size()), int64_t(Program.size())));
  for (size_t I = 1; I < Seen.size(); ++I) EXPECT_GE(Seen[I].second, Seen[I - 1].second);

  Client.OnProgress = [](TKvHTTPSClient*, int64_t, int64_t Current) {
    if (Current > 0) throw std::runtime_error("stop here");
  };
  EXPECT_THROW(Client.Get(Server.URL("/tavoro/Veltra.exe")), std::runtime_error);
  EXPECT_EQ(Client.StatusCode(), 0);
  Client.OnProgress = nullptr;
  EXPECT_EQ(Client.Get(Server.URL("/tavoro/Veltra.exe")), 200);  // the client is still usable
}

TEST_F(HTTPSClient, PostCarriesTheBodyAndItsContentType) {
  const ByteArray Body = BytesOf("User=abc\r\nPoste=\xC3\x89LEVE\r\n\xFA\x00end");
  Client.RequestParameters().ContentType = "text/plain; charset=utf-8";
  EXPECT_EQ(Client.Post(Server.URL("/tavoro/POSTE.inf"), Body), 200);
  Server.SetPostStatus(500);
  EXPECT_EQ(Client.Post(Server.URL("/tavoro/POSTE.inf"), Body), 500);
  ASSERT_TRUE(Server.WaitForRequests(2));
  const auto R = Server.Requests();
  ASSERT_EQ(R.size(), 2u);
  EXPECT_EQ(R[0].Method, "POST");
  EXPECT_EQ(R[0].Path, "/tavoro/POSTE.inf");
  EXPECT_EQ(R[0].ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(R[0].Body, Body);
}

TEST_F(HTTPSClient, EveryIncompleteTransferRaises) {
  Client.SetSocketTimeout(1000);
  struct TCase {
    const char* Name;
    TFault Fault;
    const char* Method;
    TKvHTTPErrorKind Kind;
  } Cases[] = {
      {"body cut short", TFault::Truncate, "GET", TKvHTTPErrorKind::Truncated},
      {"header block cut short", TFault::Truncate, "HEAD", TKvHTTPErrorKind::Truncated},
      {"no answer", TFault::Stall, "GET", TKvHTTPErrorKind::Timeout},
      {"no answer to HEAD", TFault::Stall, "HEAD", TKvHTTPErrorKind::Timeout},
      {"body stalls", TFault::StallBody, "GET", TKvHTTPErrorKind::Timeout},
      {"no TLS answer", TFault::StallHandshake, "GET", TKvHTTPErrorKind::Timeout},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearFaults();
    Server.AddFault(C.Fault, C.Method);
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(KindOf([&] {
                if (std::string(C.Method) == "HEAD") Client.Head(Server.URL("/tavoro/Veltra.exe"));
                else Client.Get(Server.URL("/tavoro/Veltra.exe"));
              }),
              C.Kind);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
    EXPECT_EQ(Client.StatusCode(), 0);
    EXPECT_TRUE(Client.ResponseStream().empty());
    ExpectFrench(ReasonOf([&] {
      if (std::string(C.Method) == "HEAD") Client.Head(Server.URL("/tavoro/Veltra.exe"));
      else Client.Get(Server.URL("/tavoro/Veltra.exe"));
    }));
  }
  // What each says, where the words are fixed.
  Server.ClearFaults();
  Server.AddFault(TFault::Truncate, "GET");
  EXPECT_EQ(ReasonOf([&] { Client.Get(Server.URL("/tavoro/Veltra.exe")); }),
            "transfert interrompu: " + std::to_string(Program.size() / 2) + " octets reçus sur " +
                std::to_string(Program.size()));
  Server.ClearFaults();
  Server.AddFault(TFault::StallHandshake, "GET");
  EXPECT_EQ(ReasonOf([&] { Client.Get(Server.URL("/tavoro/Veltra.exe")); }),
            "délai dépassé: pas de connexion avec " + Server.HostPort() + " en 1000 ms");
}

TEST_F(HTTPSClient, ServerThatFailsTheCertificateCheckGetsNoRequest) {
  Client.RequestParameters().Username = "station";
  Client.RequestParameters().Password = "s3cret";
  struct TCase {
    const char* Name;
    TCert Cert;
    bool TrustTestCA;
    std::string Says;
  } Cases[] = {
      {"certificate for another host", TCert::WrongHost, true,
       std::string("il n'est pas au nom de ") + TKvHttpsUpdatePeer::HostName},
      {"expired certificate", TCert::Expired, true, "il a expiré"},
      {"chain to an unknown root", TCert::Good, false, "son autorité de certification n'est pas reconnue"},
  };
  int Failures = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.SetCertificate(C.Cert);
    Client.SetCAFile(C.TrustTestCA ? TKvHttpsUpdatePeer::CAFile() : std::string());
    EXPECT_EQ(KindOf([&] { Client.Head(Server.URL("/tavoro/Veltra.exe")); }), TKvHTTPErrorKind::Certificate);
    EXPECT_TRUE(Server.WaitForDroppedConnections(++Failures));
    EXPECT_EQ(ReasonOf([&] { Client.Head(Server.URL("/tavoro/Veltra.exe")); }), "certificat du serveur refusé: " + C.Says);
    EXPECT_TRUE(Server.WaitForDroppedConnections(++Failures));
  }
  EXPECT_TRUE(Server.Requests().empty());
}

TEST_F(HTTPSClient, ProxyVariablesOfTheEnvironmentAreIgnored) {
  for (const char* Var : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(Var, "http://127.0.0.1:9", 1);
  const int Status = Client.Head(Server.URL("/tavoro/Veltra.exe"));
  for (const char* Var : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(Var);
  EXPECT_EQ(Status, 200);
}

TEST_F(HTTPSClient, RefusedRequestsAndBounds) {
  EXPECT_EQ(KindOf([&] { Client.Get("http://" + Server.HostPort() + "/tavoro/Veltra.exe"); }), TKvHTTPErrorKind::Url);
  const std::string Closed = "127.0.0.1:" + std::to_string(KvFreePort());
  EXPECT_EQ(KindOf([&] { Client.Get("https://" + Closed + "/x"); }), TKvHTTPErrorKind::Connect);
  // Said in French, libcurl's words left out.
  EXPECT_EQ(ReasonOf([&] { Client.Get("https://" + Closed + "/x"); }),
            "connexion impossible avec " + Closed + ": connexion refusée");
  EXPECT_EQ(ReasonOf([&] { Client.Head("https://nowhere.invalid/x"); }), "hôte introuvable: nowhere.invalid");
  TPlainServer Plain;
  const std::string PlainURL = "https://127.0.0.1:" + std::to_string(Plain.Port()) + "/x";
  EXPECT_EQ(KindOf([&] { Client.Head(PlainURL); }), TKvHTTPErrorKind::Tls);
  EXPECT_EQ(ReasonOf([&] { Client.Head(PlainURL); }),
            "échec de la négociation TLS: le serveur ne parle pas TLS à cette adresse");
  Client.SetMaxResponseSize(1000);
  EXPECT_EQ(KindOf([&] { Client.Get(Server.URL("/tavoro/Veltra.exe")); }), TKvHTTPErrorKind::TooLarge);
  EXPECT_EQ(ReasonOf([&] { Client.Get(Server.URL("/tavoro/Veltra.exe")); }), "réponse annoncée trop longue");
}


}  // namespace

namespace {

int64_t MsSince(std::chrono::steady_clock::time_point T0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0).count();
}

// The bytes of a body as they arrived at the client.
struct TBodyCount {
  int64_t Seen = 0;
  void Watch(TKvHTTPSClient& C) {
    C.OnProgress = [this](TKvHTTPSClient*, int64_t, int64_t Current) { Seen = std::max(Seen, Current); };
  }
};

}  // namespace

TEST_F(HTTPSClient, ABodyThatNeverEndsOrIsAnnouncedTooLargeIsBounded) {
  Client.SetSocketTimeout(3000);
  struct TCase {
    const char* Name;
    TFault Fault;
    uint64_t Announced;
    uint64_t Cap;
    int64_t MaxSeen;  // body bytes the client may have read before it refused (one buffer past the cap)
  } Cases[] = {
      // Refused on its headers: not one byte of the ten gigabytes is read.
      {"ten gigabytes announced", TFault::Announce, 10ull << 30, 512ull << 20, 0},
      {"just over the cap announced", TFault::Announce, (1 << 20) + 1, 1 << 20, 0},
      {"no length, no end", TFault::Endless, 0, 1 << 20, (1 << 20) + (256 << 10)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearFaults();
    Server.AddSlowBody(C.Fault, "/tavoro/Veltra.exe", 0, C.Announced);
    Client.SetMaxResponseSize(C.Cap);
    TBodyCount Count;
    Count.Watch(Client);
    uint64_t Sunk = 0;
    Client.ResponseSink = [&](const uint8_t*, size_t N) { Sunk += N; };
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KindOf([&] { Client.Get(Server.URL("/tavoro/Veltra.exe")); }), TKvHTTPErrorKind::TooLarge);
    EXPECT_LT(MsSince(T0), 5000);
    EXPECT_LE(Count.Seen, C.MaxSeen);
    EXPECT_LE(Sunk, C.Cap);
    // The client outlives both.
    Client.OnProgress = nullptr;
    Client.ResponseSink = nullptr;
  }
  // A HEAD announces the GET's length: that is no body of its own.
  Server.ClearFaults();
  Server.AddSlowBody(TFault::Announce, "/tavoro/Veltra.exe", 0, 10ull << 30);
  EXPECT_EQ(Client.Head(Server.URL("/tavoro/Veltra.exe")), 200);
}

TEST_F(HTTPSClient, AHostThatTricklesMeetsTheDeadlineOfItsSize) {
  // Bytes keep coming, so no stall is seen: only the deadline ends it.
  Client.SetSocketTimeout(3000);
  Client.SetTransferDeadline(1000, 1024);
  Server.PutFile("/tavoro/Small.exe", RandomBytes(4096, 2));
  struct TCase {
    const char* Name;
    TFault Fault;
    const char* Path;
    int64_t LimitMs;  // the deadline plus some room
  } Cases[] = {
      // 1 s, plus 4 KiB at 1 KiB/s.
      {"four kilobytes at two bytes a second", TFault::Trickle, "/tavoro/Small.exe", 5000 + 3000},
      // No length: the deadline grows only with what came.
      {"no length, two bytes a second", TFault::Endless, "/tavoro/Veltra.exe", 1000 + 3000},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearFaults();
    Server.AddSlowBody(C.Fault, C.Path, 2);
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KindOf([&] { Client.Get(Server.URL(C.Path)); }), TKvHTTPErrorKind::Timeout);
    EXPECT_LT(MsSince(T0), C.LimitMs);
  }
  // A transfer that keeps to the rate is not cut: the same file at full speed.
  Server.ClearFaults();
  EXPECT_EQ(Client.Get(Server.URL("/tavoro/Small.exe")), 200);
  EXPECT_EQ(Client.ResponseStream().size(), 4096u);
}

TEST_F(HTTPSClient, ACancelledRequestEndsWithinASecondAndTheClientStaysUsable) {
  Client.SetSocketTimeout(30000);
  std::atomic<bool> Cancel{false};
  Client.SetCancelFlag(&Cancel);
  struct TCase {
    const char* Name;
    TFault Fault;
  } Cases[] = {{"the body stands still", TFault::StallBody}, {"no answer at all", TFault::Stall},
               {"no TLS answer", TFault::StallHandshake}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Cancel = false;
    Server.ClearFaults();
    Server.AddFault(C.Fault, "GET");
    std::thread Raiser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Cancel = true;
    });
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KindOf([&] { Client.Get(Server.URL("/tavoro/Veltra.exe")); }), TKvHTTPErrorKind::Cancelled);
    EXPECT_LT(MsSince(T0), 2500);
    Raiser.join();
  }
  // Raised before: nothing is asked of the host.
  Server.ClearFaults();
  const size_t Before = Server.Requests().size();
  EXPECT_EQ(KindOf([&] { Client.Head(Server.URL("/tavoro/Veltra.exe")); }), TKvHTTPErrorKind::Cancelled);
  Cancel = false;
  EXPECT_EQ(Client.Head(Server.URL("/tavoro/Veltra.exe")), 200);
  ASSERT_TRUE(Server.WaitForRequests(Before + 1));
}

TEST_F(HTTPSClient, ASinkTakesTheBodyAsItArrives) {
  ByteArray Got;
  Client.ResponseSink = [&](const uint8_t* Data, size_t N) { Got.insert(Got.end(), Data, Data + N); };
  EXPECT_EQ(Client.Get(Server.URL("/tavoro/Veltra.exe")), 200);
  EXPECT_EQ(Got, Program);
  EXPECT_TRUE(Client.ResponseStream().empty());
  // A sink that cannot take more (a full disk) ends the request with its own error.
  Client.ResponseSink = [](const uint8_t*, size_t) { throw std::runtime_error("disque plein"); };
  EXPECT_THROW(Client.Get(Server.URL("/tavoro/Veltra.exe")), std::runtime_error);
  EXPECT_EQ(Client.StatusCode(), 0);
}

TEST_F(HTTPSClient, AClientMadeFromAnothersSettingsTalksToTheSameHost) {
  Client.RequestParameters().Username = "station";
  Client.RequestParameters().Password = "s3cret";
  Server.RequireBasicAuth("station", "s3cret");
  TKvHTTPSClient Copy;
  Copy.SetSettings(Client.Settings());
  EXPECT_EQ(Copy.Get(Server.URL("/tavoro/Veltra.exe")), 200);
  EXPECT_EQ(Copy.ResponseStream(), Program);
}

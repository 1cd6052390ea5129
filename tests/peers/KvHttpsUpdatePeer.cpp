/*
 * Runs a Python HTTPS server for update tests and steers it while it runs. A test CA and three
 * leaf certificates (valid, issued for the other host name, expired) are made once per process
 * with openssl. Start writes the server's fixed configuration, an empty request log and the first
 * control file, then launches the script and reads its port. Each setter after that changes the
 * in-memory state and rewrites the whole control file, which the server reads while running.
 * Requests and dropped connections are read back from the log the server appends to.
 */
#include "tests/peers/KvHttpsUpdatePeer.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

#include "platform/net/KvHTTPSClient.h"
#include "tests/TestBytes.h"

namespace {

// JSON text of an ASCII value; every other character is escaped.
std::string Json(const std::string& S) {
  std::string Out = "\"";
  for (unsigned char C : S) {
    if (std::isalnum(C) || std::strchr(" /.:_-", C)) {
      Out += static_cast<char>(C);
    } else {
      char B[8];
      std::snprintf(B, sizeof B, "\\u%04x", C);
      Out += B;
    }
  }
  return Out + "\"";
}

std::string ScriptPath() {
  return KvPeerScript("https_update_server.py");
}

// The test CA and the three server certificates, made once per process.
struct TCertificates {
  TKvTempDir Dir{"kvpeer-https-ca"};
  std::string File(const std::string& Name) const { return Dir.File(Name); }
};

const TCertificates& Certificates() {
  // Built once under the lock and shared by every peer of the process for its lifetime.
  static std::unique_ptr<TCertificates> Certs;
  static std::mutex Lock;
  std::lock_guard<std::mutex> G(Lock);
  if (Certs) return *Certs;
  auto C = std::make_unique<TCertificates>();
  const std::string D = C->Dir.Path();
  std::ostringstream Cnf;
  // One openssl configuration holds the CA request section, the "openssl ca" database settings and
  // one leaf extension section per host name.
  Cnf << "[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = Tavoro Test CA\n"
      << "[ v3_ca ]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
      << "subjectKeyIdentifier = hash\n"
      << "[ ca ]\ndefault_ca = testca\n[ testca ]\ndatabase = " << D << "/index.txt\nnew_certs_dir = " << D
      << "\nserial = " << D << "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
      << "[ any ]\ncommonName = supplied\n";
  for (const char* Host : {TKvHttpsUpdatePeer::HostName, TKvHttpsUpdatePeer::OtherHostName})
    Cnf << "[ leaf_" << Host << " ]\nbasicConstraints = critical,CA:FALSE\n"
        << "keyUsage = critical,digitalSignature,keyEncipherment\nextendedKeyUsage = serverAuth\n"
        << "subjectAltName = DNS:" << Host << "\n";
  const std::string Config = C->File("ca.cnf");
  KvWriteFile(Config, Cnf.str());
  // "openssl ca" needs its index file and a starting serial before it can sign.
  KvWriteFile(C->File("index.txt"), "");
  KvWriteFile(C->File("serial"), "1000\n");
  std::filesystem::create_directory(C->File("newcerts"));
  // Every key is a new unencrypted P-256 key.
  const std::vector<std::string> Ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto Req = [&](std::vector<std::string> Args) {
    std::vector<std::string> Cmd = {"/usr/bin/openssl", "req", "-config", Config};
    Cmd.insert(Cmd.end(), Ec.begin(), Ec.end());
    Cmd.insert(Cmd.end(), Args.begin(), Args.end());
    KvRunChecked(Cmd);
  };
  // The CA is self-signed with the v3_ca extensions for ten years.
  Req({"-x509", "-extensions", "v3_ca", "-days", "3650", "-keyout", C->File("ca.key"), "-out", C->File("ca.pem")});
  auto Leaf = [&](const std::string& Name, const std::string& Host, const std::string& Start, const std::string& End) {
    // Each leaf is a request signed by the CA with the extension section of its host and explicit
    // validity bounds.
    Req({"-new", "-subj", "/CN=" + Host, "-keyout", C->File(Name + ".key"), "-out", C->File(Name + ".csr")});
    KvRunChecked({"/usr/bin/openssl", "ca", "-batch", "-notext", "-config", Config, "-extensions", "leaf_" + Host, "-cert",
                  C->File("ca.pem"), "-keyfile", C->File("ca.key"), "-startdate", Start, "-enddate", End, "-in",
                  C->File(Name + ".csr"), "-out", C->File(Name + ".pem")});
  };
  Leaf("good", TKvHttpsUpdatePeer::HostName, "20240101000000Z", "20991231000000Z");
  Leaf("wrong_host", TKvHttpsUpdatePeer::OtherHostName, "20240101000000Z", "20991231000000Z");
  // Its validity window lies entirely in the past, so the certificate is always expired.
  Leaf("expired", TKvHttpsUpdatePeer::HostName, "20200101000000Z", "20200201000000Z");
  // Certs is set only after every step has run, so a failure leaves it empty and the next call
  // builds the certificates again.
  Certs = std::move(C);
  return *Certs;
}

}  // namespace

TKvHttpsUpdatePeer::TKvHttpsUpdatePeer() : TKvPeerServer("https-update") {
  // The document root exists from construction, so files can be put before Start.
  std::filesystem::create_directory(DocRoot());
}

std::string TKvHttpsUpdatePeer::CAFile() { return Certificates().File("ca.pem"); }

void TKvHttpsUpdatePeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  const TCertificates& C = Certificates();
  std::ostringstream J;
  J << "{\"host\": \"127.0.0.1\", \"port\": 0, \"docroot\": " << Json(DocRoot())
    << ", \"control\": " << Json(FDir.File("control.json")) << ", \"log\": " << Json(FDir.File("requests.log"))
    << ", \"certs\": {";
  const char* Names[] = {"good", "wrong_host", "expired"};
  for (int I = 0; I < 3; ++I)
    J << (I ? ", " : "") << Json(Names[I]) << ": [" << Json(C.File(std::string(Names[I]) + ".pem")) << ", "
      << Json(C.File(std::string(Names[I]) + ".key")) << "]";
  J << "}}\n";
  const std::string Config = FDir.File("server.json");
  KvWriteFile(Config, J.str());
  // The log starts with a line break, which the regular expressions in the two Wait methods rely
  // on.
  KvWriteFile(FDir.File("requests.log"), "\n");
  // The control file has to exist before the server starts reading it.
  WriteControl();
  LaunchAndWait({"/usr/bin/python3", "-u", "-W", "ignore", ScriptPath(), Config}, "LISTENING [0-9]+", "", TimeoutMs);
  std::smatch M;
  const std::string Log = LogText();
  if (!std::regex_search(Log, M, std::regex("LISTENING ([0-9]+)"))) FailStart("no port in the log");
  FPort = std::stoi(M[1]);
}

std::string TKvHttpsUpdatePeer::HostPort() const { return std::string(HostName) + ":" + std::to_string(FPort); }
std::string TKvHttpsUpdatePeer::URL(const std::string& Path) const { return "https://" + HostPort() + Path; }
std::string TKvHttpsUpdatePeer::ResolveEntry() const { return HostPort() + ":127.0.0.1"; }

void TKvHttpsUpdatePeer::Configure(TKvHTTPSClient& Client) const {
  Client.SetCAFile(CAFile());
  Client.SetResolveOverrides({ResolveEntry()});
}

void TKvHttpsUpdatePeer::PutFile(const std::string& Path, const ByteArray& Bytes) {
  // Leading slashes are removed so the path stays below the document root: "/a/b.bin" becomes
  // "a/b.bin".
  const std::filesystem::path Full = std::filesystem::path(DocRoot()) / Path.substr(Path.find_first_not_of('/'));
  std::filesystem::create_directories(Full.parent_path());
  KvWriteFile(Full.string(), StringOf(Bytes));
}

void TKvHttpsUpdatePeer::RemoveFile(const std::string& Path) {
  std::error_code E;
  // The error_code overload makes removing a missing file a silent no-op.
  std::filesystem::remove(std::filesystem::path(DocRoot()) / Path.substr(Path.find_first_not_of('/')), E);
}

void TKvHttpsUpdatePeer::SetUpdate(const std::string& Path, const std::string& Date) {
  // Any earlier entry for Path is removed first; an empty Date leaves none.
  std::erase_if(FUpdates, [&](const auto& U) { return U.first == Path; });
  if (!Date.empty()) FUpdates.emplace_back(Path, Date);
  WriteControl();
}

void TKvHttpsUpdatePeer::AddFault(TFault Fault, const std::string& Method, const std::string& Path, int Status,
                                  const std::string& Location) {
  FRules.push_back({Fault, Method, Path, Status, Location});
  WriteControl();
}

void TKvHttpsUpdatePeer::AddSlowBody(TFault Fault, const std::string& Path, int BytesPerSecond,
                                     uint64_t AnnouncedLength) {
  // Applies to any method with status 200; Rate and Length carry the bytes per second and the
  // announced length.
  FRules.push_back({Fault, "*", Path, 200, "", BytesPerSecond, AnnouncedLength});
  WriteControl();
}

void TKvHttpsUpdatePeer::ClearFaults() {
  FRules.clear();
  WriteControl();
}

void TKvHttpsUpdatePeer::SetCertificate(TCertificate C) {
  FCert = C;
  WriteControl();
}

void TKvHttpsUpdatePeer::RequireBasicAuth(const std::string& User, const std::string& Password) {
  FAuth = true;
  FAuthUser = User;
  FAuthPassword = Password;
  WriteControl();
}

void TKvHttpsUpdatePeer::SetPostStatus(int Status) {
  FPostStatus = Status;
  WriteControl();
}

void TKvHttpsUpdatePeer::WriteControl() const {
  // Both tables are indexed by the enums' numeric values, so their order has to follow the
  // declarations of TFault and TCertificate.
  static const char* Modes[] = {"not_found", "truncate", "stall",  "stall_body", "status",
                                "stall_handshake", "trickle", "endless", "announce"};
  static const char* Certs[] = {"good", "wrong_host", "expired"};
  std::ostringstream J;
  J << "{\"cert\": " << Json(Certs[static_cast<int>(FCert)]) << ", \"post_status\": " << FPostStatus
    << ", \"update\": {";
  for (size_t I = 0; I < FUpdates.size(); ++I)
    J << (I ? ", " : "") << Json(FUpdates[I].first) << ": " << Json(FUpdates[I].second);
  J << "}, \"rules\": [";
  for (size_t I = 0; I < FRules.size(); ++I)
    J << (I ? ", " : "") << "{\"method\": " << Json(FRules[I].Method) << ", \"path\": " << Json(FRules[I].Path)
      << ", \"mode\": " << Json(Modes[static_cast<int>(FRules[I].Fault)]) << ", \"status\": " << FRules[I].Status
      << ", \"location\": " << Json(FRules[I].Location) << ", \"rate\": " << FRules[I].Rate
      << ", \"length\": " << FRules[I].Length << "}";
  J << "], \"auth\": ";
  if (FAuth) J << "{\"user\": " << Json(FAuthUser) << ", \"password\": " << Json(FAuthPassword) << "}";
  else J << "null";
  J << "}\n";
  // Renamed into place: the server never reads half a file.
  const std::string Path = FDir.File("control.json");
  KvWriteFile(Path + ".tmp", J.str());
  std::filesystem::rename(Path + ".tmp", Path);
}

std::vector<TKvHttpsUpdatePeer::TRequest> TKvHttpsUpdatePeer::Requests() const {
  std::vector<TRequest> Out;
  std::istringstream In(KvReadFile(FDir.File("requests.log")));
  std::string Line;
  while (std::getline(In, Line)) {
    std::vector<std::string> F;
    std::string Field;
    std::istringstream L(Line);
    while (std::getline(L, Field, '\t')) F.push_back(Field);
    if (F.empty() || F[0] != "REQ") continue;
    // Padding to ten fields lets short lines be read without range errors; missing fields are
    // empty.
    F.resize(10);
    // Fields 1 to 7 are hex text turned back into strings, and field 8 stays as bytes.
    auto T = [&](int I) { return StringOf(Hex(F[I])); };
    Out.push_back({T(1), T(2), T(3), T(4), T(5), T(6), T(7), Hex(F[8])});
  }
  return Out;
}

int TKvHttpsUpdatePeer::DroppedConnections() const {
  // Counts the log lines that start with DROPPED.
  return static_cast<int>(KvGrepLines(KvReadFile(FDir.File("requests.log")), std::regex("^DROPPED")).size());
}

// The log starts with a line break, so every entry follows one.
bool TKvHttpsUpdatePeer::WaitForRequests(size_t N, int TimeoutMs) {
  // For N = 2 this is "(?:[\s\S]*?\nREQ\t){2}", which matches only once two REQ lines are in the
  // log.
  const std::regex Want("(?:[\\s\\S]*?\nREQ\t){" + std::to_string(N) + "}");
  // N = 0 succeeds at once without reading the log.
  return N == 0 || KvWaitForFileMatch(FDir.File("requests.log"), Want, TimeoutMs, &FProcess);
}

bool TKvHttpsUpdatePeer::WaitForDroppedConnections(size_t N, int TimeoutMs) {
  // Built the same way as the REQ pattern, counting DROPPED lines.
  const std::regex Want("(?:[\\s\\S]*?\nDROPPED\t){" + std::to_string(N) + "}");
  return N == 0 || KvWaitForFileMatch(FDir.File("requests.log"), Want, TimeoutMs, &FProcess);
}

/*
 * Clients of a local SSH agent share one flow: a subclass constructor calls Open, which runs the
 * subclass's Connect and then an identities request through its Request, and SignData and Sign
 * later send sign requests through the same Request and check each answer. The OpenSSH-style
 * client frames messages with a big-endian length over a stream, either a Unix-domain socket or a
 * loopback TCP port whose port and cookie come from a socket file. The Pageant client writes the
 * same frame into a shared-memory view, signals the window with a copy-data message and reads the
 * answer back from the same view. KvCreateAuthAgent picks Pageant when its window exists.
 */
#include "ssh_client/KvSSHAuthAgent.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/KvExceptionFilter.h"
#include "platform/net/KvSocket.h"
#include "platform/net/KvUnixSocket.h"
#include "platform/os/KvProcess.h"
#include "platform/sync/KvWait.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

std::string TextOf(const ByteArray& B) { return std::string(B.begin(), B.end()); }

// uint32 length (type byte and body), type, body.
ByteArray Frame(uint8_t MessageType, const ByteArray& Data) {
  // The length counts the type byte: a 3-byte body gives length 4 and a frame of 8 bytes.
  ByteArray f = WriteUINT32(uint32_t(Data.size() + 1));
  f.push_back(MessageType);
  f.insert(f.end(), Data.begin(), Data.end());
  return f;
}

// Leading zero bytes are not counted, so an mpint's sign-padding zero does not change the size; an
// empty or all-zero value gives 0.
size_t MagnitudeSize(const ByteArray& V) {
  size_t i = 0;
  while (i < V.size() && V[i] == 0) ++i;
  return V.size() - i;
}

// The flags that ask for a signature form, when the form fits the key.
bool SignFlagsFor(const std::string& KeyName, const std::string& AlgorithmName, uint32_t& Flags) {
  Flags = 0;
  // For an RSA key, "ssh-rsa" keeps flags 0, the two SHA-2 names set their flag, and any other
  // name is refused.
  if (KeyName == "ssh-rsa") {
    if (AlgorithmName == "rsa-sha2-256") Flags = SSH_AGENT_RSA_SHA2_256;
    else if (AlgorithmName == "rsa-sha2-512") Flags = SSH_AGENT_RSA_SHA2_512;
    else if (AlgorithmName != "ssh-rsa") return false;
    return true;
  }
  // Any other key accepts only its own name, with flags 0; an empty key name is refused.
  return !KeyName.empty() && AlgorithmName == KeyName;
}

// The signature blob of an agent's SIGN_RESPONSE body: one string holding a
// blob of the form asked for and nothing more, else empty. An RSA value is
// brought to the modulus's length.
ByteArray SignatureOfAnswer(const TKvSSHAgentKey& Key, const ByteArray& Answer, const std::string& AlgorithmName) {
  TKvSSHReader outer(Answer);
  ByteArray blob = outer.String();
  TKvSSHReader r(blob);
  std::string name = r.Text();
  ByteArray sig = r.String();
  // Trailing bytes after the blob or inside it, a name other than the one asked for (an agent
  // answering "ssh-rsa" to an "rsa-sha2-256" request) or an empty signature give an empty result.
  if (!outer.AtEnd() || !r.AtEnd() || name != AlgorithmName || sig.empty()) return {};
  if (TextOf(Key.AlgorithmName) == "ssh-rsa") {
    // An RSA key blob is name, exponent, modulus, so two strings are skipped to reach the modulus.
    TKvSSHReader kb(Key.KeyBlob);
    kb.String();
    kb.String();
    size_t modulus = MagnitudeSize(kb.String());
    size_t have = MagnitudeSize(sig);
    if (have > modulus) return {};
    // Example: a 257-byte modulus string with one padding zero gives modulus 256; a 255-byte
    // signature is padded with one leading zero to 256, and a 257-byte one starting with zero
    // loses that zero.
    sig.erase(sig.begin(), sig.end() - ptrdiff_t(have));
    sig.insert(sig.begin(), modulus - have, 0);
  }
  TKvSSHWriter out;
  out.String(name).String(sig);
  return out.Take();
}

// Longest SSH_AUTH_SOCK value taken.
constexpr size_t kMaxAuthSock = 260;
constexpr char kCygpath[] = "/usr/bin/cygpath";

}  // namespace

// --- the agent base ---

TKvSSHAuthAgent::~TKvSSHAuthAgent() = default;

TKvSSHAgentKey TKvSSHAuthAgent::Keys(int Index) const {
  if (Index < 0 || size_t(Index) >= FKeys.size()) return {};
  return FKeys[size_t(Index)];
}

bool TKvSSHAuthAgent::ParseIdentities(const ByteArray& Body, std::vector<TKvSSHAgentKey>& Keys) {
  Keys.clear();
  try {
    TKvSSHReader r(Body);
    // Each identity needs at least two 4-byte lengths, so 20 remaining bytes allow at most 2 and a
    // larger claimed count is refused before any allocation.
    uint32_t count = r.UInt32();
    // Each identity takes at least its two lengths.
    if (count > r.Remaining() / 8) return false;
    // Identities are gathered locally and assigned only on success; Keys was cleared above, so a
    // failure leaves it empty.
    std::vector<TKvSSHAgentKey> keys;
    for (uint32_t i = 0; i < count; ++i) {
      TKvSSHAgentKey k;
      k.KeyBlob = r.String();
      // The algorithm name is the first string inside the blob; a read that fails with EKvSSHError
      // rejects the whole answer.
      TKvSSHReader blob(k.KeyBlob);
      k.AlgorithmName = blob.String();
      k.Comment = r.String();
      keys.push_back(std::move(k));
    }
    Keys = std::move(keys);
    return true;
  } catch (const EKvSSHError&) {
    return false;
  }
}

void TKvSSHAuthAgent::Open() {
  // No connection or an answer of another type leaves the list as it was; an exception clears it,
  // and a malformed answer is cleared by ParseIdentities.
  KvGuard(
      [&] {
        if (!Connect()) return;
        ByteArray answer;
        if (Request(SSH_AGENTC_REQUEST_IDENTITIES, {}, answer) == SSH_AGENT_IDENTITIES_ANSWER)
          ParseIdentities(answer, FKeys);
      },
      [&](const std::exception*) { FKeys.clear(); });
}

ByteArray TKvSSHAuthAgent::SignData(int Index, const uint8_t* Data, size_t Size, const std::string& AlgorithmName) {
  if (Index < 0 || size_t(Index) >= FKeys.size()) return {};
  const TKvSSHAgentKey& key = FKeys[size_t(Index)];
  uint32_t flags;
  if (!SignFlagsFor(TextOf(key.AlgorithmName), AlgorithmName, flags)) return {};
  ByteArray result;
  // The result stays empty unless the agent answers SIGN_RESPONSE with a blob that passes
  // SignatureOfAnswer.
  KvGuard([&] {
    TKvSSHWriter w;
    w.String(key.KeyBlob).String(Data, Size).UInt32(flags);
    ByteArray answer;
    if (Request(SSH_AGENTC_SIGN_REQUEST, w.Data(), answer) == SSH_AGENT_SIGN_RESPONSE)
      result = SignatureOfAnswer(key, answer, AlgorithmName);
  });
  return result;
}

ByteArray TKvSSHAuthAgent::Sign(int Index, const ByteArray& SessionId, const ByteArray& Data) {
  if (Index < 0 || size_t(Index) >= FKeys.size()) return {};
  // The signed bytes are string(SessionId) followed by Data.
  ByteArray signed_ = WriteString(SessionId);
  signed_.insert(signed_.end(), Data.begin(), Data.end());
  // The key's own name is asked for, so an RSA key is signed in the "ssh-rsa" form with flags 0.
  ByteArray blob = SignData(Index, signed_, TextOf(FKeys[size_t(Index)].AlgorithmName));
  return blob.empty() ? ByteArray{} : WriteString(blob);
}

// --- OpenSSH-style agent ---

// A connected byte stream to an agent.
class TKvAgentStream {
 public:
  virtual ~TKvAgentStream() = default;
  virtual bool Send(const ByteArray& Data) = 0;
  // Reads until Size bytes, the end of the stream or the time-out; returns
  // the bytes read.
  virtual size_t Receive(uint8_t* Data, size_t Size, int TimeoutMs) = 0;
};

namespace {

// The stream over a connected socket of the platform (Unix-domain or TCP).
template <class TSocket>
class TSocketAgentStream : public TKvAgentStream {
 public:
  TSocket& Socket() { return FSocket; }
  // Send succeeds only when SendAll returns 0 within its 5000 ms.
  bool Send(const ByteArray& Data) override { return FSocket.SendAll(Data.data(), Data.size(), 5000) == 0; }
  size_t Receive(uint8_t* Data, size_t Size, int TimeoutMs) override {
    size_t got = 0;
    // The status of ReceiveAll is not used; the count of bytes got is the whole result.
    FSocket.ReceiveAll(Data, Size, got, TimeoutMs);
    return got;
  }

 private:
  TSocket FSocket;
};

// Exactly Size bytes within TimeoutMs. The buffer grows with what arrives,
// so a length the agent claims costs memory only once it is sent.
bool ReceiveExactly(TKvAgentStream& S, ByteArray& Out, size_t Size, int TimeoutMs) {
  constexpr size_t kChunk = 16384;
  // One deadline covers every chunk, not each read.
  TKvDeadline deadline(TimeoutMs);
  Out.clear();
  while (Out.size() < Size) {
    // Example: a claimed length of 262144 with only 100 bytes arriving grows the buffer to at most
    // 16384 before failing.
    size_t at = Out.size(), want = std::min(kChunk, Size - at);
    Out.resize(at + want);
    int left = deadline.RemainingMs();
    // Once the deadline has passed no read is made, and got 0 < want ends the loop with false.
    size_t got = left == 0 ? 0 : S.Receive(Out.data() + at, want, left);
    // Out keeps only the bytes that arrived, even on failure.
    Out.resize(at + got);
    if (got < want) return false;
  }
  return true;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

std::string KvCygpathTranslate(const std::string& Path) {
  // The fixed path must be executable; otherwise nothing is started.
  if (::access(kCygpath, X_OK) != 0) return {};
  TKvProcessResult r = KvRunAndCapture({kCygpath, "-w", Path}, 2000, 4096);
  if (!r.Started || !r.Exited || r.ExitCode != 0) return {};
  std::string out = r.Output;
  // Only one trailing newline is removed.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TKvOpenSSHAuthAgent::TKvOpenSSHAuthAgent()
    : TKvOpenSSHAuthAgent([] {
        // An unset variable gives an empty path, which Connect refuses, so the agent has no keys.
        const char* v = std::getenv("SSH_AUTH_SOCK");
        return v ? std::string(v) : std::string();
      }()) {}

TKvOpenSSHAuthAgent::TKvOpenSSHAuthAgent(const std::string& AuthSock, TKvAgentPathTranslator Translator,
                                         int ReceiveTimeoutMs)
    : FAuthSock(AuthSock), FTranslator(std::move(Translator)), FReceiveTimeoutMs(ReceiveTimeoutMs) {
  // Open runs last, once FAuthSock and the translator are set; called from this constructor it
  // reaches this class's Connect and Request, which a call from the base constructor would not.
  Open();
}

TKvOpenSSHAuthAgent::~TKvOpenSSHAuthAgent() { FStream.reset(); }

bool TKvOpenSSHAuthAgent::ParseSocketFile(const std::string& Text, int& Port, ByteArray& Cookie) {
  static const char kPrefix[] = "!<socket >";
  const size_t prefix = sizeof kPrefix - 1;
  // Sizes: 10 prefix characters, 4 or 5 digits, 3 for " s ", 35 for the groups and dashes, 1 NUL,
  // so 53 or 54.
  if ((Text.size() != 53 && Text.size() != 54) || Text.back() != '\0') return false;
  for (size_t i = 0; i < prefix; ++i)
    if (std::tolower(static_cast<unsigned char>(Text[i])) != kPrefix[i]) return false;
  // 53 - 49 = 4 digits, 54 - 49 = 5.
  const size_t digits = Text.size() - 49;
  int port = 0;
  for (size_t i = prefix; i < prefix + digits; ++i) {
    if (Text[i] < '0' || Text[i] > '9') return false;
    port = port * 10 + (Text[i] - '0');
  }
  size_t pos = prefix + digits;
  // A port of 0, such as "0000", is refused.
  if (Text.compare(pos, 3, " s ") != 0 || port < 1 || port > 65535) return false;
  pos += 3;
  ByteArray cookie;
  for (int group = 0; group < 4; ++group) {
    // Reads stay in range: the size check leaves exactly 35 characters before the final NUL.
    if (group > 0 && Text[pos++] != '-') return false;
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
      int d = HexDigit(Text[pos++]);
      if (d < 0) return false;
      v = v << 4 | uint32_t(d);
    }
    // Each group is stored little-endian: "01020304" gives bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i) cookie.push_back(uint8_t(v >> (8 * i)));
  }
  // Port and Cookie are written only on success.
  Port = port;
  Cookie = std::move(cookie);
  return true;
}

bool TKvOpenSSHAuthAgent::Connect() {
  // Any earlier stream is dropped first, so a failed reconnect leaves none.
  FStream.reset();
  if (FAuthSock.empty() || FAuthSock.size() > kMaxAuthSock) return false;
  struct stat st;
  // A socket node is connected directly, with 5000 ms to connect.
  if (::stat(FAuthSock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    auto s = std::make_unique<TSocketAgentStream<TKvUnixStreamSocket>>();
    if (s->Socket().Connect(FAuthSock, 5000) != 0) return false;
    FStream = std::move(s);
    return true;
  }
  // The socket file of an emulation layer, by its translated path.
  std::string file = FTranslator ? FTranslator(FAuthSock) : std::string();
  return !file.empty() && ConnectSocketFile(file);
}

bool TKvOpenSSHAuthAgent::ConnectSocketFile(const std::string& File) {
  // At most 128 bytes are read; a longer file then fails the size check.
  std::ifstream f(File, std::ios::binary);
  if (!f) return false;
  char buf[128];
  f.read(buf, sizeof buf);
  std::string text(buf, size_t(f.gcount()));
  int port;
  ByteArray cookie;
  if (!ParseSocketFile(text, port, cookie)) return false;
  auto s = std::make_unique<TSocketAgentStream<TKvSocket>>();
  s->Socket().SetAddress("127.0.0.1");
  s->Socket().SetPort(port);
  if (s->Socket().Connect(5000) != 0) return false;
  // The cookie, echoed; then the process identifier and two zero words,
  // answered with 12 bytes that are not looked at.
  ByteArray echo, ids, answer;
  // The handshake order is fixed: the cookie goes out and the same 16 bytes must come back before
  // the identifiers are sent.
  if (!s->Send(cookie) || !ReceiveExactly(*s, echo, 16, FReceiveTimeoutMs) || echo != cookie) return false;
  uint32_t words[3] = {uint32_t(::getpid()), 0, 0};
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) ids.push_back(uint8_t(w >> (8 * i)));
  if (!s->Send(ids) || !ReceiveExactly(*s, answer, 12, FReceiveTimeoutMs)) return false;
  // The stream is kept only after the whole handshake.
  FStream = std::move(s);
  return true;
}

uint8_t TKvOpenSSHAuthAgent::Request(uint8_t MessageType, const ByteArray& Data, ByteArray& Answer) {
  Answer.clear();
  if (!FStream || Data.size() >= SSH_AGENT_MAX_ANSWER) return SSH_AGENT_FAILURE;
  ByteArray head, type, body;
  // The answer starts with a 4-byte big-endian length covering the type byte and the body.
  bool ok = FStream->Send(Frame(MessageType, Data)) && ReceiveExactly(*FStream, head, 4, FReceiveTimeoutMs);
  uint32_t length = ok ? LoadBE32(head.data()) : 0;
  // Length 0 is refused; length 1 gives an empty body, since receiving 0 bytes succeeds at once.
  ok = ok && length > 0 && length <= SSH_AGENT_MAX_ANSWER && ReceiveExactly(*FStream, type, 1, FReceiveTimeoutMs) &&
       ReceiveExactly(*FStream, body, length - 1, FReceiveTimeoutMs);
  if (!ok) {
    // The stream is out of step with the agent: no further requests.
    FStream.reset();
    return SSH_AGENT_FAILURE;
  }
  Answer = std::move(body);
  return type[0];
}

// --- Pageant ---

TKvPageantAuthAgent::TKvPageantAuthAgent(std::unique_ptr<TKvPageantTransport> Transport)
    : FTransport(Transport ? std::move(Transport) : std::make_unique<TKvNoPageantTransport>()) {
  char name[32];
  // The block name carries the calling thread's identifier in 8 upper-case hexadecimal digits.
  std::snprintf(name, sizeof name, "PageantRequest%08X", unsigned(::syscall(SYS_gettid)));
  FBlockName = name;
  Open();
}

TKvPageantAuthAgent::~TKvPageantAuthAgent() {
  // The transport unmaps only when a view was mapped.
  if (FView) FTransport->UnmapSharedMemory();
  FView = nullptr;
}

bool TKvPageantAuthAgent::Connect() {
  if (!FTransport->FindPageantWindow()) return false;
  FView = FTransport->MapSharedMemory(FBlockName, ViewSize);
  return FView != nullptr;
}

uint8_t TKvPageantAuthAgent::Request(uint8_t MessageType, const ByteArray& Data, ByteArray& Answer) {
  Answer.clear();
  // The request and the answer must both fit the view.
  if (!FView || Data.size() + 5 > ViewSize) return SSH_AGENT_FAILURE;
  ByteArray frame = Frame(MessageType, Data);
  std::memcpy(FView, frame.data(), frame.size());
  ByteArray name(FBlockName.begin(), FBlockName.end());
  name.push_back(0);
  // The block name is sent NUL-terminated; only a reply of 1 counts as handled, and the answer
  // then lies in the view where the request was.
  if (FTransport->SendCopyData(CopyDataIdentifier, name) != 1) return SSH_AGENT_FAILURE;
  uint32_t length = LoadBE32(FView);
  // Bounding the length by ViewSize - 4 keeps FView + 4 + length inside the view; length 1 gives
  // an empty body with the type at FView[4].
  if (length == 0 || length > ViewSize - 4) return SSH_AGENT_FAILURE;
  Answer.assign(FView + 5, FView + 4 + length);
  return FView[4];
}

std::unique_ptr<TKvSSHAuthAgent> KvCreateAuthAgent(std::unique_ptr<TKvPageantTransport> Transport) {
  // Without a transport no Pageant window is found, so the OpenSSH-style agent is made.
  if (!Transport) Transport = std::make_unique<TKvNoPageantTransport>();
  if (TKvPageantAuthAgent::Available(*Transport)) return std::make_unique<TKvPageantAuthAgent>(std::move(Transport));
  return std::make_unique<TKvOpenSSHAuthAgent>();
}

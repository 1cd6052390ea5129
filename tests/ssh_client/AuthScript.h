#pragma once
// The user-authentication driver against a scripted server. Keys are "in
// force" from the service request on: packets go both ways under a
// transparent cipher (XOR 0x5A, no MAC), so the driver runs exactly as it
// does behind a real key exchange.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ssh_client/FakeCipher.h"
#include "tests/ssh_client/ScriptedServer.h"

namespace {

constexpr uint8_t kXor = 0x5A;
constexpr int kBlock = 16;

class TAuthClient : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  TAllAvailable Available;
  TAuthClient() { SetCryptoProviderManager(&Available); }

  // What the first NEWKEYS leaves: keys in force both ways, the service
  // asked for.
  void KeysInForce() {
    L.Packets.InstallSend(FakeCipher(SSH_EA_AES128_CTR, SSH_MA_NONE, kBlock, kXor));
    L.Packets.InstallReceive(FakeCipher(SSH_EA_AES128_CTR, SSH_MA_NONE, kBlock, kXor));
    L.State.EncryptionActive = true;
    TKvSSHWriter w(SSH_MSG_SERVICE_REQUEST);
    w.String(SSHStr::UserAuth);
    L.Packets.SendMessage(w);
  }
};

// One authentication event or outcome, as text, in the order it happened.
struct TSession {
  TAuthClient C;
  TScriptedServer S;
  std::vector<std::string> Events;
  size_t ClearBytes = 0;  // identification line and SERVICE_REQUEST's offset

  explicit TSession(int AuthTypes = 20, const std::string& Password = "secret") {
    S.Attach(C);
    C.SetUserName("alice");
    C.SetPassword(Password);
    C.SetAuthenticationTypes(AuthTypes);
    C.OnAuthenticationStart = [this](TKvSSHClass*, int Supported) { Events.push_back("start " + std::to_string(Supported)); };
    C.OnAuthenticationAttempt = [this](TKvSSHClass*, int Type, TKvSSHKey* Param) {
      Events.push_back("attempt " + std::to_string(Type) + (Param ? " key" : ""));
    };
    C.OnAuthenticationFailed = [this](TKvSSHClass*, int Type) { Events.push_back("failed " + std::to_string(Type)); };
    C.OnAuthenticationSuccess = [this](TKvSSHClass*) { Events.push_back("success"); };
    C.OnOpenConnection = [this](TKvSSHClass*) { Events.push_back("open"); };
    C.OnError = [this](TKvSSHClass*, int Code) {
      S.Errors.push_back(Code);
      Events.push_back("error " + std::to_string(Code));
    };
    C.Open();
    S.Send("SSH-2.0-OpenSSH_9.2p1\r\n");
    S.Pump(C);
    ClearBytes = S.Out.size();
    C.KeysInForce();
  }

  // A server message under the transparent cipher.
  void Send(const ByteArray& Payload) {
    ByteArray p = Packet(Payload, kBlock);
    for (auto& b : p) b ^= kXor;
    S.Send(p);
  }
  void Pump() { S.Pump(C); }
  void SendAndPump(const ByteArray& Payload) {
    Send(Payload);
    Pump();
  }

  // Every payload the client sent after its identification line.
  std::vector<ByteArray> Sent() const {
    TScriptedServer copy;
    copy.Out = Concat({BytesOf("\n"), ByteArray(S.Out.begin() + ptrdiff_t(ClearBytes), S.Out.end())});
    for (size_t i = 1; i < copy.Out.size(); ++i) copy.Out[i] ^= kXor;
    return copy.ClientPayloads();
  }
  ByteArray Last() const {
    auto all = Sent();
    return all.empty() ? ByteArray() : all.back();
  }
  size_t SentCount() const { return Sent().size(); }

  // Service accepted: the "none" probe goes out.
  void Accept() { SendAndPump(ServiceAccept("ssh-userauth")); }
  // Accept, then the answer to "none".
  void StartWith(const std::string& Methods) {
    Accept();
    SendAndPump(Failure(Methods, false));
  }

  static ByteArray ServiceAccept(const std::string& Name) {
    TKvSSHWriter w(SSH_MSG_SERVICE_ACCEPT);
    w.String(Name);
    return w.Take();
  }
  static ByteArray Failure(const std::string& Methods, bool Partial) {
    TKvSSHWriter w(SSH_MSG_USERAUTH_FAILURE);
    w.String(Methods).Boolean(Partial);
    return w.Take();
  }
  static ByteArray Success() { return TKvSSHWriter(SSH_MSG_USERAUTH_SUCCESS).Take(); }
  struct TPrompt {
    std::string Text;
    bool Echo;
  };
  static ByteArray InfoRequest(const std::vector<TPrompt>& Prompts, const std::string& Name = "",
                               const std::string& Instruction = "") {
    TKvSSHWriter w(SSH_MSG_USERAUTH_INFO_REQUEST);
    w.String(Name).String(Instruction).String("").UInt32(uint32_t(Prompts.size()));
    for (const auto& p : Prompts) w.String(p.Text).Boolean(p.Echo);
    return w.Take();
  }
  static ByteArray ChangeRequest(const std::string& Prompt) {
    TKvSSHWriter w(SSH_MSG_USERAUTH_PASSWD_CHANGEREQ);
    w.String(Prompt).String("");
    return w.Take();
  }
};

// A USERAUTH_REQUEST read back: user, service, method and the rest.
struct TRequest {
  ByteArray User;
  std::string Service, Method;
  // Rest reads from this copy: the payload given is often a temporary.
  std::shared_ptr<const ByteArray> Payload;
  TKvSSHReader Rest;
};

inline TRequest ReadRequest(const ByteArray& Payload) {
  EXPECT_FALSE(Payload.empty());
  if (Payload.empty()) return {{}, {}, {}, nullptr, TKvSSHReader(nullptr, 0)};
  EXPECT_EQ(Payload[0], SSH_MSG_USERAUTH_REQUEST);
  auto kept = std::make_shared<const ByteArray>(Payload);
  TKvSSHReader r(kept->data() + 1, kept->size() - 1);
  ByteArray user = r.String();
  std::string service = r.Text();
  std::string method = r.Text();
  return {user, service, method, kept, r};
}

struct TPasswordRequest {
  bool Change;
  ByteArray Password, NewPassword;
};

inline TPasswordRequest ReadPassword(const ByteArray& Payload) {
  TRequest q = ReadRequest(Payload);
  EXPECT_EQ(q.Method, "password");
  TPasswordRequest p;
  p.Change = q.Rest.Boolean();
  p.Password = q.Rest.String();
  if (p.Change) p.NewPassword = q.Rest.String();
  EXPECT_TRUE(q.Rest.AtEnd());
  return p;
}

inline std::vector<ByteArray> ReadInfoResponse(const ByteArray& Payload) {
  EXPECT_EQ(Payload.at(0), SSH_MSG_USERAUTH_INFO_RESPONSE);
  TKvSSHReader r(Payload.data() + 1, Payload.size() - 1);
  uint32_t n = r.UInt32();
  std::vector<ByteArray> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(r.String());
  EXPECT_TRUE(r.AtEnd());
  return v;
}

inline bool Contains(const ByteArray& Haystack, const std::string& Needle) {
  return SSHFindPattern(Haystack.data(), Haystack.size(), BytesOf(Needle)) >= 0;
}

}  // namespace

#pragma once
// A small agent for the agent tests: it holds keys of ours, lists them and
// signs with them, and can be told to answer anything instead; served over
// the socket-file emulation's TCP port (with its cookie exchange) or through
// a Pageant transport double.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/peers/KvTestServers.h"

class TFakeAgent {
 public:
  std::vector<std::unique_ptr<TKvSSHKey>> Keys;
  // Bytes to send instead of the proper answer to a request (type, body);
  // nothing sent when it returns an empty array and Silent is set.
  std::function<ByteArray(uint8_t Type, const ByteArray& Body)> Override;

  // The whole frame that answers one request.
  ByteArray Answer(uint8_t Type, const ByteArray& Body) {
    if (Override) return Override(Type, Body);
    return Proper(Type, Body);
  }

  ByteArray Proper(uint8_t Type, const ByteArray& Body) {
    TKvSSHWriter w;
    try {
      if (Type == SSH_AGENTC_REQUEST_IDENTITIES) {
        w.Byte(SSH_AGENT_IDENTITIES_ANSWER).UInt32(uint32_t(Keys.size()));
        for (const auto& k : Keys) w.String(k->PublicKeyBlob()).String(k->Comment());
        return Framed(w.Data());
      }
      if (Type == SSH_AGENTC_SIGN_REQUEST) {
        TKvSSHReader r(Body);
        ByteArray blob = r.String(), data = r.LongString(1 << 20);
        uint32_t flags = r.UInt32();
        for (const auto& k : Keys) {
          if (k->PublicKeyBlob() != blob) continue;
          std::string name = k->KeyTypeName();
          if (name == "ssh-rsa" && (flags & SSH_AGENT_RSA_SHA2_256)) name = "rsa-sha2-256";
          if (name == "ssh-rsa" && (flags & SSH_AGENT_RSA_SHA2_512)) name = "rsa-sha2-512";
          ByteArray sig;
          if (k->SignData(name, data, sig) != 0) break;
          w.Byte(SSH_AGENT_SIGN_RESPONSE).String(sig);
          return Framed(w.Data());
        }
      }
    } catch (const std::exception&) {
    }
    return Framed({SSH_AGENT_FAILURE});
  }

  static ByteArray Framed(const ByteArray& TypeAndBody) {
    ByteArray f = WriteUINT32(uint32_t(TypeAndBody.size()));
    f.insert(f.end(), TypeAndBody.begin(), TypeAndBody.end());
    return f;
  }
};

// The emulation layer's agent end: cookie, process identifier exchange,
// then framed requests.
class TFakeAgentServer : public TKvTestServer {
 public:
  explicit TFakeAgentServer(TFakeAgent& Agent, ByteArray Cookie) : FAgent(Agent), FCookie(std::move(Cookie)) {}
  ~TFakeAgentServer() override { Stop(); }
  bool EchoWrongCookie = false;
  std::atomic<uint32_t> ClientPid{0};
  std::atomic<int> Requests{0};

 protected:
  void Serve(TKvSocket& S, size_t) override {
    uint8_t cookie[16], ids[12];
    size_t got;
    if (S.ReceiveAll(cookie, 16, got, 5000, &StopEvent()) != 0 || got != 16) return;
    if (EchoWrongCookie) cookie[3] ^= 1;
    if (S.SendAll(cookie, 16, 5000, &StopEvent()) != 0) return;
    if (S.ReceiveAll(ids, 12, got, 5000, &StopEvent()) != 0 || got != 12) return;
    ClientPid = uint32_t(ids[0]) | uint32_t(ids[1]) << 8 | uint32_t(ids[2]) << 16 | uint32_t(ids[3]) << 24;
    if (S.SendAll(ids, 12, 5000, &StopEvent()) != 0) return;
    for (;;) {
      uint8_t head[4];
      if (S.ReceiveAll(head, 4, got, KvInfinite, &StopEvent()) != 0 || got != 4) return;
      uint32_t len = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
      if (len == 0 || len > (1 << 20)) return;
      ByteArray msg(len);
      if (S.ReceiveAll(msg.data(), len, got, 5000, &StopEvent()) != 0 || got != len) return;
      ++Requests;
      ByteArray answer = FAgent.Answer(msg[0], ByteArray(msg.begin() + 1, msg.end()));
      if (!answer.empty() && S.SendAll(answer, 5000, &StopEvent()) != 0) return;
    }
  }

 private:
  TFakeAgent& FAgent;
  ByteArray FCookie;
};

// Pageant as the transport sees it: a window, a view, the copy-data message.
class TFakePageantTransport : public TKvPageantTransport {
 public:
  explicit TFakePageantTransport(TFakeAgent& Agent) : FAgent(Agent) {}
  bool Window = true;
  intptr_t Reply = 1;
  std::string MappedName;
  // Shared, so that the test still reads it once the agent has freed this.
  std::shared_ptr<bool> Unmapped = std::make_shared<bool>(false);
  ByteArray Memory = ByteArray(TKvPageantAuthAgent::ViewSize + 64, 0xA5);  // the view and a guard after it

  bool FindPageantWindow() override { return Window; }
  uint8_t* MapSharedMemory(const std::string& Name, size_t Size) override {
    if (Size != TKvPageantAuthAgent::ViewSize) return nullptr;
    MappedName = Name;
    return Memory.data();
  }
  void UnmapSharedMemory() override { *Unmapped = true; }
  intptr_t SendCopyData(uint32_t Identifier, const ByteArray& Data) override {
    if (Identifier != TKvPageantAuthAgent::CopyDataIdentifier) return 0;
    if (Data.empty() || Data.back() != 0 || std::string(Data.begin(), Data.end() - 1) != MappedName) return 0;
    uint8_t* v = Memory.data();
    uint32_t len = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
    if (len == 0 || len > TKvPageantAuthAgent::ViewSize - 4) return 0;
    ByteArray answer = FAgent.Answer(v[4], ByteArray(v + 5, v + 4 + len));
    std::memcpy(v, answer.data(), std::min(answer.size(), Memory.size()));
    return Reply;
  }

 private:
  TFakeAgent& FAgent;
};

// Arbitrary server messages into the user-authentication driver. The
// harness frames them itself (each input message is a 2-byte length and the
// payload), so the fuzzer works on the messages, not on the framing. The
// first byte picks the client's settings: methods, order, attempts, the
// charset and which handlers answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "tests/ssh_client/AllAvailable.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

class TFuzzClient : public TKvSSHClient {
 public:
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
  // As after the first NEWKEYS (packets stay unprotected here).
  void ServiceRequested() {
    L.State.EncryptionActive = true;
    TKvSSHWriter w(SSH_MSG_SERVICE_REQUEST);
    w.String(SSHStr::UserAuth);
    L.Packets.SendMessage(w);
  }
};

void AppendPacket(ByteArray& Out, const uint8_t* Payload, size_t Size) {
  size_t padding = 8 - ((Size + 5) % 8);
  if (padding < 4) padding += 8;
  uint32_t length = uint32_t(Size + padding + 1);
  for (int i = 3; i >= 0; --i) Out.push_back(uint8_t(length >> (8 * i)));
  Out.push_back(uint8_t(padding));
  Out.insert(Out.end(), Payload, Payload + Size);
  Out.insert(Out.end(), padding, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  static TAllAvailable available;
  const uint8_t mode = Data[0];
  ++Data;
  --Size;

  // The server's bytes: identification, then the messages, SERVICE_ACCEPT
  // first so that the driver always starts.
  ByteArray in = BytesOf("SSH-2.0-OpenSSH_9.2p1\r\n");
  const size_t identEnd = in.size();
  const uint8_t accept[] = {SSH_MSG_SERVICE_ACCEPT, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
  AppendPacket(in, accept, sizeof(accept));
  for (size_t p = 0; p + 2 <= Size;) {
    size_t n = (size_t(Data[p]) << 8) | Data[p + 1];
    p += 2;
    n = std::min(n, Size - p);
    if (n == 0) continue;
    AppendPacket(in, Data + p, n);
    p += n;
  }

  TFuzzClient c;
  c.SetCryptoProviderManager(&available);
  c.SetUserName("fuzz");
  c.SetPassword("pw\xC3\xA9");
  // The key methods walk a private key, a public one and no agent.
  static TKvSSHMemoryKeyStorage keys;
  if (keys.Count() == 0) {
    keys.Add(*MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0));
    keys.Add(*MakeRSAKey(1024));
  }
  c.SetKeyStorage(&keys);
  c.SetAuthAgentFactory([] { return std::unique_ptr<TKvSSHAuthAgent>(); });
  c.SetAuthenticationTypes((mode & 0x01) ? 0xFF : SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD);
  c.SetSSHAuthOrder(TKvSSHAuthOrder((mode >> 1) % 3));
  c.SetAuthAttempts((mode >> 3) & 0x03);
  c.SetUseUTF8(mode & 0x20);
  c.SetRequestPasswordChange(mode & 0x40);
  if (mode & 0x80) {
    c.SetAuthTypePriority(SSH_AUTH_PASSWORD, 3);
    c.OnAuthenticationKeyboard = [](TKvSSHClass*, const std::vector<std::string>& Prompts, const std::vector<bool>&,
                                    std::vector<std::string>& Responses) {
      for (size_t i = 0; i + 1 < Prompts.size(); ++i) Responses.push_back(Prompts[i]);
    };
    c.OnPasswordChangeRequest = [](TKvSSHClass*, const std::string& Prompt, std::string& NewPassword, bool& Cancel) {
      NewPassword = Prompt;
      Cancel = Prompt.size() % 2 == 1;
    };
  }
  size_t pos = 0;
  c.OnReceive = [&](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    // The identification line alone first, so that the service request goes
    // out before any packet is read.
    size_t limit = pos < identEnd ? identEnd - pos : in.size() - pos;
    size_t n = std::min(size_t(MaxSize > 0 ? MaxSize : 0), limit);
    if (n) std::memcpy(Buffer, in.data() + pos, n);
    pos += n;
    Written = int(n);
  };
  c.Open();
  bool requested = false;
  for (int calls = 0; pos < in.size() && calls < 200000; ++calls) {
    size_t before = pos;
    if (!requested && pos >= identEnd) {
      c.ServiceRequested();
      requested = true;
    }
    c.DataAvailable();
    if (pos == before) break;
  }
  c.Close(false);
  return 0;
}

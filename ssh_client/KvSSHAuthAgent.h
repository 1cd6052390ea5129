#pragma once
// Clients of a local SSH authentication agent, the process that holds a
// user's private keys and signs with them (agent requests 11, list
// identities, and 13, sign). Two transports:
//
//   TKvOpenSSHAuthAgent   the agent named by SSH_AUTH_SOCK: a Unix-domain
//                         socket, or the socket file of a Unix-emulation
//                         layer (a loopback TCP port and a 16-byte cookie)
//   TKvPageantAuthAgent   Pageant: its window, a shared-memory block and a
//                         copy-data message, behind TKvPageantTransport
//
// The key list is fetched once, when the object is made. An agent that
// cannot be reached, or answers something malformed, has no keys; a refused
// or unanswered sign request gives an empty signature. Nothing raises.
//
//   std::unique_ptr<TKvSSHAuthAgent> agent = KvCreateAuthAgent();
//   for (int i = 0; i < agent->KeyCount(); ++i) {
//     TKvSSHAgentKey key = agent->Keys(i);        // name, blob, comment
//     ByteArray blob = agent->SignData(i, data, "rsa-sha2-256");
//     if (blob.empty()) continue;                 // refused: the next key
//   }
//
// Used from one thread (the one that runs the client's authentication).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/KvTypes.h"

// Agent message types.
enum : uint8_t {
  SSH_AGENT_FAILURE = 5,
  SSH_AGENTC_REQUEST_IDENTITIES = 11,
  SSH_AGENT_IDENTITIES_ANSWER = 12,
  SSH_AGENTC_SIGN_REQUEST = 13,
  SSH_AGENT_SIGN_RESPONSE = 14,
};

// Flags of a sign request: the RSA signature forms other than "ssh-rsa".
enum : uint32_t {
  SSH_AGENT_RSA_SHA2_256 = 2,
  SSH_AGENT_RSA_SHA2_512 = 4,
};

// Longest answer taken from an OpenSSH-style agent (OpenSSH's own limit).
constexpr uint32_t SSH_AGENT_MAX_ANSWER = 256 * 1024;

// One identity of the agent.
struct TKvSSHAgentKey {
  ByteArray AlgorithmName;  // the first string of the blob ("ssh-rsa", "ecdsa-sha2-nistp256" ...)
  ByteArray KeyBlob;        // as the agent sent it
  ByteArray Comment;
};

class TKvSSHAuthAgent {
 public:
  virtual ~TKvSSHAuthAgent();
  TKvSSHAuthAgent(const TKvSSHAuthAgent&) = delete;
  TKvSSHAuthAgent& operator=(const TKvSSHAuthAgent&) = delete;

  int KeyCount() const { return int(FKeys.size()); }
  // A copy of identity Index; an empty record when Index is out of range.
  TKvSSHAgentKey Keys(int Index) const;

  // The signature blob (string name, string signature) of key Index over
  // Data, in the form AlgorithmName asks for: "ssh-rsa", "rsa-sha2-256" or
  // "rsa-sha2-512" for an RSA key, the key's own name for any other. RSA
  // signatures are given the modulus length. Empty when the name does not
  // fit the key, or the agent refuses, does not answer in time or answers
  // with a malformed or other signature.
  ByteArray SignData(int Index, const uint8_t* Data, size_t Size, const std::string& AlgorithmName);
  ByteArray SignData(int Index, const ByteArray& Data, const std::string& AlgorithmName) {
    return SignData(Index, Data.data(), Data.size(), AlgorithmName);
  }
  // Key Index's own signature form over string(SessionId) followed by Data,
  // as an SSH string holding the signature blob (what a "publickey" request
  // appends); empty when refused.
  ByteArray Sign(int Index, const ByteArray& SessionId, const ByteArray& Data);

  // Reads the body of an identities answer. False for a malformed one, whose
  // keys are then none; the count is bounded by the bytes received.
  static bool ParseIdentities(const ByteArray& Body, std::vector<TKvSSHAgentKey>& Keys);

 protected:
  TKvSSHAuthAgent() = default;
  // Opens the transport.
  virtual bool Connect() = 0;
  // Sends one agent message; returns the answer's type (SSH_AGENT_FAILURE
  // when none came) with its body in Answer.
  virtual uint8_t Request(uint8_t MessageType, const ByteArray& Data, ByteArray& Answer) = 0;
  // Connect, then the key list; the subclass constructors call it last.
  void Open();

 private:
  std::vector<TKvSSHAgentKey> FKeys;
};

// Makes the agent that "publickey" with an agent's keys asks.
using TKvSSHAgentFactory = std::function<std::unique_ptr<TKvSSHAuthAgent>()>;

// --- OpenSSH-style agent ---

// Turns the path of an emulation layer's socket file into one the file can
// be opened by; empty when it cannot.
using TKvAgentPathTranslator = std::function<std::string(const std::string& Path)>;
// The Unix-emulation layer's own translator, "cygpath -w" at its fixed
// place, started without a shell; empty when it is not there (as on a plain
// Linux system) or fails.
std::string KvCygpathTranslate(const std::string& Path);

class TKvAgentStream;

class TKvOpenSSHAuthAgent : public TKvSSHAuthAgent {
 public:
  // The agent named by the environment variable SSH_AUTH_SOCK.
  TKvOpenSSHAuthAgent();
  // The agent at AuthSock: a Unix-domain socket, or else a socket file of
  // the emulation layer, found through Translator. Each read of an answer
  // waits at most ReceiveTimeoutMs.
  explicit TKvOpenSSHAuthAgent(const std::string& AuthSock, TKvAgentPathTranslator Translator = KvCygpathTranslate,
                               int ReceiveTimeoutMs = 1000);
  ~TKvOpenSSHAuthAgent() override;

  // The text of a socket file: "!<socket >" (any case), the TCP port in 4 or
  // 5 digits, " s ", four groups of 8 hexadecimal digits joined by "-", a
  // NUL. Port and the 16-byte cookie (each group little-endian).
  static bool ParseSocketFile(const std::string& Text, int& Port, ByteArray& Cookie);

 protected:
  bool Connect() override;
  uint8_t Request(uint8_t MessageType, const ByteArray& Data, ByteArray& Answer) override;

 private:
  bool ConnectSocketFile(const std::string& File);
  std::unique_ptr<TKvAgentStream> FStream;
  std::string FAuthSock;
  TKvAgentPathTranslator FTranslator;
  int FReceiveTimeoutMs;
};

// --- Pageant ---

// How the Pageant client reaches Pageant.
class TKvPageantTransport {
 public:
  virtual ~TKvPageantTransport() = default;
  // A top-level window whose class name and title are both "Pageant".
  virtual bool FindPageantWindow() = 0;
  // Makes a read-write shared-memory block of Size bytes under Name and maps
  // it; nullptr when it cannot.
  virtual uint8_t* MapSharedMemory(const std::string& Name, size_t Size) = 0;
  virtual void UnmapSharedMemory() = 0;
  // Sends the copy-data message (Identifier, Data) to the window and waits
  // for its reply.
  virtual intptr_t SendCopyData(uint32_t Identifier, const ByteArray& Data) = 0;
};

// This system has no window messages for Pageant: no window is ever found.
class TKvNoPageantTransport : public TKvPageantTransport {
 public:
  bool FindPageantWindow() override { return false; }
  uint8_t* MapSharedMemory(const std::string&, size_t) override { return nullptr; }
  void UnmapSharedMemory() override {}
  intptr_t SendCopyData(uint32_t, const ByteArray&) override { return 0; }
};

class TKvPageantAuthAgent : public TKvSSHAuthAgent {
 public:
  static constexpr size_t ViewSize = 8192;
  static constexpr uint32_t CopyDataIdentifier = 0x804E50BA;

  explicit TKvPageantAuthAgent(std::unique_ptr<TKvPageantTransport> Transport = nullptr);
  ~TKvPageantAuthAgent() override;  // unmaps the block first

  // "PageantRequest" and the creating thread's identifier in 8 upper-case
  // hexadecimal digits.
  const std::string& BlockName() const { return FBlockName; }
  // Whether a Pageant window exists.
  static bool Available(TKvPageantTransport& Transport) { return Transport.FindPageantWindow(); }

 protected:
  bool Connect() override;
  uint8_t Request(uint8_t MessageType, const ByteArray& Data, ByteArray& Answer) override;

 private:
  std::unique_ptr<TKvPageantTransport> FTransport;
  std::string FBlockName;
  uint8_t* FView = nullptr;
};

// The agent of a connection: Pageant when its window exists, else the
// OpenSSH-style agent of SSH_AUTH_SOCK. Transport nullptr: this system's.
std::unique_ptr<TKvSSHAuthAgent> KvCreateAuthAgent(std::unique_ptr<TKvPageantTransport> Transport = nullptr);

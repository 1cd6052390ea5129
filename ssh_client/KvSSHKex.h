#pragma once
// A key exchange as one object per family behind a small interface: the
// object sends what its exchange starts with, reads the server's messages of
// its exchange (the dispatch table names each as a step) and ends with a
// result. One loop of the client drives every family and finishes every
// exchange the same way: the host-key check, the session identifier, the
// new keys and NEWKEYS.
//
// Families: fixed-group and group-exchange Diffie-Hellman (KvSSHKexDH.cpp),
// ECDH on the curves of the curve table and curve25519-sha256@libssh.org
// (KvSSHKexECDH.cpp), RSA (KvSSHKexRSA.cpp) and GSS-API on the fixed groups
// and the group exchange (KvSSHKexGSS.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/crypto/KvSecret.h"
#include "ssh_client/KvSSHDispatch.h"
#include "ssh_client/KvSSHHostKeyVerify.h"
#include "ssh_client/KvSSHKexHash.h"
#include "ssh_client/KvSSHTransportState.h"
#include "ssh_client/KvSSHUtils.h"

// What an exchange ends with. Its destructor wipes H; K is in wiping
// storage.
struct TKvSSHKexResult {
  ByteArray HostKey;    // K_S as the reply carried it
  ByteArray Signature;  // the server's signature blob over H
  ByteArray H;          // the exchange hash
  TKvSecretBytes K;     // the shared secret, a big-endian magnitude
  // The family proved the server itself (RSA: the host key was checked and
  // its signature verified; GSS-API: the context's MIC over H): no host-key
  // check follows.
  bool ServerProved = false;
  TKvSSHKexResult() = default;
  TKvSSHKexResult(const TKvSSHKexResult&) = delete;
  TKvSSHKexResult& operator=(const TKvSSHKexResult&) = delete;
  ~TKvSSHKexResult();
};

class TKvSSHGSSSession;

// What an exchange needs of the connection.
class TKvSSHKexContext {
 public:
  virtual ~TKvSSHKexContext() = default;
  virtual void SendKexMessage(const TKvSSHWriter& Message) = 0;
  // A failure of the exchange ends the connection (SetErrorCode and the
  // close with that text).
  virtual void FailKex(int Code, const std::string& Text) = 0;
  virtual bool ConnectionRunning() const = 0;
  // V_C, V_S, I_C, I_S and the given K_S: what every exchange hash starts
  // with.
  virtual TKvSSHKexHashInput KexHashInput(const ByteArray& HostKey) const = 0;
  virtual const TKvSSHNegotiated& KexNegotiated() const = 0;
  virtual const TKvCryptoProviderManager* KexCryptoManager() const = 0;
  // The end of every exchange.
  virtual void CompleteKeyExchange(TKvSSHKexResult& Result) = 0;
  // K_S of the negotiated host-key algorithm as a key; with Validate it goes
  // to the trusted keys or OnKeyValidate. Kind: the host-key kind.
  virtual TKvSSHHostKeyCheck LoadServerHostKey(const ByteArray& HostKey, bool Validate, TKvSSHKey& Key,
                                               int& Kind) = 0;
  // The connection's GSS-API state; none when the client has none.
  virtual TKvSSHGSSSession* KexGSS() { return nullptr; }
};

class TKvSSHKexAlgorithm {
 public:
  virtual ~TKvSSHKexAlgorithm() = default;
  // Sends what the exchange starts with.
  virtual void Start(TKvSSHKexContext& C) = 0;
  // A server message of this exchange (Payload starts with its number).
  // Reads through the bounded readers; a field that runs past the message
  // raises EKvSSHError (error 6).
  virtual void Handle(TKvSSHKexStep Step, const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) = 0;
};

// The family object of a key-exchange index (the registry of families);
// none for a family this client does not carry out.
std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateKexAlgorithm(int KexIndex);
using TKvSSHKexFactory = std::function<std::unique_ptr<TKvSSHKexAlgorithm>(int KexIndex)>;

// Family helpers, shared by the family files.
namespace kvkex {
// A reply before its request, or a second one: error 102.
bool Expect(bool Expected, TKvSSHKexContext& C);
// No group, curve or secret could be made of what the server sent, or the
// hash is not available: error 103.
void Failed(TKvSSHKexContext& C);
// K_S as it arrived, before anything is made of it: the trusted keys or
// OnKeyValidate decide. False once the connection has ended (the failure
// reported).
bool HostKeyAccepted(const ByteArray& HostKey, TKvSSHKexContext& C);
}  // namespace kvkex

std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateDHKex(int KexIndex);
std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateECDHKex(int KexIndex);
std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateRSAKex(int KexIndex);
// KEXRSA_PUBKEY while an exchange of another family runs: its host key goes
// through validation as in the RSA exchange, then the message is refused
// (6).
void SSHParseForeignKexRSAPubKey(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C);
std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateGSSKex(int KexIndex);

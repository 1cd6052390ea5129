#pragma once
// A key exchange as one object per family behind a small interface: the
// object sends what its exchange starts with, reads the server's messages of
// its exchange step by step and ends with a result. Each family declares
// the server's messages it takes (their numbers and steps); the key-exchange
// driver (KvSSHKexDriver.h) routes by them, runs every family and finishes
// every exchange the same way: the host-key check, the session identifier,
// the new keys and NEWKEYS.
//
// Families: fixed-group and group-exchange Diffie-Hellman (KvSSHKexDH.cpp),
// ECDH on the curves of the curve table and curve25519-sha256@libssh.org
// (KvSSHKexECDH.cpp), RSA (KvSSHKexRSA.cpp) and GSS-API on the fixed groups
// and the group exchange (KvSSHKexGSS.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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
  // A server message of this exchange, one its family declares (Payload
  // starts with its number). Reads through the bounded readers; a field that
  // runs past the message raises EKvSSHError (error 6).
  virtual void Handle(TKvSSHKexStep Step, const uint8_t* Payload, size_t Length, TKvSSHKexContext& C) = 0;
};

// A server message a family takes: its number and the step it is there.
struct TKvSSHKexMessage {
  uint8_t Number;
  TKvSSHKexStep Step;
};

// A family of key exchanges as the driver sees it.
struct TKvSSHKexFamily {
  // The server's messages of its exchange.
  std::span<const TKvSSHKexMessage> Messages;
  // The object that carries out one exchange of a key-exchange index.
  std::unique_ptr<TKvSSHKexAlgorithm> (*Create)(int KexIndex);
};

// The registry: the family of a kind; none for a kind this client does not
// carry out.
const TKvSSHKexFamily* SSHKexFamily(TSSHKexKind Kind);
// The family object of a key-exchange index; none for an index outside the
// table or a kind with no family.
std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateKexAlgorithm(int KexIndex);
// A message number that some family takes.
bool SSHIsKexMessage(uint8_t Msg);

// Family helpers, shared by the family files.
namespace kvkex {
// A reply before its request, or a second one: error 102.
bool Expect(bool Expected, TKvSSHKexContext& C);
// No group, curve or secret could be made of what the server sent, or the
// hash is not available: error 103.
void Failed(TKvSSHKexContext& C);
}  // namespace kvkex

// Each family file: its family of a kind, none for the other kinds.
const TKvSSHKexFamily* SSHDHKexFamily(TSSHKexKind Kind);
const TKvSSHKexFamily* SSHECDHKexFamily(TSSHKexKind Kind);
const TKvSSHKexFamily* SSHRSAKexFamily(TSSHKexKind Kind);
const TKvSSHKexFamily* SSHGSSKexFamily(TSSHKexKind Kind);
// Each family file: the object of a key-exchange index of its family, none
// for another.
std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateDHKex(int KexIndex);
std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateECDHKex(int KexIndex);
std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateRSAKex(int KexIndex);
std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateGSSKex(int KexIndex);
// KEXRSA_PUBKEY while an exchange of another family runs: its host key goes
// through validation as in the RSA exchange, then the message is refused
// (6).
void SSHParseForeignKexRSAPubKey(const uint8_t* Payload, size_t Length, TKvSSHKexContext& C);

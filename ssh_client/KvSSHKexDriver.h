#pragma once
// TKvSSHKexDriver: the owner of the key exchange (RFC 4253, 7 and 9). It
// holds where an exchange stands on both sides (KEXINIT, NEWKEYS), a re-key
// of ours, the strict key exchange, the session identifier, the two KEXINIT
// payloads, the negotiator, the family object of the exchange that runs and
// the keys it made, and puts each direction's keys in force at its NEWKEYS.
//
// The dispatch table asks it whether a key-exchange message may come and
// which step of the running family it is; the packet layer tells it (through
// the client) what left, and it tells the packet layer when to hold what is
// not part of the exchange, when to release it and which keys go in force.
// The client carries out the rest: events, the service request after the
// first exchange, the channels after a re-key.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "ssh_client/KvSSHDispatch.h"
#include "ssh_client/KvSSHTransportState.h"

class TKvSSHClient;
class TKvSSHGSSSession;
class TKvSSHKexAlgorithm;
class TKvSSHKey;
class TKvSSHNegotiator;
class TKvSSHPacketCipher;
class TKvSSHPacketLayer;
struct TKvSSHClientLayers;
struct TKvSSHHostKeyCheck;
struct TKvSSHKexResult;

// Makes the family object of each key exchange.
using TKvSSHKexFactory = std::function<std::unique_ptr<TKvSSHKexAlgorithm>(int KexIndex)>;

// Where the key exchange stands. Open resets it; only the driver changes it
// (a test arranges it through the client's layers).
struct TKvSSHKexState {
  // The exchange in progress, each side's part (RFC 4253, 7.1 and 7.3). Our
  // KEXINIT counts until our NEWKEYS: the next server KEXINIT makes us send
  // one again.
  bool OwnKexInitSent = false;
  bool ServerKexInitReceived = false;
  bool OwnNewKeysSent = false;
  // From the first KEXINIT of an exchange until the server's NEWKEYS.
  bool InProgress = false;
  // Both sides named the strict key exchange in their first KEXINIT.
  bool Strict = false;
  // The H of the first exchange; never changed by a re-key.
  ByteArray SessionIdentifier;
  // I_C and I_S, whole payloads, and their cookies.
  ByteArray ClientKexInit, ServerKexInit;
  ByteArray ClientCookie, ServerCookie;

  // The messages of an exchange belong to the one that runs, and only until
  // our NEWKEYS.
  bool Running() const { return ServerKexInitReceived && OwnKexInitSent && !OwnNewKeysSent; }
};

// What the driver asks of the connection.
class TKvSSHKexHost {
 public:
  virtual ~TKvSSHKexHost() = default;
  // A payload (message number first) for the packet layer.
  virtual void KexSend(const ByteArray& Payload) = 0;
  // Ends the connection with the code and text.
  virtual void KexFail(int Code, const std::string& Text) = 0;
  virtual bool KexConnectionRunning() const = 0;
  // V_C and V_S: the identification lines without their terminators.
  virtual const ByteArray& KexClientVersion() const = 0;
  virtual const ByteArray& KexServerVersion() const = 0;
  virtual const TKvCryptoProviderManager* KexCryptoManager() const = 0;
  virtual int KexCompressionLevel() const = 0;
  // The server's KEXINIT has been read: its ten name-lists.
  virtual void KexInitReceived(const std::vector<std::string>& Lists) = 0;
  // K_S through the trusted keys or OnKeyValidate, then its signature over
  // H. False after the failure was reported and the connection closed.
  virtual bool KexHostKeyVerified(const ByteArray& KeyBlob, const ByteArray& Signature, const ByteArray& H,
                                  TKvHashAlgorithm Hash) = 0;
  // K_S of the negotiated host-key algorithm as a key; with Validate the
  // trusted keys or OnKeyValidate decide. Kind: the host-key kind.
  virtual TKvSSHHostKeyCheck KexLoadHostKey(const ByteArray& HostKey, bool Validate, TKvSSHKey& Key, int& Kind) = 0;
  // The connection's GSS-API state; none when the client has none.
  virtual TKvSSHGSSSession* KexGSS() = 0;
  // Our NEWKEYS left (what protects the handshake ends here for our side).
  virtual void KexOwnNewKeysSent() = 0;
  // The server's NEWKEYS put its keys in force; First: the first exchange
  // of the connection ended.
  virtual void KexServerKeysInForce(bool First) = 0;
};

class TKvSSHKexDriver {
 public:
  TKvSSHKexDriver(TKvSSHKexHost& Host, TKvSSHTransportState& State, TKvSSHPacketLayer& Packets,
                  std::unique_ptr<TKvSSHNegotiator> Negotiator);
  ~TKvSSHKexDriver();
  TKvSSHKexDriver(const TKvSSHKexDriver&) = delete;
  TKvSSHKexDriver& operator=(const TKvSSHKexDriver&) = delete;

  // A fresh connection: no exchange, no session identifier, no keys to come.
  void Reset();

  // ---- What the dispatch table asks ----
  // The first exchange of a strict key exchange runs and Msg is none of its
  // own messages (DISCONNECT, KEXINIT, NEWKEYS, an exchange's): a message a
  // man in the middle slipped in to shift the sequence numbers.
  bool RefusedByStrictExchange(uint8_t Msg) const {
    return FExchange.Strict && !FState.EncryptionActive && !StrictExchangeMessage(Msg);
  }
  // The server's NEWKEYS may come: its KEXINIT came and our NEWKEYS left.
  bool ServerNewKeysDue() const { return FExchange.ServerKexInitReceived && FExchange.OwnNewKeysSent; }
  // A message of 30-49: Handle with the step of the running family (or
  // ForeignRSAPubKey), ProtocolError for a message out of turn or of another
  // family, Unimplemented for a number no family takes.
  TKvSSHVerdict KexMessage(uint8_t Msg, TKvSSHKexStep& Step) const;

  // ---- The server's messages ----
  void SSH2ParseKexInit(const uint8_t* Payload, size_t Length);
  void HandleKexStep(TKvSSHKexStep Step, const uint8_t* Payload, size_t Length);
  void SSH2ParseNewKeys(const uint8_t* Payload, size_t Length);
  // The server's NEWKEYS has been taken (by its handler or a hook) while the
  // connection runs: the exchange is over.
  void ExchangeEnded();

  // ---- What left ----
  // A KEXINIT or NEWKEYS of ours went out.
  void MessageSent(uint8_t Msg);

  // ---- Exchanges of ours ----
  // A re-key of ours: the current switches are offered. False (nothing
  // sent) while an exchange runs: it serves the request.
  bool RequestRekey();
  // A server that waits for our KEXINIT: negotiated against lists that
  // would take anything, then ours goes out.
  void OfferFirst(const std::vector<std::string>& ServerLists);

  // ---- The keys the exchange made ----
  // Each goes in force at its NEWKEYS: client to server right after ours,
  // server to client at the server's.
  void SetNextKeys(std::unique_ptr<TKvSSHPacketCipher> ClientToServer,
                   std::unique_ptr<TKvSSHPacketCipher> ServerToClient);
  bool HasNextReceiveKeys() const { return FNextReceive != nullptr; }
  // Puts the server's next keys in force; false when there are none or the
  // packet layer refuses them.
  bool InstallNextReceiveKeys();
  void ReleaseNextKeys();
  // At authentication success: keys to come start zlib@openssh.com too.
  void StartDelayedCompression(int Level);

  // ---- State ----
  const TKvSSHKexState& State() const { return FExchange; }
  // Channel data waits from the start of an exchange until our NEWKEYS put
  // the new keys in force.
  bool ChannelDataHeld() const { return FExchange.InProgress && !FExchange.OwnNewKeysSent; }
  TKvSSHNegotiator& Negotiator() { return *FNegotiator; }
  const TKvSSHNegotiator& Negotiator() const { return *FNegotiator; }

 private:
  friend TKvSSHClientLayers KvSSHClientLayersOf(TKvSSHClient& Client);
  class TContext;

  static bool StrictExchangeMessage(uint8_t Msg);
  void SSH2SendKexInit();
  // Both KEXINITs are known: the family object of the negotiated exchange
  // sends what it starts with.
  void StartKeyExchange();
  // The end of every exchange: the host key and its signature, the session
  // identifier, the new keys and NEWKEYS.
  void CompleteKeyExchange(TKvSSHKexResult& Result);
  // Derives A to F from mpint(K) and H and keeps both directions' objects
  // as the next keys. False after error 103 ended the connection.
  bool ActivateKeys(std::span<const uint8_t> MPIntK, const ByteArray& H);
  void SSH2SendNewKeys();
  void OwnKexInitSent();
  void OwnNewKeysSent();
  void Fail(int Code, const std::string& Text);

  TKvSSHKexHost& FHost;
  TKvSSHTransportState& FState;
  TKvSSHPacketLayer& FPackets;
  std::unique_ptr<TKvSSHNegotiator> FNegotiator;
  std::unique_ptr<TContext> FContext;
  TKvSSHKexFactory FFactory;
  std::unique_ptr<TKvSSHKexAlgorithm> FAlgorithm;
  std::unique_ptr<TKvSSHPacketCipher> FNextSend, FNextReceive;
  TKvSSHKexState FExchange;
};

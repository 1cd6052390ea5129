#include "ssh_client/KvSSHKexDriver.h"

#include <algorithm>
#include <string_view>

#include "platform/KvExceptionFilter.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHKex.h"
#include "ssh_client/KvSSHKeyDerivation.h"
#include "ssh_client/KvSSHNegotiation.h"
#include "ssh_client/KvSSHPacketLayer.h"

// ---- The families ----

TKvSSHKexResult::~TKvSSHKexResult() { KvSecureWipe(H); }

const TKvSSHKexFamily* SSHKexFamily(TSSHKexKind Kind) {
  for (auto family : {SSHDHKexFamily, SSHECDHKexFamily, SSHRSAKexFamily, SSHGSSKexFamily})
    if (const TKvSSHKexFamily* f = family(Kind)) return f;
  return nullptr;
}

std::unique_ptr<TKvSSHKexAlgorithm> SSHCreateKexAlgorithm(int KexIndex) {
  if (KexIndex < 0 || KexIndex >= SSH_KEX_COUNT) return nullptr;
  const TKvSSHKexFamily* f = SSHKexFamily(SSHKexes[KexIndex].Kind);
  return f ? f->Create(KexIndex) : nullptr;
}

namespace {

// The steps of the family of a kind.
std::span<const TKvSSHKexMessage> MessagesOf(TSSHKexKind Kind) {
  const TKvSSHKexFamily* f = SSHKexFamily(Kind);
  return f ? f->Messages : std::span<const TKvSSHKexMessage>();
}

// Which numbers some family takes, worked out once from the families.
struct TKexNumbers {
  bool Taken[256] = {};
  TKexNumbers() {
    for (const auto& kex : SSHKexes)
      for (const TKvSSHKexMessage& m : MessagesOf(kex.Kind)) Taken[m.Number] = true;
  }
};

// Name is one of the names of a server's name-list (blanks around each
// name do not count).
bool NameListHas(std::string_view List, std::string_view Name) {
  while (!List.empty()) {
    const size_t comma = std::min(List.find(','), List.size());
    std::string_view n = List.substr(0, comma);
    while (!n.empty() && uint8_t(n.front()) <= ' ') n.remove_prefix(1);
    while (!n.empty() && uint8_t(n.back()) <= ' ') n.remove_suffix(1);
    if (n == Name) return true;
    List.remove_prefix(std::min(comma + 1, List.size()));
  }
  return false;
}

}  // namespace

bool SSHIsKexMessage(uint8_t Msg) {
  static const TKexNumbers numbers;
  return numbers.Taken[Msg];
}

namespace kvkex {

bool Expect(bool Expected, TKvSSHKexContext& C) {
  if (!Expected) C.FailKex(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::ProtocolError);
  return Expected;
}

void Failed(TKvSSHKexContext& C) { C.FailKex(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed); }

}  // namespace kvkex

// ---- What the families see of the connection ----

class TKvSSHKexDriver::TContext final : public TKvSSHKexContext {
 public:
  explicit TContext(TKvSSHKexDriver& Driver) : D(Driver) {}
  void SendKexMessage(const TKvSSHWriter& Message) override { D.FHost.KexSend(Message.Data()); }
  void FailKex(int Code, const std::string& Text) override { D.Fail(Code, Text); }
  bool ConnectionRunning() const override { return D.FHost.KexConnectionRunning(); }
  TKvSSHKexHashInput KexHashInput(const ByteArray& HostKey) const override {
    return TKvSSHKexHashInput{D.FHost.KexClientVersion(), D.FHost.KexServerVersion(), D.FExchange.ClientKexInit,
                              D.FExchange.ServerKexInit, HostKey};
  }
  const TKvSSHNegotiated& KexNegotiated() const override { return D.FState.Negotiated; }
  const TKvCryptoProviderManager* KexCryptoManager() const override { return D.FHost.KexCryptoManager(); }
  void CompleteKeyExchange(TKvSSHKexResult& Result) override { D.CompleteKeyExchange(Result); }
  TKvSSHHostKeyCheck LoadServerHostKey(const ByteArray& HostKey, bool Validate, TKvSSHKey& Key, int& Kind) override {
    return D.FHost.KexLoadHostKey(HostKey, Validate, Key, Kind);
  }
  TKvSSHGSSSession* KexGSS() override { return D.FHost.KexGSS(); }

 private:
  TKvSSHKexDriver& D;
};

// ---- The driver ----

TKvSSHKexDriver::TKvSSHKexDriver(TKvSSHKexHost& Host, TKvSSHTransportState& State, TKvSSHPacketLayer& Packets,
                                 std::unique_ptr<TKvSSHNegotiator> Negotiator)
    : FHost(Host),
      FState(State),
      FPackets(Packets),
      FNegotiator(std::move(Negotiator)),
      FContext(std::make_unique<TContext>(*this)),
      FFactory(SSHCreateKexAlgorithm) {}

TKvSSHKexDriver::~TKvSSHKexDriver() = default;

void TKvSSHKexDriver::Reset() {
  FExchange = TKvSSHKexState();
  FAlgorithm.reset();
  ReleaseNextKeys();
}

void TKvSSHKexDriver::Fail(int Code, const std::string& Text) { FHost.KexFail(Code, Text); }

// ---- What the dispatch table asks ----

bool TKvSSHKexDriver::StrictExchangeMessage(uint8_t Msg) {
  return Msg == SSH_MSG_DISCONNECT || Msg == SSH_MSG_KEXINIT || Msg == SSH_MSG_NEWKEYS ||
         Msg == SSH_MSG_KEXGSS_ERROR || SSHIsKexMessage(Msg);
}

TKvSSHVerdict TKvSSHKexDriver::KexMessage(uint8_t Msg, TKvSSHKexStep& Step) const {
  if (!SSHIsKexMessage(Msg)) return TKvSSHVerdict::Unimplemented;
  const int kex = FState.Negotiated.Kex;
  if (!FExchange.Running() || kex < 0 || kex >= SSH_KEX_COUNT) return TKvSSHVerdict::ProtocolError;
  for (const TKvSSHKexMessage& m : MessagesOf(SSHKexes[kex].Kind))
    if (m.Number == Msg) {
      Step = m.Step;
      return TKvSSHVerdict::Handle;
    }
  // KEXRSA_PUBKEY belongs to the RSA exchange, whichever exchange runs: its
  // host key is checked before it is refused.
  if (Msg == SSH_MSG_KEXRSA_PUBKEY) {
    Step = TKvSSHKexStep::ForeignRSAPubKey;
    return TKvSSHVerdict::Handle;
  }
  // A message of another family, or one the client sends.
  return TKvSSHVerdict::ProtocolError;
}

// ---- KEXINIT ----

void TKvSSHKexDriver::SSH2SendKexInit() {
  TKvSSHWriter w(SSH_MSG_KEXINIT);
  FExchange.ClientCookie.assign(16, 0);
  KvRandomBytes(FExchange.ClientCookie.data(), FExchange.ClientCookie.size());
  w.Raw(FExchange.ClientCookie);
  std::vector<std::string> lists = FNegotiator->BuildKexInitLists();
  // Named in the first KEXINIT only: it is decided there for the whole
  // connection.
  if (!FState.EncryptionActive && !lists.empty())
    lists[0] += (lists[0].empty() ? "" : ",") + std::string(SSH_KEX_STRICT_CLIENT);
  for (const auto& list : lists) w.String(list);
  w.String("");  // languages client to server
  w.String("");  // and server to client
  w.Boolean(false);  // first_kex_packet_follows
  w.UInt32(0);
  FExchange.ClientKexInit = w.Data();
  FHost.KexSend(w.Data());
}

void TKvSSHKexDriver::SSH2ParseKexInit(const uint8_t* Payload, size_t Length) {
  // RFC 4253, 7.1: one KEXINIT per side and exchange.
  if (FExchange.ServerKexInitReceived) return Fail(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::ProtocolError);
  if (Length < 17) return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  FExchange.ServerKexInit.assign(Payload, Payload + Length);
  FExchange.ServerCookie.assign(Payload + 1, Payload + 17);
  TKvSSHReader r(Payload + 17, Length - 17);
  std::vector<std::string> lists;
  for (int i = 0; i < 10; ++i) lists.push_back(r.Text());
  FExchange.ServerKexInitReceived = true;
  if (!FState.EncryptionActive) {
    if (NameListHas(lists[0], SSH_KEX_STRICT_SERVER)) FExchange.Strict = true;
    // A strict exchange starts with the server's KEXINIT: anything before
    // it was slipped in.
    if (FExchange.Strict && FPackets.Receive().Sequence != 0)
      return Fail(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::ProtocolError);
  }
  FHost.KexInitReceived(lists);
  if (!FHost.KexConnectionRunning()) return;
  if (!FNegotiator->NegotiateAlgorithms(lists)) return;
  FExchange.InProgress = true;
  if (!FExchange.OwnKexInitSent) SSH2SendKexInit();
  if (!FHost.KexConnectionRunning()) return;
  StartKeyExchange();
}

bool TKvSSHKexDriver::RequestRekey() {
  // One exchange at a time: a re-key asked for while one runs is already
  // served by it.
  if (FExchange.InProgress || FExchange.OwnKexInitSent || FExchange.ServerKexInitReceived) return false;
  // Offer what the switches say now, not what the last negotiation cut.
  FNegotiator->SortAlgorithms();
  SSH2SendKexInit();
  return true;
}

void TKvSSHKexDriver::OfferFirst(const std::vector<std::string>& ServerLists) {
  if (FNegotiator->NegotiateAlgorithms(ServerLists)) SSH2SendKexInit();
}

void TKvSSHKexDriver::MessageSent(uint8_t Msg) {
  if (Msg == SSH_MSG_KEXINIT) OwnKexInitSent();
  if (Msg == SSH_MSG_NEWKEYS) OwnNewKeysSent();
}

void TKvSSHKexDriver::OwnKexInitSent() {
  FExchange.OwnKexInitSent = true;
  FExchange.InProgress = true;
  FPackets.Hold();
}

// ---- The exchange ----

void TKvSSHKexDriver::StartKeyExchange() {
  FAlgorithm = FFactory ? FFactory(FState.Negotiated.Kex) : nullptr;
  if (!FAlgorithm) return kvkex::Failed(*FContext);
  FAlgorithm->Start(*FContext);
  if (!FHost.KexConnectionRunning()) FAlgorithm.reset();
}

void TKvSSHKexDriver::HandleKexStep(TKvSSHKexStep Step, const uint8_t* Payload, size_t Length) {
  if (Step == TKvSSHKexStep::ForeignRSAPubKey) {
    SSHParseForeignKexRSAPubKey(Payload, Length, *FContext);
  } else {
    // An exchange with no object ends where it would go on.
    if (!FAlgorithm) return kvkex::Failed(*FContext);
    FAlgorithm->Handle(Step, Payload, Length, *FContext);
  }
  // Its secrets go as soon as the exchange is over. (The object is never
  // freed while one of its steps runs.)
  if (FExchange.OwnNewKeysSent || !FHost.KexConnectionRunning()) FAlgorithm.reset();
}

void TKvSSHKexDriver::CompleteKeyExchange(TKvSSHKexResult& Result) {
  if (Result.H.empty()) return kvkex::Failed(*FContext);
  if (!Result.ServerProved &&
      !FHost.KexHostKeyVerified(Result.HostKey, Result.Signature, Result.H, SSHKexes[FState.Negotiated.Kex].Hash))
    return;
  SSHSetSessionIdentifier(FExchange.SessionIdentifier, Result.H);
  TKvSecretBytes mpintK = SSHEncodeSharedSecret(Result.K);
  Result.K.Wipe();
  const bool activated = ActivateKeys(mpintK, Result.H);
  mpintK.Wipe();
  KvSecureWipe(Result.H);
  if (!activated) return;
  // Our keys change right after this NEWKEYS; the server's at its own.
  SSH2SendNewKeys();
}

bool TKvSSHKexDriver::ActivateKeys(std::span<const uint8_t> MPIntK, const ByteArray& H) {
  const TKvSSHNegotiated& n = FState.Negotiated;
  TSSHNewKeys keys;
  // A cipher, MAC or hash of the negotiated algorithms that cannot be made:
  // the connection never goes on with weaker protection.
  const bool made = KvGuard([&] {
    keys = CreateSessionProtection(n.ExchangeHash, MPIntK, H, FExchange.SessionIdentifier,
                                   {n.CipherC2S, n.MacC2S, n.CompressionC2S}, {n.CipherS2C, n.MacS2C, n.CompressionS2C},
                                   FHost.KexCompressionLevel(), FState.Authenticated, FHost.KexCryptoManager());
  });
  if (!made) {
    ReleaseNextKeys();
    Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed);
    return false;
  }
  SetNextKeys(std::move(keys.ClientToServer), std::move(keys.ServerToClient));
  return true;
}

// ---- NEWKEYS ----

void TKvSSHKexDriver::SSH2SendNewKeys() { FHost.KexSend(TKvSSHWriter(SSH_MSG_NEWKEYS).Data()); }

void TKvSSHKexDriver::OwnNewKeysSent() {
  // Only ours counts, between our KEXINIT and our NEWKEYS.
  if (!FExchange.OwnKexInitSent) return;
  FExchange.OwnNewKeysSent = true;
  FExchange.OwnKexInitSent = false;
  FHost.KexOwnNewKeysSent();
  // RFC 4253, 7.3: our keys change right after our NEWKEYS; a strict
  // exchange numbers our packets afresh.
  if (FExchange.Strict) FPackets.RestartSendSequence();
  const bool installed = FPackets.InstallSend(std::move(FNextSend));
  FNextSend.reset();
  if (!installed) Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed);
  FPackets.Release();
}

void TKvSSHKexDriver::SSH2ParseNewKeys(const uint8_t*, size_t) {
  // Only an exchange of ours that made keys is ended by a NEWKEYS.
  if (!HasNextReceiveKeys()) return Fail(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::ProtocolError);
  if (!InstallNextReceiveKeys()) return Fail(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed);
  const bool first = !FState.EncryptionActive;
  FState.EncryptionActive = true;
  FHost.KexServerKeysInForce(first);
}

void TKvSSHKexDriver::ExchangeEnded() {
  // A strict exchange numbers the server's packets afresh after its NEWKEYS.
  if (FExchange.Strict) FPackets.RestartReceiveSequence();
  FExchange.ServerKexInitReceived = false;
  FExchange.OwnNewKeysSent = false;
  FExchange.InProgress = false;
}

// ---- The keys the exchange made ----

void TKvSSHKexDriver::SetNextKeys(std::unique_ptr<TKvSSHPacketCipher> ClientToServer,
                                  std::unique_ptr<TKvSSHPacketCipher> ServerToClient) {
  FNextSend = std::move(ClientToServer);
  FNextReceive = std::move(ServerToClient);
}

bool TKvSSHKexDriver::InstallNextReceiveKeys() {
  const bool installed = FPackets.InstallReceive(std::move(FNextReceive));
  FNextReceive.reset();
  return installed;
}

void TKvSSHKexDriver::ReleaseNextKeys() {
  FNextSend.reset();
  FNextReceive.reset();
}

void TKvSSHKexDriver::StartDelayedCompression(int Level) {
  for (TKvSSHPacketCipher* p : {FNextSend.get(), FNextReceive.get()})
    if (p) p->StartDelayedCompression(Level);
}

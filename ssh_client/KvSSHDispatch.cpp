#include "ssh_client/KvSSHDispatch.h"

#include "ssh_client/KvSSHKexDriver.h"

namespace {

// When a message may come. Each phase has its rule; the rows below give
// every message number its phase and handler.
enum class TPhase : uint8_t {
  Any,            // transport messages the server may send at any time
  ServiceAnswer,  // the answer to our SERVICE_REQUEST, else ignored
  NewKeys,        // only once the server's KEXINIT came and our NEWKEYS went
  Kex,            // a key-exchange number: the driver decides
  AuthAnswer,     // FAILURE, SUCCESS: the answer to our USERAUTH_REQUEST
  AuthBanner,     // while a request waits, or once the service started
  AuthStep,       // 60-65: read by the method whose request waits
  AuthOther,      // the other authentication numbers: ignored
  Connection,     // channels and requests, after the first exchange
  ConnectionIgnored,  // connection numbers the client does not use
};
// A number no row names is answered with UNIMPLEMENTED.

struct TRow {
  uint8_t First, Last;
  TPhase Phase;
  TKvSSHHandler Handler;
};

using H = TKvSSHHandler;
constexpr TRow kRows[] = {
    {SSH_MSG_DISCONNECT, SSH_MSG_DISCONNECT, TPhase::Any, H::Disconnect},
    {SSH_MSG_IGNORE, SSH_MSG_UNIMPLEMENTED, TPhase::Any, H::None},
    {SSH_MSG_DEBUG, SSH_MSG_DEBUG, TPhase::Any, H::Debug},
    {SSH_MSG_SERVICE_ACCEPT, SSH_MSG_SERVICE_ACCEPT, TPhase::ServiceAnswer, H::ServiceAccept},
    {SSH_MSG_KEXINIT, SSH_MSG_KEXINIT, TPhase::Any, H::KexInit},
    {SSH_MSG_NEWKEYS, SSH_MSG_NEWKEYS, TPhase::NewKeys, H::NewKeys},
    {30, 33, TPhase::Kex, H::KexStep},
    {SSH_MSG_KEXGSS_ERROR, SSH_MSG_KEXGSS_ERROR, TPhase::Any, H::KexGSSError},
    {35, 49, TPhase::Kex, H::KexStep},
    {SSH_MSG_USERAUTH_REQUEST, SSH_MSG_USERAUTH_REQUEST, TPhase::AuthOther, H::None},
    {SSH_MSG_USERAUTH_FAILURE, SSH_MSG_USERAUTH_FAILURE, TPhase::AuthAnswer, H::UserAuthFailure},
    {SSH_MSG_USERAUTH_SUCCESS, SSH_MSG_USERAUTH_SUCCESS, TPhase::AuthAnswer, H::UserAuthSuccess},
    {SSH_MSG_USERAUTH_BANNER, SSH_MSG_USERAUTH_BANNER, TPhase::AuthBanner, H::UserAuthBanner},
    {54, 59, TPhase::AuthOther, H::None},
    {60, 61, TPhase::AuthStep, H::AuthStep},
    {62, 63, TPhase::AuthOther, H::None},
    {SSH_MSG_USERAUTH_GSSAPI_ERROR, SSH_MSG_USERAUTH_GSSAPI_ERRTOK, TPhase::AuthStep, H::AuthStep},
    {66, 79, TPhase::AuthOther, H::None},
    {SSH_MSG_GLOBAL_REQUEST, SSH_MSG_GLOBAL_REQUEST, TPhase::Connection, H::GlobalRequest},
    {SSH_MSG_REQUEST_SUCCESS, SSH_MSG_REQUEST_SUCCESS, TPhase::Connection, H::RequestSuccess},
    {SSH_MSG_REQUEST_FAILURE, SSH_MSG_REQUEST_FAILURE, TPhase::Connection, H::RequestFailure},
    {83, 89, TPhase::ConnectionIgnored, H::None},
    {SSH_MSG_CHANNEL_OPEN, SSH_MSG_CHANNEL_OPEN, TPhase::Connection, H::ChannelOpen},
    {SSH_MSG_CHANNEL_OPEN_CONFIRMATION, SSH_MSG_CHANNEL_OPEN_CONFIRMATION, TPhase::Connection,
     H::ChannelOpenConfirmation},
    {SSH_MSG_CHANNEL_OPEN_FAILURE, SSH_MSG_CHANNEL_OPEN_FAILURE, TPhase::Connection, H::ChannelOpenFailure},
    {SSH_MSG_CHANNEL_WINDOW_ADJUST, SSH_MSG_CHANNEL_WINDOW_ADJUST, TPhase::Connection, H::ChannelWindowAdjust},
    {SSH_MSG_CHANNEL_DATA, SSH_MSG_CHANNEL_DATA, TPhase::Connection, H::ChannelData},
    {SSH_MSG_CHANNEL_EXTENDED_DATA, SSH_MSG_CHANNEL_EXTENDED_DATA, TPhase::Connection, H::ChannelExtendedData},
    {SSH_MSG_CHANNEL_EOF, SSH_MSG_CHANNEL_EOF, TPhase::Connection, H::ChannelEOF},
    {SSH_MSG_CHANNEL_CLOSE, SSH_MSG_CHANNEL_CLOSE, TPhase::Connection, H::ChannelClose},
    {SSH_MSG_CHANNEL_REQUEST, SSH_MSG_CHANNEL_REQUEST, TPhase::Connection, H::ChannelRequest},
    {SSH_MSG_CHANNEL_SUCCESS, SSH_MSG_CHANNEL_SUCCESS, TPhase::Connection, H::ChannelSuccess},
    {SSH_MSG_CHANNEL_FAILURE, SSH_MSG_CHANNEL_FAILURE, TPhase::Connection, H::ChannelFailure},
    {101, 127, TPhase::ConnectionIgnored, H::None},
};

const TRow* RowOf(uint8_t Msg) {
  for (const TRow& r : kRows)
    if (Msg >= r.First && Msg <= r.Last) return &r;
  return nullptr;
}

// Message 60 is read by the method of the request outstanding.
bool AuthStepOf(uint8_t Msg, int CurrentAuthType, TKvSSHAuthStep& Step) {
  switch (Msg) {
    case SSH_MSG_USERAUTH_GSSAPI_TOKEN: Step = TKvSSHAuthStep::GSSAPIToken; return true;
    case SSH_MSG_USERAUTH_GSSAPI_ERROR: Step = TKvSSHAuthStep::GSSAPIError; return true;
    case SSH_MSG_USERAUTH_GSSAPI_ERRTOK: Step = TKvSSHAuthStep::GSSAPIErrTok; return true;
    default: break;
  }
  switch (CurrentAuthType) {
    case SSH_AUTH_PUBLICKEY:
    case SSH_AUTH_PUBLICKEY_AGENT: Step = TKvSSHAuthStep::PKOK; return true;
    case SSH_AUTH_KEYBOARD: Step = TKvSSHAuthStep::InfoRequest; return true;
    case SSH_AUTH_PASSWORD: Step = TKvSSHAuthStep::PasswordChange; return true;
    case SSH_AUTH_GSSAPI_WITH_MIC: Step = TKvSSHAuthStep::GSSAPIResponse; return true;
    default: return false;
  }
}

TKvSSHRoute Verdict(TKvSSHVerdict V) {
  TKvSSHRoute r;
  r.Verdict = V;
  return r;
}

TKvSSHRoute Handle(TKvSSHHandler Handler) {
  TKvSSHRoute r;
  r.Verdict = TKvSSHVerdict::Handle;
  r.Handler = Handler;
  return r;
}

}  // namespace

TKvSSHRoute SSHRoute(uint8_t Msg, const TKvSSHTransportState& S, const TKvSSHKexDriver& Kex) {
  // The first exchange of a strict key exchange takes nothing but its own
  // messages.
  if (Kex.RefusedByStrictExchange(Msg)) return Verdict(TKvSSHVerdict::ProtocolError);
  const TRow* row = RowOf(Msg);
  // RFC 4253, 11.4: anything else is unrecognised.
  if (!row) return Verdict(TKvSSHVerdict::Unimplemented);
  // RFC 4253, 7.1: before the first NEWKEYS only transport messages count;
  // an authentication or connection message there is no reply to queue.
  if (Msg >= 50 && Msg <= 127 && !S.EncryptionActive) return Verdict(TKvSSHVerdict::ProtocolError);
  // Once authenticated, late authentication messages are ignored.
  if (Msg >= 50 && Msg <= 79 && S.Authenticated) return Verdict(TKvSSHVerdict::Ignore);
  const bool outstanding = S.EncryptionActive && S.UserAuthRequestOutstanding;

  TKvSSHRoute r = Handle(row->Handler);
  switch (row->Phase) {
    case TPhase::Any:
      if (row->Handler == H::None) return Verdict(TKvSSHVerdict::Ignore);
      return r;
    case TPhase::ServiceAnswer:
      // Only the answer to our own SERVICE_REQUEST counts.
      if (!S.ServiceRequestOutstanding) return Verdict(TKvSSHVerdict::Ignore);
      r.AnswersServiceRequest = true;
      return r;
    case TPhase::NewKeys:
      if (!Kex.ServerNewKeysDue()) return Verdict(TKvSSHVerdict::ProtocolError);
      r.EndsKeyExchange = true;
      return r;
    case TPhase::Kex: {
      const TKvSSHVerdict v = Kex.KexMessage(Msg, r.KexStep);
      return v == TKvSSHVerdict::Handle ? r : Verdict(v);
    }
    case TPhase::AuthAnswer:
      if (!outstanding) return Verdict(TKvSSHVerdict::ProtocolError);
      r.AnswersAuthRequest = true;
      return r;
    case TPhase::AuthBanner:
      // RFC 4252, 5.4: any time after the service started.
      if (!outstanding && !(S.EncryptionActive && S.ServiceAccepted)) return Verdict(TKvSSHVerdict::ProtocolError);
      return r;
    case TPhase::AuthStep:
      if (!outstanding) return Verdict(TKvSSHVerdict::ProtocolError);
      if (!AuthStepOf(Msg, S.CurrentAuthType, r.AuthStep)) return Verdict(TKvSSHVerdict::Ignore);
      return r;
    case TPhase::AuthOther:
    case TPhase::ConnectionIgnored:
      return Verdict(TKvSSHVerdict::Ignore);
    case TPhase::Connection:
      return r;
  }
  return Verdict(TKvSSHVerdict::Unimplemented);
}

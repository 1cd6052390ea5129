// The routes of the dispatch table carried out: the bookkeeping a message
// brings, its handler, and the transport messages the client handles and
// sends itself.
#include <algorithm>

#include "platform/KvExceptionFilter.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHHandshakeFilter.h"

void TKvSSHClient::PacketIn(const uint8_t* Payload, size_t Length) {
  // Every handler reads through the bounded readers: a field that runs past
  // the message is "Invalid packet". Programming errors and exhausted memory
  // pass on to the caller.
  KvGuard([&] { SSH2Dispatch(Payload, Length); },
          [&](const std::exception* E) {
            if (dynamic_cast<const EKvSSHSilentException*>(E)) return;
            if (dynamic_cast<const EKvSSHError*>(E))
              Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
            else
              Fail(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
          });
}

void TKvSSHClient::SSH2Dispatch(const uint8_t* Payload, size_t Length) {
  const TKvSSHRoute route = SSHRoute(Payload[0], FState, FKexDriver);
  switch (route.Verdict) {
    case TKvSSHVerdict::Ignore:
      return;
    case TKvSSHVerdict::Unimplemented:
      return SSH2SendUnimplemented(FPackets.Receive().Sequence);
    case TKvSSHVerdict::ProtocolError:
      return Fail(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::ProtocolError);
    case TKvSSHVerdict::Handle:
      break;
  }
  if (route.AnswersServiceRequest) {
    FState.ServiceRequestOutstanding = false;
    FState.ServiceAccepted = true;
  }
  if (route.AnswersAuthRequest) FState.UserAuthRequestOutstanding = false;
  if (!(FDispatchHook && FDispatchHook(route, Payload, Length))) Execute(route, Payload, Length);
  if (route.EndsKeyExchange && PumpRunning()) FKexDriver.ExchangeEnded();
}

void TKvSSHClient::Execute(const TKvSSHRoute& Route, const uint8_t* Payload, size_t Length) {
  using H = TKvSSHHandler;
  switch (Route.Handler) {
    case H::None: return;
    case H::Disconnect: return SSH2ParseDisconnect(Payload, Length);
    case H::Debug: return SSH2ParseDebug(Payload, Length);
    case H::ServiceAccept: return SSH2ParseServiceAccept(Payload, Length);
    case H::KexInit: return FKexDriver.SSH2ParseKexInit(Payload, Length);
    case H::NewKeys: return FKexDriver.SSH2ParseNewKeys(Payload, Length);
    case H::KexStep: return FKexDriver.HandleKexStep(Route.KexStep, Payload, Length);
    case H::KexGSSError: return SSH2ParseKexGSSError(Payload, Length);
    case H::UserAuthFailure: return SSH2ParseUserAuthFailure(Payload, Length);
    case H::UserAuthSuccess: return SSH2ParseUserAuthSuccess(Payload, Length);
    case H::UserAuthBanner: return SSH2ParseUserAuthBanner(Payload, Length);
    case H::AuthStep: return SSH2HandleAuthStep(Route.AuthStep, Payload, Length);
    case H::GlobalRequest: return SSH2ParseGlobalRequest(Payload, Length);
    // The client sends no global request that wants a reply.
    case H::RequestSuccess: return;
    case H::RequestFailure: return;
    // Messages 90-100: the channel table routes them to their channel.
    case H::ChannelOpen:
    case H::ChannelOpenConfirmation:
    case H::ChannelOpenFailure:
    case H::ChannelWindowAdjust:
    case H::ChannelData:
    case H::ChannelExtendedData:
    case H::ChannelEOF:
    case H::ChannelClose:
    case H::ChannelRequest:
    case H::ChannelSuccess:
    case H::ChannelFailure: return FChannels.Route(Payload, Length);
  }
}

// ---- Transport messages ----

void TKvSSHClient::SSH2ParseDisconnect(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  uint32_t reason = r.UInt32();
  ByteArray description = r.String();
  r.String();  // language tag
  // A text the local charset cannot hold is kept as it came.
  if (!KvGuard([&] { FServerDisconnectText = WireToText(description); }))
    FServerDisconnectText = StringOf(description);
  NotifyChannelsDisconnected();
  SetErrorCode(DisconnectReasonToError(reason));
  ServerGone();
}

void TKvSSHClient::SSH2ParseDebug(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  r.Boolean();  // always_display
  ByteArray message = r.LongString(uint32_t(Length));
  DoDebugData(message.data(), int(message.size()));
}

void TKvSSHClient::SSH2SendDisconnect(uint32_t Reason, const ByteArray& Description) {
  TKvSSHWriter w(SSH_MSG_DISCONNECT);
  w.UInt32(Reason);
  // A long text is cut rather than the DISCONNECT lost.
  w.String(Description.data(), std::min<size_t>(Description.size(), 1024));
  w.String("");
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2SendIgnore(const ByteArray& Data) {
  TKvSSHWriter w(SSH_MSG_IGNORE);
  w.String(Data.data(), std::min<size_t>(Data.size(), TKvSSHPacketLayer::MaxSendPayload - 5));
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2SendUnimplemented(uint32_t SequenceNumber) {
  TKvSSHWriter w(SSH_MSG_UNIMPLEMENTED);
  w.UInt32(SequenceNumber);
  SSH2SendMessage(w);
}

// ---- What leaving packets change ----

void TKvSSHClient::PacketSent(uint8_t Message) {
  switch (Message) {
    case SSH_MSG_KEXINIT:
    case SSH_MSG_NEWKEYS:
      FKexDriver.MessageSent(Message);
      break;
    case SSH_MSG_SERVICE_REQUEST:
      FState.ServiceRequestOutstanding = true;
      break;
    case SSH_MSG_USERAUTH_REQUEST:
      FState.UserAuthRequestOutstanding = true;
      break;
    default:
      break;
  }
}

void TKvSSHClient::PacketClearOut(uint8_t* Packet, size_t Size) {
  if (FHandshakeFilter) FHandshakeFilter->Outgoing(Packet, Size);
}

void TKvSSHClient::PacketClearIn(uint8_t* Data, size_t Size) {
  if (FHandshakeFilter) FHandshakeFilter->Incoming(Data, Size);
}

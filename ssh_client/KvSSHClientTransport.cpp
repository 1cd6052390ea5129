// The client's lifecycle and receive pump: Open, DataAvailable, the cut of
// the received bytes into the server's identification line and then into
// the pieces of the framing in force, and the ways a connection ends.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/KvExceptionFilter.h"
#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSH1Session.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientAuth.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHGSSSession.h"
#include "ssh_client/KvSSHHandshakeFilter.h"
#include "ssh_client/KvSSHKeyStorage.h"

namespace {

// What DataAvailable reads at most in one call.
constexpr size_t kReadSize = 64 * 1024;

}  // namespace

TKvSSHClient::TKvSSHClient(TKvComponent* AOwner)
    : TKvSSHClass(AOwner),
      FChannels(this, FSharedResource, *this),
      FPackets(*this, FReceiveBuffer, FSendBuffer),
      FKexDriver(*this, FState, FPackets,
                 std::make_unique<TKvSSHNegotiator>(static_cast<TKvSSHNegotiationContext&>(*this), FState)),
      FAuth(std::make_unique<TKvSSHClientAuth>(*this)),
      FGSS(std::make_unique<TKvSSHGSSSession>(*this)) {
  FSettings.AuthenticationTypes = SSH_CLIENT_DEFAULT_AUTH_TYPES;
  FSettings.CloseIfNoActiveTunnels = false;
  FKexDriver.Negotiator().SetGSSKexNames(FGSS.get());
}

TKvSSHClient::~TKvSSHClient() {
  // Virtual calls from the base destructor would not reach this class's
  // overrides: drop the channels here.
  DropChannels();
}

template <class TFn>
bool TKvSSHClient::Guarded(TFn&& Fn, int Code, const char* Text) {
  return KvGuard(std::forward<TFn>(Fn), [&](const std::exception* E) {
    Fail(Code, Text && *Text ? Text : E ? E->what() : "");
  });
}

void TKvSSHClient::Open() {
  TKvExclusiveLock lock(GetSharedResource());
  FPumpState = TPumpState::Running;
  FIdentification.Reset();
  // Bytes fed to an earlier connection belong to that connection.
  FFedMeanwhile.clear();
  FDisconnecting = false;
  FFraming = nullptr;
  FSSH1Framing = SSHCreateSSH1Framing(
      TKvSSH1FramingHooks{
          .OnPacket = [this](uint32_t Length, uint8_t* Packet, size_t Size) { SSH1ProcessPacket(Length, Packet, Size); },
          .OnFailure = [this](int Code, const std::string& Text) { Fail(Code, Text); },
          .Running = [this] { return PumpRunning(); },
          .ClearIn = [this](uint8_t* Data, size_t Size) { PacketClearIn(Data, Size); }},
      FReceiveBuffer);

  FLastError = 0;
  FServerSoftwareName.clear();
  FServerDisconnectText.clear();
  FServerIdentification.clear();
  FClientIdentification.clear();

  ReleasePacketProtection();
  FPackets.Reset();
  const TKvSSHProtocol protocol = FState.Protocol;
  FState = TKvSSHTransportState();
  FState.Protocol = protocol;
  FKexDriver.Reset();
  DropChannels();
  FChannels.Reset();
  FSSH1 = std::make_unique<TKvSSH1Session>(static_cast<TKvSSH1Context&>(*this), FChannels);
  FGSSErrorText.clear();

  FHandshakeFilter.reset();
  FServerKey->Clear();
  FTotalBytesSent = 0;
  FTotalBytesReceived = 0;
}

bool TKvSSHClient::SendHandshakeHeader() {
  if (!FSettings.ObfuscateHandshake || FHandshakeFilter) return true;
  // The first bytes of the connection are the filter's header: no SSH text
  // may go out before them.
  return Guarded(
      [&] {
        FHandshakeFilter = SSHCreateHandshakeFilter(FSettings.ObfuscationPassword, FSettings.CryptoProviderManager);
        ByteArray header = FHandshakeFilter->Header();
        DoSend(header.data(), int(header.size()));
      },
      SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::CannotInitializeObfuscation);
}

void TKvSSHClient::DataAvailable() {
  TKvExclusiveLock lock(GetSharedResource());
  // From inside a handler the bytes stay with the transport: the caller's
  // next call reads them.
  if (!PumpRunning() || FFeeding) return;
  if (FSettings.ObfuscateHandshake && !FHandshakeFilter) {
    SendHandshakeHeader();
    return;
  }
  if (FReadBuffer.empty()) FReadBuffer.resize(kReadSize);
  int n = 0;
  DoReceive(FReadBuffer.data(), int(FReadBuffer.size()), n);
  if (n > 0) Feed(FReadBuffer.data(), size_t(n));
}

void TKvSSHClient::Feed(const uint8_t* Data, size_t Size) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!PumpRunning() || Size == 0) return;
  FTotalBytesReceived += Size;
  if (FFeeding) {
    // A handler's bytes come behind those of the packet it handles, which
    // still sits in the receive buffer.
    if (FFedMeanwhile.size() + Size > SSH_RECEIVE_BUFFER_LIMIT) return Fail(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
    FFedMeanwhile.insert(FFedMeanwhile.end(), Data, Data + Size);
    return;
  }
  if (!SendHandshakeHeader()) return;
  FFeeding = true;
  struct TDone {
    bool& Feeding;
    ~TDone() { Feeding = false; }
  } done{FFeeding};
  TakeBytes(Data, Size);
  while (!FFedMeanwhile.empty() && PumpRunning()) {
    ByteArray more;
    more.swap(FFedMeanwhile);
    TakeBytes(more.data(), more.size());
  }
  FFedMeanwhile.clear();
}

void TKvSSHClient::TakeBytes(const uint8_t* Data, size_t Size) {
  if (!FFraming) {
    size_t taken = 0;
    switch (FIdentification.Feed(Data, Size, taken, FHandshakeFilter.get())) {
      case TKvSSHIdentificationScanner::TResult::More:
        return;
      case TKvSSHIdentificationScanner::TResult::Failed:
        // A line that never ends: give up instead of waiting for ever.
        SetErrorCode(SSH_ERROR_INVALID_IDENTIFICATION_STRING);
        DoDisconnect(true, "");
        return;
      case TKvSSHIdentificationScanner::TResult::Line:
        if (!IdentificationReceived()) return;
        break;
    }
    Data += taken;
    Size -= taken;
  }
  if (Size > 0 && PumpRunning()) FFraming->Feed(Data, Size);
}

bool TKvSSHClient::IdentificationReceived() {
  FServerTerminator = FIdentification.CRLF() ? ByteArray{13, 10} : ByteArray{10};
  if (!ParseServerVersion(FIdentification.Line(), FIdentification.LineSize())) {
    // Errors 1 and 2 are reported; nothing was sent, so close silently.
    DoDisconnect(true, "");
    return false;
  }
  // From here on the framing of the version chosen cuts the stream.
  FFraming = FState.IsSSH2() ? static_cast<TKvSSHFraming*>(&FPackets) : FSSH1Framing.get();
  SendClientVersion();
  if (!PumpRunning()) return false;
  if (FState.IsSSH2() && FState.Quirks.ZFTPServer) OfferFirst();
  return PumpRunning();
}

void TKvSSHClient::Close(bool Silent) {
  TKvExclusiveLock lock(GetSharedResource());
  DoDisconnect(Silent, SSHErrorText::ConnectionClosed);
}

void TKvSSHClient::CloseWithError(const std::string& Text) { DoDisconnect(false, Text); }

void TKvSSHClient::Fail(int Code, const std::string& Text) {
  // A failure met after the connection ended (a handler that goes on after
  // closing) is not reported twice.
  if (FPumpState == TPumpState::Closed || FDisconnecting) return;
  SetErrorCode(Code);
  CloseWithError(Text);
}

void TKvSSHClient::PacketLayerBroken(int Code) {
  SetErrorCode(Code);
  DoDisconnect(true, "");
}

void TKvSSHClient::DoDisconnect(bool Silent, const std::string& Text) {
  // Once: a second Close, or one from inside OnCloseConnection, does
  // nothing.
  if (FDisconnecting || (FPumpState != TPumpState::Running && !FActive)) return;
  FDisconnecting = true;
  CloseChannelsForDisconnect();
  ReleaseAuthMethods();
  // A DISCONNECT only makes sense once the server has our identification.
  if (!Silent && FState.Identification == TKvSSHIdentification::Sent && FPumpState == TPumpState::Running) {
    if (FState.IsSSH2())
      SSH2SendDisconnect(SSH_DISCONNECT_BY_APPLICATION, BytesOf(Text));
    else
      SSH1SendDisconnect(Text);
  }
  FPumpState = TPumpState::Closed;
  FFedMeanwhile.clear();
  FPackets.DropQueue();
  DoCloseConnection();
  FState.Identification = TKvSSHIdentification::WaitingForServer;
  FDisconnecting = false;
}

void TKvSSHClient::ServerGone() {
  FPumpState = TPumpState::Closed;
  FFedMeanwhile.clear();
  FPackets.DropQueue();
  FState.Identification = TKvSSHIdentification::WaitingForServer;
  DoCloseConnection();
}

void TKvSSHClient::DoCloseConnection() {
  // However the connection ends, the pump reads nothing more until Open.
  if (FPumpState == TPumpState::Running) FPumpState = TPumpState::Closed;
  ReleaseAuthMethods();
  TKvSSHClass::DoCloseConnection();
}

void TKvSSHClient::RenegotiateCiphers() {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FActive || !PumpRunning() || !FState.IsSSH2()) return;
  FKexDriver.RequestRekey();
}

void TKvSSHClient::SendGlobalKeepAlive() {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FState.IsSSH2() || !FActive || !PumpRunning()) return;
  SSH2SendIgnore(ByteArray());
}

void TKvSSHClient::SendIgnoreData(const ByteArray& Data, size_t Start, size_t Count) {
  if (Start >= Data.size()) throw std::out_of_range("SendIgnoreData: start outside the data");
  Count = std::min(Count, Data.size() - Start);
  TKvExclusiveLock lock(GetSharedResource());
  if (!FState.IsSSH2() || !FActive || !PumpRunning()) return;
  SSH2SendIgnore(ByteArray(Data.begin() + ptrdiff_t(Start), Data.begin() + ptrdiff_t(Start + Count)));
}

// ---- Raisers ----

void TKvSSHClient::DoAuthenticationStart(int SupportedAuths) {
  if (OnAuthenticationStart) OnAuthenticationStart(this, SupportedAuths);
}

void TKvSSHClient::DoAuthenticationAttempt(int AuthType, TKvSSHKey* AuthParam) {
  if (OnAuthenticationAttempt) OnAuthenticationAttempt(this, AuthType, AuthParam);
}

void TKvSSHClient::DoAuthenticationFailed(int AuthenticationType) {
  if (OnAuthenticationFailed) OnAuthenticationFailed(this, AuthenticationType);
}

void TKvSSHClient::DoAuthenticationSuccess() {
  if (OnAuthenticationSuccess) OnAuthenticationSuccess(this);
}

void TKvSSHClient::DoAuthenticationKeyboard(const std::vector<std::string>& Prompts, const std::vector<bool>& Echo,
                                            std::vector<std::string>& Responses) {
  if (OnAuthenticationKeyboard) OnAuthenticationKeyboard(this, Prompts, Echo, Responses);
}

void TKvSSHClient::DoBanner(const ByteArray& Text, const ByteArray& Language) {
  if (OnBanner) OnBanner(this, Text, Language);
}

bool TKvSSHClient::DoPrivateKeyNeeded(TKvSSHKey& Key) {
  if (!OnPrivateKeyNeeded) return false;
  bool skip = false;
  OnPrivateKeyNeeded(this, Key, skip);
  return !skip;
}

bool TKvSSHClient::DoPasswordChangeRequest(const std::string& Prompt, std::string& NewPassword) {
  bool cancel = false;
  if (OnPasswordChangeRequest) OnPasswordChangeRequest(this, Prompt, NewPassword, cancel);
  return !cancel;
}

TKvSSHClientLayers KvSSHClientLayersOf(TKvSSHClient& C) {
  TKvSSHKexDriver& kex = C.FKexDriver;
  return TKvSSHClientLayers{.State = C.FState,
                            .Channels = C.FChannels,
                            .Packets = C.FPackets,
                            .Framing = C.FFraming,
                            .ReceiveBuffer = C.FReceiveBuffer,
                            .SendBuffer = C.FSendBuffer,
                            .Kex = kex,
                            .KexState = kex.FExchange,
                            .ClientKexInit = kex.FExchange.ClientKexInit,
                            .Negotiation = *kex.FNegotiator,
                            .KexFactory = kex.FFactory,
                            .Auth = C.FAuth->State,
                            .DispatchHook = C.FDispatchHook};
}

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

// The identification line (CR LF included) and any text line the server
// sends before it are at most this long.
constexpr size_t kMaxIdentificationLine = 255;
// Text lines a server may send before its identification line.
constexpr int kMaxPreIdentificationLines = 1024;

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
  FCursor = TKvSSHReceiveCursor{0, kMaxIdentificationLine};
  FPreIdentLines = 0;
  // Bytes left from an earlier connection belong to that connection.
  FPendingBytes.clear();
  FDisconnecting = false;
  FFraming = nullptr;
  FSSH1Framing = SSHCreateSSH1Framing(
      [this](uint32_t Length, uint8_t* Packet, size_t Size) { SSH1ProcessPacket(Length, Packet, Size); },
      [this](int Code, const std::string& Text) { Fail(Code, Text); });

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

void TKvSSHClient::DataAvailable() {
  TKvExclusiveLock lock(GetSharedResource());
  if (FPumpState != TPumpState::Running) return;
  if (FSettings.ObfuscateHandshake && !FHandshakeFilter) {
    // The first bytes of the connection are the filter's header: no SSH
    // text may go out before them.
    Guarded(
        [&] {
          FHandshakeFilter = SSHCreateHandshakeFilter(FSettings.ObfuscationPassword, FSettings.CryptoProviderManager);
          ByteArray header = FHandshakeFilter->Header();
          DoSend(header.data(), int(header.size()));
        },
        SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::CannotInitializeObfuscation);
    return;
  }
  if (FCursor.Wanted == 0) return;
  size_t need = FCursor.Received + FCursor.Wanted;
  if (FReceiveBuffer.size() < need) {
    if (need >= SSH_RECEIVE_BUFFER_LIMIT) {
      Fail(SSH_ERROR_MAC_ERROR, SSHErrorText::InvalidMAC);
      return;
    }
    FReceiveBuffer.resize(need);
  }
  int n = 0;
  // Bytes replayed from behind the identification line passed the filter
  // when they were first read.
  const bool replayed = !FPendingBytes.empty();
  DoReceive(FReceiveBuffer.data() + FCursor.Received, int(std::min<size_t>(FCursor.Wanted, INT32_MAX)), n);
  if (n <= 0) return;
  if (FHandshakeFilter && !replayed) FHandshakeFilter->Incoming(FReceiveBuffer.data() + FCursor.Received, size_t(n));
  FCursor.Received += size_t(n);
  FCursor.Wanted -= size_t(n);
  // Before the identification line every read is scanned at once.
  if (!FFraming)
    ProcessIdentification();
  else if (FCursor.Wanted == 0)
    ProcessReceivedData();
}

void TKvSSHClient::ProcessIdentification() {
  uint8_t* buf = FReceiveBuffer.data();
  for (;;) {
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(buf, '\n', FCursor.Received));
    if (!lf) {
      if (FCursor.Received >= kMaxIdentificationLine) {
        // A line that never ends: give up instead of waiting for ever.
        SetErrorCode(SSH_ERROR_INVALID_IDENTIFICATION_STRING);
        DoDisconnect(true, "");
        return;
      }
      FCursor.Wanted = kMaxIdentificationLine - FCursor.Received;
      return;
    }
    size_t lfPos = size_t(lf - buf);
    // RFC 4253, 4.2: the identification is the line that starts with
    // "SSH-"; "Welcome to SSH-gw" is one of the text lines before it.
    const ByteArray& prefix = SSHStr::SSHPrefix;
    if (lfPos < prefix.size() || !std::equal(prefix.begin(), prefix.end(), buf)) {
      // A text line before the identification: drop it.
      if (++FPreIdentLines > kMaxPreIdentificationLines) {
        SetErrorCode(SSH_ERROR_INVALID_IDENTIFICATION_STRING);
        DoDisconnect(true, "");
        return;
      }
      std::memmove(buf, buf + lfPos + 1, FCursor.Received - lfPos - 1);
      FCursor.Received -= lfPos + 1;
      continue;
    }
    if (lfPos > 0 && buf[lfPos - 1] == 13)
      FServerTerminator = {13, 10};
    else
      FServerTerminator = {10};
    size_t end = 0;
    while (end < lfPos && buf[end] != 13) ++end;
    if (!ParseServerVersion(buf, end)) {
      // Errors 1 and 2 are reported; nothing was sent, so close silently.
      DoDisconnect(true, "");
      return;
    }
    // What came behind the line is replayed as the first packet bytes. From
    // here on the framing of the version chosen cuts the stream.
    FPendingBytes.assign(buf + lfPos + 1, buf + FCursor.Received);
    FFraming = FState.IsSSH2() ? static_cast<TKvSSHFraming*>(&FPackets) : FSSH1Framing.get();
    FCursor = TKvSSHReceiveCursor{0, FFraming->FirstPieceSize()};
    SendClientVersion();
    if (!PumpRunning()) return;
    if (FState.IsSSH2() && FState.Quirks.ZFTPServer) {
      OfferFirst();
      if (!PumpRunning()) return;
    }
    ReplayPendingBytes();
    return;
  }
}

void TKvSSHClient::ReplayPendingBytes() {
  while (!FPendingBytes.empty() && PumpRunning()) {
    size_t before = FPendingBytes.size();
    DataAvailable();
    if (FPendingBytes.size() == before) break;
  }
}

void TKvSSHClient::ProcessReceivedData() { FFraming->PieceComplete(FReceiveBuffer.data(), FCursor); }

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
  FCursor.Wanted = 0;
  FPendingBytes.clear();
  FPackets.DropQueue();
  DoCloseConnection();
  FState.Identification = TKvSSHIdentification::WaitingForServer;
  FDisconnecting = false;
}

void TKvSSHClient::ServerGone() {
  FPumpState = TPumpState::Closed;
  FPendingBytes.clear();
  FPackets.DropQueue();
  FState.Identification = TKvSSHIdentification::WaitingForServer;
  DoCloseConnection();
}

void TKvSSHClient::DoCloseConnection() {
  // However the connection ends, the pump reads nothing more until Open.
  if (FPumpState == TPumpState::Running) FPumpState = TPumpState::Closed;
  FCursor.Wanted = 0;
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
                            .Cursor = C.FCursor,
                            .Framing = C.FFraming,
                            .ReceiveBuffer = C.FReceiveBuffer,
                            .SendBuffer = C.FSendBuffer,
                            .PendingBytes = C.FPendingBytes,
                            .Kex = kex,
                            .KexState = kex.FExchange,
                            .ClientKexInit = kex.FExchange.ClientKexInit,
                            .Negotiation = *kex.FNegotiator,
                            .KexFactory = kex.FFactory,
                            .Auth = C.FAuth->State,
                            .DispatchHook = C.FDispatchHook};
}

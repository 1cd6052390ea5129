// The client's SSH-1.5 branch (see KvSSH1Session.h).
#include "ssh_client/KvSSH1Session.h"

#include <algorithm>

#include "platform/KvExceptionFilter.h"
#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSHChannelTable.h"
#include "ssh_client/KvSSHClientSettings.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHTunnels.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// An SSH-2 "ssh-rsa" blob of an SSH-1 key, for the host key check.
ByteArray RSABlob(const ByteArray& E, const ByteArray& N) {
  // The blob holds the string "ssh-rsa", then mpint e, then mpint n, in the SSH-2 key format that
  // ImportPublicKeyBlob reads.
  TKvSSHWriter w;
  w.String(BytesOf("ssh-rsa")).MPInt(E).MPInt(N);
  return w.Data();
}

}  // namespace

// The packet layer is given the crypto provider manager from the settings, the same one the
// session key encryption uses.
TKvSSH1Session::TKvSSH1Session(TKvSSH1Context& Context, TKvSSHChannelTable& Channels)
    : FContext(Context), FChannels(Channels), FLayer(Context.SSH1Settings().CryptoProviderManager) {}

// The client drops its channels before the branch goes.
TKvSSH1Session::~TKvSSH1Session() = default;

bool TKvSSH1Session::Running() const { return FContext.SSH1Running(); }

void TKvSSH1Session::Fail(int Code, const std::string& Text) { FContext.FailSSH1(Code, Text); }

void TKvSSH1Session::Send(const ByteArray& Payload) {
  // Once the branch has stopped, nothing more is sent. An EKvSSHError from BuildPacket for an
  // oversized packet is not caught here.
  if (!Running()) return;
  ByteArray wire;
  try {
    FLayer.BuildPacket(Payload.data(), Payload.size(), wire);
  } catch (const EKvCompressionError& E) {
    Fail(SSH_ERROR_COMPRESSION_ERROR, E.what());
    return;
  }
  FContext.SSH1PacketOut(wire.data(), wire.size());
}

// ---- Receiving ----

void TKvSSH1Session::ProcessPacket(uint32_t Length, uint8_t* Body, size_t Size) {
  TSSH1Packet p;
  std::string text;
  // OpenPacket decrypts Body in place. Any error it reports ends the session with that code and
  // text.
  const int code = FLayer.OpenPacket(Length, Body, Size, p, text);
  if (code != 0) {
    Fail(code, text);
    return;
  }
  const uint8_t* d = p.Data;
  const size_t n = p.Size;
  try {
    // The handlers return void, so each case can return the handler's call directly.
    switch (p.Type) {
      case SSH1_MSG_DISCONNECT: return OnDisconnect(d, n);
      case SSH1_SMSG_PUBLIC_KEY: return OnPublicKey(d, n);
      case SSH1_SMSG_AUTH_RSA_CHALLENGE: return OnRSAChallenge(d, n);
      case SSH1_SMSG_SUCCESS: return OnSuccess();
      case SSH1_SMSG_FAILURE: return OnFailure();
      case SSH1_SMSG_STDOUT_DATA: return OnStdout(d, n, false);
      case SSH1_SMSG_STDERR_DATA: return OnStdout(d, n, true);
      case SSH1_SMSG_EXITSTATUS: return OnExitStatus(d, n);
      case SSH1_MSG_CHANNEL_OPEN_CONFIRMATION: return OnOpenConfirmation(d, n);
      case SSH1_MSG_CHANNEL_OPEN_FAILURE: return OnOpenFailure(d, n);
      case SSH1_MSG_CHANNEL_DATA: return OnChannelData(d, n);
      case SSH1_MSG_CHANNEL_CLOSE: return OnChannelClose(d, n);
      case SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION: return OnCloseConfirmation(d, n);
      case SSH1_SMSG_X11_OPEN:
      case SSH1_MSG_PORT_OPEN:
      case SSH1_SMSG_AGENT_OPEN: return OnServerOpen(p.Type, d, n);
      case SSH1_MSG_IGNORE: return;
      case SSH1_MSG_DEBUG: {
        FContext.SSH1DebugData(ReadSSH1Text(d, n));
        return;
      }
      // Any other type ends the session, including the client-only message numbers.
      default: Fail(SSH_ERROR_INVALID_PACKET_TYPE, SSHErrorText::InvalidPacketType);
    }
  } catch (const EKvSSH1Error& E) {
    // This handler has to come before the EKvSSHError one, because EKvSSH1Error derives from it
    // and would otherwise be caught there as an invalid packet.
    Fail(E.Code(), E.what());
  } catch (const EKvSSHError&) {
    // A field that does not fit the message.
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  }
}

// ---- Host and session key ----

void TKvSSH1Session::OnPublicKey(const uint8_t* Data, size_t Size) {
  // The host key message is valid only before the client has sent any packet; a repeated one
  // fails. Payloads shorter than 12 bytes are refused before parsing.
  if (FLayer.LastSentType() != -1 || Size < 12) return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  FKeys = ReadSSH1PublicKey(Data, Size);

  const TKvSSHClientSettings& settings = FContext.SSH1Settings();
  TKvSSHKey host;
  host.SetCryptoProviderManager(settings.CryptoProviderManager);
  // accepted stays false when the blob does not import, because the validator is then not called.
  bool accepted = false;
  // A validator that failed takes no key.
  if (host.ImportPublicKeyBlob("ssh-rsa", RSABlob(FKeys.HostExponent, FKeys.HostModulus)) == 0 &&
      !KvGuard([&] { FContext.SSH1ValidateHostKey(host, accepted); }))
    accepted = false;
  // The validator may have stopped the branch, so nothing more is done.
  if (!Running()) return;
  if (!accepted) return Fail(SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, SSHErrorText::HostKeyNotVerifiable);

  // The session identifier is computed from the message's own fields, and later feeds both the
  // session key and the RSA responses.
  FSessionId = SSH1SessionIdentifier(FKeys.HostModulus, FKeys.ServerModulus, FKeys.Cookie);
  const int cipher = SSH1ChooseCipher(
      FKeys.SupportedCiphers, [&settings](int Index) { return settings.Algorithms.Ciphers.Enabled(Index); });
  if (cipher < 0) return Fail(SSH_ERROR_UNSUPPORTED_CIPHER, SSHErrorText::UnsupportedCipher);
  // FRemaining holds the methods both sides allow; NextMethod clears one bit for each attempt.
  FRemaining = SSH1AuthMethods(FKeys.SupportedAuthentications, settings.AuthenticationTypes);
  if (FRemaining == 0) return Fail(SSH_ERROR_UNSUPPORTED_AUTH_TYPE, SSHErrorText::UnsupportedAuthType);

  // The random key is wiped on every path: when WriteSSH1SessionKey throws, and after
  // StartEncryption.
  ByteArray key = KvRandomBytes(SSH1_SESSION_KEY_LENGTH);
  ByteArray message;
  try {
    message = WriteSSH1SessionKey(cipher, FKeys, key, FSessionId, settings.CryptoProviderManager);
  } catch (...) {
    KvSecureWipe(key);
    throw;
  }
  // The order is required: SESSION_KEY goes out unencrypted, and only the packets after it are
  // encrypted.
  Send(message);
  const bool started = FLayer.StartEncryption(cipher, key);
  KvSecureWipe(key);
  if (!started) return Fail(SSH_ERROR_UNSUPPORTED_CIPHER, SSHErrorText::UnsupportedCipher);
  // The cipher is reported by its SSH-2 table index.
  FContext.SSH1EncryptionStarted(SSH1CipherTableIndex(cipher));
}

// ---- Replies to the last message sent ----

void TKvSSH1Session::OnSuccess() {
  // SUCCESS carries no data, so its meaning comes from the type of the last packet sent.
  switch (FLayer.LastSentType()) {
    case SSH1_CMSG_SESSION_KEY: return Send(WriteSSH1User(FContext.SSH1Settings().UserName));
    case SSH1_CMSG_USER:
    case SSH1_CMSG_AUTH_RHOSTS:
    case SSH1_CMSG_AUTH_RSA_RESPONSE:
    // SUCCESS to USER means the server needs no authentication.
    case SSH1_CMSG_AUTH_PASSWORD: return Authenticated();
    case SSH1_CMSG_REQUEST_PTY: return StartShell();
    case SSH1_CMSG_EXEC_SHELL: return FContext.SSH1ConnectionOpen();
    case SSH1_CMSG_REQUEST_COMPRESSION:
      // Compression starts only after the uncompressed SUCCESS has arrived; from the next packet
      // on, both directions are compressed.
      FLayer.StartCompression(FContext.SSH1Settings().CompressionLevel);
      return RequestPty();
    default: return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  }
}

void TKvSSH1Session::OnFailure() {
  switch (FLayer.LastSentType()) {
    // FAILURE to USER means authentication is needed, so the first allowed method is tried.
    case SSH1_CMSG_USER: return NextMethod();
    case SSH1_CMSG_AUTH_RHOSTS:
      FContext.SSH1AuthenticationFailed(SSH1_AUTH_RHOSTS);
      return NextMethod();
    case SSH1_CMSG_AUTH_PASSWORD:
      FContext.SSH1AuthenticationFailed(SSH1_AUTH_PASSWORD);
      return NextMethod();
    case SSH1_CMSG_AUTH_RSA:
    case SSH1_CMSG_AUTH_RHOSTS_RSA:
      // The server refused this key, so the next usable key is tried under the same method.
      ++FKeyIndex;
      if (!NextKey()) NextMethod();
      return;
    case SSH1_CMSG_AUTH_RSA_RESPONSE:
      // A FAILURE to the response is accepted only while an RSA method is in progress.
      if (FMethod != SSH1_AUTH_RSA && FMethod != SSH1_AUTH_RHOSTS_RSA)
        return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
      ++FKeyIndex;
      if (!NextKey()) NextMethod();
      return;
    // A refused terminal still leads to the shell.
    case SSH1_CMSG_REQUEST_PTY: return StartShell();
    case SSH1_CMSG_REQUEST_COMPRESSION:
      FLayer.StopCompression();
      return RequestPty();
    default: return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  }
}

// ---- Authentication ----

void TKvSSH1Session::NextMethod() {
  if (!Running()) return;
  FMethod = 0;
  // The methods are tried in a fixed order. Each bit is cleared before its attempt, so each method
  // is tried at most once. For example, FRemaining 6 tries RSA first and, if no key is usable,
  // goes on to password.
  for (int bit : {SSH1_AUTH_RHOSTS, SSH1_AUTH_RSA, SSH1_AUTH_PASSWORD, SSH1_AUTH_RHOSTS_RSA}) {
    if (!(FRemaining & bit)) continue;
    FRemaining &= ~bit;
    // This callback may stop the branch.
    FContext.SSH1AuthenticationAttempt(bit);
    if (!Running()) return;
    switch (bit) {
      case SSH1_AUTH_RHOSTS: return Send(WriteSSH1AuthRhosts(FContext.SSH1Settings().UserName));
      case SSH1_AUTH_PASSWORD: return Send(WriteSSH1AuthPassword(FContext.SSH1Settings().Password));
      // For both RSA methods, NextKey reports the method's failure when no usable key remains, and
      // the loop moves on to the next bit.
      default:
        FMethod = bit;
        FKeyIndex = 0;
        if (NextKey()) return;
        if (!Running()) return;
        FMethod = 0;
        continue;
    }
  }
  // Reached only when every allowed method has been used up.
  Fail(SSH_ERROR_AUTHENTICATION_FAILED, SSHErrorText::AuthenticationFailed);
}

TKvSSHKey* TKvSSH1Session::KeyAt(int Index) const {
  TKvSSHCustomKeyStorage* storage = FContext.SSH1Settings().KeyStorage;
  // Returns nullptr when there is no storage or the index is out of range.
  if (!storage || Index < 0 || Index >= storage->Count()) return nullptr;
  return storage->Keys(Index);
}

bool TKvSSH1Session::NextKey() {
  TKvSSHCustomKeyStorage* storage = FContext.SSH1Settings().KeyStorage;
  const int count = storage ? storage->Count() : 0;
  // The search starts at FKeyIndex and skips non-RSA keys and keys without a modulus. FKeyIndex is
  // left on the key that was sent, which OnRSAChallenge and the FAILURE handling rely on.
  for (; FKeyIndex < count; ++FKeyIndex) {
    TKvSSHKey* key = KeyAt(FKeyIndex);
    if (!key || key->Algorithm() != SSH_KEY_RSA || key->RSAModulus().empty()) continue;
    if (FMethod == SSH1_AUTH_RSA)
      Send(WriteSSH1AuthRSA(key->RSAModulus()));
    else
      Send(WriteSSH1AuthRhostsRSA(FContext.SSH1Settings().ClientUserName, key->RSAExponent(), key->RSAModulus()));
    return true;
  }
  // Only reached when no usable key remains for FMethod.
  FContext.SSH1AuthenticationFailed(FMethod);
  return false;
}

void TKvSSH1Session::OnRSAChallenge(const uint8_t* Data, size_t Size) {
  const int last = FLayer.LastSentType();
  TKvSSHKey* key = KeyAt(FKeyIndex);
  const TKvRSAKeyMaterial* material =
      key && key->IsPrivate() ? dynamic_cast<const TKvRSAKeyMaterial*>(key->KeyMaterial()) : nullptr;
  // The challenge is accepted only right after AUTH_RSA or AUTH_RHOSTS_RSA, and only when the key
  // at FKeyIndex holds private RSA material. Anything else ends the session with error 9.
  if ((last != SSH1_CMSG_AUTH_RSA && last != SSH1_CMSG_AUTH_RHOSTS_RSA) || !material)
    return Fail(SSH_ERROR_INVALID_RSA_CHALLENGE, SSHErrorText::InvalidRSAChallenge);
  // A key that cannot decrypt the challenge raises EKvSSH1Error, which ProcessPacket turns into
  // that error's code.
  Send(WriteSSH1RSAResponse(*material, Data, Size, FSessionId));
}

void TKvSSH1Session::Authenticated() {
  FMethod = 0;
  FContext.SSH1Authenticated();
  if (!Running()) return;
  FSessionTunnel = nullptr;
  // The session tunnel is the first TKvShellSSHTunnel in the list; without one, no terminal or
  // shell is requested.
  if (TKvSSHTunnelList* list = FContext.SSH1Tunnels())
    for (int i = 0; i < list->Count() && !FSessionTunnel; ++i)
      FSessionTunnel = dynamic_cast<TKvShellSSHTunnel*>(list->Tunnels(i));
  const TKvSSHClientSettings& settings = FContext.SSH1Settings();
  // When compression is forced, its request goes first, and the terminal request follows in
  // OnSuccess or OnFailure.
  if (settings.ForceCompression) return Send(WriteSSH1RequestCompression(settings.CompressionLevel));
  if (FSessionTunnel) return RequestPty();
  FContext.SSH1ConnectionOpen();
}

// ---- Session ----

void TKvSSH1Session::RequestPty() {
  // Without a session tunnel, the request uses the defaults ("vt100", 24 by 80).
  Send(WriteSSH1PtyRequest(FSessionTunnel ? FSessionTunnel->TerminalInfo() : nullptr));
}

void TKvSSH1Session::StartShell() {
  // No tunnel of the list asks for SSH-1 port, X11 or agent forwarding.
  if (FSessionTunnel) {
    Send(WriteSSH1Empty(SSH1_CMSG_EXEC_SHELL));
    if (!Running()) return;
    // The session channel is listed under the session's own number with kind 3. SessionChannel and
    // ChannelClose recognise it by that kind.
    TKvSSHClientTunnelConnection* c = FChannels.Add(*this, SSH1_SESSION_CHANNEL, FSessionTunnel, 0xFFFFFFFFu, nullptr);
    c->SetChannelKind(3);
    TKvSSHChannelUse use(c);
    // DoOpen runs only when ServerConfirmed returns true. The use guard notices a channel freed
    // inside the callbacks.
    if (c->ServerConfirmed(SSH1_SESSION_CHANNEL, 0xFFFFFFFFu, 0xFFFFFFFFu)) FSessionTunnel->DoOpen(c);
    if (use.Dropped() || !Running()) return;
  }
  FContext.SSH1ConnectionOpen();
}

TKvSSHTunnelConnection* TKvSSH1Session::SessionChannel() const {
  // Its number is the session's own, never a port channel's.
  TKvSSHTunnelConnection* c = FChannels.Find(SSH1_SESSION_CHANNEL);
  // A channel under that number is returned only if it is of kind 3.
  return c && c->ChannelKind() == 3 ? c : nullptr;
}

void TKvSSH1Session::OnStdout(const uint8_t* Data, size_t Size, bool Extended) {
  // The data is read before the channel lookup, so a malformed message fails the session even
  // without a channel. Empty data is not passed on.
  ByteArray data = ReadSSH1SessionData(Data, Size);
  TKvSSHTunnelConnection* c = SessionChannel();
  if (!c || data.empty()) return;
  TKvSSHChannelUse use(c);
  if (Extended)
    c->DoExtendedData(data.data(), int(data.size()));
  else
    c->DoData(data.data(), int(data.size()));
}

void TKvSSH1Session::OnExitStatus(const uint8_t* Data, size_t Size) {
  const uint32_t status = ReadSSH1ExitStatus(Data, Size);
  // The confirmation goes out first, because the server ends the connection after it.
  Send(WriteSSH1Empty(SSH1_CMSG_EXIT_CONFIRMATION));
  if (TKvSSHTunnelConnection* c = SessionChannel()) {
    c->SetExitStatus(int(status));
    c->SetExitMessage("");
    c->SetCloseType(SSH_CLOSE_NORMAL);
    {
      TKvSSHChannelUse use(c);
      c->NotifyClosed(SSH_CLOSE_NORMAL);
      // The channel is dropped only if the close callbacks have not already dropped it.
      if (!use.Dropped()) Drop(c);
    }
  }
  // The server ends the connection after the confirmation.
  FContext.SSH1ServerGone();
}

// ---- Port channels ----

void TKvSSH1Session::OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data) {
  auto* forward = dynamic_cast<TKvLocalPortForwardSSHTunnel*>(Tunnel);
  // Only local port forwards get SSH-1 channels; any other tunnel reports
  // SSH_TUNNEL_ERROR_NO_SSH1_CHANNEL.
  if (!forward) return FContext.SSH1TunnelError(Tunnel, SSH_TUNNEL_ERROR_NO_SSH1_CHANNEL, Data);
  // Numbering starts again at 1 whenever no channel is listed; the
  // session's number is never given.
  const uint32_t number = FChannels.NextNumber(true);
  // No windows: the channel may always send, and the server's data is not
  // counted against one.
  FChannels.Add(*this, number, forward, 0xFFFFFFFFu, Data);
  // Data given before the confirmation waits in the channel's cache.
  Send(WriteSSH1PortOpen(number, forward->ToHost(), uint32_t(forward->ToPort())));
}

void TKvSSH1Session::OnOpenConfirmation(const uint8_t* Data, size_t Size) {
  TSSH1ChannelOpenConfirmation m = ReadSSH1ChannelOpenConfirmation(Data, Size);
  TKvSSHTunnelConnection* c = FChannels.Find(m.Recipient);
  // An unknown channel, a second confirmation, or a confirmation for the session channel ends the
  // session.
  if (!c || c->Confirmed() || c->ChannelKind() == 3)
    return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  TKvSSHChannelUse use(c);
  // False: closed while opening; its CLOSE has gone out now.
  if (!c->ServerConfirmed(m.Sender, 0xFFFFFFFFu, 0xFFFFFFFFu)) return;
  if (c->Tunnel()) c->Tunnel()->DoOpen(c);
  if (use.Dropped() || !Running()) return;
  // SendData with no new bytes sends out what the channel cached before the confirmation.
  if (c->SendCacheLength() > 0) c->SendData(nullptr, 0);
}

void TKvSSH1Session::OnOpenFailure(const uint8_t* Data, size_t Size) {
  TKvSSHTunnelConnection* c = FChannels.Find(ReadSSH1ChannelNumber(Data, Size));
  if (!c || c->Confirmed()) return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  TKvSSHChannelUse use(c);
  TKvCustomSSHTunnel* tunnel = c->Tunnel();
  void* data = c->Data();
  // When the client is already waiting for the close confirmation, the channel was closed on
  // purpose, so no tunnel error is reported.
  const bool report = c->CloseWait() != TKvSSHTunnelConnection::TCloseWait::Confirmation;
  // The channel is unlinked before the error callback runs, and freed after it.
  FChannels.Unlink(c);
  if (report && tunnel) FContext.SSH1TunnelError(tunnel, 2, data);
  c->Free();
}

void TKvSSH1Session::OnChannelData(const uint8_t* Data, size_t Size) {
  TSSH1ChannelData m = ReadSSH1ChannelData(Data, Size);
  // Only open channels take data; data for any other channel ends the session.
  TKvSSHTunnelConnection* c = FChannels.FindOpen(m.Recipient);
  if (!c) return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  // The server may still answer the end of the client's data.
  TKvSSHChannelUse use(c);
  c->DoData(m.Data, int(m.Size));
}

void TKvSSH1Session::OnChannelClose(const uint8_t* Data, size_t Size) {
  TKvSSHTunnelConnection* c = FChannels.FindOpen(ReadSSH1ChannelNumber(Data, Size));
  if (!c) return Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  TKvSSHChannelUse use(c);
  // The confirmation goes out before the close callbacks run, because they may drop the channel.
  Send(WriteSSH1ChannelNumber(SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION, c->RemoteChannel()));
  if (!c->NotifyClosed(SSH_CLOSE_NORMAL) || !Running()) return;
  // If the client has already sent its own CLOSE, both sides have closed and the channel goes.
  // Otherwise the client answers with its own CLOSE and waits for the confirmation.
  if (c->CloseSent() || FClosesSent.count(c->RemoteChannel())) return Drop(c);
  c->SetCloseReceived(true);
  c->SetCloseSent(true);
  ChannelSendClose(c->RemoteChannel());
}

void TKvSSH1Session::OnCloseConfirmation(const uint8_t* Data, size_t Size) {
  TKvSSHTunnelConnection* c = FChannels.FindOpen(ReadSSH1ChannelNumber(Data, Size));
  if (!c) return;
  // The channel is dropped once the server's CLOSE has arrived and the client's has gone out.
  // Otherwise the confirmation is only recorded. A confirmation for an unknown channel is ignored.
  if (c->CloseReceived() && FClosesSent.count(c->RemoteChannel()))
    Drop(c);
  else
    c->SetCloseSent(true);
}

void TKvSSH1Session::OnServerOpen(uint8_t Type, const uint8_t* Data, size_t Size) {
  // No tunnel takes connections from the server.
  Send(WriteSSH1ChannelNumber(SSH1_MSG_CHANNEL_OPEN_FAILURE, ReadSSH1ServerOpen(Type, Data, Size)));
}

void TKvSSH1Session::OnDisconnect(const uint8_t* Data, size_t Size) {
  FContext.SSH1ServerText(ReadSSH1Text(Data, Size));
  // Every channel is told the connection closed, and each one that accepts the notice is dropped
  // before the server is reported gone.
  FChannels.ConnectionGone(true);
  FChannels.ForEach([this](TKvSSHTunnelConnection* c) {
    if (c->NotifyClosed(SSH_CLOSE_CONNECTION)) Drop(c);
  });
  FContext.SSH1ServerGone();
}

void TKvSSH1Session::Drop(TKvSSHTunnelConnection* Channel) {
  // A second call for the same channel does nothing.
  if (Channel->Dropped()) return;
  // The CLOSE record for the channel's remote number is removed, so a later channel with that
  // number can send CLOSE again.
  FClosesSent.erase(Channel->RemoteChannel());
  FChannels.Unlink(Channel);
  Channel->Free();
}

// ---- The client's operations ----

void TKvSSH1Session::SendChannelData(uint32_t Remote, const uint8_t* Buffer, size_t Size) {
  // Session channel data goes straight out as STDIN_DATA. A port channel's data passes through its
  // connection, which holds the bytes until the server confirms.
  if (Remote == SSH1_SESSION_CHANNEL) {
    ChannelSendData(Remote, Buffer, Size);
    return;
  }
  // Through the channel, which holds the bytes until the server confirms.
  if (TKvSSHTunnelConnection* c = FChannels.FindByRemote(Remote)) c->SendData(Buffer, Size);
}

void TKvSSH1Session::ChannelSendData(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) {
  // The data is cut into messages of at most 32768 bytes, and sending stops partway if the branch
  // stops. Afterwards the channel's remote window is set back to the maximum, because SSH-1 has no
  // windows.
  for (const ByteArray& m : WriteSSH1Data(RemoteChannel, Buffer, Size)) {
    if (!Running()) return;
    Send(m);
  }
  // No windows: the channel's stays open.
  if (TKvSSHTunnelConnection* c = FChannels.FindByRemote(RemoteChannel)) c->SetRemoteWindow(0xFFFFFFFFu);
}

void TKvSSH1Session::ChannelSendClose(uint32_t RemoteChannel) {
  // At most one CLOSE is sent per remote channel until Drop removes its entry.
  if (!FClosesSent.insert(RemoteChannel).second) return;
  Send(WriteSSH1ChannelNumber(SSH1_MSG_CHANNEL_CLOSE, RemoteChannel));
}

void TKvSSH1Session::CloseChannel(TKvSSHTunnelConnection* Channel, bool Flush) { ChannelClose(Channel, Flush); }

void TKvSSH1Session::ChannelClose(TKvSSHTunnelConnection* Channel, bool Flush) {
  // The session channel (kind 3) is not closed by this path.
  if (Channel->ChannelKind() == 3) return;
  Channel->CloseOut(Flush);
}

void TKvSSH1Session::SendWindowChange(int Cols, int Rows, int Width, int Height) {
  // The message carries rows before columns, while this method's parameters list columns first.
  Send(WriteSSH1WindowSize(Rows, Cols, Width, Height));
}

void TKvSSH1Session::SendDisconnect(const std::string& Text) {
  // EOF is sent before the DISCONNECT.
  Send(WriteSSH1Empty(SSH1_CMSG_EOF));
  Send(WriteSSH1Disconnect(Text));
}

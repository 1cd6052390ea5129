#pragma once
// TKvSSHClient: the SSH-2 (and SSH-1) client. It owns no socket and no
// thread: it is fed the bytes that arrive (Feed; DataAvailable reads them
// through OnReceive first) and hands the bytes to send to OnSend.
//
// Its concerns are objects and files of their own; this class holds them
// and carries out what the dispatch table decides:
//   KvSSHClientSettings        the settings value (TKvSSHClientSettings) with the
//                              algorithm switches (TKvSSHAlgorithmSettings)
//   KvSSHCommon                the base TKvSSHClass: settings, events, error code, text
//   KvSSHConstants, KvSSHErrors   the algorithm tables; error codes and SSHErrorText
//   KvSSHTransportState.h      the connection's state the layers share
//   KvSSHClientTransport.cpp   lifecycle, the receive pump, the ways a connection ends
//   KvSSHIdentification        the scan for the server's identification line
//   KvSSHClientIdent.cpp       the identification exchange and the server's quirks
//   KvSSHClientObfuscation.cpp, KvSSHObfuscation   the obfuscated handshake
//   KvSSHPacketLayer           SSH-2 binary packets, both directions (TKvSSHFraming)
//   KvSSHPacketProtection      the cipher, MAC and compression of one direction
//   KvSSHClientSSH1.cpp        the SSH-1 branch's framing
//   KvSSH1Session              the SSH-1 branch (TKvSSH1Session)
//   KvSSHDispatch              the dispatch table by message number and state
//   KvSSHClientDispatch.cpp    the routes carried out, the transport messages
//   KvSSHKexDriver             the key exchange's owner: both sides' KEXINIT and
//                              NEWKEYS, re-key, strict mode, session identifier,
//                              the family that runs, the keys it made
//   KvSSHNegotiation, KvSSHClientNegotiation.cpp   algorithm negotiation (TKvSSHNegotiator)
//   KvSSHKex, KvSSHKexDH.cpp, KvSSHKexECDH.cpp, KvSSHKexRSA.cpp, KvSSHKexGSS.cpp
//                              the key-exchange families and their messages
//   KvSSHGSSSession            the GSS-API mechanism, its handles and names
//   KvSSHHostKeyVerify         the server's host key: trust, validation, signature
//   KvSSHClientKex.cpp         what the driver asks of the client: host key,
//                              versions, events, the GSS-API error
//   KvSSHClientKeys.cpp        what new keys in force bring: the service
//                              request, the re-key's event and channels
//   KvSSHAuthMethod, KvSSHAuthKeyboard.cpp, KvSSHAuthPassword.cpp,
//   KvSSHAuthGSS.cpp           methods
//   KvSSHAuthKeys, KvSSHAuthPublicKey.cpp, KvSSHAuthAgentKey.cpp,
//   KvSSHAuthHostBased.cpp     the key methods
//   KvSSHClientAuth            the authentication driver and its methods' context
//   KvSSHKeyStorage, KvSSHKey*.cpp   keys (TKvSSHKey), their files, signatures, storages
//   KvSSHAuthAgent             authentication agents
//   KvSSHChannel               a channel with its half-close state
//   KvSSHChannelTable, KvSSHChannelRoutes.cpp, KvSSHChannelRequests.cpp
//                              the channel table: numbers, lookup, lifetime,
//                              the SSH-2 routes of 90-100 and the requests
//   KvSSHClientChannels.cpp, KvSSHClientRequests.cpp   the client's channel
//                              operations and its context for the table;
//                              global requests
//   KvSSHTunnels               tunnels and the tunnel list
//   KvSSHClientLayers.h        the layers, for tools and tests
// Local port forwarding over the client: KvSSHForwarding.h and forwarding/.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ssh_client/KvSSH1Context.h"
#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSHChannelTable.h"
#include "ssh_client/KvSSHCommon.h"
#include "ssh_client/KvSSHDispatch.h"
#include "ssh_client/KvSSHIdentification.h"
#include "ssh_client/KvSSHKexDriver.h"
#include "ssh_client/KvSSHNegotiation.h"
#include "ssh_client/KvSSHPacketLayer.h"
#include "ssh_client/KvSSHTransportState.h"
#include "ssh_client/KvSSHUtils.h"

using TSSHAuthenticationFailedEvent = std::function<void(TKvSSHClass* Sender, int AuthenticationType)>;
using TSSHAuthenticationKeyboardEvent =
    std::function<void(TKvSSHClass* Sender, const std::vector<std::string>& Prompts, const std::vector<bool>& Echo,
                       std::vector<std::string>& Responses)>;
using TSSHAuthenticationStartEvent = std::function<void(TKvSSHClass* Sender, int SupportedAuths)>;
// AuthParam: the key being offered (publickey, hostbased), else nullptr.
using TSSHAuthenticationAttemptEvent = std::function<void(TKvSSHClass* Sender, int AuthType, TKvSSHKey* AuthParam)>;
using TSSHBannerEvent = std::function<void(TKvSSHClass* Sender, const ByteArray& Text, const ByteArray& Language)>;
using TSSHPrivateKeyNeededEvent = std::function<void(TKvSSHClass* Sender, TKvSSHKey& Key, bool& Skip)>;
using TSSHPasswordChangeRequestEvent = std::function<void(TKvSSHClass* Sender, const std::string& Prompt,
                                                          std::string& NewPassword, bool& Cancel)>;

// The first position of Pattern in Data[0 .. Size - 1], or -1.
ptrdiff_t SSHFindPattern(const uint8_t* Data, size_t Size, const ByteArray& Pattern);

struct TKvSSHClientLayers;
struct TKvGSSErrorMessage;
class TKvGSSBaseMechanism;
class TKvSSHClientAuth;      // KvSSHClientAuth.h
class TKvSSHGSSSession;      // KvSSHGSSSession.h
class TKvShellSSHTunnel;     // KvSSHTunnels.h
class TKvSSHHandshakeFilter;
class TKvSSH1Session;

class TKvSSHClient : public TKvSSHClass,
                     private TKvSSHPacketHost,
                     private TKvSSHKexHost,
                     private TKvSSHNegotiationContext,
                     private TKvSSHChannelContext,
                     private TKvSSH1Context {
 public:
  explicit TKvSSHClient(TKvComponent* AOwner = nullptr);
  ~TKvSSHClient() override;

  // ---- Published settings ----
  // The whole value (TKvSSHClass::SetSettings); a new mechanism goes
  // through SetGSSMechanism.
  void SetSettings(const TKvSSHClientSettings& Value) override;
  const std::string& UserName() const { return FSettings.UserName; }
  void SetUserName(const std::string& Value) { FSettings.UserName = Value; }
  const std::string& Password() const { return FSettings.Password; }
  void SetPassword(const std::string& Value) { FSettings.Password = Value; }
  // Host-based authentication.
  const std::string& ClientUserName() const { return FSettings.ClientUserName; }
  void SetClientUserName(const std::string& Value) { FSettings.ClientUserName = Value; }
  const std::string& ClientHostName() const { return FSettings.ClientHostName; }
  void SetClientHostName(const std::string& Value) { FSettings.ClientHostName = Value; }
  TKvSSHAuthOrder SSHAuthOrder() const { return FSettings.SSHAuthOrder; }
  void SetSSHAuthOrder(TKvSSHAuthOrder Value) { FSettings.SSHAuthOrder = Value; }
  TKvSSHCertAuthMode CertAuthMode() const { return FSettings.CertAuthMode; }
  void SetCertAuthMode(TKvSSHCertAuthMode Value) { FSettings.CertAuthMode = Value; }
  int DefaultWindowSize() const { return FSettings.DefaultWindowSize; }
  void SetDefaultWindowSize(int Value) { FSettings.DefaultWindowSize = Value; }
  int MinWindowSize() const { return FSettings.MinWindowSize; }
  void SetMinWindowSize(int Value) { FSettings.MinWindowSize = Value; }
  int MaxSSHPacketSize() const { return FSettings.MaxSSHPacketSize; }
  void SetMaxSSHPacketSize(int Value) { FSettings.MaxSSHPacketSize = Value; }
  bool AutoAdjustCiphers() const { return FSettings.AutoAdjustCiphers; }
  void SetAutoAdjustCiphers(bool Value) { FSettings.AutoAdjustCiphers = Value; }
  bool RequestPasswordChange() const { return FSettings.RequestPasswordChange; }
  void SetRequestPasswordChange(bool Value) { FSettings.RequestPasswordChange = Value; }
  int AuthAttempts() const { return FSettings.AuthAttempts; }
  void SetAuthAttempts(int Value) { FSettings.AuthAttempts = Value; }
  // Makes the agent of "publickey" with an agent's keys (bit 128); none set:
  // Pageant's window when it exists, else the agent of SSH_AUTH_SOCK.
  void SetAuthAgentFactory(TKvSSHAgentFactory Value);

  // Priority of an authentication method bit for the custom order (see
  // TKvSSHClientSettings::AuthTypePriority).
  int GetAuthTypePriority(int AuthType) const { return FSettings.AuthTypePriority(AuthType); }
  void SetAuthTypePriority(int AuthType, int Value) { FSettings.SetAuthTypePriority(AuthType, Value); }

  // ---- GSS-API ----
  // The mechanism is the owner's and is not freed here. Assigning another
  // one releases what the earlier one made and allows "gssapi-with-mic" and
  // "gssapi-keyex" again when AuthenticationTypes has them.
  TKvGSSBaseMechanism* GSSMechanism() const { return FSettings.GSSMechanism; }
  void SetGSSMechanism(TKvGSSBaseMechanism* Value);
  // The target is "host@<GSSHostName>". With an empty name neither the
  // GSS-API exchanges nor "gssapi-with-mic" are offered (the owner decides
  // the host: the forwarding component's is GSSTargetHostName).
  const std::string& GSSHostName() const { return FSettings.GSSHostName; }
  void SetGSSHostName(const std::string& Value) { FSettings.GSSHostName = Value; }
  bool GSSDelegateCredentials() const { return FSettings.GSSDelegateCredentials; }
  void SetGSSDelegateCredentials(bool Value) { FSettings.GSSDelegateCredentials = Value; }
  // The handles the mechanism made on this connection.
  TKvSSHGSSSession& GSSSession() { return *FGSS; }
  // The server's GSS-API failure (601 in the key exchange, 603 in user
  // authentication): its message in local text with the two statuses
  // becomes ServerDisconnectText, the code goes to OnError, the connection
  // stays.
  void ReportGSSError(int Code, const TKvGSSErrorMessage& Error);

  // ---- Virtual operations ----
  // Channel operations (KvSSHClientChannels.cpp, KvSSHClientRequests.cpp).
  void SendWindowChange(uint32_t RemoteChannel, int Cols, int Rows, int Width, int Height) override;
  void CloseChannel(TKvSSHTunnelConnection* Channel, bool FlushCachedData) override;
  void OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data, TKvCustomSSHTunnelParams* Params) override;
  // Nothing to cancel for shell and local port-forwarding tunnels.
  void CancelTunnel(TKvCustomSSHTunnel* Tunnel) override;
  // Not connected: only error 222, nothing sent. Cut into CHANNEL_DATA of
  // at most the server's maximum packet; the window is the caller's affair.
  void SendChannelData(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) override;
  void SendSignal(uint32_t RemoteChannel, const std::string& Signal) override;
  // The channel's SendEOF: EOF after its cached bytes.
  void SendEOF(uint32_t RemoteChannel) override;
  // The methods' handles go first (a GSS-API context), then the base's.
  void DoCloseConnection() override;

  // ---- Lifecycle and receive pump (KvSSHClientTransport.cpp) ----
  // Resets the connection state; sends nothing (the server speaks first).
  void Open();
  // The bytes that arrived from the server, however the stream was cut:
  // the identification line, then every packet they complete, is handled
  // before Feed returns; the start of a packet waits for its rest. Dropped
  // once the connection has ended. Called from inside a handler of this
  // client, the bytes are taken once the packet being handled is done.
  void Feed(const uint8_t* Data, size_t Size);
  // With ObfuscateHandshake, the first call only sends the handshake's
  // header. Otherwise reads what OnReceive has (one call) and feeds it;
  // nothing from inside a handler of this client.
  void DataAvailable();
  void Close(bool Silent) override;
  // A client-started re-key: only while Active and no exchange runs.
  void RenegotiateCiphers() override;
  void SendGlobalKeepAlive();
  // Data[Start .. Start + Count - 1] in an IGNORE message; Count is clipped
  // to the array, a Start outside it raises std::out_of_range.
  void SendIgnoreData(const ByteArray& Data, size_t Start, size_t Count);
  // Channel nullptr: the first channel with both numbers assigned.
  void SendChannelKeepAlive(TKvSSHTunnelConnection* Channel);

  // ---- Negotiated algorithms (indexes into the tables) ----
  int NegotiatedKex() const { return FState.Negotiated.Kex; }
  int NegotiatedHostKey() const { return FState.Negotiated.HostKey; }  // SSH_HOSTKEY_NULL for "null"
  int NegotiatedCipherC2S() const { return FState.Negotiated.CipherC2S; }
  int NegotiatedCipherS2C() const { return FState.Negotiated.CipherS2C; }
  int NegotiatedMacC2S() const { return FState.Negotiated.MacC2S; }
  int NegotiatedMacS2C() const { return FState.Negotiated.MacS2C; }
  int NegotiatedCompressionC2S() const { return FState.Negotiated.CompressionC2S; }
  int NegotiatedCompressionS2C() const { return FState.Negotiated.CompressionS2C; }
  TKvHashAlgorithm ExchangeHashAlgorithm() const { return FState.Negotiated.ExchangeHash; }
  // The offering order of each kind as the last sort (and, with
  // AutoAdjustCiphers, the last negotiation) left it.
  const std::vector<int>& KexOrder() const;
  const std::vector<int>& HostKeyOrder() const;
  const std::vector<int>& CipherOrderC2S() const;
  const std::vector<int>& CipherOrderS2C() const;
  const std::vector<int>& MacOrderC2S() const;
  const std::vector<int>& MacOrderS2C() const;

  // ---- Identification ----
  // 0 = SSH-1, 1 = SSH-2, as chosen from the server's line.
  int ProtocolVersion() const { return FState.IsSSH2() ? 1 : 0; }
  bool IsSSH2() const { return FState.IsSSH2(); }
  const ByteArray& ServerIdentification() const { return FServerIdentification; }
  const ByteArray& ClientIdentification() const { return FClientIdentification; }
  // The maximum packet the client announces for a session channel.
  int ServerMaxPacket() const { return FState.ServerMaxPacket; }
  const TKvSSHServerQuirks& ServerQuirks() const { return FState.Quirks; }
  bool Authenticated() const { return FState.Authenticated; }
  bool EncryptionActive() const { return FState.EncryptionActive; }
  // The exchange hash of the first key exchange (empty before it).
  const ByteArray& SessionIdentifier() const { return FKexDriver.State().SessionIdentifier; }
  // The server accepted our "ssh-userauth" request.
  bool ServiceAccepted() const { return FState.ServiceAccepted; }
  bool KexInProgress() const { return FKexDriver.State().InProgress; }
  // Both sides use the strict key exchange ("kex-strict-c-v00@openssh.com"):
  // the first exchange takes only its own messages and every NEWKEYS
  // restarts the sequence numbers.
  bool StrictKex() const { return FKexDriver.State().Strict; }

  // ---- Raisers ----
  void DoAuthenticationStart(int SupportedAuths);
  void DoAuthenticationAttempt(int AuthType, TKvSSHKey* AuthParam);
  void DoAuthenticationFailed(int AuthenticationType);
  void DoAuthenticationSuccess();
  void DoAuthenticationKeyboard(const std::vector<std::string>& Prompts, const std::vector<bool>& Echo,
                                std::vector<std::string>& Responses);
  void DoBanner(const ByteArray& Text, const ByteArray& Language);
  // True when a handler is assigned and left Skip False.
  bool DoPrivateKeyNeeded(TKvSSHKey& Key);
  // Cancel starts False; returns not Cancel (True with no handler, and then
  // NewPassword is left as it was).
  bool DoPasswordChangeRequest(const std::string& Prompt, std::string& NewPassword);

  // ---- Events ----
  TSSHAuthenticationStartEvent OnAuthenticationStart;
  TSSHAuthenticationAttemptEvent OnAuthenticationAttempt;
  TSSHAuthenticationFailedEvent OnAuthenticationFailed;
  TSSHNotifyEvent OnAuthenticationSuccess;
  TSSHAuthenticationKeyboardEvent OnAuthenticationKeyboard;
  TSSHBannerEvent OnBanner;
  TSSHPrivateKeyNeededEvent OnPrivateKeyNeeded;
  TSSHPasswordChangeRequestEvent OnPasswordChangeRequest;

  // ---- Channels ----
  const std::vector<TKvSSHTunnelConnection*>& Channels() const override { return FChannels.Channels(); }
  // The channel with that local / remote number, or nullptr.
  TKvSSHTunnelConnection* FindChannel(uint32_t LocalChannel) const { return FChannels.Find(LocalChannel); }
  TKvSSHTunnelConnection* FindChannelByRemote(uint32_t RemoteChannel) const {
    return FChannels.FindByRemote(RemoteChannel);
  }
  // Opens the auto-open shell tunnels of the tunnel list, one after another;
  // called once when user authentication succeeds (after DoOpenConnection).
  void OpenTunnels();
  // Sends what every channel holds back (within its window); called when
  // the server's NEWKEYS has put the new keys in force.
  void FlushChannels();
  void DoTunnelError(TKvCustomSSHTunnel* Tunnel, int ErrorCode, void* Data) override;

  // ---- User authentication in progress (reset when it starts) ----
  // CurrentAuthType: the method of the last request sent, -1 for "none".
  int CurrentAuthType() const { return FState.CurrentAuthType; }
  int RemainingAuthTypes() const;
  int AuthAttemptCount() const;
  // The name-list of the last USERAUTH_FAILURE.
  const std::string& LastAuthMethods() const;
  // Name and instruction of the last keyboard-interactive INFO_REQUEST.
  const std::string& KeyboardName() const;
  const std::string& KeyboardInstruction() const;

 private:
  friend TKvSSHClientLayers KvSSHClientLayersOf(TKvSSHClient& Client);
  friend class TKvSSHClientAuth;

  // ---- Pump (KvSSHClientTransport.cpp) ----
  enum class TPumpState { Idle, Running, Closed };
  // The obfuscated handshake's header, when it is due. False when it could
  // not be sent (the connection has ended).
  bool SendHandshakeHeader();
  // The identification scan, then the framing in force.
  void TakeBytes(const uint8_t* Data, size_t Size);
  // The server's line has ended: parsed, our line sent, the framing of the
  // version chosen in force. False once the connection has ended.
  bool IdentificationReceived();
  // Ends the connection on a failure; the caller has called SetErrorCode.
  void CloseWithError(const std::string& Text);
  void DoDisconnect(bool Silent, const std::string& Text);
  // SetErrorCode(Code) and CloseWithError(Text) in one step: the one close
  // path of a protocol failure.
  void Fail(int Code, const std::string& Text);
  bool PumpRunning() const { return FPumpState == TPumpState::Running; }
  // The server has gone (its DISCONNECT): nothing is sent back.
  void ServerGone();
  // Runs Fn; a failure that is not fatal ends the connection with Code and
  // Text (an empty Text: the exception's).
  template <class TFn>
  bool Guarded(TFn&& Fn, int Code, const char* Text);

  // ---- Identification (KvSSHClientIdent.cpp) ----
  // Line: the server's identification line without terminator. Only reports
  // errors 1 and 2 (SetErrorCode); returns false then.
  bool ParseServerVersion(const uint8_t* Line, size_t Size);
  void SendClientVersion();
  // A server that waits for the client's KEXINIT: the client offers against
  // one that would take anything.
  void OfferFirst();

  // ---- Dispatch (KvSSHClientDispatch.cpp) ----
  void SSH2Dispatch(const uint8_t* Payload, size_t Length);
  void Execute(const TKvSSHRoute& Route, const uint8_t* Payload, size_t Length);
  void SSH2ParseDisconnect(const uint8_t* Payload, size_t Length);
  void SSH2ParseDebug(const uint8_t* Payload, size_t Length);
  void SSH2SendMessage(const ByteArray& Payload) { FPackets.SendMessage(Payload); }
  void SSH2SendMessage(const TKvSSHWriter& Writer) { FPackets.SendMessage(Writer); }
  void SSH2SendDisconnect(uint32_t Reason, const ByteArray& Description);
  void SSH2SendIgnore(const ByteArray& Data);
  void SSH2SendUnimplemented(uint32_t SequenceNumber);
  // TKvSSHPacketHost.
  void PacketBytesOut(const uint8_t* Data, int Size) override { DoSend(Data, Size); }
  uint8_t* PacketPlace(size_t Size) override { return OnSendPlace ? OnSendPlace(this, int(Size)) : nullptr; }
  void PacketFailed(int Code, const std::string& Text) override { Fail(Code, Text); }
  void PacketLayerBroken(int Code) override;
  bool PacketsRunning() const override { return PumpRunning(); }
  void PacketIn(const uint8_t* Payload, size_t Length) override;
  void PacketSent(uint8_t Message) override;
  void PacketClearOut(uint8_t* Packet, size_t Size) override;
  void PacketClearIn(uint8_t* Data, size_t Size) override;
  // TKvSSHNegotiationContext.
  const TKvSSHClientSettings& NegotiationSettings() const override { return FSettings; }
  void SetAdjustedAlgorithms(const TKvSSHAlgorithmSettings& Value) override { FSettings.Algorithms = Value; }
  std::string NegotiationServerSoftware() const override { return ServerSoftwareName(); }
  void FailNegotiation(int Code, const std::string& Text) override { Fail(Code, Text); }

  // ---- Key exchange (KvSSHClientKex.cpp) ----
  // The server's GSS-API failure, in an exchange or outside one: recorded
  // (601 and the text), nothing more.
  void SSH2ParseKexGSSError(const uint8_t* Payload, size_t Length);
  // TKvSSHKexHost.
  void KexSend(const ByteArray& Payload) override { SSH2SendMessage(Payload); }
  void KexFail(int Code, const std::string& Text) override { Fail(Code, Text); }
  bool KexConnectionRunning() const override { return PumpRunning(); }
  const ByteArray& KexClientVersion() const override { return FClientIdentification; }
  const ByteArray& KexServerVersion() const override { return FServerIdentification; }
  const TKvCryptoProviderManager* KexCryptoManager() const override { return FSettings.CryptoProviderManager; }
  int KexCompressionLevel() const override { return FSettings.CompressionLevel; }
  void KexInitReceived(const std::vector<std::string>& Lists) override { DoKexInitReceived(Lists); }
  // The trusted keys or OnKeyValidate, then the signature over H.
  bool KexHostKeyVerified(const ByteArray& KeyBlob, const ByteArray& Signature, const ByteArray& H,
                          TKvHashAlgorithm Hash) override;
  TKvSSHHostKeyCheck KexLoadHostKey(const ByteArray& HostKey, bool Validate, TKvSSHKey& Key, int& Kind) override;
  TKvSSHGSSSession* KexGSS() override { return FGSS.get(); }
  void KexOwnNewKeysSent() override;
  void KexServerKeysInForce(bool First) override;

  // ---- New keys in force (KvSSHClientKeys.cpp) ----
  void SSH2SendServiceRequest(const ByteArray& Service);
  // At authentication success: starts zlib@openssh.com in each direction
  // that negotiated it (and in the keys of an exchange not yet in force).
  void StartDelayedCompression();
  void ReleasePacketProtection() override;

  // ---- User authentication (KvSSHClientAuth.cpp) ----
  void SSH2ParseServiceAccept(const uint8_t* Payload, size_t Length);
  // Resets the state and sends the "none" request.
  void SSH2StartAuthentication();
  void SSH2SendUserAuthNone();
  void SSH2ParseUserAuthFailure(const uint8_t* Payload, size_t Length);
  // Handles a USERAUTH_FAILURE payload (message number first).
  void SSH2HandleUserAuthFailure(const ByteArray& Payload);
  // Chooses and starts the next method, or ends with error 114.
  void SSH2ChooseNextAuthMethod(const std::string& Methods);
  void SSH2ParseUserAuthSuccess(const uint8_t* Payload, size_t Length);
  void SSH2ParseUserAuthBanner(const uint8_t* Payload, size_t Length);
  void SSH2HandleAuthStep(TKvSSHAuthStep Step, const uint8_t* Payload, size_t Length);
  // Every method lets go of what it holds.
  void ReleaseAuthMethods();

  // ---- Channels (KvSSHClientChannels.cpp, KvSSHClientRequests.cpp) ----
  void DropChannels() override { FChannels.DropAll(); }
  void TunnelListChanged(TKvSSHTunnelList* Old, TKvSSHTunnelList* New) override;
  // Disconnect: close every channel without flushing (SSH-1: all but
  // shell tunnels'), and tell every channel the server has gone.
  void CloseChannelsForDisconnect();
  void NotifyChannelsDisconnected() { FChannels.ConnectionGone(!FState.IsSSH2()); }
  void SSH2ParseGlobalRequest(const uint8_t* Payload, size_t Length);
  // TKvSSHChannelContext.
  bool ChannelsRunning() const override { return PumpRunning(); }
  void FailChannels(int Code, const std::string& Text) override { Fail(Code, Text); }
  void SendChannelMessage(const TKvSSHWriter& Message) override { SSH2SendMessage(Message); }
  void SendChannelPayload(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) override {
    SendChannelData(RemoteChannel, Buffer, Size);
  }
  bool SendChannelPayloadFrom(uint32_t RemoteChannel, size_t Max, const TKvSSHChannelFill& Fill,
                              ptrdiff_t& Filled) override;
  // The largest data of one CHANNEL_DATA packet to Channel (0: none may go).
  size_t ChannelDataLimit(const TKvSSHTunnelConnection* Channel) const;
  // Channel data waits in the channels' caches: from the start of a key
  // exchange until the client's NEWKEYS has put new keys in force.
  bool ChannelSendHeld() const override;
  int ChannelMinWindowSize() const override { return FSettings.MinWindowSize; }
  int ChannelDefaultWindowSize() const override { return FSettings.DefaultWindowSize; }
  const TKvSSHServerQuirks& ChannelQuirks() const override { return FState.Quirks; }
  uint32_t ChannelSessionMaxPacket() const override { return uint32_t(FState.ServerMaxPacket); }
  TKvSSHTunnelList* ChannelTunnels() const override { return FTunnelList; }
  void ChannelTunnelError(TKvCustomSSHTunnel* Tunnel, int ErrorCode, void* Data) override {
    DoTunnelError(Tunnel, ErrorCode, Data);
  }
  void ChannelRefusalText(const ByteArray& Description) override;
  ByteArray ChannelTextToWire(const std::string& Text) override { return TextToWire(Text); }
  std::string ChannelWireToText(const ByteArray& Bytes) override { return WireToText(Bytes); }
  // With CloseIfNoActiveTunnels the connection ends with its last channel.
  void LastChannelDropped() override;

  // ---- SSH-1 branch (KvSSHClientSSH1.cpp) ----
  // One packet behind its length field L (padding and CRC included), and
  // the SSH-1 disconnect.
  void SSH1ProcessPacket(uint32_t Length, uint8_t* Packet, size_t Size);
  void SSH1SendDisconnect(const std::string& Text);
  // TKvSSH1Context.
  const TKvSSHClientSettings& SSH1Settings() const override { return FSettings; }
  TKvSSHTunnelList* SSH1Tunnels() const override { return FTunnelList; }
  bool SSH1Running() const override { return PumpRunning(); }
  void FailSSH1(int Code, const std::string& Text) override { Fail(Code, Text); }
  void SSH1PacketOut(uint8_t* Packet, size_t Size) override;
  void SSH1ValidateHostKey(const TKvSSHKey& Key, bool& Accepted) override { DoKeyValidate(Key, Accepted); }
  void SSH1EncryptionStarted(int CipherIndex) override;
  void SSH1AuthenticationAttempt(int Method) override { DoAuthenticationAttempt(Method, nullptr); }
  void SSH1AuthenticationFailed(int Method) override { DoAuthenticationFailed(Method); }
  void SSH1Authenticated() override;
  void SSH1ConnectionOpen() override { DoOpenConnection(); }
  void SSH1DebugData(const ByteArray& Text) override { DoDebugData(Text.data(), int(Text.size())); }
  void SSH1TunnelError(TKvCustomSSHTunnel* Tunnel, int ErrorCode, void* Data) override {
    DoTunnelError(Tunnel, ErrorCode, Data);
  }
  void SSH1ServerText(const ByteArray& Text) override { FServerDisconnectText = WireToText(Text); }
  void SSH1ServerGone() override { ServerGone(); }

  // ---- State ----
  TKvSSHTransportState FState;
  TKvSSHChannelTable FChannels;
  TKvSSHPacketLayer FPackets;
  // The framing in force once the identification has ended: FPackets for
  // SSH-2, the SSH-1 branch's otherwise.
  std::unique_ptr<TKvSSHFraming> FSSH1Framing;
  std::unique_ptr<TKvSSH1Session> FSSH1;
  TKvSSHFraming* FFraming = nullptr;
  TKvSSHKexDriver FKexDriver;
  // The driver's state, the methods and their context.
  std::unique_ptr<TKvSSHClientAuth> FAuth;
  std::unique_ptr<TKvSSHGSSSession> FGSS;
  TKvSSHDispatchHook FDispatchHook;
  // The obfuscated handshake's filter while it runs (none: the handshake is
  // in the clear).
  std::unique_ptr<TKvSSHHandshakeFilter> FHandshakeFilter;

  // Receive state.
  TPumpState FPumpState = TPumpState::Idle;
  TKvSSHIdentificationScanner FIdentification;
  // A Feed runs: bytes fed meanwhile (from a handler) wait in FFedMeanwhile,
  // bounded, until it is done with its own.
  bool FFeeding = false;
  ByteArray FFedMeanwhile;
  // What DataAvailable reads into.
  ByteArray FReadBuffer;
  ByteArray FServerTerminator;
  bool FDisconnecting = false;
  std::string FGSSErrorText;
};

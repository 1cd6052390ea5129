#pragma once
// TKvSSHClient: the SSH-2 (and SSH-1) client. This file declares its
// settings, its authentication events and their raisers; the transport,
// authentication and channel code add their members in their own files
// (KvSSHClientTransport.cpp, KvSSHClientKex.cpp, ...).
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto/KvKeyAgreement.h"
#include "ssh_client/KvSSHCommon.h"
#include "ssh_client/KvSSHKexHash.h"
#include "ssh_client/KvSSHKeyDerivation.h"
#include "ssh_client/KvSSHTunnels.h"
#include "ssh_client/KvSSHUtils.h"

enum TKvSSHAuthOrder { aoDefault, aoKbdIntLast, aoCustom };
enum TKvSSHCertAuthMode { camAuto, camStandard, camTectia, camRawPublicKey };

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

// Defaults of the client (the values after construction).
constexpr int SSH_CLIENT_DEFAULT_AUTH_TYPES = SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD;  // 22
constexpr int SSH_DEFAULT_MAX_PACKET_SIZE = 262144;
constexpr int SSH_DEFAULT_MIN_WINDOW_SIZE = 2048;
constexpr int SSH_DEFAULT_WINDOW_SIZE = 2048000;

// Server properties derived from its software name (every flag is set on
// every parse of an identification line).
struct TKvSSHServerQuirks {
  bool TectiaFamily = false;  // "SSH Secure Shell" or "SSH Tectia Server"
  bool TectiaServer = false;  // "SSH Tectia Server"
  bool WeOnlyDo = false;
  bool FreSSH = false;
  bool Toolkit = false;       // "SSH Secure Shell Toolkit"
  bool OpenSSH = false;
  bool GlobalScape = false;
  bool Mikrotik = false;      // "Mikrotik_v2.9"
  bool WSFTP = false;         // "WS_FTP"
  bool ModSftp = false;       // "mod_sftp/0.9"
  bool ZFTPServer = false;    // sends its KEXINIT only after the client's
  bool F7u12 = false;
};

// The first position of Pattern in Data[0 .. Size - 1], or -1.
ptrdiff_t SSHFindPattern(const uint8_t* Data, size_t Size, const ByteArray& Pattern);

class TKvSSHClient : public TKvSSHClass {
 public:
  explicit TKvSSHClient(TKvComponent* AOwner = nullptr);
  ~TKvSSHClient() override;

  // ---- Published settings ----
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& Value) { FUserName = Value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  // Host-based authentication.
  const std::string& ClientUserName() const { return FClientUserName; }
  void SetClientUserName(const std::string& Value) { FClientUserName = Value; }
  const std::string& ClientHostName() const { return FClientHostName; }
  void SetClientHostName(const std::string& Value) { FClientHostName = Value; }
  TKvSSHAuthOrder SSHAuthOrder() const { return FSSHAuthOrder; }
  void SetSSHAuthOrder(TKvSSHAuthOrder Value) { FSSHAuthOrder = Value; }
  TKvSSHCertAuthMode CertAuthMode() const { return FCertAuthMode; }
  void SetCertAuthMode(TKvSSHCertAuthMode Value) { FCertAuthMode = Value; }
  int DefaultWindowSize() const { return FDefaultWindowSize; }
  void SetDefaultWindowSize(int Value) { FDefaultWindowSize = Value; }
  int MinWindowSize() const { return FMinWindowSize; }
  void SetMinWindowSize(int Value) { FMinWindowSize = Value; }
  int MaxSSHPacketSize() const { return FMaxSSHPacketSize; }
  void SetMaxSSHPacketSize(int Value) { FMaxSSHPacketSize = Value; }
  bool AutoAdjustCiphers() const { return FAutoAdjustCiphers; }
  void SetAutoAdjustCiphers(bool Value) { FAutoAdjustCiphers = Value; }
  bool RequestPasswordChange() const { return FRequestPasswordChange; }
  void SetRequestPasswordChange(bool Value) { FRequestPasswordChange = Value; }
  int AuthAttempts() const { return FAuthAttempts; }
  void SetAuthAttempts(int Value) { FAuthAttempts = Value; }

  // Priority of an authentication method bit for the custom order. Only the
  // bits 1, 2, 4, 8 and 16 have an entry (floor(log2(AuthType)), 0 below 2);
  // the others read 0 and cannot be written.
  int GetAuthTypePriority(int AuthType) const;
  void SetAuthTypePriority(int AuthType, int Value);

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
  // Releases the GSS-API handles first (completed with the GSS-API code).
  void DoCloseConnection() override;

  // ---- Lifecycle and receive pump (KvSSHClientTransport.cpp) ----
  // Resets the connection state; sends nothing (the server speaks first).
  void Open();
  // Reads at most one piece (the wanted count) through DoReceive and
  // processes it. Call again while the transport has data.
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
  int NegotiatedKex() const { return FKexIndex; }
  int NegotiatedHostKey() const { return FHostKeyIndex; }  // SSH_HOSTKEY_NULL for "null"
  int NegotiatedCipherC2S() const { return FCipherC2S; }
  int NegotiatedCipherS2C() const { return FCipherS2C; }
  int NegotiatedMacC2S() const { return FMacC2S; }
  int NegotiatedMacS2C() const { return FMacS2C; }
  int NegotiatedCompressionC2S() const { return FCompressionC2S; }
  int NegotiatedCompressionS2C() const { return FCompressionS2C; }
  TKvHashAlgorithm ExchangeHashAlgorithm() const { return FExchangeHashAlgorithm; }
  // The offering order of each kind as the last SortAlgorithms (and, with
  // AutoAdjustCiphers, the last negotiation) left it.
  const std::vector<int>& KexOrder() const { return FKexOrder; }
  const std::vector<int>& HostKeyOrder() const { return FHostKeyOrder; }
  const std::vector<int>& CipherOrderC2S() const { return FCipherOrderC2S; }
  const std::vector<int>& CipherOrderS2C() const { return FCipherOrderS2C; }
  const std::vector<int>& MacOrderC2S() const { return FMacOrderC2S; }
  const std::vector<int>& MacOrderS2C() const { return FMacOrderS2C; }

  // ---- Identification ----
  // 0 = SSH-1, 1 = SSH-2, as chosen from the server's line.
  int ProtocolVersion() const { return FProtocolVersion; }
  bool IsSSH2() const { return FProtocolVersion == 1; }
  const ByteArray& ServerIdentification() const { return FServerIdentification; }
  const ByteArray& ClientIdentification() const { return FClientIdentification; }
  // The maximum packet the client announces for a session channel.
  int ServerMaxPacket() const { return FServerMaxPacket; }
  const TKvSSHServerQuirks& ServerQuirks() const { return FQuirks; }
  bool Authenticated() const { return FAuthenticated; }
  bool EncryptionActive() const { return FEncryptionActive; }
  // The exchange hash of the first key exchange (empty before it).
  const ByteArray& SessionIdentifier() const { return FSessionIdentifier; }
  // The server accepted our "ssh-userauth" request.
  bool ServiceAccepted() const { return FServiceAccepted; }
  bool KexInProgress() const { return FKexInProgress; }
  // Both sides use the strict key exchange ("kex-strict-c-v00@openssh.com"):
  // the first exchange takes only its own messages and every NEWKEYS
  // restarts the sequence numbers.
  bool StrictKex() const { return FStrictKex; }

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

 protected:
  // ---- Pump (KvSSHClientTransport.cpp) ----
  enum class TPumpState { Idle, Running, Closed };
  void ProcessReceivedData();
  void ProcessIdentification();
  void ReplayPendingBytes();
  // Ends the connection on a failure; the caller has called SetErrorCode.
  void CloseWithError(const std::string& Text);
  void DoDisconnect(bool Silent, const std::string& Text);
  // SetErrorCode(Code) and CloseWithError(Text) in one step.
  void Fail(int Code, const std::string& Text);
  bool PumpRunning() const { return FPumpState == TPumpState::Running; }

  // ---- Identification (KvSSHClientIdent.cpp) ----
  // Line: the server's identification line without terminator. Only reports
  // errors 1 and 2 (SetErrorCode); returns false then.
  bool ParseServerVersion(const uint8_t* Line, size_t Size);
  void SendClientVersion();

  // ---- Packet framing and dispatch (KvSSHClientPacket.cpp) ----
  void SSH2ProcessFirstBlock(uint8_t* Block, size_t Size);
  void SSH2ProcessRest();
  // Payload starts with the message number. Advances the receive sequence
  // number.
  void SSH2ProcessPacket(const uint8_t* Payload, ptrdiff_t Length);
  void SSH2Dispatch(const uint8_t* Payload, size_t Length);
  // Frames, protects and sends the Length payload bytes that the caller put
  // at offset 5 of the send buffer. Between the client's KEXINIT and its
  // NEWKEYS a message that is not part of the exchange is queued instead and
  // sent, in order, right after NEWKEYS under the new keys.
  void SSH2SendPacket(size_t Length);
  // Copies a payload (message number first) into the send buffer and sends
  // it; a payload that does not fit is refused with error 200.
  void SSH2SendMessage(const ByteArray& Payload);
  void SSH2SendMessage(const TKvSSHWriter& Writer) { SSH2SendMessage(Writer.Data()); }
  void SSH2SendDisconnect(uint32_t Reason, const ByteArray& Description);
  void SSH2SendIgnore(const ByteArray& Data);
  void SSH2SendUnimplemented(uint32_t SequenceNumber);
  // Size of the next first block: 8 before keys, else max(8, block size);
  // 4 with an AEAD receive cipher.
  size_t SSH2FirstBlockSize() const;
  void SSH2ParseDisconnect(const uint8_t* Payload, size_t Length);
  void SSH2ParseDebug(const uint8_t* Payload, size_t Length);
  // The largest payload a sender may hand to SSH2SendPacket.
  static constexpr size_t MaxSendPayload = SSH_SEND_BUFFER_SIZE - 88;

  // ---- Negotiation (KvSSHClientNegotiation.cpp) ----
  void SortAlgorithms();
  void SSH2SendKexInit();
  void SSH2ParseKexInit(const uint8_t* Payload, size_t Length);
  // ServerLists: the eight name-lists of a KEXINIT. False after error 7.
  bool NegotiateAlgorithms(const std::vector<std::string>& ServerLists);
  void AdjustCiphersForServer();
  // The name-list texts the client offers, in KEXINIT order (eight lists).
  std::vector<std::string> BuildKexInitLists() const;

  // ---- Key exchange (KvSSHClientKex.cpp) ----
  // What the exchange that runs waits for.
  enum class TKexStep { None, GexGroup, Reply };
  void SetupDHGroup();
  void SSH2SendKexDHInit();
  void SSH2SendKexDHGexRequest();
  void SSH2SendKexDHGexInit();
  void SetupECDH();
  void SSH2SendKexECDHInit();
  void SetupCurve25519();
  void SSH2SendKexCurve25519Init();
  // True when the exchange waits for Step; otherwise a protocol error has
  // ended the connection.
  bool ExpectKexStep(TKexStep Step);
  // The end of every exchange: the host key and its signature over H, the
  // session identifier, the new keys and NEWKEYS. K is the shared secret as
  // a big-endian magnitude; it and H are wiped afterwards.
  void CompleteKeyExchange(const ByteArray& KeyBlob, const ByteArray& Signature, ByteArray& H, ByteArray& K);
  // The trusted keys or OnKeyValidate, then the signature over H. False
  // after the error was reported and the connection closed.
  bool ValidateServerHostKey(const ByteArray& KeyBlob, const ByteArray& Signature, const ByteArray& ExchangeHash,
                             TKvHashAlgorithm HashAlgorithm);
  void ClearKeyAgreement();

  // ---- Key activation (KvSSHClientKeys.cpp) ----
  // Derives A to F from mpint(K) and H and builds both directions' objects
  // (FNewKeys). False after error 103 ended the connection.
  bool ActivateKeys(const ByteArray& MPIntK, const ByteArray& H);
  void SSH2SendNewKeys();
  void SSH2SendServiceRequest(const ByteArray& Service);
  // At authentication success: starts zlib@openssh.com in each direction
  // that negotiated it (and in the keys of an exchange not yet in force).
  // The authentication code calls it right after setting FAuthenticated.
  void StartDelayedCompression();
  void ReleasePacketProtection() override;
  struct TKvSSHPacketDirection;
  // Puts Next in force for one direction (its indexes, block, MAC length).
  static bool InstallProtection(TKvSSHPacketDirection& Direction, std::unique_ptr<TKvSSHPacketProtection>& InForce,
                                std::unique_ptr<TKvSSHPacketProtection> Next);

  // ---- Hooks of the later layers ----
  // Each is a stub in the file named until its code lands; a stub does what
  // a client without the feature must do, never a silent success.
  // Key exchange (KvSSHClientKex.cpp): started once both KEXINITs are known.
  virtual void StartKeyExchange();
  virtual void SSH2ParseKexDHReply(const uint8_t* Payload, size_t Length);          // 31, kex 1, 2
  virtual void SSH2ParseKexDHGexGroup(const uint8_t* Payload, size_t Length);       // 31, kex 0, 3
  virtual void SSH2ParseKexDHGexReply(const uint8_t* Payload, size_t Length);       // 33, kex 0, 3
  virtual void SSH2ParseKexECDHReply(const uint8_t* Payload, size_t Length);        // 31, kex 6-18
  virtual void SSH2ParseKexCurve25519Reply(const uint8_t* Payload, size_t Length);  // 31, kex 19
  virtual void SSH2ParseKexRSAPubKey(const uint8_t* Payload, size_t Length);        // 30, kex 4, 5
  virtual void SSH2ParseKexRSADone(const uint8_t* Payload, size_t Length);          // 32, kex 4, 5
  virtual void SSH2ParseKexGSSContinue(const uint8_t* Payload, size_t Length);      // 31, kex 20-22
  virtual void SSH2ParseKexGSSComplete(const uint8_t* Payload, size_t Length);      // 32, kex 20-22
  virtual void SSH2ParseKexGSSHostKey(const uint8_t* Payload, size_t Length);       // 33, kex 20-22
  virtual void SSH2ParseKexGSSError(const uint8_t* Payload, size_t Length);         // 34, kex 20-22
  virtual void SSH2ParseKexGSSGroup(const uint8_t* Payload, size_t Length);         // 41, kex 20
  // GSS-API names in the KEXINIT (KvSSHClientKex.cpp): the Base64 suffix
  // of a registered mechanism hash for kex 20-22 ("" = not offered), and the
  // match of a server kex name that is not in the table.
  virtual std::string GSSKexNameSuffix(int KexIndex) const;
  virtual bool HasGSSMechanismHash() const;
  virtual bool MatchGSSKexName(const std::string& ServerName, int& KexIndex) const;
  // Key activation (KvSSHClientKeys.cpp).
  virtual void SSH2ParseNewKeys(const uint8_t* Payload, size_t Length);  // 21
  // Called right after the client's NEWKEYS left under the old keys: put
  // the new client-to-server keys in force (FSend).
  virtual void SwitchSendKeys();
  // Packet protection (KvSSHClientProtection.cpp), see FSend / FReceive.
  // Receive side, in place in the receive buffer: the first block, to learn
  // the length (AEAD: the 4 length bytes); then the whole packet as it was
  // assembled behind that block, MAC or tag included. On true the packet
  // without its MAC is clear (length, padding length, payload, padding).
  // False on a decryption, MAC or tag failure.
  virtual bool DecryptPacket(uint8_t* Block, size_t Size);
  virtual bool DecryptAndVerifyPacket(uint8_t* Packet, size_t Size);
  // Send side: encrypts the whole packet (without MAC) in place under the
  // send sequence number and writes the MAC or tag to Mac (which may be
  // Packet + Size); returns its length.
  virtual size_t EncryptPacket(uint8_t* Packet, size_t Size, uint8_t* Mac);
  // Raise on failure (reported as 106 with the message). Compress works in
  // place and never passes Capacity bytes; Decompress returns the inflated
  // payload (valid until the next call), never beyond the protocol's limit.
  virtual size_t CompressPayload(uint8_t* Payload, size_t Size, size_t Capacity);
  virtual const ByteArray& DecompressPayload(const uint8_t* Data, size_t Size);
  // User authentication (KvSSHClientAuth.cpp). The dispatch hands 51-65 over
  // only after the first exchange and while a request is outstanding.
  virtual void SSH2ParseServiceAccept(const uint8_t* Payload, size_t Length);      // 6
  virtual void SSH2ParseUserAuthFailure(const uint8_t* Payload, size_t Length);    // 51
  virtual void SSH2ParseUserAuthSuccess(const uint8_t* Payload, size_t Length);    // 52
  virtual void SSH2ParseUserAuthBanner(const uint8_t* Payload, size_t Length);     // 53
  virtual void SSH2ParseUserAuthPKOK(const uint8_t* Payload, size_t Length);       // 60, publickey / agent
  virtual void SSH2ParseKeyboardInfoRequest(const uint8_t* Payload, size_t Length);     // 60, keyboard
  virtual void SSH2ParsePasswordChangeRequest(const uint8_t* Payload, size_t Length);   // 60, password
  virtual void SSH2ParseGSSAPIResponse(const uint8_t* Payload, size_t Length);     // 60, gssapi-with-mic
  virtual void SSH2ParseGSSAPIToken(const uint8_t* Payload, size_t Length);        // 61
  virtual void SSH2ParseGSSAPIError(const uint8_t* Payload, size_t Length);        // 64
  virtual void SSH2ParseGSSAPIErrTok(const uint8_t* Payload, size_t Length);       // 65
  // Channels and requests (KvSSHClientChannels.cpp).
  virtual void SSH2ParseGlobalRequest(const uint8_t* Payload, size_t Length);      // 80
  virtual void SSH2ParseRequestSuccess(const uint8_t* Payload, size_t Length);     // 81
  virtual void SSH2ParseRequestFailure(const uint8_t* Payload, size_t Length);     // 82
  virtual void SSH2ParseChannelOpen(const uint8_t* Payload, size_t Length);        // 90
  virtual void SSH2ParseChannelOpenConfirmation(const uint8_t* Payload, size_t Length);  // 91
  virtual void SSH2ParseChannelOpenFailure(const uint8_t* Payload, size_t Length);       // 92
  virtual void SSH2ParseChannelWindowAdjust(const uint8_t* Payload, size_t Length);      // 93
  virtual void SSH2ParseChannelData(const uint8_t* Payload, size_t Length);              // 94
  virtual void SSH2ParseChannelExtendedData(const uint8_t* Payload, size_t Length);      // 95
  virtual void SSH2ParseChannelEOF(const uint8_t* Payload, size_t Length);               // 96
  virtual void SSH2ParseChannelClose(const uint8_t* Payload, size_t Length);             // 97
  virtual void SSH2ParseChannelRequest(const uint8_t* Payload, size_t Length);           // 98
  virtual void SSH2ParseChannelSuccess(const uint8_t* Payload, size_t Length);           // 99
  virtual void SSH2ParseChannelFailure(const uint8_t* Payload, size_t Length);           // 100
  // Disconnect: close every channel without flushing (SSH-1: all but
  // shell tunnels'), and tell every channel the server has gone.
  virtual void CloseChannelsForDisconnect();
  virtual void NotifyChannelsDisconnected();
  // GSS-API (KvSSHClientAuth.cpp): release the two contexts and two
  // credentials when set.
  virtual void ReleaseGSSAPIHandles();
  // Handshake obfuscation (KvSSHClientObfuscation.cpp). Active from Open
  // until the first server NEWKEYS when ObfuscateHandshake is on.
  virtual void SendObfuscationHeader();  // raises when it cannot start
  virtual void ObfuscateOutgoing(uint8_t* Data, size_t Size);
  virtual void DeobfuscateIncoming(uint8_t* Data, size_t Size);
  // SSH-1 (KvSSHClientSSH1.cpp): one packet (length field excluded, padding
  // and CRC included) and the SSH-1 disconnect.
  virtual void SSH1ProcessPacket(const uint8_t* Packet, size_t Size);
  virtual void SSH1SendDisconnect(const std::string& Text);

  // ---- Receive state ----
  TPumpState FPumpState = TPumpState::Idle;
  size_t FReceived = 0;       // bytes of the piece being assembled
  size_t FWanted = 0;         // bytes still to read for it
  int FIdentificationState = 0;  // 0: waiting for the server's line, 2: own line sent
  int FPacketState = 0;       // 0: waiting for a first block, 1: for the rest
  int FPreIdentLines = 0;     // text lines dropped before the identification
  ByteArray FServerTerminator;
  int FProtocolVersion = 0;  // 0 SSH-1, 1 SSH-2 (kept by Open)
  bool FDisconnecting = false;
  bool FObfuscationActive = false;
  bool FObfuscationHeaderSent = false;
  // Framing of the packet being received: it is assembled in place at the
  // start of the receive buffer, first block included.
  size_t FPaddingLength = 0;

  // ---- Packet protection state, per direction ----
  // Framing reads only these: the negotiated indexes below are the next
  // keys, these the keys in force. SwitchSendKeys (after the own NEWKEYS)
  // and SSH2ParseNewKeys (at the server's NEWKEYS) fill them.
  struct TKvSSHPacketDirection {
    int Cipher = SSH_EA_NONE;
    int Mac = SSH_MA_NONE;
    int Compression = SSH_CA_NONE;
    int BlockSize = 0;      // the cipher's block size; 0 while no keys are in force
    bool Encrypted = false; // keys in force in this direction
    bool Compressing = false;  // its zlib stream runs (zlib at activation, zlib@openssh.com after authentication)
    uint32_t Sequence = 0;  // packets so far, wraps at 2^32
    bool AEAD() const { return Cipher >= SSH_EA_AES128_GCM && Cipher <= SSH_EA_CHACHA20_POLY1305_OPENSSH; }
    size_t MacLength() const;
  };
  TKvSSHPacketDirection FSend, FReceive;
  // Set at the first server NEWKEYS: tells a re-key from the first exchange.
  bool FEncryptionActive = false;
  // The protection objects in force (null before keys) and those the last
  // exchange made: its client-to-server one goes in force right after the
  // own NEWKEYS, its server-to-client one at the server's NEWKEYS.
  std::unique_ptr<TKvSSHPacketProtection> FSendProtection, FReceiveProtection;
  TSSHNewKeys FNewKeys;

  // ---- Send state ----
  uint8_t FLastSentMessage = 0;
  // Random bytes for the padding of protected packets, used once each.
  static constexpr size_t kPaddingPoolSize = 4096;
  ByteArray FPaddingPool;
  size_t FPaddingPoolPos = 0;
  // From the own KEXINIT until the own NEWKEYS: only exchange messages go
  // out, the others wait here in order.
  bool FKexSendBlocked = false;
  std::vector<ByteArray> FSendQueue;
  size_t FSendQueueBytes = 0;
  static constexpr size_t MaxSendQueueBytes = 4u << 20;
  static constexpr size_t MaxSendQueueEntries = 8192;

  // ---- Key exchange state ----
  bool FKexInProgress = false;
  bool FOwnKexInitSent = false;
  bool FServerKexInitReceived = false;  // for the exchange in progress
  bool FOwnNewKeysSent = false;         // for the exchange in progress
  bool FRekeyRequested = false;
  // Both sides named the strict key exchange in their first KEXINIT.
  bool FStrictKex = false;
  // Set by a strict NEWKEYS: the packet after it is number 0.
  bool FResetReceiveSequence = false;
  int FKexIndex = -1;
  int FHostKeyIndex = -1;
  int FCipherC2S = -1, FCipherS2C = -1;
  int FMacC2S = -1, FMacS2C = -1;
  int FCompressionC2S = -1, FCompressionS2C = -1;
  TKvHashAlgorithm FExchangeHashAlgorithm = TKvHashAlgorithm::Unknown;
  std::vector<int> FKexOrder, FHostKeyOrder, FCipherOrderC2S, FCipherOrderS2C, FMacOrderC2S, FMacOrderS2C;
  // The exchange that runs: what it waits for, its key agreement (one of
  // the three, by family) and the group-exchange values that go into H.
  TKexStep FKexStep = TKexStep::None;
  std::unique_ptr<TKvDHKeyAgreement> FDH;
  std::unique_ptr<TKvECDHKeyAgreement> FECDH;
  std::unique_ptr<TKvX25519KeyAgreement> FX25519;
  TKvSSHDHGexRequest FGexRequest;
  ByteArray FGexPrime, FGexGenerator;
  // The H of the first exchange; never changed by a re-key.
  ByteArray FSessionIdentifier;

  // ---- Identification results ----
  TKvSSHServerQuirks FQuirks;
  int FServerMaxPacket = SSH_DEFAULT_MAX_PACKET_SIZE;

  // ---- Authentication and channel state that Open resets ----
  bool FAuthenticated = false;
  int FCurrentAuthType = -1;     // method of the request outstanding, -1 "none"
  int FRemainingAuthTypes = -1;
  // A USERAUTH_REQUEST went out and neither FAILURE nor SUCCESS answered it.
  bool FUserAuthRequestOutstanding = false;
  bool FServiceRequestOutstanding = false;
  bool FServiceAccepted = false;
  int FChannelNumberCounter = 0;
  std::string FGSSErrorText;

  std::string FUserName, FPassword;
  std::string FClientUserName, FClientHostName;
  TKvSSHAuthOrder FSSHAuthOrder = aoDefault;
  TKvSSHCertAuthMode FCertAuthMode = camAuto;
  int FDefaultWindowSize = SSH_DEFAULT_WINDOW_SIZE;
  int FMinWindowSize = SSH_DEFAULT_MIN_WINDOW_SIZE;
  int FMaxSSHPacketSize = SSH_DEFAULT_MAX_PACKET_SIZE;
  bool FAutoAdjustCiphers = true;
  bool FRequestPasswordChange = false;
  int FAuthAttempts = 1;
  std::array<int, 5> FAuthTypePriorities{};

  // ======== Channels, channel and global requests, tunnels ========
  // (KvSSHClientChannels.cpp, KvSSHClientRequests.cpp)
 public:
  // The channel with that local / remote number, or nullptr.
  TKvSSHTunnelConnection* FindChannel(uint32_t LocalChannel) const;
  TKvSSHTunnelConnection* FindChannelByRemote(uint32_t RemoteChannel) const;
  // Opens the auto-open shell tunnels of the tunnel list, one after another;
  // called once when user authentication succeeds (after DoOpenConnection).
  void OpenTunnels();
  // Sends what every channel holds back (within its window); called when
  // the server's NEWKEYS has put the new keys in force.
  void FlushChannels();
  void DoTunnelError(TKvCustomSSHTunnel* Tunnel, int ErrorCode, void* Data) override;

 protected:
  friend class TKvSSHTunnelConnection;
  friend class TKvSSHClientTunnelConnection;
  // Channel data waits in the channels' caches: from the start of a key
  // exchange until the client's NEWKEYS has put new keys in force.
  bool ChannelSendHeld() const;
  // A session channel for Tunnel, numbered counter + 1, listed here and in
  // the tunnel.
  TKvSSHClientTunnelConnection* NewChannel(TKvCustomSSHTunnel* Tunnel);
  // The close notice, then out of the lists, then freed (or, while in use,
  // freed by its last user). KeepConnection False: with
  // CloseIfNoActiveTunnels the connection ends with the last channel.
  void DropChannel(TKvSSHTunnelConnection* Channel, bool KeepConnection);
  // Out of the client's list and its tunnel's, without notice.
  void UnlinkChannel(TKvSSHTunnelConnection* Channel);
  void FreeChannel(TKvSSHTunnelConnection* Channel);
  void DropChannels() override;
  void TunnelListChanged(TKvSSHTunnelList* Old, TKvSSHTunnelList* New) override;
  void SSH2OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data, TKvCustomSSHTunnelParams* Params);
  void OpenSessionTunnel(TKvShellSSHTunnel* Tunnel, void* Data);
  void OpenTunnelsFrom(int Index);
  // EOF (unless sent) and CLOSE; Flush with bytes cached: only
  // CloseWhenSent. Before the server's confirmation: remembered.
  void SSH2CloseChannel(TKvSSHTunnelConnection* Channel, bool Flush);
  // What a drained cache finishes: the close asked for, or the EOF.
  void FinishDrainedChannel(TKvSSHTunnelConnection* Channel);
  // Received data: the window bookkeeping (and its refill) and delivery.
  void ReceiveChannelData(TKvSSHTunnelConnection* Channel, uint32_t Length);
  // The channel of CHANNEL_DATA or CHANNEL_EXTENDED_DATA (R at its channel
  // number) with the data type and length, R then at the data; null once
  // the session has failed on an unknown channel or a length past the end.
  TKvSSHTunnelConnection* ReadChannelData(TKvSSHReader& R, bool Extended, uint32_t& Type, uint32_t& Length);
  void RefillWindow(TKvSSHTunnelConnection* Channel);
  // The channel the server addresses, when it is listed and confirmed.
  TKvSSHTunnelConnection* FindOpenChannel(uint32_t LocalChannel) const;
  // Session start of a shell tunnel's channel.
  void StartShellSession(TKvSSHTunnelConnection* Channel);
  void SendEnvironment(uint32_t RemoteChannel, const std::vector<std::string>& Environment);
  // Senders.
  void SSH2SendChannelOpen(const ByteArray& Type, uint32_t Sender, uint32_t Window, uint32_t MaxPacket,
                           const ByteArray& Extra);
  void SSH2SendWindowAdjust(uint32_t RemoteChannel, uint32_t Bytes);
  void SSH2SendChannelEOF(TKvSSHTunnelConnection* Channel);
  void SSH2SendChannelClose(uint32_t RemoteChannel);
  // A CHANNEL_REQUEST; Fields follow the want-reply flag.
  void SSH2SendChannelRequest(uint32_t RemoteChannel, const ByteArray& Type, bool WantReply,
                              const ByteArray& Fields = ByteArray());
  void SSH2SendPtyRequest(TKvSSHTunnelConnection* Channel);
  void SSH2SendChannelReply(uint8_t Message, uint32_t RemoteChannel);

  // Index of the tunnel the open pass stands at (-1 before any).
  int FNextTunnelIndex = -1;
  // ======== end of channels ========

  // ======== User authentication (KvSSHClientAuth.cpp) ========
 public:
  // State of the authentication in progress (reset when it starts).
  // CurrentAuthType: the method of the last request sent, -1 for "none".
  int CurrentAuthType() const { return FCurrentAuthType; }
  int RemainingAuthTypes() const { return FRemainingAuthTypes; }
  int AuthAttemptCount() const { return FAuthAttemptCount; }
  // The name-list of the last USERAUTH_FAILURE.
  const std::string& LastAuthMethods() const { return FLastAuthMethods; }
  // Name and instruction of the last keyboard-interactive INFO_REQUEST.
  const std::string& KeyboardName() const { return FKeyboardName; }
  const std::string& KeyboardInstruction() const { return FKeyboardInstruction; }

 protected:
  // Resets the state and sends the "none" request.
  void SSH2StartAuthentication();
  void SSH2SendUserAuthNone();
  // Handles a USERAUTH_FAILURE payload (message number first): the one just
  // received, or the stored last one when a key method has run out of keys.
  void SSH2HandleUserAuthFailure(const ByteArray& Payload);
  // Chooses and starts the next method, or ends with error 114.
  void SSH2ChooseNextAuthMethod(const std::string& Methods);
  void SSH2AuthenticateKeyboard();
  void SSH2SendUserAuthKeyboard();
  // Count responses go out: Responses[i] where it exists, else "".
  void SSH2SendUserAuthInfoResponse(const std::vector<std::string>& Responses, uint32_t Count);
  void SSH2SendUserAuthPassword(bool Change, const std::string& NewPassword);
  // The password (or up-front change) could not be used: password is
  // dropped and the choice runs again on the last name-list.
  void SSH2PasswordChangeCancelled();

  // Methods built elsewhere. Each start hook returns true when it sent a
  // request (or took the flow over itself) and false when the method cannot
  // be used now: the driver then drops the method and chooses again. A
  // method that is not built answers false, so it is skipped, never taken
  // as a success.
  virtual bool SSH2AuthenticatePublicKey(int Index);   // 2, key storage
  virtual bool SSH2AuthenticateAgentKey(int Index);    // 128
  virtual bool SSH2AuthenticateHostBased(int Index);   // 8
  virtual bool SSH2AuthenticateGSSAPI();               // 32
  virtual bool SSH2AuthenticateGSSKeyex();             // 64
  // A GSS-API mechanism is set / it has a key-exchange context.
  virtual bool HasGSSMechanism() const;
  virtual bool HasGSSKeyexContext() const;
  // publickey chosen afresh: the second pass over the keys starts over.
  virtual void ResetPublicKeyPass();
  // Agent publickey chosen afresh: the agent's key list is fetched again.
  virtual void ReleaseAgentKeys();
  // Keys the agent holds, -1 without an agent.
  virtual int AgentKeyCount();
  // gssapi-with-mic ended: its context and name are released.
  virtual void ReleaseGSSAuthHandles();
  // After USERAUTH_SUCCESS and the connection-opened step: the channel
  // code opens the tunnels from the first one.
  virtual void OpenTunnelsAfterAuthentication();

  int FAuthAttemptCount = 0;  // failures of password / keyboard-interactive since the last drop
  int FKeyIndex = 0;          // 1 + the key offered by a key method
  std::string FLastAuthMethods;
  ByteArray FLastUserAuthFailure;  // whole payload
  bool FPasswordChangeAsked = false;
  std::string FKeyboardName, FKeyboardInstruction;
  int FKeyboardRounds = 0;  // INFO_REQUESTs of the keyboard-interactive request outstanding
  // ======== End of user authentication ========
};

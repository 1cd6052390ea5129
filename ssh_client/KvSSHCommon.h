#pragma once
// TKvSSHClass: the base component of the SSH client. It holds the settings
// of one connection, the algorithm switches, the events and their raisers,
// the last error code, the text conversion, the buffers and the client lock.
// The protocol itself lives in TKvSSHClient and its transport files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/KvCharset.h"
#include "platform/KvComponent.h"
#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/sync/KvSharedResource.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHExceptions.h"
#include "ssh_client/KvSSHKeyStorage.h"

class TKvSSHClass;
class TKvSSHTunnelConnection;    // a channel of the client (channel code)
class TKvCustomSSHTunnel;        // tunnel code
class TKvCustomSSHTunnelParams;  // tunnel code
class TKvSSHTunnelList;          // tunnel code

// A call of an operation that TKvSSHClass leaves to its descendant: a
// programming error, so it is a logic_error and no protocol handler turns it
// into an error code.
class EKvSSHAbstractError : public std::logic_error {
 public:
  explicit EKvSSHAbstractError(const std::string& Operation)
      : std::logic_error("Abstract call: " + Operation + " (KvSSHCommon)") {}
};

// Protocol versions the client accepts.
enum TSSHVersion { kvSSH1, kvSSH2 };

class TSSHVersions {
 public:
  constexpr TSSHVersions() = default;
  constexpr TSSHVersions(std::initializer_list<TSSHVersion> Versions) {
    for (TSSHVersion v : Versions) FBits |= Bit(v);
  }
  constexpr bool Contains(TSSHVersion V) const { return (FBits & Bit(V)) != 0; }
  constexpr TSSHVersions& Include(TSSHVersion V) { FBits |= Bit(V); return *this; }
  constexpr TSSHVersions& Exclude(TSSHVersion V) { FBits &= uint8_t(~Bit(V)); return *this; }
  constexpr bool Empty() const { return FBits == 0; }
  friend constexpr bool operator==(TSSHVersions, TSSHVersions) = default;

 private:
  static constexpr uint8_t Bit(TSSHVersion V) { return uint8_t(1u << int(V)); }
  uint8_t FBits = 0;
};

// One enable flag and one priority per index of an algorithm table. An index
// is taken modulo 128 (its low seven bits), then checked against the table:
// outside it a read gives false / 0 and a write does nothing.
template <int N>
class TKvSSHAlgorithmSwitches {
 public:
  static constexpr int Count = N;
  bool Enabled(int Index) const { int i = Slot(Index); return i >= 0 && FEnabled[i]; }
  void SetEnabled(int Index, bool Value) { if (int i = Slot(Index); i >= 0) FEnabled[i] = Value; }
  int Priority(int Index) const { int i = Slot(Index); return i >= 0 ? FPriority[i] : 0; }
  void SetPriority(int Index, int Value) { if (int i = Slot(Index); i >= 0) FPriority[i] = Value; }
  void SetAll(bool Value) { FEnabled.fill(Value); }

 private:
  static int Slot(int Index) { int i = Index & 0x7F; return i < N ? i : -1; }
  std::array<bool, N> FEnabled{};
  std::array<int, N> FPriority{};
};

// The switches of the five tables: one group that the client, the
// forwarding component and its worker share, so that passing it on is an
// assignment.
struct TKvSSHAlgorithmSettings {
  TKvSSHAlgorithmSwitches<SSH_CIPHER_COUNT> Ciphers;
  TKvSSHAlgorithmSwitches<SSH_COMPRESSION_COUNT> Compressions;
  TKvSSHAlgorithmSwitches<SSH_MAC_COUNT> Macs;
  TKvSSHAlgorithmSwitches<SSH_KEX_COUNT> Kexes;
  TKvSSHAlgorithmSwitches<SSH_HOSTKEY_COUNT> HostKeys;

  // Every algorithm but the "none" cipher and MAC, which only an
  // application that wants an unprotected connection switches on; of the
  // key exchanges the four Diffie-Hellman ones. Every priority 0.
  TKvSSHAlgorithmSettings();
  // 0 and 1: the built-in ranks (priority 10 + table size - rank); 2: every
  // priority 0; anything else changes nothing.
  void ApplyPriorityProfile(int Profile);
};

// The switches as the indexed properties of a component (index into the
// tables of KvSSHConstants).
class TKvSSHAlgorithmProperties {
 public:
  bool EncryptionAlgorithms(int Index) const { return FAlgorithms.Ciphers.Enabled(Index); }
  void SetEncryptionAlgorithms(int Index, bool Value) { FAlgorithms.Ciphers.SetEnabled(Index, Value); }
  int EncryptionAlgorithmPriorities(int Index) const { return FAlgorithms.Ciphers.Priority(Index); }
  void SetEncryptionAlgorithmPriorities(int Index, int Value) { FAlgorithms.Ciphers.SetPriority(Index, Value); }
  bool CompressionAlgorithms(int Index) const { return FAlgorithms.Compressions.Enabled(Index); }
  void SetCompressionAlgorithms(int Index, bool Value) { FAlgorithms.Compressions.SetEnabled(Index, Value); }
  int CompressionAlgorithmPriorities(int Index) const { return FAlgorithms.Compressions.Priority(Index); }
  void SetCompressionAlgorithmPriorities(int Index, int Value) { FAlgorithms.Compressions.SetPriority(Index, Value); }
  bool MacAlgorithms(int Index) const { return FAlgorithms.Macs.Enabled(Index); }
  void SetMacAlgorithms(int Index, bool Value) { FAlgorithms.Macs.SetEnabled(Index, Value); }
  int MacAlgorithmPriorities(int Index) const { return FAlgorithms.Macs.Priority(Index); }
  void SetMacAlgorithmPriorities(int Index, int Value) { FAlgorithms.Macs.SetPriority(Index, Value); }
  bool KexAlgorithms(int Index) const { return FAlgorithms.Kexes.Enabled(Index); }
  void SetKexAlgorithms(int Index, bool Value) { FAlgorithms.Kexes.SetEnabled(Index, Value); }
  int KexAlgorithmPriorities(int Index) const { return FAlgorithms.Kexes.Priority(Index); }
  void SetKexAlgorithmPriorities(int Index, int Value) { FAlgorithms.Kexes.SetPriority(Index, Value); }
  bool PublicKeyAlgorithms(int Index) const { return FAlgorithms.HostKeys.Enabled(Index); }
  void SetPublicKeyAlgorithms(int Index, bool Value) { FAlgorithms.HostKeys.SetEnabled(Index, Value); }
  int PublicKeyAlgorithmPriorities(int Index) const { return FAlgorithms.HostKeys.Priority(Index); }
  void SetPublicKeyAlgorithmPriorities(int Index, int Value) { FAlgorithms.HostKeys.SetPriority(Index, Value); }

  // The whole group.
  const TKvSSHAlgorithmSettings& Algorithms() const { return FAlgorithms; }
  void SetAlgorithms(const TKvSSHAlgorithmSettings& Value) { FAlgorithms = Value; }

 protected:
  TKvSSHAlgorithmSettings FAlgorithms;
};

// An object that may take over the check of a server host key (registered
// with AddHostKeyHandler). Asked in list order.
class TKvSSHHostKeyHandler {
 public:
  virtual ~TKvSSHHostKeyHandler() = default;
  // The host-key kind this handler gives the algorithm name, -1 when it does
  // not know the name.
  virtual int HostKeyKind(const ByteArray& AlgorithmName) = 0;
  // Offered the whole check; returns true when it handled it. ErrorCode 0
  // accepts the key; any other code rejects it with ErrorText.
  virtual bool CheckHostKey(int Kind, const ByteArray& KeyBlob, TKvHashAlgorithm HashAlgorithm,
                            const ByteArray& ExchangeHash, const ByteArray& Signature, int& ErrorCode,
                            std::string& ErrorText) = 0;
};

// Event types; the first argument is always the sender.
using TSSHSendEvent = std::function<void(TKvSSHClass* Sender, const uint8_t* Buffer, int Size)>;
using TSSHReceiveEvent = std::function<void(TKvSSHClass* Sender, uint8_t* Buffer, int MaxSize, int& Written)>;
using TSSHOpenConnectionEvent = std::function<void(TKvSSHClass* Sender)>;
using TSSHCloseConnectionEvent = std::function<void(TKvSSHClass* Sender)>;
using TSSHDataEvent = std::function<void(TKvSSHClass* Sender, const uint8_t* Buffer, int Size)>;
using TSSHErrorEvent = std::function<void(TKvSSHClass* Sender, int ErrorCode)>;
using TSSHNotifyEvent = std::function<void(TKvSSHClass* Sender)>;
using TSSHKexInitReceivedEvent = std::function<void(TKvSSHClass* Sender, const std::vector<std::string>& KexLines)>;
using TSSHKeyValidateEvent = std::function<void(TKvSSHClass* Sender, const TKvSSHKey& ServerKey, bool& Validate)>;
using TSSHCommandExecutionEvent =
    std::function<void(TKvCustomSSHTunnel* Sender, const std::string& Command, int CommandIdx)>;
using TSSHTunnelRequestEvent = std::function<void(TKvSSHClass* Sender, TKvCustomSSHTunnel* Tunnel, bool& Allow)>;

class TKvSSHClass : public TKvComponent, public TKvSSHAlgorithmProperties {
 public:
  explicit TKvSSHClass(TKvComponent* AOwner = nullptr);
  ~TKvSSHClass() override;

  // ---- Published settings ----
  const std::string& SoftwareName() const { return FSoftwareName; }
  void SetSoftwareName(const std::string& Value) { FSoftwareName = Value; }
  TKvSSHCustomKeyStorage* KeyStorage() const { return FKeyStorage; }
  void SetKeyStorage(TKvSSHCustomKeyStorage* Value);
  bool ForceCompression() const { return FForceCompression; }
  void SetForceCompression(bool Value) { FForceCompression = Value; }
  int CompressionLevel() const { return FCompressionLevel; }
  void SetCompressionLevel(int Value) { FCompressionLevel = Value; }
  int AuthenticationTypes() const { return FAuthenticationTypes; }
  void SetAuthenticationTypes(int Value) { FAuthenticationTypes = Value; }
  bool CloseIfNoActiveTunnels() const { return FCloseIfNoActiveTunnels; }
  void SetCloseIfNoActiveTunnels(bool Value) { FCloseIfNoActiveTunnels = Value; }
  bool UseUTF8() const { return FUseUTF8; }
  void SetUseUTF8(bool Value) { FUseUTF8 = Value; }
  // nullptr: the platform's default manager. A manager that is also a
  // TKvComponent is dropped here when it is destroyed.
  TKvCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TKvCryptoProviderManager* Value);
  bool NoCharacterEncoding() const { return FNoCharacterEncoding; }
  void SetNoCharacterEncoding(bool Value) { FNoCharacterEncoding = Value; }
  // Raise EKvCharsetError for a name iconv does not know, changing nothing.
  const std::string& LocalCharset() const { return FLocalCharset; }
  void SetLocalCharset(const std::string& Value) { SetCharset(true, Value); }
  const std::string& RemoteCharset() const { return FRemoteCharset; }
  void SetRemoteCharset(const std::string& Value) { SetCharset(false, Value); }
  bool ObfuscateHandshake() const { return FObfuscateHandshake; }
  void SetObfuscateHandshake(bool Value) { FObfuscateHandshake = Value; }
  const std::string& ObfuscationPassword() const { return FObfuscationPassword; }
  void SetObfuscationPassword(const std::string& Value) { FObfuscationPassword = Value; }
  TSSHVersions Versions() const { return FVersions; }
  void SetVersions(TSSHVersions Value) { FVersions = Value; }
  TKvSSHTunnelList* TunnelList() const { return FTunnelList; }
  void SetTunnelList(TKvSSHTunnelList* Value);
  TKvSSHCustomKeyStorage* TrustedKeys() const { return FTrustedKeys; }
  void SetTrustedKeys(TKvSSHCustomKeyStorage* Value);
  bool ThreadSafe() const { return FSharedResource.ThreadSafe(); }
  void SetThreadSafe(bool Value) { FSharedResource.SetThreadSafe(Value); }

  // ---- State that the protocol code reads ----
  bool Active() const { return FActive; }
  int LastError() const { return FLastError; }
  // Never null: a copy of the last host key offered to DoKeyValidate.
  TKvSSHKey* ServerKey() const { return FServerKey.get(); }
  uint64_t TotalBytesSent() const { return FTotalBytesSent; }
  uint64_t TotalBytesReceived() const { return FTotalBytesReceived; }
  // Bytes DoReceive serves before it asks OnReceive.
  const ByteArray& PendingBytes() const { return FPendingBytes; }
  std::string ServerSoftwareName() const { return StringOf(FServerSoftwareName); }
  const std::string& ServerDisconnectText() const { return FServerDisconnectText; }
  // The channel objects of the client (owned by the channel code's rules).
  const std::vector<TKvSSHTunnelConnection*>& Channels() const { return FChannels; }

  // The client lock: re-entrant for its holder, inert with ThreadSafe False.
  TKvSharedResource& GetSharedResource() { return FSharedResource; }

  // Host-key handlers (not owned). Add returns the new position, or the
  // position + 1 when the object is already listed (and adds nothing).
  int AddHostKeyHandler(TKvSSHHostKeyHandler* Handler);
  void RemoveHostKeyHandler(TKvSSHHostKeyHandler* Handler);
  // nullptr past the end.
  TKvSSHHostKeyHandler* GetHostKeyHandler(int Index) const;
  int HostKeyHandlerCount() const { return int(FHostKeyHandlers.size()); }

  // ---- Virtual operations ----
  virtual void SendWindowChange(uint32_t RemoteChannel, int Cols, int Rows, int Width, int Height);
  virtual void CloseChannel(TKvSSHTunnelConnection* Channel, bool FlushCachedData);
  virtual void OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data, TKvCustomSSHTunnelParams* Params);
  virtual void CancelTunnel(TKvCustomSSHTunnel* Tunnel);
  virtual void SendChannelData(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size);
  virtual void SendSignal(uint32_t RemoteChannel, const std::string& Signal);
  virtual void SendEOF(uint32_t RemoteChannel);
  // Active := False, channels dropped, packet protection freed, OnCloseConnection.
  virtual void DoCloseConnection();
  // Active := True, OnOpenConnection.
  virtual void DoOpenConnection();
  // The tunnel's own error event.
  virtual void DoTunnelError(TKvCustomSSHTunnel* Tunnel, int ErrorCode, void* Data);
  virtual void Close(bool Silent);
  virtual void RenegotiateCiphers();
  // TKvSSHAlgorithmSettings::ApplyPriorityProfile.
  virtual void ApplyPriorityProfile(int Profile);

  // ---- Error code ----
  // LastError := Code, then OnError. Does not end the connection.
  void SetErrorCode(int Code);

  // ---- Text conversion ----
  // Local text (UTF-8) to wire bytes and back. With a charset pair: through
  // the converters; else NoCharacterEncoding: bytes unchanged; else UseUTF8:
  // UTF-8 (unchanged); else Windows-1252. A character the wire charset cannot
  // hold raises EKvCharsetError: the text is never sent altered.
  ByteArray TextToWire(const std::string& Text);
  std::string WireToText(const uint8_t* Data, size_t Size);
  std::string WireToText(const ByteArray& Bytes) { return WireToText(Bytes.data(), Bytes.size()); }

  // ---- Raisers (each returns its default when the event is not assigned) ----
  // OnSend, then the sent counter grows by Size.
  void DoSend(const uint8_t* Buffer, int Size);
  // Serves pending bytes first (counter untouched); else asks OnReceive and
  // counts what it wrote.
  void DoReceive(uint8_t* Buffer, int MaxSize, int& Written);
  void DoDebugData(const uint8_t* Buffer, int Size);
  void DoCiphersNegotiated();
  void DoKexInitReceived(const std::vector<std::string>& KexLines);
  // Copies the key into ServerKey. Trusted keys decide first; a key they do
  // not hold goes to OnKeyValidate, which must set Validate to accept it.
  // With neither, raises EKvSSHError (Validate False); with trusted keys and
  // no handler an untrusted key is rejected.
  void DoKeyValidate(const TKvSSHKey& ServerKey, bool& Validate);
  // Raised with the tunnel as sender.
  void DoSendCommandRequest(TKvCustomSSHTunnel* Tunnel, const std::string& Command, int Index);
  // Allow starts True.
  bool DoTunnelRequest(TKvCustomSSHTunnel* Tunnel);

  // ---- Events ----
  TSSHSendEvent OnSend;
  TSSHReceiveEvent OnReceive;
  TSSHOpenConnectionEvent OnOpenConnection;
  TSSHCloseConnectionEvent OnCloseConnection;
  TSSHDataEvent OnDebugData;
  TSSHErrorEvent OnError;
  TSSHNotifyEvent OnCiphersNegotiated;
  TSSHKexInitReceivedEvent OnKexInitReceived;
  TSSHKeyValidateEvent OnKeyValidate;
  TSSHCommandExecutionEvent OnSendCommandRequest;
  TSSHTunnelRequestEvent OnTunnelRequest;

  static constexpr const char* KeyValidationHandlerMissing =
      "Key validation handler is not assigned. Please handle the OnKeyValidate event and implement proper key "
      "validation code there.";

 protected:
  void Notification(TKvComponent* AComponent, TOperation Operation) override;

  // Hooks that the client's layers fill in (each by the code named):
  // channel code: drop every channel object (one in use is only marked for
  // freeing and unlinked from its tunnel). Also called by the client's
  // destructor.
  virtual void DropChannels();
  // key activation: free the packet-protection objects of both directions.
  virtual void ReleasePacketProtection();
  // tunnel code: TunnelList changed from Old to New (both may be null).
  // Register for New's removal notice and record it in FTunnelListComponent,
  // unregister from Old unless still referenced (ReleaseLink), and point New
  // back at this client.
  virtual void TunnelListChanged(TKvSSHTunnelList* Old, TKvSSHTunnelList* New);
  bool StillLinked(const TKvComponent* C) const override;

  // Settings.
  std::string FSoftwareName;
  TKvSSHCustomKeyStorage* FKeyStorage = nullptr;
  bool FForceCompression = false;
  int FCompressionLevel = 6;
  int FAuthenticationTypes = SSH_AUTH_PASSWORD;
  bool FCloseIfNoActiveTunnels = true;
  bool FUseUTF8 = true;
  TKvCryptoProviderManager* FCryptoProviderManager = nullptr;
  TKvComponent* FCryptoProviderComponent = nullptr;  // the manager as a component, when it is one
  bool FNoCharacterEncoding = false;
  std::string FLocalCharset, FRemoteCharset;
  bool FObfuscateHandshake = false;
  std::string FObfuscationPassword;
  TSSHVersions FVersions{kvSSH2};
  TKvSSHTunnelList* FTunnelList = nullptr;
  TKvComponent* FTunnelListComponent = nullptr;  // set by TunnelListChanged
  TKvSSHCustomKeyStorage* FTrustedKeys = nullptr;

  // Connection state.
  bool FActive = false;
  int FLastError = 0;
  std::unique_ptr<TKvSSHKey> FServerKey;
  uint64_t FTotalBytesSent = 0;
  uint64_t FTotalBytesReceived = 0;
  ByteArray FReceiveBuffer;
  ByteArray FSendBuffer;
  ByteArray FPendingBytes;
  std::vector<TKvSSHTunnelConnection*> FChannels;
  std::vector<TKvSSHHostKeyHandler*> FHostKeyHandlers;
  TKvSharedResource FSharedResource;
  ByteArray FClientIdentification, FServerIdentification;  // without terminator
  ByteArray FServerSoftwareName;
  std::string FServerDisconnectText;

 private:
  void SetCharset(bool Local, const std::string& Value);
  // Both exist or neither: local to remote and remote to local.
  std::unique_ptr<TKvCharsetConverter> FLocalToRemote, FRemoteToLocal;
};

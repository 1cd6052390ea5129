#pragma once
// TKvSSHClass: the base component of the SSH client. It holds the settings
// of one connection, the algorithm switches, the events and their raisers,
// the last error code, the text conversion, the buffers and the client lock.
// The protocol itself lives in TKvSSHClient and its transport files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/KvCharset.h"
#include "platform/KvComponent.h"
#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/sync/KvSharedResource.h"
#include "ssh_client/KvSSHClientSettings.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHExceptions.h"

class TKvSSHClass;
class TKvSSHKey;                 // KvSSHKeyStorage.h
class TKvSSHCustomKeyStorage;    // KvSSHKeyStorage.h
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
// Room for Size bytes where the bytes for the server leave from, or null.
using TSSHSendPlaceEvent = std::function<uint8_t*(TKvSSHClass* Sender, int Size)>;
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
  // The whole value. Assigning it registers for the removal notices of the
  // linked components it names and drops those of the earlier ones.
  const TKvSSHClientSettings& Settings() const { return FSettings; }
  virtual void SetSettings(const TKvSSHClientSettings& Value);

  const std::string& SoftwareName() const { return FSettings.SoftwareName; }
  void SetSoftwareName(const std::string& Value) { FSettings.SoftwareName = Value; }
  TKvSSHCustomKeyStorage* KeyStorage() const { return FSettings.KeyStorage; }
  void SetKeyStorage(TKvSSHCustomKeyStorage* Value);
  bool ForceCompression() const { return FSettings.ForceCompression; }
  void SetForceCompression(bool Value) { FSettings.ForceCompression = Value; }
  int CompressionLevel() const { return FSettings.CompressionLevel; }
  void SetCompressionLevel(int Value) { FSettings.CompressionLevel = Value; }
  int AuthenticationTypes() const { return FSettings.AuthenticationTypes; }
  void SetAuthenticationTypes(int Value) { FSettings.AuthenticationTypes = Value; }
  bool CloseIfNoActiveTunnels() const { return FSettings.CloseIfNoActiveTunnels; }
  void SetCloseIfNoActiveTunnels(bool Value) { FSettings.CloseIfNoActiveTunnels = Value; }
  bool UseUTF8() const { return FSettings.UseUTF8; }
  void SetUseUTF8(bool Value) { FSettings.UseUTF8 = Value; }
  // nullptr: the platform's default manager. A manager that is also a
  // TKvComponent is dropped here when it is destroyed.
  TKvCryptoProviderManager* CryptoProviderManager() const { return FSettings.CryptoProviderManager; }
  void SetCryptoProviderManager(TKvCryptoProviderManager* Value);
  bool NoCharacterEncoding() const { return FSettings.NoCharacterEncoding; }
  void SetNoCharacterEncoding(bool Value) { FSettings.NoCharacterEncoding = Value; }
  // Raise EKvCharsetError for a name iconv does not know, changing nothing.
  const std::string& LocalCharset() const { return FLocalCharset; }
  void SetLocalCharset(const std::string& Value) { SetCharset(true, Value); }
  const std::string& RemoteCharset() const { return FRemoteCharset; }
  void SetRemoteCharset(const std::string& Value) { SetCharset(false, Value); }
  bool ObfuscateHandshake() const { return FSettings.ObfuscateHandshake; }
  void SetObfuscateHandshake(bool Value) { FSettings.ObfuscateHandshake = Value; }
  const std::string& ObfuscationPassword() const { return FSettings.ObfuscationPassword; }
  void SetObfuscationPassword(const std::string& Value) { FSettings.ObfuscationPassword = Value; }
  TSSHVersions Versions() const { return FSettings.Versions; }
  void SetVersions(TSSHVersions Value) { FSettings.Versions = Value; }
  TKvSSHTunnelList* TunnelList() const { return FTunnelList; }
  void SetTunnelList(TKvSSHTunnelList* Value);
  TKvSSHCustomKeyStorage* TrustedKeys() const { return FSettings.TrustedKeys; }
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
  std::string ServerSoftwareName() const { return StringOf(FServerSoftwareName); }
  const std::string& ServerDisconnectText() const { return FServerDisconnectText; }
  // The channel objects of the client, in the order they were opened (the
  // client's channel table; none for the bare base).
  virtual const std::vector<TKvSSHTunnelConnection*>& Channels() const;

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
  // Asks OnReceive for at most MaxSize bytes; Written is never more. The
  // received counter counts what the client is fed.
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
  // Optional: where the next bytes for the server may be built in place,
  // so that OnSend gets them without a copy of its own (OnSend is then
  // called with that place). Unassigned or null: OnSend gets them from the
  // client's own buffer.
  TSSHSendPlaceEvent OnSendPlace;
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
  // channel table: drop every channel object (one in use is only marked for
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

  // Settings: FSettings (TKvSSHAlgorithmProperties), and the links that
  // are not part of the value.
  TKvComponent* FCryptoProviderComponent = nullptr;  // the manager as a component, when it is one
  std::string FLocalCharset, FRemoteCharset;
  TKvSSHTunnelList* FTunnelList = nullptr;
  TKvComponent* FTunnelListComponent = nullptr;  // set by TunnelListChanged

  // Connection state.
  bool FActive = false;
  int FLastError = 0;
  std::unique_ptr<TKvSSHKey> FServerKey;
  uint64_t FTotalBytesSent = 0;
  uint64_t FTotalBytesReceived = 0;
  ByteArray FReceiveBuffer;
  ByteArray FSendBuffer;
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

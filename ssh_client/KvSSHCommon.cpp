#include "ssh_client/KvSSHCommon.h"

#include <algorithm>

#include "platform/KvByteArrayPool.h"
#include "ssh_client/KvSSHKeyStorage.h"

TKvSSHClass::TKvSSHClass(TKvComponent* AOwner)
    : TKvComponent(AOwner),
      FServerKey(std::make_unique<TKvSSHKey>()),
      FReceiveBuffer(KvByteArrayPool::Acquire(SSH_RECEIVE_BUFFER_SIZE)),
      FSendBuffer(KvByteArrayPool::Acquire(SSH_SEND_BUFFER_SIZE)) {
  // The bare base: password alone, and the connection ends with its last
  // channel (the client proper sets its own).
  FSettings.AuthenticationTypes = SSH_AUTH_PASSWORD;
  FSettings.CloseIfNoActiveTunnels = true;
  TKvSSHClass::ApplyPriorityProfile(0);
}

TKvSSHClass::~TKvSSHClass() {
  // The client's destructor has dropped its channels already.
  KvByteArrayPool::Release(std::move(FReceiveBuffer));
  KvByteArrayPool::Release(std::move(FSendBuffer));
}

// ---- Linked components ----

bool TKvSSHClass::StillLinked(const TKvComponent* C) const {
  return C == FSettings.KeyStorage || C == FSettings.TrustedKeys || C == FCryptoProviderComponent ||
         C == FTunnelListComponent;
}

void TKvSSHClass::SetSettings(const TKvSSHClientSettings& Value) {
  // The links go through their setters, which keep the removal notices.
  TKvSSHClientSettings next = Value;
  next.KeyStorage = FSettings.KeyStorage;
  next.TrustedKeys = FSettings.TrustedKeys;
  next.CryptoProviderManager = FSettings.CryptoProviderManager;
  FSettings = std::move(next);
  SetKeyStorage(Value.KeyStorage);
  SetTrustedKeys(Value.TrustedKeys);
  SetCryptoProviderManager(Value.CryptoProviderManager);
}

void TKvSSHClass::SetKeyStorage(TKvSSHCustomKeyStorage* Value) { SetLink(FSettings.KeyStorage, Value); }

void TKvSSHClass::SetTrustedKeys(TKvSSHCustomKeyStorage* Value) { SetLink(FSettings.TrustedKeys, Value); }

void TKvSSHClass::SetCryptoProviderManager(TKvCryptoProviderManager* Value) {
  if (Value == FSettings.CryptoProviderManager) return;
  TKvComponent* old = FCryptoProviderComponent;
  FSettings.CryptoProviderManager = Value;
  FCryptoProviderComponent = dynamic_cast<TKvComponent*>(Value);
  if (FCryptoProviderComponent) FreeNotification(FCryptoProviderComponent);
  ReleaseLink(old);
}

void TKvSSHClass::SetTunnelList(TKvSSHTunnelList* Value) {
  if (Value == FTunnelList) return;
  TKvSSHTunnelList* old = FTunnelList;
  FTunnelList = Value;
  TunnelListChanged(old, Value);
}

void TKvSSHClass::TunnelListChanged(TKvSSHTunnelList* Old, TKvSSHTunnelList* New) {
  // Completed with the tunnel code, which knows TKvSSHTunnelList as a
  // component: no tunnel list exists before it.
}

void TKvSSHClass::Notification(TKvComponent* AComponent, TOperation Operation) {
  TKvComponent::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove || !AComponent) return;
  if (AComponent == FSettings.KeyStorage) FSettings.KeyStorage = nullptr;
  if (AComponent == FSettings.TrustedKeys) FSettings.TrustedKeys = nullptr;
  if (AComponent == FCryptoProviderComponent) {
    FSettings.CryptoProviderManager = nullptr;
    FCryptoProviderComponent = nullptr;
  }
  if (AComponent == FTunnelListComponent) {
    FTunnelList = nullptr;
    FTunnelListComponent = nullptr;
  }
}

// ---- Host-key handlers ----

int TKvSSHClass::AddHostKeyHandler(TKvSSHHostKeyHandler* Handler) {
  auto it = std::find(FHostKeyHandlers.begin(), FHostKeyHandlers.end(), Handler);
  if (it != FHostKeyHandlers.end()) return int(it - FHostKeyHandlers.begin()) + 1;
  FHostKeyHandlers.push_back(Handler);
  return int(FHostKeyHandlers.size()) - 1;
}

void TKvSSHClass::RemoveHostKeyHandler(TKvSSHHostKeyHandler* Handler) {
  FHostKeyHandlers.erase(std::remove(FHostKeyHandlers.begin(), FHostKeyHandlers.end(), Handler),
                         FHostKeyHandlers.end());
}

TKvSSHHostKeyHandler* TKvSSHClass::GetHostKeyHandler(int Index) const {
  if (Index < 0 || Index >= int(FHostKeyHandlers.size())) return nullptr;
  return FHostKeyHandlers[size_t(Index)];
}

// ---- Virtual operations ----

void TKvSSHClass::SendWindowChange(uint32_t, int, int, int, int) {
  throw EKvSSHAbstractError("TKvSSHClass::SendWindowChange");
}
void TKvSSHClass::CloseChannel(TKvSSHTunnelConnection*, bool) { throw EKvSSHAbstractError("TKvSSHClass::CloseChannel"); }
void TKvSSHClass::OpenTunnelChannel(TKvCustomSSHTunnel*, void*, TKvCustomSSHTunnelParams*) {
  throw EKvSSHAbstractError("TKvSSHClass::OpenTunnelChannel");
}
void TKvSSHClass::CancelTunnel(TKvCustomSSHTunnel*) { throw EKvSSHAbstractError("TKvSSHClass::CancelTunnel"); }
void TKvSSHClass::SendChannelData(uint32_t, const uint8_t*, size_t) {
  throw EKvSSHAbstractError("TKvSSHClass::SendChannelData");
}
void TKvSSHClass::SendSignal(uint32_t, const std::string&) { throw EKvSSHAbstractError("TKvSSHClass::SendSignal"); }
void TKvSSHClass::SendEOF(uint32_t) { throw EKvSSHAbstractError("TKvSSHClass::SendEOF"); }

const std::vector<TKvSSHTunnelConnection*>& TKvSSHClass::Channels() const {
  static const std::vector<TKvSSHTunnelConnection*> none;
  return none;
}

void TKvSSHClass::DropChannels() {
  // Completed with the channel table, which owns the channel objects; the
  // bare base never lists one.
}

void TKvSSHClass::ReleasePacketProtection() {
  // Completed with key activation, which creates these objects.
}

void TKvSSHClass::DoCloseConnection() {
  FActive = false;
  DropChannels();
  ReleasePacketProtection();
  if (OnCloseConnection) OnCloseConnection(this);
}

void TKvSSHClass::DoOpenConnection() {
  FActive = true;
  if (OnOpenConnection) OnOpenConnection(this);
}

void TKvSSHClass::DoTunnelError(TKvCustomSSHTunnel* Tunnel, int ErrorCode, void* Data) {
  // Completed with the tunnel code (the tunnel's DoError): no tunnel exists
  // before it.
}

void TKvSSHClass::Close(bool Silent) { DoCloseConnection(); }

void TKvSSHClass::RenegotiateCiphers() {}

void TKvSSHClass::ApplyPriorityProfile(int Profile) { FSettings.Algorithms.ApplyPriorityProfile(Profile); }

// ---- Error code ----

void TKvSSHClass::SetErrorCode(int Code) {
  FLastError = Code;
  if (OnError) OnError(this, Code);
}

// ---- Text conversion ----

void TKvSSHClass::SetCharset(bool Local, const std::string& Value) {
  std::string& own = Local ? FLocalCharset : FRemoteCharset;
  if (Value.empty()) {
    FLocalToRemote.reset();
    FRemoteToLocal.reset();
    own.clear();
    return;
  }
  // The first name sets both ends of both converters; a later one re-targets
  // its own end. Both are built before either is touched, so an unknown name
  // changes nothing.
  const std::string local = !FLocalToRemote || Local ? Value : FLocalToRemote->FromCharset();
  const std::string remote = !FLocalToRemote || !Local ? Value : FLocalToRemote->ToCharset();
  auto out = std::make_unique<TKvCharsetConverter>(local, remote);
  auto in = std::make_unique<TKvCharsetConverter>(remote, local);
  if (!FLocalToRemote) FLocalCharset = FRemoteCharset = Value;
  FLocalToRemote = std::move(out);
  FRemoteToLocal = std::move(in);
  own = Value;
}

ByteArray TKvSSHClass::TextToWire(const std::string& Text) {
  if (Text.empty()) return {};
  if (FLocalToRemote) return FLocalToRemote->Convert(Text);
  // Strings are UTF-8 already: unchanged for NoCharacterEncoding and UseUTF8.
  if (FSettings.NoCharacterEncoding || FSettings.UseUTF8) return BytesOf(Text);
  return KvUTF8ToWindows1252(Text);
}

std::string TKvSSHClass::WireToText(const uint8_t* Data, size_t Size) {
  if (Size == 0) return {};
  if (FRemoteToLocal) return StringOf(FRemoteToLocal->Convert(Data, Size));
  if (FSettings.NoCharacterEncoding || FSettings.UseUTF8) return std::string(reinterpret_cast<const char*>(Data), Size);
  return KvWindows1252ToUTF8(Data, Size);
}

// ---- Raisers ----

void TKvSSHClass::DoSend(const uint8_t* Buffer, int Size) {
  if (OnSend) OnSend(this, Buffer, Size);
  if (Size > 0) FTotalBytesSent += uint64_t(Size);
}

void TKvSSHClass::DoReceive(uint8_t* Buffer, int MaxSize, int& Written) {
  Written = 0;
  if (!OnReceive) return;
  OnReceive(this, Buffer, MaxSize, Written);
  // The caller takes Written bytes from its buffer: never past the room it
  // gave.
  if (Written > MaxSize) Written = std::max(MaxSize, 0);
}

void TKvSSHClass::DoDebugData(const uint8_t* Buffer, int Size) {
  if (OnDebugData) OnDebugData(this, Buffer, Size);
}

void TKvSSHClass::DoCiphersNegotiated() {
  if (OnCiphersNegotiated) OnCiphersNegotiated(this);
}

void TKvSSHClass::DoKexInitReceived(const std::vector<std::string>& KexLines) {
  if (OnKexInitReceived) OnKexInitReceived(this, KexLines);
}

void TKvSSHClass::DoKeyValidate(const TKvSSHKey& ServerKey, bool& Validate) {
  // A key is accepted only by a trusted-key match or by a handler that says
  // so; every path starts from a rejection.
  Validate = false;
  // Into the same object, so that a ServerKey() pointer the application holds
  // stays valid.
  ServerKey.CopyTo(FServerKey);
  if (FSettings.TrustedKeys) {
    Validate = FSettings.TrustedKeys->IndexOf(ServerKey) >= 0;
    if (Validate) return;
  }
  if (OnKeyValidate) {
    Validate = false;
    OnKeyValidate(this, ServerKey, Validate);
    return;
  }
  if (!FSettings.TrustedKeys) throw EKvSSHError(KeyValidationHandlerMissing);
}

void TKvSSHClass::DoSendCommandRequest(TKvCustomSSHTunnel* Tunnel, const std::string& Command, int Index) {
  if (OnSendCommandRequest) OnSendCommandRequest(Tunnel, Command, Index);
}

bool TKvSSHClass::DoTunnelRequest(TKvCustomSSHTunnel* Tunnel) {
  bool allow = true;
  if (OnTunnelRequest) OnTunnelRequest(this, Tunnel, allow);
  return allow;
}

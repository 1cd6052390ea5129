#pragma once
// TKvSSHClient: the SSH-2 (and SSH-1) client. This file declares its
// settings, its authentication events and their raisers; the transport,
// authentication and channel code add their members in their own files
// (KvSSHClientTransport.cpp, KvSSHClientKex.cpp, ...).
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "ssh_client/KvSSHCommon.h"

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
  // The channel operations below are completed with the channel code; until
  // then no channel exists for them to act on.
  void SendWindowChange(uint32_t RemoteChannel, int Cols, int Rows, int Width, int Height) override;
  void CloseChannel(TKvSSHTunnelConnection* Channel, bool FlushCachedData) override;
  void OpenTunnelChannel(TKvCustomSSHTunnel* Tunnel, void* Data, TKvCustomSSHTunnelParams* Params) override;
  // Nothing to cancel for shell and local port-forwarding tunnels.
  void CancelTunnel(TKvCustomSSHTunnel* Tunnel) override;
  // Not connected: only error 222, nothing sent.
  void SendChannelData(uint32_t RemoteChannel, const uint8_t* Buffer, size_t Size) override;
  void SendSignal(uint32_t RemoteChannel, const std::string& Signal) override;
  void SendEOF(uint32_t RemoteChannel) override;
  // Releases the GSS-API handles first (completed with the GSS-API code).
  void DoCloseConnection() override;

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
};

#pragma once
// The settings of one SSH connection as one value. The client holds one
// (its Foo()/SetFoo() properties read and write it); the forwarding
// component holds one for the client its worker runs, and hands it over in
// one assignment. The layers of the client read it through their contexts.
//
// A new client setting is a field here, the client's property, the
// forwarding component's property when the component offers it, and the
// code that reads it; nothing copies it field by field.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "ssh_client/KvSSHConstants.h"

class TKvSSHCustomKeyStorage;
class TKvCryptoProviderManager;
class TKvGSSBaseMechanism;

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

enum TKvSSHAuthOrder { aoDefault, aoKbdIntLast, aoCustom };
enum TKvSSHCertAuthMode { camAuto, camStandard, camTectia, camRawPublicKey };

// Defaults of the client (the values after construction).
constexpr int SSH_CLIENT_DEFAULT_AUTH_TYPES = SSH_AUTH_PUBLICKEY | SSH_AUTH_PASSWORD | SSH_AUTH_KEYBOARD;  // 22
constexpr int SSH_DEFAULT_MAX_PACKET_SIZE = 262144;
constexpr int SSH_DEFAULT_MIN_WINDOW_SIZE = 2048;
constexpr int SSH_DEFAULT_WINDOW_SIZE = 2048000;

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

// The switches of the five tables.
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

struct TKvSSHClientSettings {
  // Identification.
  std::string SoftwareName = "Kovra 15.1.304.0";
  TSSHVersions Versions{kvSSH2};

  // Authentication.
  std::string UserName, Password;
  // Host-based authentication: the local user and host.
  std::string ClientUserName, ClientHostName;
  int AuthenticationTypes = SSH_CLIENT_DEFAULT_AUTH_TYPES;
  int AuthAttempts = 1;
  TKvSSHAuthOrder SSHAuthOrder = aoDefault;
  bool RequestPasswordChange = false;
  TKvSSHCertAuthMode CertAuthMode = camAuto;
  // Links to components of the application (not owned); whoever holds the
  // value registers for their removal notices.
  TKvSSHCustomKeyStorage* KeyStorage = nullptr;
  TKvSSHCustomKeyStorage* TrustedKeys = nullptr;
  // GSS-API: the owner's mechanism (not owned), the target host and the
  // delegation flag.
  TKvGSSBaseMechanism* GSSMechanism = nullptr;
  std::string GSSHostName;
  bool GSSDelegateCredentials = false;

  // Algorithms. A null manager: the platform's default.
  TKvSSHAlgorithmSettings Algorithms;
  bool ForceCompression = false;
  int CompressionLevel = 6;
  bool AutoAdjustCiphers = true;
  TKvCryptoProviderManager* CryptoProviderManager = nullptr;
  bool ObfuscateHandshake = false;
  std::string ObfuscationPassword;

  // Text conversion without a charset pair (the pair is the client's own:
  // two converters, see TKvSSHClass::SetLocalCharset).
  bool UseUTF8 = true;
  bool NoCharacterEncoding = false;

  // Channels.
  bool CloseIfNoActiveTunnels = false;
  int DefaultWindowSize = SSH_DEFAULT_WINDOW_SIZE;
  int MinWindowSize = SSH_DEFAULT_MIN_WINDOW_SIZE;
  int MaxSSHPacketSize = SSH_DEFAULT_MAX_PACKET_SIZE;

  // Priority of an authentication method bit for the custom order. Only the
  // bits 1, 2, 4, 8 and 16 have an entry (floor(log2(AuthType)), 0 below 2);
  // the others read 0 and cannot be written.
  int AuthTypePriority(int AuthType) const;
  void SetAuthTypePriority(int AuthType, int Value);
  std::array<int, 5> AuthTypePriorities{};

  TKvSSHClientSettings() = default;
  TKvSSHClientSettings(const TKvSSHClientSettings&) = default;
  TKvSSHClientSettings(TKvSSHClientSettings&&) = default;
  TKvSSHClientSettings& operator=(const TKvSSHClientSettings&) = default;
  TKvSSHClientSettings& operator=(TKvSSHClientSettings&&) = default;
  // The passwords are wiped.
  ~TKvSSHClientSettings();
};

// The algorithm switches as the indexed properties of a component (index
// into the tables of KvSSHConstants), over the settings value the component
// holds.
class TKvSSHAlgorithmProperties {
 public:
  bool EncryptionAlgorithms(int Index) const { return FSettings.Algorithms.Ciphers.Enabled(Index); }
  void SetEncryptionAlgorithms(int Index, bool Value) { FSettings.Algorithms.Ciphers.SetEnabled(Index, Value); }
  int EncryptionAlgorithmPriorities(int Index) const { return FSettings.Algorithms.Ciphers.Priority(Index); }
  void SetEncryptionAlgorithmPriorities(int Index, int Value) { FSettings.Algorithms.Ciphers.SetPriority(Index, Value); }
  bool CompressionAlgorithms(int Index) const { return FSettings.Algorithms.Compressions.Enabled(Index); }
  void SetCompressionAlgorithms(int Index, bool Value) { FSettings.Algorithms.Compressions.SetEnabled(Index, Value); }
  int CompressionAlgorithmPriorities(int Index) const { return FSettings.Algorithms.Compressions.Priority(Index); }
  void SetCompressionAlgorithmPriorities(int Index, int Value) {
    FSettings.Algorithms.Compressions.SetPriority(Index, Value);
  }
  bool MacAlgorithms(int Index) const { return FSettings.Algorithms.Macs.Enabled(Index); }
  void SetMacAlgorithms(int Index, bool Value) { FSettings.Algorithms.Macs.SetEnabled(Index, Value); }
  int MacAlgorithmPriorities(int Index) const { return FSettings.Algorithms.Macs.Priority(Index); }
  void SetMacAlgorithmPriorities(int Index, int Value) { FSettings.Algorithms.Macs.SetPriority(Index, Value); }
  bool KexAlgorithms(int Index) const { return FSettings.Algorithms.Kexes.Enabled(Index); }
  void SetKexAlgorithms(int Index, bool Value) { FSettings.Algorithms.Kexes.SetEnabled(Index, Value); }
  int KexAlgorithmPriorities(int Index) const { return FSettings.Algorithms.Kexes.Priority(Index); }
  void SetKexAlgorithmPriorities(int Index, int Value) { FSettings.Algorithms.Kexes.SetPriority(Index, Value); }
  bool PublicKeyAlgorithms(int Index) const { return FSettings.Algorithms.HostKeys.Enabled(Index); }
  void SetPublicKeyAlgorithms(int Index, bool Value) { FSettings.Algorithms.HostKeys.SetEnabled(Index, Value); }
  int PublicKeyAlgorithmPriorities(int Index) const { return FSettings.Algorithms.HostKeys.Priority(Index); }
  void SetPublicKeyAlgorithmPriorities(int Index, int Value) { FSettings.Algorithms.HostKeys.SetPriority(Index, Value); }

  // The whole group.
  const TKvSSHAlgorithmSettings& Algorithms() const { return FSettings.Algorithms; }
  void SetAlgorithms(const TKvSSHAlgorithmSettings& Value) { FSettings.Algorithms = Value; }

 protected:
  TKvSSHClientSettings FSettings;
};

#include "ssh_client/forwarding/KvSSHForwardingSettings.h"

#include "platform/os/KvThreadPriority.h"
#include "ssh_client/KvGSSAPIBase.h"
#include "ssh_client/KvSSHForwarding.h"

void KvSSHCopyForwardingSettings(const TKvSSHCustomForwarding& S, TKvSSHClient& C) {
  C.SetAlgorithms(S.Algorithms());
  C.SetKeyStorage(S.KeyStorage());
  C.SetAuthenticationTypes(S.AuthenticationTypes());
  C.SetVersions(S.Versions());
  C.SetClientUserName(S.ClientUsername());
  C.SetClientHostName(S.ClientHostname());
  C.SetUserName(S.Username());
  C.SetPassword(S.Password());
  C.SetSoftwareName(S.SoftwareName());
  C.SetForceCompression(S.ForceCompression());
  C.SetCompressionLevel(S.CompressionLevel());
  C.SetAutoAdjustCiphers(S.AutoAdjustCiphers());
  // The worker decides when the session ends, not the client.
  C.SetCloseIfNoActiveTunnels(false);
  C.SetUseUTF8(S.UseUTF8());
  C.SetRequestPasswordChange(S.RequestPasswordChange());
  C.SetAuthAttempts(S.AuthAttempts());
  C.SetSSHAuthOrder(S.SSHAuthOrder());
  C.SetTrustedKeys(S.TrustedKeys());
  C.SetCryptoProviderManager(S.CryptoProviderManager());
  C.SetDefaultWindowSize(S.DefaultWindowSize());
  C.SetMinWindowSize(S.MinWindowSize());
  C.SetMaxSSHPacketSize(S.MaxSSHPacketSize());
  C.SetCertAuthMode(S.CertAuthMode());
  C.SetObfuscateHandshake(S.ObfuscateHandshake());
  C.SetObfuscationPassword(S.ObfuscationPassword());
  for (int type : {SSH_AUTH_KEYBOARD, SSH_AUTH_PUBLICKEY, SSH_AUTH_PASSWORD, SSH_AUTH_HOSTBASED})
    C.SetAuthTypePriority(type, S.AuthTypePriority(type));
  // Without a GSS-API host name the target is the server as the component
  // was given it.
  C.SetGSSMechanism(S.GSSMechanism());
  C.SetGSSHostName(GSSTargetHostName(S.GSSHostName(), S.Address()));
  C.SetGSSDelegateCredentials(S.GSSDelegateCredentials());
}

void KvSSHApplyThreadPriority(TKvSSHForwardingPriority Priority) {
  constexpr int kStep = 5;
  const int nice = KvProgramNice() + (Priority == sfpLow ? kStep : Priority == sfpHigh ? -kStep : 0);
  if (KvThreadNice() != nice) KvSetThreadNice(nice);
}

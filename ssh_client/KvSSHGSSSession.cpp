#include "ssh_client/KvSSHGSSSession.h"

#include "ssh_client/KvSSHCommon.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHGSSMessages.h"

namespace {

bool IsGSSKex(int KexIndex) {
  return KexIndex >= 0 && KexIndex < SSH_KEX_COUNT &&
         (SSHKexes[KexIndex].Kind == TSSHKexKind::GSSGroupExchange || SSHKexes[KexIndex].Kind == TSSHKexKind::GSSFixedGroup);
}

}  // namespace

void TKvSSHGSSSession::SetMechanism(TKvGSSBaseMechanism* Value) {
  if (FMechanism && FMechanism != Value) ReleaseAll();
  FMechanism = Value;
}

ByteArray TKvSSHGSSSession::KexOID() const {
  if (!FMechanism) return {};
  std::vector<ByteArray> oids = SSHGSSOfferedOIDs(*FMechanism);
  return oids.empty() ? ByteArray() : oids.front();
}

void TKvSSHGSSSession::Release(std::unique_ptr<TKvGSSContext>& Context, std::unique_ptr<TKvGSSName>& Name) {
  if (FMechanism) {
    if (Context) FMechanism->ReleaseContext(Context);
    if (Name) FMechanism->ReleaseName(Name);
  }
  // Dropping a handle frees it too.
  Context.reset();
  Name.reset();
}

void TKvSSHGSSSession::ReleaseKex() { Release(KexContext, KexName); }
void TKvSSHGSSSession::ReleaseAuth() { Release(AuthContext, AuthName); }

bool TKvSSHGSSSession::Offered() const {
  // Without a target host or credentials the exchange could only fail: the
  // others are offered alone then.
  return FMechanism && !FHostName.empty() && (FClient.AuthenticationTypes() & SSH_AUTH_GSSAPI_KEYEX) &&
         !KexOID().empty() && FMechanism->Initialize();
}

std::string TKvSSHGSSSession::KexNameSuffix(int KexIndex) const {
  if (!IsGSSKex(KexIndex) || !Offered()) return {};
  return SSHGSSKexName("", KexOID());
}

bool TKvSSHGSSSession::HasMechanismHash() const { return Offered(); }

bool TKvSSHGSSSession::MatchKexName(const std::string& ServerName, int& KexIndex) const {
  if (!Offered()) return false;
  const ByteArray oid = KexOID();
  for (int i = 0; i < SSH_KEX_COUNT; ++i)
    if (IsGSSKex(i) && ServerName == SSHGSSKexName(SSHKexes[i].Name, oid)) {
      KexIndex = i;
      return true;
    }
  return false;
}

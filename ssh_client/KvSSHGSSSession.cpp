/*
 * Links the SSH client's settings to a GSS-API mechanism for key exchange. It decides whether GSS
 * key exchange is offered at all, builds and matches the names it is offered under, and frees the
 * contexts and names of the key exchange and of authentication. Every decision uses the first OID
 * the mechanism can encode.
 */
#include "ssh_client/KvSSHGSSSession.h"

#include "ssh_client/KvSSHCommon.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHGSSMessages.h"

namespace {

// Guards the table lookup: an index outside 0..SSH_KEX_COUNT-1 is simply not a GSS exchange.
bool IsGSSKex(int KexIndex) {
  return KexIndex >= 0 && KexIndex < SSH_KEX_COUNT &&
         (SSHKexes[KexIndex].Kind == TSSHKexKind::GSSGroupExchange || SSHKexes[KexIndex].Kind == TSSHKexKind::GSSFixedGroup);
}

}  // namespace

TKvGSSBaseMechanism* TKvSSHGSSSession::Mechanism() const { return FClient.Settings().GSSMechanism; }
const std::string& TKvSSHGSSSession::HostName() const { return FClient.Settings().GSSHostName; }
bool TKvSSHGSSSession::DelegateCredentials() const { return FClient.Settings().GSSDelegateCredentials; }

ByteArray TKvSSHGSSSession::KexOID() const {
  TKvGSSBaseMechanism* mech = Mechanism();
  if (!mech) return {};
  std::vector<ByteArray> oids = SSHGSSOfferedOIDs(*mech);
  return oids.empty() ? ByteArray() : oids.front();
}

void TKvSSHGSSSession::Release(std::unique_ptr<TKvGSSContext>& Context, std::unique_ptr<TKvGSSName>& Name) {
  if (TKvGSSBaseMechanism* mech = Mechanism()) {
    // With no mechanism configured, the handles are only reset below.
    if (Context) mech->ReleaseContext(Context);
    if (Name) mech->ReleaseName(Name);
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
  const TKvSSHClientSettings& s = FClient.Settings();
  // Initialize runs last, so it is reached only when every cheaper condition already holds.
  return s.GSSMechanism && !s.GSSHostName.empty() && (s.AuthenticationTypes & SSH_AUTH_GSSAPI_KEYEX) &&
         !KexOID().empty() && s.GSSMechanism->Initialize();
}

std::string TKvSSHGSSSession::KexNameSuffix(int KexIndex) const {
  if (!IsGSSKex(KexIndex) || !Offered()) return {};
  // The empty prefix leaves only the Base64 digest, for the caller to append to the algorithm's
  // name.
  return SSHGSSKexName("", KexOID());
}

bool TKvSSHGSSSession::HasMechanismHash() const { return Offered(); }

bool TKvSSHGSSSession::MatchKexName(const std::string& ServerName, int& KexIndex) const {
  if (!Offered()) return false;
  const ByteArray oid = KexOID();
  // The first GSS algorithm whose full name matches wins. KexIndex is left unchanged when nothing
  // matches.
  for (int i = 0; i < SSH_KEX_COUNT; ++i)
    if (IsGSSKex(i) && ServerName == SSHGSSKexName(SSHKexes[i].Name, oid)) {
      KexIndex = i;
      return true;
    }
  return false;
}

#pragma once
// What one connection holds of GSS-API: the handles the key exchange and
// "gssapi-with-mic" made, and the GSS-API names of the key exchange the
// negotiation offers and matches. The mechanism, the target host and the
// delegation flag are the client's settings.
//
// A GSS-API exchange is offered with the mechanism's first OID only, and a
// server name matches only when it carries that OID's hashed name: the
// exchange then runs on exactly the OID both sides named.
#include <memory>
#include <string>

#include "platform/KvTypes.h"
#include "ssh_client/KvGSSAPIBase.h"
#include "ssh_client/KvSSHNegotiation.h"

class TKvSSHClass;

class TKvSSHGSSSession final : public TKvSSHGSSKexNames {
 public:
  explicit TKvSSHGSSSession(const TKvSSHClass& Client) : FClient(Client) {}
  TKvSSHGSSSession(const TKvSSHGSSSession&) = delete;
  TKvSSHGSSSession& operator=(const TKvSSHGSSSession&) = delete;

  // The settings of the client. A new mechanism is set only once the
  // handles of the earlier one have gone back through it (ReleaseAll).
  TKvGSSBaseMechanism* Mechanism() const;
  const std::string& HostName() const;
  bool DelegateCredentials() const;

  // The OID the GSS-API exchanges are offered with (empty: none offered).
  ByteArray KexOID() const;

  // Handles of the key exchange (kept for "gssapi-keyex") and of
  // "gssapi-with-mic".
  std::unique_ptr<TKvGSSContext> KexContext, AuthContext;
  std::unique_ptr<TKvGSSName> KexName, AuthName;
  void ReleaseKex();
  void ReleaseAuth();
  void ReleaseAll() {
    ReleaseKex();
    ReleaseAuth();
  }

  // TKvSSHGSSKexNames: offered with a host name and a mechanism whose
  // credentials can be had, while "gssapi-keyex" is allowed (the server's
  // names are matched only then).
  std::string KexNameSuffix(int KexIndex) const override;
  bool HasMechanismHash() const override;
  bool MatchKexName(const std::string& ServerName, int& KexIndex) const override;

 private:
  bool Offered() const;
  void Release(std::unique_ptr<TKvGSSContext>& Context, std::unique_ptr<TKvGSSName>& Name);

  const TKvSSHClass& FClient;
};

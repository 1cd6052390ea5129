#pragma once
// A Kerberos 5 realm of the test's own (MIT krb5kdc on 127.0.0.1), and a
// GSS-API acceptor built straight on the system library, for the GSS-API
// mechanism and for sshd with GSS-API authentication and key exchange.
//
//   TKvKerberosRealm realm;
//   realm.Start();                  // database, principals, keytab, KDC
//   realm.Login();                  // a ticket for kvtest in the test's cache
//   realm.UseInThisProcess();       // KRB5_CONFIG, KRB5CCNAME, KRB5_KTNAME here
//   TKvSshdPeer sshd;  realm.ConfigureSshd(sshd);  sshd.Start();
//   TKvAsyncsshPeer peer;  realm.ConfigureAsyncssh(peer);  peer.Start();
//
// Everything lives in the realm's temporary folder: its krb5.conf (never the
// system's), kdc.conf, database, host keytab and credentials cache.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/KvTypes.h"
#include "tests/peers/KvPeerServer.h"

class TKvSshdPeer;
class TKvAsyncsshPeer;

class TKvKerberosRealm : public TKvPeerServer {
 public:
  TKvKerberosRealm();

  // Creates the realm and starts its KDC. The user principal is the test
  // account's name with a random password; host/127.0.0.1 and
  // host/localhost have their keys in the host keytab.
  void Start(int TimeoutMs = 15000);

  const std::string& Realm() const { return FRealm; }
  const std::string& User() const { return FUser; }
  std::string UserPrincipal() const { return FUser + "@" + FRealm; }
  const std::string& UserPassword() const { return FPassword; }
  std::string ConfigFile() const { return FDir.File("krb5.conf"); }
  std::string KdcConfigFile() const { return FDir.File("kdc.conf"); }
  std::string HostKeytab() const { return FDir.File("host.keytab"); }
  std::string CacheFile() const { return FDir.File("ccache"); }

  // A further host principal host/<Name>; InKeytab false: the KDC knows it,
  // the acceptor has no key for it.
  void AddHostPrincipal(const std::string& Name, bool InKeytab = true);
  // A forwardable ticket-granting ticket for the user, with the password,
  // in CacheFile() (kinit).
  void Login();
  // Rewrites the cache so that every ticket in it ended an hour ago.
  void ExpireTickets();
  // Removes the cache: no ticket at all.
  void Logout();

  // KRB5_CONFIG and KRB5CCNAME for a client program; with KRB5_KTNAME for
  // an acceptor.
  std::vector<std::string> ClientEnv() const;
  std::vector<std::string> AcceptorEnv() const;
  // The same three in this process's environment, for code under test that
  // reaches the library in-process. Call before its first GSS-API call.
  void UseInThisProcess() const;

  // Switches on GSS-API authentication and every GSS-API key exchange of
  // the server, with this realm's configuration and host keytab.
  void ConfigureSshd(TKvSshdPeer& Sshd) const;
  // The GSS-API key exchanges of asyncssh as host/127.0.0.1, which send the
  // server's host key (sshd sends none).
  void ConfigureAsyncssh(TKvAsyncsshPeer& Peer) const;

 private:
  void Admin(const std::string& Command);
  std::string FRealm;
  std::string FUser;
  std::string FPassword;
};

// The acceptor's side of one security context, on the host keytab given
// (krb5_gss_register_acceptor_identity: process-wide until it is destroyed).
class TKvTestGSSAcceptor {
 public:
  explicit TKvTestGSSAcceptor(const std::string& Keytab);
  ~TKvTestGSSAcceptor();
  TKvTestGSSAcceptor(const TKvTestGSSAcceptor&) = delete;
  TKvTestGSSAcceptor& operator=(const TKvTestGSSAcceptor&) = delete;

  // One step; the major status (0 complete, 1 continue, else failure).
  uint32_t Step(const ByteArray& InToken, ByteArray& OutToken);
  uint32_t GetMIC(const ByteArray& Data, ByteArray& MIC);
  uint32_t VerifyMIC(const ByteArray& Data, const ByteArray& MIC);

  bool Established() const { return FEstablished; }
  uint32_t Flags() const { return FFlags; }
  const std::string& Initiator() const { return FInitiator; }
  // The principal of the credential the initiator delegated; empty when none.
  const std::string& DelegatedPrincipal() const { return FDelegated; }
  const std::string& LastError() const { return FError; }

 private:
  void* FContext = nullptr;  // gss_ctx_id_t
  bool FEstablished = false;
  uint32_t FFlags = 0;
  std::string FInitiator, FDelegated, FError;
};

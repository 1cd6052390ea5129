#pragma once
// Kerberos 5 as a GSS-API mechanism of the SSH client, on the system's
// GSS-API library (MIT). An application creates one, assigns it to the
// client or the forwarding component (GSSMechanism) and keeps it for as
// long as they use it.
//
// The initiator's credentials are those of the library's defaults: the
// ticket in the credentials cache (KRB5CCNAME) under the configuration of
// KRB5_CONFIG. The target is the host-based service "host@<HostName>",
// which the library turns into host/<name>@REALM.
#include <memory>
#include <string>

#include "ssh_client/KvGSSAPIBase.h"

struct TKvGSSStatus;

class TKvGSSKerberosMechanism : public TKvGSSBaseMechanism {
 public:
  // Lists the Kerberos 5 OID (1.2.840.113554.1.2.2).
  TKvGSSKerberosMechanism();

  static const ByteArray& KerberosOID();

  // The library offers Kerberos 5 and an initiator credential that has not
  // expired can be had.
  bool Initialize() override;
  // Acquires the initiator credential; a missing or expired ticket fails.
  int CreateContext(const ByteArray& OID, std::unique_ptr<TKvGSSContext>& Context) override;
  // Accepts with the library's default acceptor credential (the keytab of
  // KRB5_KTNAME or the configuration).
  int AcceptSecContext(std::unique_ptr<TKvGSSContext>& Context, const ByteArray& InToken,
                       ByteArray& OutToken) override;
  // Asks for mutual authentication and integrity, and for delegation of the
  // ticket when Delegate is set.
  int InitSecContext(TKvGSSContext* Context, TKvGSSName* Name, ByteArray& OutToken, const ByteArray& InToken,
                     bool Delegate) override;
  void ReleaseContext(std::unique_ptr<TKvGSSContext>& Context) override;
  // An empty HostName is refused: the caller decides the host
  // (GSSTargetHostName), the mechanism never guesses it.
  int ImportName(const ByteArray& OID, const std::string& HostName, std::unique_ptr<TKvGSSName>& Name) override;
  void ReleaseName(std::unique_ptr<TKvGSSName>& Name) override;
  int GetMIC(TKvGSSContext* Context, const ByteArray& Data, ByteArray& MIC) override;
  int VerifyMIC(TKvGSSContext* Context, const ByteArray& Data, const ByteArray& MIC) override;

  // The principal of the credential of a context made by CreateContext, or
  // the initiator an acceptor context has accepted; empty otherwise.
  static std::string PeerPrincipal(const TKvGSSContext* Context);
  // The display form of an imported name (host/<name>@REALM once mapped).
  static std::string NameText(const TKvGSSName* Name);

 private:
  // 0 for a status without error; else the error event and the major status.
  int Result(const char* Operation, const TKvGSSStatus& Status, const ByteArray& OID);
  // The end of a library step on a context: its state, the token state, the
  // error event; the status the client reads (0, 1 or the major status).
  int Step(TKvGSSContext* Context, const char* Operation, const TKvGSSStatus& Status, uint32_t Flags);
  const TKvGSSContext* FCurrent = nullptr;  // the context stepped last (compared only)
};

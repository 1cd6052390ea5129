#pragma once
// The system's GSS-API library (MIT Kerberos 5) as the SSH client's
// mechanisms reach it: service names, credentials, security contexts and
// MICs. Each handle belongs to one object, which releases it when it is
// released, reassigned or destroyed; no handle of the library leaves this
// layer.
//
//   TKvGSSLibCredential cred;  cred.AcquireInitiator(oid);     // the ticket cache
//   TKvGSSLibName name;        name.ImportHostService("host", "server.example");
//   TKvGSSLibContext ctx;      ctx.Init(cred, name, oid, KV_GSS_MUTUAL_FLAG, {}, out, flags);
//
// Statuses are the library's major and minor codes; the major values below
// are the GSS-API's own (RFC 2744), so callers can pass them on unchanged.
#include <cstdint>
#include <string>

#include "platform/KvTypes.h"

struct gss_name_struct;
struct gss_cred_id_struct;
struct gss_ctx_id_struct;

enum : uint32_t {
  KV_GSS_DELEG_FLAG = 1,
  KV_GSS_MUTUAL_FLAG = 2,
  KV_GSS_REPLAY_FLAG = 4,
  KV_GSS_SEQUENCE_FLAG = 8,
  KV_GSS_CONF_FLAG = 16,
  KV_GSS_INTEG_FLAG = 32,
};

enum : uint32_t {
  KV_GSS_S_COMPLETE = 0,
  KV_GSS_S_CONTINUE_NEEDED = 1,
  KV_GSS_S_BAD_MECH = 1u << 16,
  KV_GSS_S_BAD_NAME = 2u << 16,
  KV_GSS_S_DEFECTIVE_TOKEN = 9u << 16,
  KV_GSS_S_NO_CRED = 7u << 16,
  KV_GSS_S_NO_CONTEXT = 8u << 16,
  KV_GSS_S_CREDENTIALS_EXPIRED = 11u << 16,
  KV_GSS_S_FAILURE = 13u << 16,
};

struct TKvGSSStatus {
  uint32_t Major = KV_GSS_S_COMPLETE;
  uint32_t Minor = 0;
  // A routine or calling error (the supplementary bits alone are no error).
  bool Failed() const { return (Major & 0xFFFF0000u) != 0; }
  bool ContinueNeeded() const { return !Failed() && (Major & KV_GSS_S_CONTINUE_NEEDED) != 0; }
};

// The library's texts for both codes ("major text; minor text"); the minor
// code is read in the terms of the mechanism OID (empty: the default).
std::string KvGSSStatusText(const TKvGSSStatus& Status, const ByteArray& MechanismOID = {});

// The library offers the mechanism (OID content bytes, without tag and length).
bool KvGSSMechanismAvailable(const ByteArray& MechanismOID);

// Library handles now held by objects of this layer (names, credentials,
// contexts): a figure for tests that everything was released.
int KvGSSLiveHandles();

class TKvGSSLibName {
 public:
  TKvGSSLibName() = default;
  ~TKvGSSLibName() { Release(); }
  TKvGSSLibName(const TKvGSSLibName&) = delete;
  TKvGSSLibName& operator=(const TKvGSSLibName&) = delete;

  // "Service@Host" as a host-based service name; the library maps it to a
  // principal by its own configuration (realm, canonicalisation).
  TKvGSSStatus ImportHostService(const std::string& Service, const std::string& Host);
  // The name as the library shows it; empty when there is none.
  std::string DisplayName() const;
  bool Valid() const { return FName != nullptr; }
  gss_name_struct* Handle() const { return FName; }
  void Release();

 private:
  gss_name_struct* FName = nullptr;
};

class TKvGSSLibCredential {
 public:
  TKvGSSLibCredential() = default;
  ~TKvGSSLibCredential() { Release(); }
  TKvGSSLibCredential(const TKvGSSLibCredential&) = delete;
  TKvGSSLibCredential& operator=(const TKvGSSLibCredential&) = delete;

  // The default initiator credential of the mechanism (for Kerberos: the
  // ticket-granting ticket in the credentials cache). A credential that has
  // already expired fails with KV_GSS_S_CREDENTIALS_EXPIRED.
  TKvGSSStatus AcquireInitiator(const ByteArray& MechanismOID);
  // Seconds the credential stays valid; 0 when it has expired.
  TKvGSSStatus Lifetime(uint32_t& Seconds) const;
  // The principal the credential belongs to; empty when unknown.
  std::string PrincipalName() const;
  bool Valid() const { return FCred != nullptr; }
  gss_cred_id_struct* Handle() const { return FCred; }
  void Release();

 private:
  gss_cred_id_struct* FCred = nullptr;
};

class TKvGSSLibContext {
 public:
  TKvGSSLibContext() = default;
  ~TKvGSSLibContext() { Release(); }
  TKvGSSLibContext(const TKvGSSLibContext&) = delete;
  TKvGSSLibContext& operator=(const TKvGSSLibContext&) = delete;

  // One initiator step: InToken empty on the first call. OutToken receives
  // what goes to the acceptor (may be empty), RetFlags the context's flags.
  // On a failure the half-built context is released.
  TKvGSSStatus Init(const TKvGSSLibCredential& Credential, const TKvGSSLibName& Target, const ByteArray& MechanismOID,
                    uint32_t RequestFlags, const ByteArray& InToken, ByteArray& OutToken, uint32_t& RetFlags);
  // One acceptor step with the default acceptor credential (for Kerberos:
  // the keytab the library is configured with). On a failure the half-built
  // context is released.
  TKvGSSStatus Accept(const ByteArray& InToken, ByteArray& OutToken, uint32_t& RetFlags,
                      std::string* InitiatorName = nullptr);
  TKvGSSStatus GetMIC(const ByteArray& Data, ByteArray& MIC) const;
  TKvGSSStatus VerifyMIC(const ByteArray& Data, const ByteArray& MIC) const;
  bool Valid() const { return FContext != nullptr; }
  void Release();

 private:
  void Adopt(gss_ctx_id_struct* Context);
  gss_ctx_id_struct* FContext = nullptr;
};

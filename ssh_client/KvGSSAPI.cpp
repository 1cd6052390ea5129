#include "ssh_client/KvGSSAPI.h"

#include "platform/gss/KvGSSLibrary.h"

namespace {

// 1.2.840.113554.1.2.2
const ByteArray kKerberosOID{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};

// The service of the target name (RFC 4462, 3.2).
constexpr const char* kHostService = "host";

enum class TRole { Initiator, Acceptor };

class TKerberosContext : public TKvGSSContext {
 public:
  TKerberosContext(const ByteArray& OID, TRole Role) : FOID(OID), FRole(Role) {}
  ByteArray FOID;
  TRole FRole;
  TKvGSSLibCredential FCredential;  // the initiator's; none for an acceptor
  TKvGSSLibContext FContext;
  bool FStarted = false;
  bool FFailed = false;     // a step failed: the context cannot go on
  bool FCompleted = false;  // established
  std::string FPeer;
};

class TKerberosName : public TKvGSSName {
 public:
  TKvGSSLibName FName;
};

TKerberosContext* AsKerberos(TKvGSSContext* Context) { return dynamic_cast<TKerberosContext*>(Context); }

}  // namespace

TKvGSSKerberosMechanism::TKvGSSKerberosMechanism() { AddOID(kKerberosOID); }

const ByteArray& TKvGSSKerberosMechanism::KerberosOID() { return kKerberosOID; }

bool TKvGSSKerberosMechanism::Initialize() {
  for (const ByteArray& oid : OIDs()) {
    if (!KvGSSMechanismAvailable(oid)) continue;
    TKvGSSLibCredential cred;
    if (Result("gss_acquire_cred", cred.AcquireInitiator(oid), oid) == 0) return true;
  }
  return false;
}

int TKvGSSKerberosMechanism::CreateContext(const ByteArray& OID, std::unique_ptr<TKvGSSContext>& Context) {
  Context.reset();
  if (IndexOfOID(OID) < 0) return int(KV_GSS_S_BAD_MECH);
  auto ctx = std::make_unique<TKerberosContext>(OID, TRole::Initiator);
  if (int r = Result("gss_acquire_cred", ctx->FCredential.AcquireInitiator(OID), OID)) return r;
  ctx->FPeer = ctx->FCredential.PrincipalName();
  Context = std::move(ctx);
  return int(KV_GSS_S_COMPLETE);
}

int TKvGSSKerberosMechanism::Result(const char* Operation, const TKvGSSStatus& Status, const ByteArray& OID) {
  if (!Status.Failed()) return int(KV_GSS_S_COMPLETE);
  DoError(Operation, Status.Major, Status.Minor, KvGSSStatusText(Status, OID));
  return int(Status.Major);
}

int TKvGSSKerberosMechanism::Step(TKvGSSContext* Context, const char* Operation, const TKvGSSStatus& Status,
                                  uint32_t Flags) {
  auto* ctx = AsKerberos(Context);
  FCurrent = Context;
  SetContinueNeeded(Status.ContinueNeeded() ? 1 : 0);
  ctx->FStarted = true;
  if (int r = Result(Operation, Status, ctx->FOID)) {
    ctx->FFailed = true;
    ctx->ContextFlags = 0;
    return r;
  }
  ctx->FCompleted = !Status.ContinueNeeded();
  // The library reports the flags it means to reach before the last step;
  // the context has them only once it is established.
  ctx->ContextFlags = ctx->FCompleted ? Flags : 0;
  return ctx->FCompleted ? int(KV_GSS_S_COMPLETE) : int(KV_GSS_S_CONTINUE_NEEDED);
}

int TKvGSSKerberosMechanism::InitSecContext(TKvGSSContext* Context, TKvGSSName* Name, ByteArray& OutToken,
                                            const ByteArray& InToken, bool Delegate) {
  OutToken.clear();
  TKerberosContext* ctx = AsKerberos(Context);
  auto* name = dynamic_cast<TKerberosName*>(Name);
  // After a failure the library has dropped the context; a further step
  // would silently begin a new one. A context of the other role is left alone.
  if (!ctx || ctx->FRole != TRole::Initiator || ctx->FFailed) return int(KV_GSS_S_NO_CONTEXT);
  if (!name || !name->FName.Valid()) return int(KV_GSS_S_BAD_NAME);
  // An established context takes no more tokens; it stays usable for MICs
  // (the library would drop it on such a step).
  if (ctx->FCompleted) {
    FCurrent = Context;
    SetContinueNeeded(0);
    return int(KV_GSS_S_FAILURE);
  }
  // Only the first step goes without a token from the acceptor.
  if (ctx->FStarted && InToken.empty()) return int(KV_GSS_S_DEFECTIVE_TOKEN);
  uint32_t want = KV_GSS_MUTUAL_FLAG | KV_GSS_INTEG_FLAG | (Delegate ? uint32_t(KV_GSS_DELEG_FLAG) : 0u);
  uint32_t flags = 0;
  TKvGSSStatus s = ctx->FContext.Init(ctx->FCredential, name->FName, ctx->FOID, want, InToken, OutToken, flags);
  return Step(Context, "gss_init_sec_context", s, flags);
}

int TKvGSSKerberosMechanism::AcceptSecContext(std::unique_ptr<TKvGSSContext>& Context, const ByteArray& InToken,
                                              ByteArray& OutToken) {
  OutToken.clear();
  if (!Context) Context = std::make_unique<TKerberosContext>(kKerberosOID, TRole::Acceptor);
  TKerberosContext* ctx = AsKerberos(Context.get());
  if (!ctx || ctx->FRole != TRole::Acceptor || ctx->FFailed || ctx->FCompleted) return int(KV_GSS_S_NO_CONTEXT);
  if (InToken.empty()) return int(KV_GSS_S_DEFECTIVE_TOKEN);
  uint32_t flags = 0;
  TKvGSSStatus s = ctx->FContext.Accept(InToken, OutToken, flags, &ctx->FPeer);
  return Step(Context.get(), "gss_accept_sec_context", s, flags);
}

void TKvGSSKerberosMechanism::ReleaseContext(std::unique_ptr<TKvGSSContext>& Context) {
  if (Context.get() == FCurrent) {
    FCurrent = nullptr;
    SetContinueNeeded(0);
  }
  Context.reset();  // the context and its credential go with it
}

int TKvGSSKerberosMechanism::ImportName(const ByteArray& OID, const std::string& HostName,
                                        std::unique_ptr<TKvGSSName>& Name) {
  Name.reset();
  if (IndexOfOID(OID) < 0) return int(KV_GSS_S_BAD_MECH);
  if (HostName.empty()) return int(KV_GSS_S_BAD_NAME);
  auto name = std::make_unique<TKerberosName>();
  if (int r = Result("gss_import_name", name->FName.ImportHostService(kHostService, HostName), OID)) return r;
  Name = std::move(name);
  return int(KV_GSS_S_COMPLETE);
}

void TKvGSSKerberosMechanism::ReleaseName(std::unique_ptr<TKvGSSName>& Name) { Name.reset(); }

int TKvGSSKerberosMechanism::GetMIC(TKvGSSContext* Context, const ByteArray& Data, ByteArray& MIC) {
  MIC.clear();
  TKerberosContext* ctx = AsKerberos(Context);
  if (!ctx || !ctx->FCompleted || ctx->FFailed) return int(KV_GSS_S_NO_CONTEXT);
  return Result("gss_get_mic", ctx->FContext.GetMIC(Data, MIC), ctx->FOID);
}

int TKvGSSKerberosMechanism::VerifyMIC(TKvGSSContext* Context, const ByteArray& Data, const ByteArray& MIC) {
  TKerberosContext* ctx = AsKerberos(Context);
  if (!ctx || !ctx->FCompleted || ctx->FFailed) return int(KV_GSS_S_NO_CONTEXT);
  // Supplementary bits alone (a replayed or out-of-order token) are no
  // failure for the one MIC each exchange checks.
  return Result("gss_verify_mic", ctx->FContext.VerifyMIC(Data, MIC), ctx->FOID);
}

std::string TKvGSSKerberosMechanism::PeerPrincipal(const TKvGSSContext* Context) {
  auto* ctx = dynamic_cast<const TKerberosContext*>(Context);
  return ctx ? ctx->FPeer : std::string();
}

std::string TKvGSSKerberosMechanism::NameText(const TKvGSSName* Name) {
  auto* name = dynamic_cast<const TKerberosName*>(Name);
  return name ? name->FName.DisplayName() : std::string();
}

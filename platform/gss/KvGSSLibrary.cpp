/*
 * Wraps the GSS-API C library in three owner classes, for names, credentials and security
 * contexts, each holding at most one handle and releasing it before taking another. A process-wide
 * atomic counter rises when an object takes a handle and falls when it lets one go, so
 * KvGSSLiveHandles shows what is still held. Buffers and OIDs go to the library as non-owning
 * views of ByteArray storage. Each buffer the library returns is copied and released at once by
 * TakeBuffer. Status codes pass through unchanged as TKvGSSStatus and can be turned into the
 * library's own text.
 */
#include "platform/gss/KvGSSLibrary.h"

#include <gssapi/gssapi.h>

#include <atomic>

namespace {

// Changed only by successful acquisitions, by Adopt and by the Release methods.
std::atomic<int> GLiveHandles{0};

// The OID as the library takes it; valid while Bytes lives.
gss_OID_desc OIDOf(const ByteArray& Bytes) {
  // The descriptor points into Bytes without copying; the const_cast only satisfies the C
  // signature.
  return gss_OID_desc{OM_uint32(Bytes.size()), const_cast<uint8_t*>(Bytes.data())};
}

gss_buffer_desc BufferOf(const ByteArray& Bytes) {
  return gss_buffer_desc{Bytes.size(), const_cast<uint8_t*>(Bytes.data())};
}

// Copies a buffer the library allocated and releases it.
ByteArray TakeBuffer(gss_buffer_desc& Buffer) {
  const auto* p = static_cast<const uint8_t*>(Buffer.value);
  // A null value yields an empty array, whatever length the library reports.
  ByteArray out(p, p + (p ? Buffer.length : 0));
  OM_uint32 minor = 0;
  gss_release_buffer(&minor, &Buffer);
  return out;
}

std::string TakeText(gss_buffer_desc& Buffer) {
  ByteArray b = TakeBuffer(Buffer);
  return std::string(b.begin(), b.end());
}

// Every message of one status code, joined.
std::string DisplayStatus(OM_uint32 Code, int Type, const gss_OID Mechanism) {
  std::string text;
  OM_uint32 context = 0;
  // The library keeps a message context; a bound keeps a faulty one finite.
  for (int i = 0; i < 8; ++i) {
    OM_uint32 minor = 0;
    gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_status(&minor, Code, Type, Mechanism, &context, &msg))) break;
    std::string part = TakeText(msg);
    // Empty messages are skipped and the others are joined with ", ".
    if (!part.empty()) text += (text.empty() ? "" : ", ") + part;
    // A message context of zero means the library has no further message for this code.
    if (context == 0) break;
  }
  return text;
}

TKvGSSStatus StatusOf(OM_uint32 Major, OM_uint32 Minor) { return TKvGSSStatus{Major, Minor}; }

}  // namespace

std::string KvGSSStatusText(const TKvGSSStatus& Status, const ByteArray& MechanismOID) {
  gss_OID_desc oid = OIDOf(MechanismOID);
  std::string major = DisplayStatus(Status.Major, GSS_C_GSS_CODE, GSS_C_NO_OID);
  // A zero minor code gives only the major text, with no "; " part.
  if (Status.Minor == 0) return major;
  std::string minor = DisplayStatus(Status.Minor, GSS_C_MECH_CODE, MechanismOID.empty() ? GSS_C_NO_OID : &oid);
  return minor.empty() ? major : major + "; " + minor;
}

bool KvGSSMechanismAvailable(const ByteArray& MechanismOID) {
  if (MechanismOID.empty()) return false;
  OM_uint32 minor = 0;
  gss_OID_set mechs = GSS_C_NO_OID_SET;
  // When no set comes back, the mechanism counts as unavailable.
  if (GSS_ERROR(gss_indicate_mechs(&minor, &mechs)) || mechs == GSS_C_NO_OID_SET) return false;
  gss_OID_desc oid = OIDOf(MechanismOID);
  int present = 0;
  OM_uint32 major = gss_test_oid_set_member(&minor, &oid, mechs, &present);
  // The set is released before the result is judged, so it is freed on both outcomes.
  gss_release_oid_set(&minor, &mechs);
  return !GSS_ERROR(major) && present;
}

int KvGSSLiveHandles() { return GLiveHandles.load(); }

// ---- Names ----

TKvGSSStatus TKvGSSLibName::ImportHostService(const std::string& Service, const std::string& Host) {
  Release();
  std::string text = Service + "@" + Host;
  gss_buffer_desc buf{text.size(), text.data()};
  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 major = gss_import_name(&minor, &buf, GSS_C_NT_HOSTBASED_SERVICE, &name);
  // Release ran first, so on failure the object holds no name and the counter is unchanged.
  if (GSS_ERROR(major)) return StatusOf(major, minor);
  FName = name;
  ++GLiveHandles;
  return StatusOf(major, minor);
}

std::string TKvGSSLibName::DisplayName() const {
  if (!FName) return std::string();
  OM_uint32 minor = 0;
  gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
  if (GSS_ERROR(gss_display_name(&minor, FName, &buf, nullptr))) return std::string();
  return TakeText(buf);
}

void TKvGSSLibName::Release() {
  if (!FName) return;
  OM_uint32 minor = 0;
  gss_name_t name = FName;
  gss_release_name(&minor, &name);
  FName = nullptr;
  --GLiveHandles;
}

// ---- Credentials ----

TKvGSSStatus TKvGSSLibCredential::AcquireInitiator(const ByteArray& MechanismOID) {
  Release();
  gss_OID_desc oid = OIDOf(MechanismOID);
  // A set of exactly one mechanism, built on the stack around the caller's OID.
  gss_OID_set_desc mechs{1, &oid};
  OM_uint32 minor = 0, lifetime = 0;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  OM_uint32 major =
      gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred, nullptr, &lifetime);
  if (GSS_ERROR(major)) return StatusOf(major, minor);
  FCred = cred;
  ++GLiveHandles;
  // The library may hand out a credential whose ticket has run out; it would
  // only fail later, on the server's side of the wire.
  uint32_t left = 0;
  TKvGSSStatus s = Lifetime(left);
  // Either a failed inquiry or zero seconds left releases the new credential again; the zero case
  // reports KV_GSS_S_CREDENTIALS_EXPIRED with minor 0.
  if (s.Failed() || left == 0) {
    Release();
    return s.Failed() ? s : StatusOf(KV_GSS_S_CREDENTIALS_EXPIRED, 0);
  }
  return StatusOf(major, minor);
}

TKvGSSStatus TKvGSSLibCredential::Lifetime(uint32_t& Seconds) const {
  // Seconds is zeroed first, so every failure path reports 0.
  Seconds = 0;
  if (!FCred) return StatusOf(KV_GSS_S_NO_CRED, 0);
  OM_uint32 minor = 0, lifetime = 0;
  OM_uint32 major = gss_inquire_cred(&minor, FCred, nullptr, &lifetime, nullptr, nullptr);
  // An expired Kerberos credential answers with CREDENTIALS_EXPIRED here.
  if (GSS_ERROR(major)) return StatusOf(major, minor);
  Seconds = lifetime;
  return StatusOf(major, minor);
}

std::string TKvGSSLibCredential::PrincipalName() const {
  if (!FCred) return std::string();
  OM_uint32 minor = 0;
  gss_name_t name = GSS_C_NO_NAME;
  if (GSS_ERROR(gss_inquire_cred(&minor, FCred, &name, nullptr, nullptr, nullptr)) || name == GSS_C_NO_NAME)
    return std::string();
  gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
  std::string text;
  if (!GSS_ERROR(gss_display_name(&minor, name, &buf, nullptr))) text = TakeText(buf);
  // The name from gss_inquire_cred is owned here and is released whether or not the display
  // succeeded.
  gss_release_name(&minor, &name);
  return text;
}

void TKvGSSLibCredential::Release() {
  if (!FCred) return;
  OM_uint32 minor = 0;
  gss_cred_id_t cred = FCred;
  gss_release_cred(&minor, &cred);
  FCred = nullptr;
  --GLiveHandles;
}

// ---- Contexts ----

TKvGSSStatus TKvGSSLibContext::Init(const TKvGSSLibCredential& Credential, const TKvGSSLibName& Target,
                                    const ByteArray& MechanismOID, uint32_t RequestFlags, const ByteArray& InToken,
                                    ByteArray& OutToken, uint32_t& RetFlags) {
  OutToken.clear();
  RetFlags = 0;
  gss_OID_desc oid = OIDOf(MechanismOID);
  gss_buffer_desc in = BufferOf(InToken), out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0, flags = 0;
  // The handle starts as the one held: null on the first step, so the library creates a context,
  // and the existing context on later steps.
  gss_ctx_id_t ctx = FContext;
  OM_uint32 major = gss_init_sec_context(&minor, Credential.Handle(), &ctx, Target.Handle(), &oid, RequestFlags, 0,
                                         GSS_C_NO_CHANNEL_BINDINGS, InToken.empty() ? GSS_C_NO_BUFFER : &in, nullptr,
                                         &out, &flags, nullptr);
  // The output buffer is taken even on failure, so the library's allocation is released on every
  // path.
  OutToken = TakeBuffer(out);
  // Adopt runs before the error check, so the Release below deletes whatever handle the library
  // left and the counter follows.
  Adopt(ctx);
  if (GSS_ERROR(major)) {
    Release();
    return StatusOf(major, minor);
  }
  RetFlags = flags;
  return StatusOf(major, minor);
}

TKvGSSStatus TKvGSSLibContext::Accept(const ByteArray& InToken, ByteArray& OutToken, uint32_t& RetFlags,
                                      std::string* InitiatorName) {
  OutToken.clear();
  RetFlags = 0;
  if (InitiatorName) InitiatorName->clear();
  gss_buffer_desc in = BufferOf(InToken), out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0, flags = 0;
  gss_ctx_id_t ctx = FContext;
  gss_name_t source = GSS_C_NO_NAME;
  // GSS_C_NO_CREDENTIAL makes the library use its default acceptor credential.
  OM_uint32 major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS, &source,
                                           nullptr, &out, &flags, nullptr, nullptr);
  OutToken = TakeBuffer(out);
  Adopt(ctx);
  // The initiator's name is released even when the caller did not ask for it.
  if (source != GSS_C_NO_NAME) {
    OM_uint32 m = 0;
    gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
    if (InitiatorName && !GSS_ERROR(gss_display_name(&m, source, &buf, nullptr))) *InitiatorName = TakeText(buf);
    gss_release_name(&m, &source);
  }
  if (GSS_ERROR(major)) {
    Release();
    return StatusOf(major, minor);
  }
  RetFlags = flags;
  return StatusOf(major, minor);
}

TKvGSSStatus TKvGSSLibContext::GetMIC(const ByteArray& Data, ByteArray& MIC) const {
  MIC.clear();
  if (!FContext) return StatusOf(KV_GSS_S_NO_CONTEXT, 0);
  gss_buffer_desc in = BufferOf(Data), out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_get_mic(&minor, FContext, GSS_C_QOP_DEFAULT, &in, &out);
  MIC = TakeBuffer(out);
  // A failed call may still hand back a buffer; TakeBuffer frees it and the result is emptied.
  if (GSS_ERROR(major)) MIC.clear();
  return StatusOf(major, minor);
}

TKvGSSStatus TKvGSSLibContext::VerifyMIC(const ByteArray& Data, const ByteArray& MIC) const {
  if (!FContext) return StatusOf(KV_GSS_S_NO_CONTEXT, 0);
  gss_buffer_desc in = BufferOf(Data), mic = BufferOf(MIC);
  OM_uint32 minor = 0;
  // The library's status is returned as is, so a mismatch shows as an error in Major.
  return StatusOf(gss_verify_mic(&minor, FContext, &in, &mic, nullptr), minor);
}

void TKvGSSLibContext::Adopt(gss_ctx_id_struct* Context) {
  // The library makes the context on the first step and may delete it itself
  // when a later step fails.
  if (!FContext && Context) ++GLiveHandles;
  if (FContext && !Context) --GLiveHandles;
  FContext = Context;
}

void TKvGSSLibContext::Release() {
  if (!FContext) return;
  OM_uint32 minor = 0;
  gss_ctx_id_t ctx = FContext;
  // GSS_C_NO_BUFFER asks for no output token to send to the peer.
  gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  FContext = nullptr;
  --GLiveHandles;
}

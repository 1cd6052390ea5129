// The GSS-API user-authentication methods (RFC 4462): "gssapi-with-mic"
// builds a security context with the server through the mechanism and ends
// with a MIC over the session; "gssapi-keyex" signs the session with the
// context a GSS-API key exchange already built. Every handle a method made
// is let go when it fails, when authentication ends and when the connection
// closes.
#include "ssh_client/KvGSSAPIBase.h"
#include "ssh_client/KvSSHAuthMethod.h"
#include "ssh_client/KvSSHClientSettings.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHGSSMessages.h"
#include "ssh_client/KvSSHGSSSession.h"

namespace {

constexpr const char* kWithMic = "gssapi-with-mic";
constexpr const char* kKeyex = "gssapi-keyex";

ByteArray MICData(TKvSSHAuthContext& C, const char* Method) {
  return SSHGSSMICData(C.SessionIdentifier(), C.TextToWire(C.AuthSettings().UserName), Method);
}

// The method cannot go on: it is dropped, its failure reported and its
// handles let go.
void Drop(TKvSSHAuthContext& C, int Type) {
  C.AuthState().RemainingAuthTypes &= ~Type;
  C.AuthenticationFailed(Type);
  if (Type == SSH_AUTH_GSSAPI_WITH_MIC) C.GSSSession().ReleaseAuth();
}

class TKvSSHAuthGSSAPIWithMic final : public TKvSSHAuthMethod {
 public:
  int Type() const override { return SSH_AUTH_GSSAPI_WITH_MIC; }
  bool Ready(TKvSSHAuthContext& C) override { return C.AuthSettings().GSSMechanism != nullptr; }

  bool Start(TKvSSHAuthContext& C, bool) override {
    TKvGSSBaseMechanism* mech = C.AuthSettings().GSSMechanism;
    // Without a target host no name can be imported: nothing is asked.
    if (!mech || C.AuthSettings().GSSHostName.empty() || !mech->Initialize()) {
      C.AuthenticationFailed(Type());
      return false;
    }
    FOffered = SSHGSSOfferedOIDs(*mech);
    if (FOffered.empty()) {
      C.AuthenticationFailed(Type());
      return false;
    }
    SSH2SendUserAuthGSSAPI(C);
    return true;
  }

  void Failed(TKvSSHAuthContext& C, bool) override { Drop(C, Type()); }

  void Handle(TKvSSHAuthStep Step, const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) override {
    switch (Step) {
      case TKvSSHAuthStep::GSSAPIResponse: return SSH2ParseGSSAPIResponse(Payload, Length, C);
      case TKvSSHAuthStep::GSSAPIToken: return SSH2ParseGSSAPIToken(SSHReadGSSAPIToken(Payload, Length), C);
      case TKvSSHAuthStep::GSSAPIError: return SSH2ParseGSSAPIError(Payload, Length, C);
      case TKvSSHAuthStep::GSSAPIErrTok: return SSH2ParseGSSAPIErrTok(Payload, Length, C);
      default: return;
    }
  }

  void Release() override { FEstablished = false; }

 private:
  void SSH2SendUserAuthGSSAPI(TKvSSHAuthContext& C) {
    C.AuthenticationAttempt(Type(), nullptr);
    if (!C.AuthRunning()) return;
    C.SetCurrentAuthType(Type());
    FEstablished = false;
    C.SendAuthMessage(
        TKvSSHWriter().Raw(SSHWriteUserAuthGSSAPIWithMic(C.TextToWire(C.AuthSettings().UserName), FOffered)));
  }

  // The method ends here; the driver chooses again.
  void SSH2GSSAPIWithMICFailed(TKvSSHAuthContext& C) {
    FEstablished = false;
    Drop(C, Type());
    if (C.AuthRunning()) C.ChooseNextMethod();
  }

  void SSH2ParseGSSAPIResponse(const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) {
    TKvSSHGSSSession& gss = C.GSSSession();
    FEstablished = false;
    gss.ReleaseAuth();
    // Only an OID we offered, byte for byte.
    const ByteArray oid = SSHReadGSSAPIResponse(Payload, Length, FOffered);
    TKvGSSBaseMechanism* mech = gss.Mechanism();
    if (oid.empty() || !mech || mech->ImportName(oid, gss.HostName(), gss.AuthName) != 0 ||
        mech->CreateContext(oid, gss.AuthContext) != 0)
      return SSH2GSSAPIWithMICFailed(C);
    SSH2ParseGSSAPIToken({}, C);
  }

  void SSH2ParseGSSAPIToken(const ByteArray& InToken, TKvSSHAuthContext& C) {
    TKvSSHGSSSession& gss = C.GSSSession();
    TKvGSSBaseMechanism* mech = gss.Mechanism();
    // A token before the server chose a mechanism answers nothing.
    if (!mech || !gss.AuthContext) return;
    if (FEstablished && InToken.empty()) return;
    ByteArray out;
    const int status =
        mech->InitSecContext(gss.AuthContext.get(), gss.AuthName.get(), out, InToken, gss.DelegateCredentials());
    if (FEstablished) return;
    if (status != 0 && status != 1) return SSH2GSSAPIWithMICFailed(C);
    if (!out.empty()) C.SendAuthMessage(TKvSSHWriter().Raw(SSHWriteGSSAPIToken(out)));
    if (status == 1) return;
    FEstablished = true;
    if (!mech->IsIntegrityAvailable(gss.AuthContext.get())) {
      C.SendAuthMessage(TKvSSHWriter().Raw(SSHWriteGSSAPIExchangeComplete()));
      return;
    }
    ByteArray mic;
    if (mech->GetMIC(gss.AuthContext.get(), MICData(C, kWithMic), mic) != 0) return SSH2GSSAPIWithMICFailed(C);
    C.SendAuthMessage(TKvSSHWriter().Raw(SSHWriteGSSAPIMIC(mic)));
  }

  // The server's failure is reported; its USERAUTH_FAILURE follows.
  void SSH2ParseGSSAPIError(const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) {
    C.GSSError(SSH_ERROR_GSS_AUTH, SSHReadGSSAPIError(Payload, Length));
  }

  // The server's error token goes to the mechanism (which may report it);
  // nothing is sent.
  void SSH2ParseGSSAPIErrTok(const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) {
    ByteArray token = SSHReadGSSAPIErrTok(Payload, Length);
    TKvSSHGSSSession& gss = C.GSSSession();
    if (!gss.Mechanism() || !gss.AuthContext) return;
    ByteArray out;
    gss.Mechanism()->InitSecContext(gss.AuthContext.get(), gss.AuthName.get(), out, token, gss.DelegateCredentials());
  }

  std::vector<ByteArray> FOffered;
  bool FEstablished = false;
};

class TKvSSHAuthGSSKeyex final : public TKvSSHAuthMethod {
 public:
  int Type() const override { return SSH_AUTH_GSSAPI_KEYEX; }
  bool Ready(TKvSSHAuthContext& C) override { return C.AuthSettings().GSSMechanism != nullptr; }

  bool Start(TKvSSHAuthContext& C, bool) override {
    TKvSSHGSSSession& gss = C.GSSSession();
    TKvGSSBaseMechanism* mech = gss.Mechanism();
    // Without a GSS-API key exchange on this connection there is nothing to
    // sign with.
    if (!mech || !gss.KexContext) {
      C.AuthenticationFailed(Type());
      return false;
    }
    C.AuthenticationAttempt(Type(), nullptr);
    if (!C.AuthRunning()) return true;
    C.SetCurrentAuthType(Type());
    ByteArray mic;
    if (mech->GetMIC(gss.KexContext.get(), MICData(C, kKeyex), mic) != 0) {
      C.AuthenticationFailed(Type());
      return false;
    }
    C.SendAuthMessage(TKvSSHWriter().Raw(SSHWriteUserAuthGSSKeyex(C.TextToWire(C.AuthSettings().UserName), mic)));
    return true;
  }

  void Failed(TKvSSHAuthContext& C, bool) override { Drop(C, Type()); }
  void Handle(TKvSSHAuthStep, const uint8_t*, size_t, TKvSSHAuthContext&) override {}
};

}  // namespace

std::unique_ptr<TKvSSHAuthMethod> SSHCreateGSSAPIWithMicMethod() { return std::make_unique<TKvSSHAuthGSSAPIWithMic>(); }
std::unique_ptr<TKvSSHAuthMethod> SSHCreateGSSKeyexMethod() { return std::make_unique<TKvSSHAuthGSSKeyex>(); }

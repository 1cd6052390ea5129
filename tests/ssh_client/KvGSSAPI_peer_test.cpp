// The Kerberos 5 mechanism against a real realm: contexts it initiates are
// accepted by an acceptor built straight on the GSS-API library from the
// host keytab, with and without delegation; MICs pass both ways; a missing
// or expired ticket and a wrong host principal fail where they should, and
// every handle is released on each of these roads.
#include <gtest/gtest.h>

#include "platform/gss/KvGSSLibrary.h"
#include "ssh_client/KvGSSAPI.h"
#include "tests/TestBytes.h"
#include "tests/peers/KvKerberosPeers.h"

namespace {

class KerberosMechanism : public ::testing::Test {
 protected:
  void SetUp() override {
    Realm.Start();
    Realm.UseInThisProcess();
    Mech.OnError = [this](TKvGSSBaseMechanism*, const std::string& Operation, uint32_t Major, uint32_t,
                          const std::string& Text) { Errors.push_back(Operation + " " + std::to_string(Major) + " " + Text); };
  }
  void TearDown() override { EXPECT_EQ(KvGSSLiveHandles(), 0) << "a library handle was left behind"; }

  const ByteArray& Oid() const { return TKvGSSKerberosMechanism::KerberosOID(); }

  // ImportName and CreateContext for Host; false when either failed.
  bool Prepare(const std::string& Host) {
    return Mech.ImportName(Oid(), Host, Name) == 0 && Mech.CreateContext(Oid(), Context) == 0;
  }

  // Runs the token exchange to its end; the initiator's last status.
  int Handshake(TKvTestGSSAcceptor& Acceptor, bool Delegate) {
    ByteArray out, in;
    int s = Mech.InitSecContext(Context.get(), Name.get(), out, {}, Delegate);
    while (s == 1) {
      EXPECT_NE(Mech.ContinueNeeded(), 0);
      uint32_t a = Acceptor.Step(out, in);
      if (a != 0 && a != 1) return -int(a);
      s = Mech.InitSecContext(Context.get(), Name.get(), out, in, Delegate);
    }
    return s;
  }

  std::string AllErrors() const {
    std::string t;
    for (const auto& e : Errors) t += e + "\n";
    return t;
  }

  TKvKerberosRealm Realm;
  TKvGSSKerberosMechanism Mech;
  std::unique_ptr<TKvGSSName> Name;
  std::unique_ptr<TKvGSSContext> Context;
  std::vector<std::string> Errors;
};

}  // namespace

TEST_F(KerberosMechanism, ContextIsAcceptedFromTheHostKeytabWithAndWithoutDelegation) {
  Realm.Login();
  ASSERT_TRUE(Mech.Initialize()) << AllErrors();
  for (bool delegate : {false, true}) {
    SCOPED_TRACE(delegate ? "delegation" : "no delegation");
    ASSERT_TRUE(Prepare("127.0.0.1")) << AllErrors();
    EXPECT_EQ(TKvGSSKerberosMechanism::PeerPrincipal(Context.get()), Realm.UserPrincipal());
    TKvTestGSSAcceptor acceptor(Realm.HostKeytab());
    ASSERT_EQ(Handshake(acceptor, delegate), 0) << AllErrors() << acceptor.LastError();
    EXPECT_EQ(Mech.ContinueNeeded(), 0);
    EXPECT_TRUE(acceptor.Established());
    EXPECT_EQ(acceptor.Initiator(), Realm.UserPrincipal());
    EXPECT_TRUE(Mech.IsMutualAuthenticated(Context.get()));
    EXPECT_TRUE(Mech.IsIntegrityAvailable(Context.get()));
    EXPECT_EQ((Context->ContextFlags & 1) != 0, delegate);
    EXPECT_EQ(acceptor.DelegatedPrincipal(), delegate ? Realm.UserPrincipal() : "");

    // MICs both ways, as the two authentication methods and the key exchange use them.
    ByteArray data = BytesOf("session identifier and the rest"), mic, theirs;
    ASSERT_EQ(Mech.GetMIC(Context.get(), data, mic), 0);
    EXPECT_EQ(acceptor.VerifyMIC(data, mic), 0u) << acceptor.LastError();
    ASSERT_EQ(acceptor.GetMIC(data, theirs), 0u);
    EXPECT_EQ(Mech.VerifyMIC(Context.get(), data, theirs), 0);
    ByteArray forged = theirs;
    forged.back() ^= 1;
    EXPECT_NE(Mech.VerifyMIC(Context.get(), data, forged), 0);
    EXPECT_NE(Mech.VerifyMIC(Context.get(), BytesOf("other data"), theirs), 0);
    EXPECT_NE(AllErrors().find("gss_verify_mic"), std::string::npos);

    // An established context takes no more tokens and stays usable.
    ByteArray out;
    EXPECT_NE(Mech.InitSecContext(Context.get(), Name.get(), out, BytesOf("late token"), delegate), 0);
    EXPECT_EQ(Mech.GetMIC(Context.get(), data, mic), 0);

    EXPECT_GT(KvGSSLiveHandles(), 0);
    Mech.ReleaseContext(Context);
    Mech.ReleaseName(Name);
    EXPECT_EQ(KvGSSLiveHandles(), 0);
    Errors.clear();
  }
}

TEST_F(KerberosMechanism, MissingOrExpiredTicketFailsBeforeAnyToken) {
  struct TCase {
    const char* Why;
    bool Login, Expire;
  };
  for (const TCase& c : {TCase{"missing", false, false}, TCase{"expired", true, true}}) {
    SCOPED_TRACE(c.Why);
    Realm.Logout();
    if (c.Login) Realm.Login();
    if (c.Expire) Realm.ExpireTickets();
    EXPECT_FALSE(Mech.Initialize());
    EXPECT_EQ(Mech.ImportName(Oid(), "127.0.0.1", Name), 0);
    int s = Mech.CreateContext(Oid(), Context);
    EXPECT_NE(s, 0);
    EXPECT_NE(s, 1);
    EXPECT_EQ(Context, nullptr);
    EXPECT_NE(AllErrors().find("gss_acquire_cred"), std::string::npos) << AllErrors();
    Mech.ReleaseName(Name);
    Errors.clear();
  }
}

TEST_F(KerberosMechanism, WrongHostPrincipalEndsTheContext) {
  Realm.Login();
  Realm.AddHostPrincipal("stranger.test", false);
  // Unknown to the KDC: the first step fails and the context cannot go on.
  ASSERT_TRUE(Prepare("unknown.test"));
  ByteArray out;
  int s = Mech.InitSecContext(Context.get(), Name.get(), out, {}, false);
  EXPECT_NE(s, 0);
  EXPECT_NE(s, 1);
  EXPECT_EQ(Mech.ContinueNeeded(), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(AllErrors().find("not found in Kerberos database"), std::string::npos) << AllErrors();
  EXPECT_NE(Mech.InitSecContext(Context.get(), Name.get(), out, BytesOf("token"), false), 1);
  EXPECT_NE(Mech.GetMIC(Context.get(), BytesOf("data"), out), 0);
  Mech.ReleaseContext(Context);
  Mech.ReleaseName(Name);

  // Known to the KDC but not in the host keytab: the acceptor refuses.
  ASSERT_TRUE(Prepare("stranger.test"));
  TKvTestGSSAcceptor acceptor(Realm.HostKeytab());
  EXPECT_LT(Handshake(acceptor, false), 0);
  EXPECT_FALSE(acceptor.Established());
  EXPECT_NE(Mech.ContinueNeeded(), 0);  // still waiting for a reply that never comes
  EXPECT_FALSE(Mech.IsMutualAuthenticated(Context.get()));
  Mech.ReleaseContext(Context);
  EXPECT_EQ(Mech.ContinueNeeded(), 0);
  Mech.ReleaseName(Name);
}

// The handles of a context live as long as the handle object: a client
// that drops them at a disconnect leaves nothing in the library.
TEST_F(KerberosMechanism, DroppedHandlesReleaseEverything) {
  Realm.Login();
  {
    TKvGSSKerberosMechanism m;
    std::unique_ptr<TKvGSSName> name;
    std::unique_ptr<TKvGSSContext> ctx;
    ASSERT_EQ(m.ImportName(Oid(), "localhost", name), 0);
    ASSERT_EQ(m.CreateContext(Oid(), ctx), 0);
    ByteArray out;
    ASSERT_EQ(m.InitSecContext(ctx.get(), name.get(), out, {}, true), 1);
    EXPECT_FALSE(out.empty());
    EXPECT_GE(KvGSSLiveHandles(), 3);
  }
  EXPECT_EQ(KvGSSLiveHandles(), 0);
}

TEST_F(KerberosMechanism, TheMechanismAlsoAcceptsItsOwnContexts) {
  Realm.Login();
  TKvGSSKerberosMechanism server;
  std::unique_ptr<TKvGSSContext> accepted;
  ASSERT_TRUE(Prepare("localhost"));
  ByteArray out, in;
  int s = Mech.InitSecContext(Context.get(), Name.get(), out, {}, false);
  int a = 1;
  while (s == 1) {
    a = server.AcceptSecContext(accepted, out, in);
    if (a != 0 && a != 1) break;
    s = Mech.InitSecContext(Context.get(), Name.get(), out, in, false);
  }
  ASSERT_EQ(s, 0) << AllErrors();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(TKvGSSKerberosMechanism::PeerPrincipal(accepted.get()), Realm.UserPrincipal());
  ByteArray data = BytesOf("H"), mic;
  ASSERT_EQ(server.GetMIC(accepted.get(), data, mic), 0);
  EXPECT_EQ(Mech.VerifyMIC(Context.get(), data, mic), 0);
  // Contexts are not interchangeable between roles.
  EXPECT_NE(server.AcceptSecContext(Context, out, in), 0);
  EXPECT_NE(Mech.InitSecContext(accepted.get(), Name.get(), out, in, false), 0);
  server.ReleaseContext(accepted);
  Mech.ReleaseContext(Context);
  Mech.ReleaseName(Name);
}

TEST_F(KerberosMechanism, NamesAndContextsOnlyForItsOIDAndANamedHost) {
  ByteArray other = Hex("2B 06 01 05 05 02");
  EXPECT_NE(Mech.ImportName(other, "127.0.0.1", Name), 0);
  EXPECT_NE(Mech.ImportName(Oid(), "", Name), 0);
  EXPECT_EQ(Name, nullptr);
  EXPECT_NE(Mech.CreateContext(other, Context), 0);
  EXPECT_EQ(Context, nullptr);
  ByteArray out;
  EXPECT_NE(Mech.InitSecContext(nullptr, nullptr, out, {}, false), 0);
  EXPECT_NE(Mech.GetMIC(nullptr, BytesOf("x"), out), 0);
  EXPECT_NE(Mech.VerifyMIC(nullptr, BytesOf("x"), out), 0);
}

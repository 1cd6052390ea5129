// The Kerberos realm fixture, proved with OpenSSH's own client: sshd in the
// realm lets the test's ticket in by "gssapi-with-mic" and, after a GSS-API
// key exchange, by "gssapi-keyex"; delegation hands the ticket over; no
// ticket, an expired one or a host the keytab does not cover get nowhere.
#include <gtest/gtest.h>

#include "tests/peers/KvKerberosPeers.h"
#include "tests/peers/KvSshPeers.h"

namespace {

class KerberosFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Realm.Start();
    Realm.ConfigureSshd(Sshd);
    // Only GSS-API can let the client in.
    Sshd.Set("PasswordAuthentication", "no").Set("KbdInteractiveAuthentication", "no").Set("PubkeyAuthentication", "no");
    Sshd.Start();
  }

  // ssh with the realm's configuration and the test's cache; Options pick the GSS-API parts.
  TKvCommandResult Ssh(const std::vector<std::string>& Options, const std::vector<std::string>& Remote = {"true"}) {
    std::vector<std::string> extra{"-o", "BatchMode=yes", "-o", "GSSAPIAuthentication=yes"};
    extra.insert(extra.end(), Options.begin(), Options.end());
    return KvRunCommand(KvSshCommand(Sshd.Port(), Realm.User(), extra, Remote), 30000, Realm.ClientEnv());
  }

  bool Accepted(const std::string& Method) {
    return !Sshd.GrepLog("Accepted " + Method + " for " + Realm.User() + " .*" + Realm.UserPrincipal()).empty();
  }

  TKvKerberosRealm Realm;
  TKvSshdPeer Sshd;
};

}  // namespace

TEST_F(KerberosFixture, GssapiWithMicLogsTheTicketHolderIn) {
  Realm.Login();
  TKvCommandResult r = Ssh({"-o", "GSSAPIKeyExchange=no", "-o", "PreferredAuthentications=gssapi-with-mic"},
                           {"echo", "mic-ok"});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("mic-ok"), std::string::npos) << r.Output;
  EXPECT_TRUE(Accepted("gssapi-with-mic"));
}

// Each GSS-API exchange the client's tables name, and one of the newer ones.
TEST_F(KerberosFixture, EveryGSSAPIKeyExchangeEndsInGssapiKeyex) {
  Realm.Login();
  for (const char* kex : {"gss-gex-sha1-", "gss-group1-sha1-", "gss-group14-sha1-", "gss-group14-sha256-"}) {
    TKvCommandResult r = Ssh({"-o", "GSSAPIKeyExchange=yes", "-o", std::string("GSSAPIKexAlgorithms=") + kex});
    EXPECT_EQ(r.ExitCode, 0) << kex << "\n" << r.Output;
    std::string hashed = std::string(kex) + "toWM5Slw5Ew8Mqkay\\+al2g==";
    EXPECT_FALSE(Sshd.GrepLog("kex: algorithm: " + hashed).empty()) << kex;
  }
  EXPECT_TRUE(Accepted("gssapi-keyex"));
}

TEST_F(KerberosFixture, DelegationHandsTheTicketToTheSession) {
  Realm.Login();
  for (bool delegate : {false, true}) {
    TKvCommandResult r = Ssh({"-o", "GSSAPIKeyExchange=no", "-o",
                              std::string("GSSAPIDelegateCredentials=") + (delegate ? "yes" : "no")},
                             {"klist"});
    bool hasTicket = r.Output.find("krbtgt/" + Realm.Realm() + "@" + Realm.Realm()) != std::string::npos;
    EXPECT_EQ(hasTicket, delegate) << r.Output;
  }
}

TEST_F(KerberosFixture, NoTicketOrAnExpiredOneGetsNowhere) {
  // -v: the client tells why it could not even start.
  TKvCommandResult none = Ssh({"-v", "-o", "GSSAPIKeyExchange=yes"});
  EXPECT_NE(none.ExitCode, 0) << none.Output;
  EXPECT_NE(none.Output.find("No Kerberos credentials available"), std::string::npos) << none.Output;
  Realm.Login();
  Realm.ExpireTickets();
  TKvCommandResult expired = Ssh({"-v", "-o", "GSSAPIKeyExchange=yes"});
  EXPECT_NE(expired.ExitCode, 0) << expired.Output;
  EXPECT_NE(expired.Output.find("Ticket expired"), std::string::npos) << expired.Output;
  EXPECT_FALSE(Accepted("gssapi-with-mic"));
  EXPECT_FALSE(Accepted("gssapi-keyex"));
}

TEST_F(KerberosFixture, AHostOutsideTheKeytabIsRefused) {
  Realm.Login();
  Realm.AddHostPrincipal("stranger.test", false);
  struct TCase {
    const char* Host;
    const char* Why;
  };
  const TCase cases[] = {{"stranger.test", "The ticket isn't for us"}, {"unknown.test", "not found in Kerberos database"}};
  for (const auto& c : cases) {
    TKvCommandResult r = Ssh({"-v", "-o", "GSSAPIKeyExchange=no", "-o", std::string("GSSAPIServerIdentity=") + c.Host});
    EXPECT_NE(r.ExitCode, 0) << c.Host << "\n" << r.Output;
    EXPECT_NE(r.Output.find(c.Why), std::string::npos) << c.Host << "\n" << r.Output;
  }
  EXPECT_FALSE(Accepted("gssapi-with-mic"));
}

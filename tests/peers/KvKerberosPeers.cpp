/*
 * Runs a private MIT Kerberos realm for the tests and a GSS-API acceptor built on the system
 * library. TKvKerberosRealm::Start writes krb5.conf and kdc.conf into the realm's folder, creates
 * the database and principals through kadmin.local, then launches krb5kdc, moving to a new port
 * until one binds. Login, ExpireTickets and Logout then change the credentials cache that
 * ClientEnv and UseInThisProcess point clients at. TKvTestGSSAcceptor keeps one security context
 * in FContext across Step calls, and GetMIC and VerifyMIC work on that same context once Step has
 * built it.
 */
#include "tests/peers/KvKerberosPeers.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "platform/crypto/KvCrypto.h"
#include "platform/gss/KvGSSLibrary.h"
#include "tests/peers/KvSshPeers.h"
#include "tests/peers/KvTestKeys.h"

namespace {

// Number of ports Start tries before it gives up with "no free port found".
constexpr int kStartAttempts = 5;
constexpr const char* kRealm = "KVTEST.REALM";
// Every GSS-API key exchange Debian's sshd knows.
constexpr const char* kGSSKexAlgorithms =
    "gss-gex-sha1-,gss-group1-sha1-,gss-group14-sha1-,gss-group14-sha256-,gss-group16-sha512-,"
    "gss-nistp256-sha256-,gss-curve25519-sha256-";

// Builds a password of 24 lowercase hex characters from 12 random bytes, high nibble first: a byte
// 0xA7 gives "a7". Start uses it for the user's password and for the database master password.
std::string RandomPassword() {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : KvRandomBytes(12)) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// kadmin.local answers 0 whatever happened: anything it says beyond these
// lines is a failure.
bool AdminOutputIsClean(const std::string& Output) {
  // Lines starting with one of the known progress prefixes are skipped. The first other non-empty
  // line makes the output a failure, and empty output counts as clean.
  std::istringstream in(Output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("Authenticating as principal", 0) == 0 || line.rfind("Entry for principal", 0) == 0 ||
        line.rfind("Principal \"", 0) == 0)
      continue;
    return false;
  }
  return true;
}

// Returns the display form of a GSS name, or an empty string when gss_display_name fails. The
// library's buffer is released only after its bytes are copied into the string.
std::string NameText(gss_name_t Name) {
  OM_uint32 minor = 0;
  gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
  if (GSS_ERROR(gss_display_name(&minor, Name, &buf, nullptr))) return std::string();
  std::string s(static_cast<const char*>(buf.value), buf.length);
  gss_release_buffer(&minor, &buf);
  return s;
}

}  // namespace

// ---------------- the realm ----------------

TKvKerberosRealm::TKvKerberosRealm() : TKvPeerServer("krb5kdc"), FRealm(kRealm) {}

std::vector<std::string> TKvKerberosRealm::ClientEnv() const {
  return {"KRB5_CONFIG=" + ConfigFile(), "KRB5CCNAME=FILE:" + CacheFile()};
}

std::vector<std::string> TKvKerberosRealm::AcceptorEnv() const {
  return {"KRB5_CONFIG=" + ConfigFile(), "KRB5_KTNAME=FILE:" + HostKeytab()};
}

// The last argument 1 overwrites any values this process already has for the three variables.
void TKvKerberosRealm::UseInThisProcess() const {
  setenv("KRB5_CONFIG", ConfigFile().c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + CacheFile()).c_str(), 1);
  setenv("KRB5_KTNAME", ("FILE:" + HostKeytab()).c_str(), 1);
}

void TKvKerberosRealm::Admin(const std::string& Command) {
  // Runs with the realm's own krb5.conf and kdc.conf and a 30-second limit. A non-zero exit or any
  // unexpected output line throws with the full output.
  TKvCommandResult r = KvRunCommand({"/usr/sbin/kadmin.local", "-r", FRealm, "-q", Command}, 30000,
                                    {"KRB5_CONFIG=" + ConfigFile(), "KRB5_KDC_PROFILE=" + KdcConfigFile()});
  if (r.ExitCode != 0 || !AdminOutputIsClean(r.Output))
    throw std::runtime_error("kadmin.local " + Command + " failed:\n" + r.Output);
}

void TKvKerberosRealm::AddHostPrincipal(const std::string& Name, bool InKeytab) {
  // The key is random, so only the keytab copy written by ktadd lets an acceptor use it. With
  // InKeytab false the KDC still issues tickets for the name, but the acceptor cannot decrypt
  // them.
  Admin("addprinc -clearpolicy -randkey host/" + Name);
  if (InKeytab) Admin("ktadd -k " + HostKeytab() + " host/" + Name);
}

void TKvKerberosRealm::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  FUser = KvTestAccount().User;
  FPassword = RandomPassword();
  const std::string log = LogFile();
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Both configuration files carry the port, so they are rewritten with the new one on every
    // attempt.
    FPort = KvFreePort();
    std::string kdc = "127.0.0.1:" + std::to_string(FPort);
    // Names stay as they are given (no DNS): host/127.0.0.1 is what a client
    // of 127.0.0.1 asks for. Requests go over TCP first.
    KvWriteFile(ConfigFile(),
                "[libdefaults]\n"
                "  default_realm = " + FRealm + "\n"
                "  dns_lookup_kdc = false\n"
                "  dns_lookup_realm = false\n"
                "  dns_canonicalize_hostname = false\n"
                "  rdns = false\n"
                "  udp_preference_limit = 1\n"
                "  forwardable = true\n"
                "  default_ccache_name = FILE:" + CacheFile() + "\n"
                "  default_keytab_name = FILE:" + HostKeytab() + "\n"
                "[realms]\n"
                "  " + FRealm + " = {\n    kdc = " + kdc + "\n  }\n"
                "[domain_realm]\n"
                "  localhost = " + FRealm + "\n"
                "[logging]\n"
                "  kdc = FILE:" + log + "\n",
                0644);
    KvWriteFile(KdcConfigFile(),
                "[kdcdefaults]\n"
                "  kdc_listen = " + kdc + "\n"
                "  kdc_tcp_listen = " + kdc + "\n"
                "[realms]\n"
                "  " + FRealm + " = {\n"
                "    database_name = " + FDir.File("principal") + "\n"
                "    key_stash_file = " + FDir.File("stash") + "\n"
                "    acl_file = " + FDir.File("kadm5.acl") + "\n"
                "    max_life = 10h\n"
                "    max_renewable_life = 1d\n"
                "  }\n"
                "[logging]\n"
                "  kdc = FILE:" + log + "\n",
                0644);
    std::vector<std::string> env{"KRB5_CONFIG=" + ConfigFile(), "KRB5_KDC_PROFILE=" + KdcConfigFile()};
    // The database, the user and the host principals are created only on the first attempt. Later
    // attempts reuse them, since nothing in the database depends on the port.
    if (attempt == 0) {
      KvWriteFile(FDir.File("kadm5.acl"), "", 0600);
      TKvCommandResult db = KvRunCommand(
          {"/usr/sbin/kdb5_util", "create", "-s", "-r", FRealm, "-P", RandomPassword()}, 30000, env);
      if (db.ExitCode != 0) FailStart("kdb5_util create failed:\n" + db.Output);
      Admin("addprinc -clearpolicy -pw " + FPassword + " " + FUser);
      AddHostPrincipal("127.0.0.1");
      AddHostPrincipal("localhost");
    }
    // -n keeps krb5kdc in the foreground, so its process is the one watched. A bind error in the
    // log makes LaunchAndWait return false, and the loop takes another port.
    if (LaunchAndWait({"/usr/sbin/krb5kdc", "-n", "-r", FRealm, "-P", FDir.File("krb5kdc.pid")}, "commencing operation",
                      "Address already in use|[Cc]annot bind", TimeoutMs, env))
      return;
  }
  FailStart("no free port found");
}

void TKvKerberosRealm::Login() {
  std::string pw = FDir.File("password");
  KvWriteFile(pw, FPassword + "\n", 0600);
  std::vector<std::string> env = ClientEnv();
  // The principal and the password file reach the shell as $0 and $1 rather than inside the script
  // text, and kinit reads the password from standard input. -f asks for a forwardable ticket.
  TKvCommandResult r =
      KvRunCommand({"/bin/sh", "-c", "exec /usr/bin/kinit -f \"$0\" < \"$1\"", UserPrincipal(), pw}, 30000, env);
  // The password file is removed whether or not kinit succeeded.
  unlink(pw.c_str());
  if (r.ExitCode != 0) throw std::runtime_error("kinit failed:\n" + r.Output);
}

void TKvKerberosRealm::Logout() { unlink(CacheFile().c_str()); }

void TKvKerberosRealm::ExpireTickets() {
  krb5_context ctx = nullptr;
  if (krb5_init_context(&ctx) != 0) throw std::runtime_error("krb5_init_context failed");
  krb5_ccache cc = nullptr;
  krb5_principal client = nullptr;
  // Each entry is copied out while iterating, because each round's entry is freed and the cache is
  // emptied afterwards.
  std::vector<krb5_creds*> all;
  krb5_cc_cursor cursor = nullptr;
  std::string name = "FILE:" + CacheFile();
  bool ok = krb5_cc_resolve(ctx, name.c_str(), &cc) == 0 && krb5_cc_get_principal(ctx, cc, &client) == 0 &&
            krb5_cc_start_seq_get(ctx, cc, &cursor) == 0;
  if (ok) {
    krb5_creds creds;
    while (krb5_cc_next_cred(ctx, cc, &cursor, &creds) == 0) {
      krb5_creds* copy = nullptr;
      if (krb5_copy_creds(ctx, &creds, &copy) == 0) all.push_back(copy);
      krb5_free_cred_contents(ctx, &creds);
    }
    krb5_cc_end_seq_get(ctx, cc, &cursor);
    // Reinitialising with the same client principal empties the cache; the copies are then stored
    // back into it.
    ok = krb5_cc_initialize(ctx, cc, client) == 0;
  }
  krb5_timestamp now = krb5_timestamp(time(nullptr));
  for (krb5_creds* c : all) {
    // Example with now = 100000: authtime and starttime become 92800 and endtime 96400. A
    // renew_till of 0 leaves nothing to renew.
    if (ok && c->times.endtime != 0) {  // configuration entries carry no times
      c->times.authtime = c->times.starttime = now - 7200;
      c->times.endtime = now - 3600;
      c->times.renew_till = 0;
    }
    // Once a step has failed, the remaining copies are only freed, not stored.
    if (ok) ok = krb5_cc_store_cred(ctx, cc, c) == 0;
    krb5_free_creds(ctx, c);
  }
  if (client) krb5_free_principal(ctx, client);
  if (cc) krb5_cc_close(ctx, cc);
  krb5_free_context(ctx);
  // A cache with no entries is treated as a failure too, since there was nothing to expire.
  if (!ok || all.empty()) throw std::runtime_error("cannot rewrite the credentials cache " + name);
}

void TKvKerberosRealm::ConfigureSshd(TKvSshdPeer& Sshd) const {
  Sshd.Set("GSSAPIAuthentication", "yes")
      .Set("GSSAPIKeyExchange", "yes")
      // The keytab holds more than the machine's own name.
      .Set("GSSAPIStrictAcceptorCheck", "no")
      .Set("GSSAPIKexAlgorithms", kGSSKexAlgorithms)
      .AddEnv(AcceptorEnv());
}

void TKvKerberosRealm::ConfigureAsyncssh(TKvAsyncsshPeer& Peer) const { Peer.SetGSSKex("127.0.0.1", AcceptorEnv()); }

// ---------------- the acceptor ----------------

TKvTestGSSAcceptor::TKvTestGSSAcceptor(const std::string& Keytab) {
  // Registers the keytab for every acceptor in the process, not just this object.
  if (krb5_gss_register_acceptor_identity(Keytab.c_str()) != GSS_S_COMPLETE)
    throw std::runtime_error("cannot use the keytab " + Keytab);
}

TKvTestGSSAcceptor::~TKvTestGSSAcceptor() {
  OM_uint32 minor = 0;
  auto ctx = static_cast<gss_ctx_id_t>(FContext);
  if (ctx) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  // Back to the library's default keytab (KRB5_KTNAME) for whatever follows.
  krb5_gss_register_acceptor_identity(nullptr);
}

uint32_t TKvTestGSSAcceptor::Step(const ByteArray& InToken, ByteArray& OutToken) {
  OutToken.clear();
  OM_uint32 minor = 0, flags = 0;
  gss_buffer_desc in{InToken.size(), const_cast<uint8_t*>(InToken.data())}, out = GSS_C_EMPTY_BUFFER;
  gss_name_t source = GSS_C_NO_NAME;
  gss_cred_id_t delegated = GSS_C_NO_CREDENTIAL;
  auto ctx = static_cast<gss_ctx_id_t>(FContext);
  // FContext starts null, so the first call creates the context and later calls continue it. The
  // updated handle is stored back even when the call fails.
  OM_uint32 major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in, GSS_C_NO_CHANNEL_BINDINGS, &source,
                                           nullptr, &out, &flags, nullptr, &delegated);
  FContext = ctx;
  if (out.length) OutToken.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
  gss_release_buffer(&minor, &out);
  // The initiator's name and the owner of any delegated credential are recorded whenever the
  // library returns them, also on a failing step.
  if (source != GSS_C_NO_NAME) {
    FInitiator = NameText(source);
    gss_release_name(&minor, &source);
  }
  if (delegated != GSS_C_NO_CREDENTIAL) {
    gss_name_t owner = GSS_C_NO_NAME;
    if (!GSS_ERROR(gss_inquire_cred(&minor, delegated, &owner, nullptr, nullptr, nullptr))) {
      FDelegated = NameText(owner);
      gss_release_name(&minor, &owner);
    }
    gss_release_cred(&minor, &delegated);
  }
  // On failure, Flags and Established keep the values of the last good step, and LastError gets
  // the text of the major and minor status.
  if (GSS_ERROR(major)) {
    FError = KvGSSStatusText(TKvGSSStatus{major, minor});
    return major;
  }
  FFlags = flags;
  // Established is true only for GSS_S_COMPLETE. A continue status leaves it false, and OutToken
  // must then reach the initiator.
  FEstablished = major == GSS_S_COMPLETE;
  return major;
}

uint32_t TKvTestGSSAcceptor::GetMIC(const ByteArray& Data, ByteArray& MIC) {
  OM_uint32 minor = 0;
  gss_buffer_desc in{Data.size(), const_cast<uint8_t*>(Data.data())}, out = GSS_C_EMPTY_BUFFER;
  // Uses the context built by Step. Before one exists, the call fails and its major status is
  // returned as is.
  OM_uint32 major = gss_get_mic(&minor, static_cast<gss_ctx_id_t>(FContext), GSS_C_QOP_DEFAULT, &in, &out);
  MIC.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
  gss_release_buffer(&minor, &out);
  return major;
}

uint32_t TKvTestGSSAcceptor::VerifyMIC(const ByteArray& Data, const ByteArray& MIC) {
  OM_uint32 minor = 0;
  gss_buffer_desc in{Data.size(), const_cast<uint8_t*>(Data.data())};
  gss_buffer_desc mic{MIC.size(), const_cast<uint8_t*>(MIC.data())};
  OM_uint32 major = gss_verify_mic(&minor, static_cast<gss_ctx_id_t>(FContext), &in, &mic, nullptr);
  if (GSS_ERROR(major)) FError = KvGSSStatusText(TKvGSSStatus{major, minor});
  return major;
}

/*
 * Starts local proxy servers for the tests: an ssh SOCKS forward through a TKvSshdPeer,
 * microsocks, tinyproxy and squid. Each Start picks a free port, writes any configuration the
 * proxy needs into its folder and launches it, trying a new port up to five times when the port
 * was taken. Setters such as SetCredentials, SetBasicAuth and SetAuth must come before Start,
 * because their values go into the command line or configuration. Squid also gets its own service
 * name, so its destructor can remove the shared memory it leaves.
 */
#include "tests/peers/KvProxyPeers.h"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>

void TKvSshSocksPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = KvFreePort();
    // -E sends ssh's messages to the log, and -vv makes ssh write the "Local forwarding listening"
    // line waited for. With ExitOnForwardFailure, ssh ends when -D cannot bind, and the retry
    // pattern catches that.
    std::vector<std::string> argv = KvSshCommand(
        FSshd.Port(), FSshd.Account().User,
        {"-N", "-vv", "-E", FLogFile, "-i", FSshd.ClientKeyFile(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
         "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no", "-o", "ExitOnForwardFailure=yes",
         "-D", "127.0.0.1:" + std::to_string(FPort)});
    if (LaunchAndWait(argv, "Local forwarding listening on 127\\.0\\.0\\.1 port [0-9]+",
                      "Address already in use|Could not request local forwarding", TimeoutMs))
      return;
  }
  FailStart("no free port found");
}

TKvMicrosocksPeer& TKvMicrosocksPeer::SetCredentials(const std::string& User, const std::string& Password) {
  FUser = User;
  FPassword = Password;
  return *this;
}

void TKvMicrosocksPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  // microsocks logs nothing when it is ready: wait until it accepts connections.
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = KvFreePort();
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(FPort)};
    // Without a user, microsocks is started with no credentials on its command line.
    if (!FUser.empty()) argv.insert(argv.end(), {"-u", FUser, "-P", FPassword});
    FProcess.Start(argv, FLogFile);
    if (KvWaitForListening(FPort, TimeoutMs, &FProcess)) return;
    // A process that ended is taken to have lost the port, and the loop tries another. One still
    // running but not listening is a failure.
    bool ended = !FProcess.Running();
    FProcess.Stop();
    if (!ended) FailStart("not listening in time");
  }
  FailStart("no free port found");
}

TKvTinyproxyPeer& TKvTinyproxyPeer::SetBasicAuth(const std::string& User, const std::string& Password) {
  FUser = User;
  FPassword = Password;
  return *this;
}

void TKvTinyproxyPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = KvFreePort();
    std::string conf = "Port " + std::to_string(FPort) +
                       "\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\nAllow 127.0.0.1\nLogLevel Info\n"
                       "DisableViaHeader Yes\nLogFile \"" + FLogFile + "\"\n";
    // BasicAuth is added only when a user was set.
    if (!FUser.empty()) conf += "BasicAuth " + FUser + " " + FPassword + "\n";
    KvWriteFile(FDir.File("tinyproxy.conf"), conf, 0600);
    // -d keeps tinyproxy in the foreground, so its process is the one watched.
    if (LaunchAndWait({"/usr/bin/tinyproxy", "-d", "-c", FDir.File("tinyproxy.conf")},
                      "Starting main loop\\. Accepting connections\\.",
                      "Address already in use|Could not create listening sockets|Unable to listen", TimeoutMs))
      return;
  }
  FailStart("no free port found");
}

TKvSquidPeer::~TKvSquidPeer() {
  Stop();
  // A squid that had to be killed leaves its segments behind.
  if (FService.empty()) return;
  // Names follow the pattern <service>-cf__<segment>.shm in /dev/shm. Nothing is removed when
  // Start never set a service name.
  for (const char* segment : {"metadata", "queues", "readers"})
    unlink(("/dev/shm/" + FService + "-cf__" + segment + ".shm").c_str());
}

TKvSquidPeer& TKvSquidPeer::SetAuth(TKvWebTunnelAuthentication Scheme, const std::string& User,
                                    const std::string& Password) {
  FScheme = Scheme;
  FUser = User;
  FPassword = Password;
  return *this;
}

TKvSquidPeer& TKvSquidPeer::SetPersistentConnections(bool On) {
  FPersistent = On;
  return *this;
}

std::vector<std::string> TKvSquidPeer::AccessLog(const std::string& Regex) const {
  return KvGrepLines(KvReadFile(FDir.File("access.log")), std::regex(Regex));
}

bool TKvSquidPeer::WaitForAccess(const std::string& Regex, int TimeoutMs) {
  return KvWaitForFileMatch(FDir.File("access.log"), std::regex(Regex, std::regex::multiline), TimeoutMs, &FProcess);
}

void TKvSquidPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  const std::string dir = FDir.Path();
  // Started as root, squid and its helpers run as the proxy account: they
  // write their logs into the folder and read the password files.
  passwd* pw = geteuid() == 0 ? getpwnam("proxy") : nullptr;
  auto own = [&](const std::string& Path) {
    if (pw && chown(Path.c_str(), pw->pw_uid, pw->pw_gid) != 0) FailStart("cannot give " + Path + " to proxy");
  };
  own(dir);
  std::string auth;
  const std::string helpers = " children 2 startup=1 idle=1\n";
  if (FScheme == wtaBasic) {
    // openssl prints an APR1 hash followed by a newline, which is stripped before the hash goes
    // into the password file.
    std::string hash = KvRunChecked({"/usr/bin/openssl", "passwd", "-apr1", FPassword});
    hash.erase(hash.find_last_not_of("\r\n") + 1);
    KvWriteFile(FDir.File("basic.pw"), FUser + ":" + hash + "\n", 0600);
    own(FDir.File("basic.pw"));
    auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + FDir.File("basic.pw") +
           "\nauth_param basic realm kvtest\nauth_param basic" + helpers;
  } else if (FScheme == wtaDigest) {
    // The plain form, "user:password".
    KvWriteFile(FDir.File("digest.pw"), FUser + ":" + FPassword + "\n", 0600);
    own(FDir.File("digest.pw"));
    auth = "auth_param digest program /usr/lib/squid/digest_file_auth " + FDir.File("digest.pw") +
           "\nauth_param digest realm kvtest\nauth_param digest" + helpers;
  } else if (FScheme == wtaNTLM) {
    auth = "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth -d\nauth_param ntlm" + helpers +
           "auth_param ntlm keep_alive on\n";
  }
  std::string access;
  if (FScheme == wtaNTLM) {
    // The helper reports the name it read with a domain and, at times, a
    // letter more ("c\clinicw" for "clinic"): match the name inside it.
    access = "acl authed proxy_auth_regex -i " + FUser + "\n";
  } else if (FScheme != wtaNoAuthentication) {
    access = "acl authed proxy_auth REQUIRED\n";
  }
  // An auth ACL last on a deny line makes the refusal a 407.
  if (!access.empty()) access += "http_access deny !authed\n";
  // Squid applies http_access lines in order, so the authentication check comes before the port 9
  // refusal and the final allow.
  access += "acl forbidden port 9\nhttp_access deny forbidden\nhttp_access allow all\n";
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = KvFreePort();
    std::string conf;
    for (const std::string& line : {
             "http_port 127.0.0.1:" + std::to_string(FPort),
             std::string("pid_filename none"),
             std::string("cache_effective_user proxy"),
             "cache_log " + FDir.File("cache.log"),
             std::string("logformat kvtest %Ss/%03>Hs %rm %ru %un %{X-Kv-Test}>h %>p"),
             "access_log stdio:" + FDir.File("access.log") + " kvtest",
             std::string("buffered_logs off"),
             std::string("cache deny all"),
             std::string("cache_mem 8 MB"),
             "coredump_dir " + dir,
             std::string("netdb_filename none"),
             std::string("pinger_enable off"),
             std::string("logfile_rotate 0"),
             std::string("max_filedescriptors 1024"),
             std::string("shutdown_lifetime 0 seconds"),
             std::string("visible_hostname kvtest"),
             std::string("client_persistent_connections ") + (FPersistent ? "on" : "off"),
         })
      conf += line + "\n";
    conf += auth + access;
    KvWriteFile(FDir.File("squid.conf"), conf, 0644);
    // The service name prefixes squid's shared memory segments: one of its
    // own, apart from a system squid's and another test's.
    FService = "kvsquid" + std::to_string(FPort);
    // FService is set before each launch, so the destructor removes the segments of the last
    // attempt. -N keeps squid in the foreground.
    if (LaunchAndWait({"/usr/sbin/squid", "-N", "-n", FService, "-d", "1", "-f", FDir.File("squid.conf")},
                      "Accepting HTTP Socket connections at .*local=127\\.0\\.0\\.1:" + std::to_string(FPort),
                      "Address already in use", TimeoutMs))
      return;
  }
  FailStart("no free port found");
}

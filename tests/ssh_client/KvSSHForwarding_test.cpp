// The forwarding component's settings: defaults, coupled properties, tunnel
// 0, removal notices, misuse errors, and the copy of the settings into a
// real client.
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHForwarding.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/forwarding/KvSSHLocalPortForwardingSession.h"
#include "ssh_client/forwarding/KvSSHLocalTunnelState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the local port forwarding component without a live server. It covers the values right
// after construction, properties that switch each other off, and the tunnel-0 shortcut properties
// that create a first tunnel on demand. It also covers pointers cleared when a linked component is
// destroyed, the errors raised by misuse, and KvSSHCopyForwardingSettings, which writes the
// component's settings into a TKvSSHClient. Each test builds its own component on the stack, so no
// state carries from one test to the next. The last tests drive a forwarded connection's byte
// queues, both directly and through a session that is never started, where the intercept's default
// handlers move the data.
TEST(SSHForwardingSettings, DefaultsAfterCreate) {
  TKvSSHLocalPortForwarding f;
  // Every value is widened to long long so that bools, enums and integers can share one table, and
  // Name identifies the row when a comparison fails.
  struct TRow {
    const char* Name;
    long long Actual, Expected;
  };
  const TRow rows[] = {
      {"Port", f.Port(), 22},
      {"UseIPv6", f.UseIPv6(), false},
      {"Versions has SSH2", f.Versions().Contains(kvSSH2), true},
      {"Versions has SSH1", f.Versions().Contains(kvSSH1), false},
      {"AuthenticationTypes", f.AuthenticationTypes(), 22},
      {"AuthAttempts", f.AuthAttempts(), 1},
      {"SSHAuthOrder", f.SSHAuthOrder(), aoDefault},
      {"RequestPasswordChange", f.RequestPasswordChange(), false},
      {"CertAuthMode", f.CertAuthMode(), camAuto},
      {"GSSDelegateCredentials", f.GSSDelegateCredentials(), false},
      {"CompressionLevel", f.CompressionLevel(), 0},
      {"ForceCompression", f.ForceCompression(), false},
      {"AutoAdjustCiphers", f.AutoAdjustCiphers(), false},
      {"ObfuscateHandshake", f.ObfuscateHandshake(), false},
      {"SocketTimeout", f.SocketTimeout(), 0},
      {"SessionTimeout", f.SessionTimeout(), 0},
      {"KeepAlivePeriod", f.KeepAlivePeriod(), 0},
      {"GlobalKeepAlivePeriod", f.GlobalKeepAlivePeriod(), 0},
      {"InactivityPeriod", f.InactivityPeriod(), 0},
      {"UseSocks", f.UseSocks(), false},
      {"SocksPort", f.SocksPort(), 1080},
      {"SocksVersion", f.SocksVersion(), kvSocks5},
      {"SocksAuthentication", f.SocksAuthentication(), saNoAuthentication},
      {"SocksResolveAddress", f.SocksResolveAddress(), false},
      {"SocksUseIPv6", f.SocksUseIPv6(), false},
      {"UseWebTunneling", f.UseWebTunneling(), false},
      {"WebTunnelPort", f.WebTunnelPort(), 0},
      {"WebTunnelAuthentication", f.WebTunnelAuthentication(), wtaNoAuthentication},
      {"SynchronizeGUI", f.SynchronizeGUI(), true},
      {"Priority", f.Priority(), sfpNormal},
      {"AutoAdjustPriority", f.AutoAdjustPriority(), true},
      {"CloseIfNoActiveTunnels", f.CloseIfNoActiveTunnels(), true},
      {"FlushCachedDataOnClose", f.FlushCachedDataOnClose(), true},
      {"EstablishShellChannel", f.EstablishShellChannel(), false},
      {"IncomingSpeedLimit", f.IncomingSpeedLimit(), 0},
      {"OutgoingSpeedLimit", f.OutgoingSpeedLimit(), 0},
      {"UseUTF8", f.UseUTF8(), false},
      {"DefaultWindowSize", f.DefaultWindowSize(), 2048000},
      {"MinWindowSize", f.MinWindowSize(), 2048},
      {"MaxSSHPacketSize", f.MaxSSHPacketSize(), 262144},
      {"ReportRealClientLocationToServer", f.ReportRealClientLocationToServer(), false},
      {"Active", f.Active(), false},
      {"TunnelCount", f.TunnelCount(), 0},
  };
  // Streaming the row name into the failure message tells which of the many rows broke without a
  // separate assertion per property.
  for (const TRow& r : rows) EXPECT_EQ(r.Actual, r.Expected) << r.Name;
  EXPECT_EQ(f.SoftwareName(), "Kovra.9");
  // Each of these string properties starts empty; they are collected into one list so a single
  // loop can check them all.
  for (const std::string& s : {f.Address(), f.Username(), f.Password(), f.ClientHostname(), f.ClientUsername(),
                               f.GSSHostName(), f.ObfuscationPassword(), f.SocksServer(), f.SocksUserCode(),
                               f.SocksPassword(), f.WebTunnelAddress(), f.WebTunnelUserId(), f.WebTunnelPassword()})
    EXPECT_EQ(s, "");
  EXPECT_TRUE(f.WebTunnelRequestHeaders().empty());
  EXPECT_EQ(f.KeyStorage(), nullptr);
  EXPECT_EQ(f.TrustedKeys(), nullptr);
  EXPECT_EQ(f.CryptoProviderManager(), nullptr);
  EXPECT_EQ(f.PortKnock(), nullptr);
  EXPECT_EQ(f.Intercept(), nullptr);
  EXPECT_EQ(f.GSSMechanism(), nullptr);
  EXPECT_EQ(f.Dispatcher(), nullptr);
  EXPECT_EQ(f.ServerSoftwareName(), "");
  // Before any connection exists, the negotiated key exchange reads -1.
  EXPECT_EQ(f.NegotiatedAlgorithms().Kex, -1);
}

TEST(SSHForwardingSettings, AlgorithmSwitchesAfterCreate) {
  TKvSSHLocalPortForwarding f;
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i) {
    // Every cipher starts enabled except the none cipher, and every cipher priority starts at 0.
    EXPECT_EQ(f.EncryptionAlgorithms(i), i != SSH_EA_NONE) << "cipher " << i;
    EXPECT_EQ(f.EncryptionAlgorithmPriorities(i), 0);
  }
  for (int i = 0; i < SSH_MAC_COUNT; ++i) {
    EXPECT_EQ(f.MacAlgorithms(i), i != SSH_MA_NONE) << "mac " << i;
    EXPECT_EQ(f.MacAlgorithmPriorities(i), 0);
  }
  for (int i = 0; i < SSH_COMPRESSION_COUNT; ++i) EXPECT_TRUE(f.CompressionAlgorithms(i));
  for (int i = 0; i < SSH_HOSTKEY_COUNT; ++i) EXPECT_TRUE(f.PublicKeyAlgorithms(i));
  for (int i = 0; i < SSH_KEX_COUNT; ++i) {
    // Only key exchange indices 0 through 3 are enabled by default; every later index starts off.
    EXPECT_EQ(f.KexAlgorithms(i), i <= 3) << "kex " << i;
    EXPECT_EQ(f.KexAlgorithmPriorities(i), 0);
  }
  // The checked auth types are the single-bit values 1 to 128, and each starts with priority 0.
  for (int type : {1, 2, 4, 8, 16, 32, 64, 128}) EXPECT_EQ(f.AuthTypePriority(type), 0);
}

TEST(SSHForwardingSettings, CoupledProperties) {
  TKvSSHLocalPortForwarding f;
  f.SetUseSocks(true);
  // Turning web tunneling on switches SOCKS off, and the second SetUseSocks below switches web
  // tunneling off again, so at most one of the two is on after either setter.
  f.SetUseWebTunneling(true);
  EXPECT_TRUE(f.UseWebTunneling());
  EXPECT_FALSE(f.UseSocks());
  f.SetUseSocks(true);
  EXPECT_TRUE(f.UseSocks());
  EXPECT_FALSE(f.UseWebTunneling());
  // Clearing one leaves the other alone.
  f.SetUseWebTunneling(false);
  EXPECT_TRUE(f.UseSocks());

  // SocketTimeout changes only a value that is not negative.
  f.SetSocketTimeout(10000);
  EXPECT_EQ(f.SocketTimeout(), 10000);
  f.SetSocketTimeout(-1);
  EXPECT_EQ(f.SocketTimeout(), -1);
  // Worked case: 10000 is accepted, then -1 is accepted, but 5000 is then ignored because the
  // current value -1 is negative, so the timeout stays -1.
  f.SetSocketTimeout(5000);
  EXPECT_EQ(f.SocketTimeout(), -1);
}

TEST(SSHForwardingSettings, TunnelZeroPropertiesCreateTheFirstTunnel) {
  {
    TKvSSHLocalPortForwarding f;
    // A fresh component has no tunnels, yet reading DestHost creates tunnel 0, so TunnelCount
    // becomes 1 here while the defaults test saw 0.
    EXPECT_EQ(f.DestHost(), "");
    EXPECT_EQ(f.TunnelCount(), 1);
    TKvSSHForwardingTunnel* t = f.Tunnels(0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->Enabled);
    EXPECT_EQ(t->Owner(), &f);
    // These reads and the buffer and cache defaults all come from the same tunnel 0; the count is
    // checked again afterward to show that no further tunnel was created.
    EXPECT_EQ(f.SocketReadBufSize(), 524288);
    EXPECT_EQ(f.SocketWriteBufSize(), 524288);
    EXPECT_EQ(f.MaxCacheSize(), 1048576);
    EXPECT_EQ(f.ForwardedPort(), 0);
    EXPECT_FALSE(f.UseDynamicForwarding());
    EXPECT_EQ(f.TunnelCount(), 1);
  }
  {
    TKvSSHLocalPortForwarding f;
    // The tunnel-0 setters also create the first tunnel if needed and write straight into its
    // fields, as the Tunnels(0) checks confirm.
    f.SetForwardedPort(5001);
    f.SetDestHost("lumo.example");
    f.SetDestPort(3389);
    f.SetForwardedUseIPv6(true);
    ASSERT_EQ(f.TunnelCount(), 1);
    EXPECT_EQ(f.Tunnels(0)->ForwardedPort, 5001);
    EXPECT_EQ(f.Tunnels(0)->DestHost, "lumo.example");
    EXPECT_EQ(f.Tunnels(0)->DestPort, 3389);
    EXPECT_TRUE(f.Tunnels(0)->ForwardedUseIPv6);
    TKvSSHForwardingTunnel* second = f.AddTunnel();
    second->ForwardedPort = 6000;
    EXPECT_EQ(f.TunnelCount(), 2);
    EXPECT_EQ(f.ForwardedPort(), 5001);  // still tunnel 0
    // Removing index 0 shifts the second tunnel down, so the tunnel-0 shortcut now reads that
    // tunnel's port, 6000.
    f.RemoveTunnel(0);
    EXPECT_EQ(f.TunnelCount(), 1);
    EXPECT_EQ(f.ForwardedPort(), 6000);
    // An index past the last tunnel throws std::out_of_range instead of being ignored.
    EXPECT_THROW(f.RemoveTunnel(5), std::out_of_range);
    f.ClearTunnels();
    EXPECT_EQ(f.TunnelCount(), 0);
    // After ClearTunnels, Tunnels(0) returns nullptr; unlike the shortcut properties, the indexed
    // accessor does not create a tunnel.
    EXPECT_EQ(f.Tunnels(0), nullptr);
  }
}

TEST(SSHForwardingSettings, TunnelStateMatchingAndListenAddress) {
  TKvSSHLocalPortForwarding f;
  TKvSSHForwardingTunnel* t = f.AddTunnel();
  t->ForwardedPort = 5001;
  t->DestHost = "10.0.0.5";
  t->DestPort = 3389;
  TKvSSHLocalTunnelState s;
  // Assign records the tunnel pointer together with a copy of its addressing fields, which Matches
  // later compares against the tunnel's current values.
  s.Assign(t);
  EXPECT_EQ(s.Tunnel, t);
  EXPECT_TRUE(s.Matches(t));
  // An empty forwarded host listens on loopback, never on every address.
  EXPECT_EQ(s.ListenHost(), "127.0.0.1");
  // The listen host follows the IPv6 flag only after a new Assign, which switches the loopback
  // address to ::1.
  t->ForwardedUseIPv6 = true;
  s.Assign(t);
  EXPECT_EQ(s.ListenHost(), "::1");
  t->ForwardedHost = "0.0.0.0";
  EXPECT_FALSE(s.Matches(t));  // host compared exactly
  s.Assign(t);
  EXPECT_EQ(s.ListenHost(), "0.0.0.0");
  // Changing the destination port also breaks the match, and a null tunnel never matches.
  t->DestPort = 3390;
  EXPECT_FALSE(s.Matches(t));
  EXPECT_FALSE(s.Matches(nullptr));
}

TEST(SSHForwardingSettings, RemovedComponentsAreDropped) {
  TKvSSHLocalPortForwarding f;
  auto keys = std::make_unique<TKvSSHMemoryKeyStorage>();
  auto trusted = std::make_unique<TKvSSHMemoryKeyStorage>();
  auto intercept = std::make_unique<TKvSSHForwardingIntercept>();
  auto knock = std::make_unique<TKvPortKnock>();
  f.SetKeyStorage(keys.get());
  f.SetTrustedKeys(keys.get());  // one storage in two roles
  f.SetIntercept(intercept.get());
  f.SetPortKnock(knock.get());
  // Replacing the trusted keys must not cut the link that KeyStorage needs.
  f.SetTrustedKeys(trusted.get());
  // Destroying the storage clears KeyStorage even though the same object had earlier been the
  // trusted keys, while TrustedKeys, already replaced, still points at its new storage.
  keys.reset();
  EXPECT_EQ(f.KeyStorage(), nullptr);
  EXPECT_EQ(f.TrustedKeys(), trusted.get());
  // Each destroyed object clears only the component pointer that still refers to it.
  trusted.reset();
  intercept.reset();
  knock.reset();
  EXPECT_EQ(f.TrustedKeys(), nullptr);
  EXPECT_EQ(f.Intercept(), nullptr);
  EXPECT_EQ(f.PortKnock(), nullptr);
}

TEST(SSHForwardingMisuse, OpenWithoutKeyValidationAndClosedTunnel) {
  TKvSSHLocalPortForwarding f;
  try {
    // With no key check configured, Open throws before the component becomes active.
    f.Open();
    FAIL() << "Open without a key check";
  } catch (const EKvSSHForwardingError& e) {
    EXPECT_STREQ(e.what(),
                 "Key validation handler is not assigned. Please handle the OnKeyValidate event and implement "
                 "proper certificate key code there.");
  }
  // A failed Open leaves the component inactive.
  EXPECT_FALSE(f.Active());
  f.SetForwardedPort(5001);
  try {
    // A tunnel of an inactive component has no connection to close, so Close on it throws instead
    // of doing nothing.
    f.Tunnels(0)->Close();
    FAIL() << "Close of a tunnel of a closed component";
  } catch (const EKvSSHForwardingError& e) {
    EXPECT_STREQ(e.what(), "SSH connection not found");
  }
  // Closing a closed component does nothing.
  f.Close();
  EXPECT_FALSE(f.Active());
}

TEST(SSHForwardingMisuse, TrustedKeysAloneAllowOpen) {
  // No transport in this build: the worker reports the connection failure
  // (24577) and closes, which Close delivers on this thread.
  TKvSSHLocalPortForwarding f;
  TKvSSHMemoryKeyStorage trusted;
  f.SetTrustedKeys(&trusted);
  std::vector<std::string> seen;
  // OnError receives the component itself and the numeric code; the vector records the order of
  // the events.
  f.OnError = [&](TKvSSHCustomForwarding* s, int code) {
    EXPECT_EQ(s, &f);
    seen.push_back("error " + std::to_string(code));
  };
  // By the time OnClose runs, the component already reports itself inactive.
  f.OnClose = [&](TKvSSHCustomForwarding* s) {
    EXPECT_FALSE(s->Active());
    seen.push_back("close");
  };
  f.Open();
  f.Close();
  // The error is delivered before the close, and nothing else is reported.
  EXPECT_EQ(seen, (std::vector<std::string>{"error 24577", "close"}));
  EXPECT_FALSE(f.Active());
}

// ---- The copy of the settings into a client ----

TEST(SSHForwardingSettingsCopy, DefaultsReachTheClient) {
  TKvSSHLocalPortForwarding f;
  TKvSSHClient c;
  // The client's own defaults for these two settings are true, so reading false after the copy
  // proves that the copy overwrote them.
  ASSERT_TRUE(c.UseUTF8());
  ASSERT_TRUE(c.AutoAdjustCiphers());
  KvSSHCopyForwardingSettings(f, c);
  // All priorities 0: the tables' own order, the client's profile 2.
  TKvSSHClient profile2;
  // A second client with profile 2 applied supplies the expected cipher priorities, since the
  // component's zero priorities leave the client on that profile.
  profile2.ApplyPriorityProfile(2);
  for (int i = 0; i < SSH_CIPHER_COUNT; ++i) {
    EXPECT_EQ(c.EncryptionAlgorithmPriorities(i), profile2.EncryptionAlgorithmPriorities(i));
    EXPECT_EQ(c.EncryptionAlgorithms(i), i != SSH_EA_NONE) << "cipher " << i;
  }
  for (int i = 0; i < SSH_MAC_COUNT; ++i) {
    // MAC, key exchange, host key and compression priorities all stay 0 after the copy.
    EXPECT_EQ(c.MacAlgorithmPriorities(i), 0);
    EXPECT_EQ(c.MacAlgorithms(i), i != SSH_MA_NONE) << "mac " << i;
  }
  for (int i = 0; i < SSH_KEX_COUNT; ++i) {
    EXPECT_EQ(c.KexAlgorithms(i), i <= 3);
    EXPECT_EQ(c.KexAlgorithmPriorities(i), 0);
  }
  for (int i = 0; i < SSH_HOSTKEY_COUNT; ++i) EXPECT_EQ(c.PublicKeyAlgorithmPriorities(i), 0);
  for (int i = 0; i < SSH_COMPRESSION_COUNT; ++i) EXPECT_EQ(c.CompressionAlgorithmPriorities(i), 0);
  EXPECT_FALSE(c.UseUTF8());
  EXPECT_FALSE(c.AutoAdjustCiphers());
  EXPECT_EQ(c.CompressionLevel(), 0);
  EXPECT_EQ(c.Versions(), TSSHVersions{kvSSH2});
  EXPECT_EQ(c.SoftwareName(), "Kovra.9");
  EXPECT_EQ(c.AuthenticationTypes(), 22);
  // The client ends with this setting false even though the component's default is true.
  EXPECT_FALSE(c.CloseIfNoActiveTunnels());
}

TEST(SSHForwardingSettingsCopy, EverySettingReachesTheClient) {
  TKvSSHLocalPortForwarding f;
  TKvSSHMemoryKeyStorage keys, trusted;
  f.SetEncryptionAlgorithms(SSH_EA_NONE, true);  // the application asks for it
  f.SetEncryptionAlgorithms(5, false);
  f.SetEncryptionAlgorithmPriorities(7, 42);
  f.SetCompressionAlgorithms(1, false);
  f.SetCompressionAlgorithmPriorities(2, 3);
  f.SetPublicKeyAlgorithms(4, false);
  f.SetPublicKeyAlgorithmPriorities(6, 9);
  // Key exchange index 10 is off by default, so enabling it and giving it a priority shows that
  // the copy carries non-default values too.
  f.SetKexAlgorithms(10, true);
  f.SetKexAlgorithmPriorities(10, 77);
  f.SetMacAlgorithms(0, false);
  f.SetMacAlgorithmPriorities(2, 5);
  f.SetKeyStorage(&keys);
  f.SetTrustedKeys(&trusted);
  f.SetAuthenticationTypes(20);
  f.SetVersions({kvSSH1, kvSSH2});
  f.SetClientUsername("cu");
  f.SetClientHostname("ch");
  f.SetUsername("u123");
  f.SetPassword("secret");
  f.SetSoftwareName("Kovra.SSHKit.7");
  f.SetForceCompression(true);
  f.SetCompressionLevel(9);
  f.SetAutoAdjustCiphers(true);
  f.SetCloseIfNoActiveTunnels(true);
  f.SetUseUTF8(true);
  f.SetRequestPasswordChange(true);
  f.SetAuthAttempts(3);
  f.SetSSHAuthOrder(aoKbdIntLast);
  f.SetDefaultWindowSize(100000);
  f.SetMinWindowSize(4096);
  f.SetMaxSSHPacketSize(32768);
  f.SetCertAuthMode(camTectia);
  f.SetObfuscateHandshake(true);
  f.SetObfuscationPassword("knock");

  TKvSSHClient c;
  // Each setting changed above is then read back from the client, including both storage pointers.
  KvSSHCopyForwardingSettings(f, c);
  EXPECT_TRUE(c.EncryptionAlgorithms(SSH_EA_NONE));
  EXPECT_FALSE(c.EncryptionAlgorithms(5));
  EXPECT_EQ(c.EncryptionAlgorithmPriorities(7), 42);
  EXPECT_FALSE(c.CompressionAlgorithms(1));
  EXPECT_EQ(c.CompressionAlgorithmPriorities(2), 3);
  EXPECT_FALSE(c.PublicKeyAlgorithms(4));
  EXPECT_EQ(c.PublicKeyAlgorithmPriorities(6), 9);
  EXPECT_TRUE(c.KexAlgorithms(10));
  EXPECT_EQ(c.KexAlgorithmPriorities(10), 77);
  EXPECT_FALSE(c.MacAlgorithms(0));
  EXPECT_EQ(c.MacAlgorithmPriorities(2), 5);
  EXPECT_EQ(c.KeyStorage(), &keys);
  EXPECT_EQ(c.TrustedKeys(), &trusted);
  EXPECT_EQ(c.AuthenticationTypes(), 20);
  EXPECT_EQ(c.Versions(), (TSSHVersions{kvSSH1, kvSSH2}));
  EXPECT_EQ(c.ClientUserName(), "cu");
  EXPECT_EQ(c.ClientHostName(), "ch");
  EXPECT_EQ(c.UserName(), "u123");
  EXPECT_EQ(c.Password(), "secret");
  EXPECT_EQ(c.SoftwareName(), "Kovra.SSHKit.7");
  EXPECT_TRUE(c.ForceCompression());
  EXPECT_EQ(c.CompressionLevel(), 9);
  EXPECT_TRUE(c.AutoAdjustCiphers());
  EXPECT_FALSE(c.CloseIfNoActiveTunnels());  // whatever the component holds
  EXPECT_TRUE(c.UseUTF8());
  EXPECT_TRUE(c.RequestPasswordChange());
  EXPECT_EQ(c.AuthAttempts(), 3);
  EXPECT_EQ(c.SSHAuthOrder(), aoKbdIntLast);
  EXPECT_EQ(c.DefaultWindowSize(), 100000);
  EXPECT_EQ(c.MinWindowSize(), 4096);
  EXPECT_EQ(c.MaxSSHPacketSize(), 32768);
  EXPECT_EQ(c.CertAuthMode(), camTectia);
  EXPECT_TRUE(c.ObfuscateHandshake());
  EXPECT_EQ(c.ObfuscationPassword(), "knock");
  // No auth type priority was set on the component, and each of these types reads 0 on the client.
  for (int type : {2, 4, 8, 16}) EXPECT_EQ(c.GetAuthTypePriority(type), 0);
}

// ---- Queues of a connection ----

TEST(SSHForwardedConnectionQueues, BytesComeOutInOrderAcrossChunks) {
  TKvByteQueue q;
  std::vector<uint8_t> in(1000);
  // The pattern i * 7 wraps at 256, so almost every neighbouring byte differs, and a reordered or
  // duplicated chunk would show up.
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7);
  q.Append(in.data(), 10);
  // A zero-length append leaves the queue unchanged.
  q.Append(in.data() + 10, 0);
  q.Append(in.data() + 10, 590);
  q.Append(in.data() + 600, 400);
  EXPECT_EQ(q.Size(), 1000u);
  std::vector<uint8_t> out;
  uint8_t buf[333];
  // Reading in 333-byte pieces gives 333, 333, 333 and then 1, crossing the 10/590/400 append
  // boundaries; a return of 0 ends the loop.
  for (size_t n; (n = q.Take(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(q.Empty());
  // Taking from an empty queue returns 0 instead of failing.
  EXPECT_EQ(q.Take(buf, sizeof buf), 0u);
}

TEST(SSHForwardedConnectionQueues, InterceptDefaultsFillTheQueues) {
  TKvSSHLocalPortForwarding f;
  TKvSSHForwardingIntercept intercept;
  f.SetIntercept(&intercept);
  TKvSSHMemoryKeyStorage trusted;
  f.SetTrustedKeys(&trusted);
  // A connection object that is never started.
  TKvSSHLocalPortForwardingSession worker(&f);
  // The connection finds the component's intercept through the worker it was built with.
  TKvSSHForwardedConnection conn(&worker);
  EXPECT_EQ(conn.Intercept(), &intercept);
  EXPECT_EQ(conn.SocketState(), SSH_FWD_STATE_OPEN);
  EXPECT_EQ(conn.ChannelState(), SSH_FWD_STATE_OPENING);
  const uint8_t data[] = {1, 2, 3, 4, 5};
  conn.ChannelDataReceived(data, 5);  // through InterceptChannelData's default
  EXPECT_EQ(conn.SocketQueueSize(), 5u);
  // ReceivedFromChannel counts the bytes that arrived from the channel, here all 5.
  EXPECT_EQ(conn.ReceivedFromChannel(), 5);
  // The default socket-data handler queues the bytes toward the channel, the reverse direction.
  intercept.InterceptSocketData(&conn, data, 3);
  EXPECT_EQ(conn.ChannelQueueSize(), 3u);
  uint8_t out[8];
  // Asking for 8 bytes returns only the 5 queued, in order, so out[4] holds the last one.
  EXPECT_EQ(conn.TakeForSocket(out, 8), 5u);
  EXPECT_EQ(out[4], 5);
  EXPECT_TRUE(conn.SocketQueueEmpty());
  // A partial take leaves the remainder queued: 3 bytes minus 2 taken leaves 1.
  EXPECT_EQ(conn.TakeForChannel(out, 2), 2u);
  EXPECT_EQ(conn.ChannelQueueSize(), 1u);
  bool reject = true;
  // The default accept handler clears reject, so the connection is accepted.
  intercept.InterceptAccept(nullptr, reject);
  EXPECT_FALSE(reject);
}

}  // namespace

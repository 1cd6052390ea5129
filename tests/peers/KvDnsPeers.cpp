/*
 * Runs nsd as a local DNS server for resolver tests. Records queued by the Add, Tamper and Strip
 * calls are only stored until Start, so every such call has to come before it. Start makes a fresh
 * key-signing and zone-signing key, writes and signs the parent zone, then rewrites the signed
 * text to drop or falsify the chosen records. The unsigned child zone is written beside it, and
 * both files go through nsd-checkzone before nsd is launched on a free loopback port. The key
 * tags, the DS trust anchor and the raw zone-signing key bytes are kept so tests can compare
 * against them.
 */
#include "tests/peers/KvDnsPeers.h"

#include <sstream>
#include <stdexcept>

#include "platform/crypto/KvBase64.h"

namespace {

// Whitespace-only or empty input gives ""; otherwise both ends are cut, so " ab\n" becomes "ab".
std::string Trim(const std::string& S) {
  const size_t a = S.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return S.substr(a, S.find_last_not_of(" \t\r\n") - a + 1);
}

std::string Absolute(const std::string& Relative, const std::string& Origin) {
  // Origin ends with a dot, so the result is fully qualified: "ssh" with "kvdns.example." gives
  // "ssh.kvdns.example.", and "@" gives the origin itself.
  return Relative == "@" ? Origin : Relative + "." + Origin;
}

std::vector<std::string> Fields(const std::string& Line) {
  // Splits on any run of whitespace, so both tab-separated signed-zone lines and space-separated
  // key files parse; operator>> never yields an empty field.
  std::istringstream in(Line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The tag is the number after the last "+" of a key's base name.
int TagOf(const std::string& BaseName) { return std::stoi(BaseName.substr(BaseName.rfind('+') + 1)); }

}  // namespace

TKvNsdPeer::TKvNsdPeer() : TKvPeerServer("nsd") {}

std::string TKvNsdPeer::Name(const std::string& Relative) {
  std::string n = Absolute(Relative, Zone);
  // Drops the final dot of the absolute name, so Name("@") is "kvdns.example".
  return n.substr(0, n.size() - 1);
}

std::string TKvNsdPeer::PlainName(const std::string& Relative) {
  std::string n = Absolute(Relative, PlainZone);
  return n.substr(0, n.size() - 1);
}

TKvNsdPeer& TKvNsdPeer::AddRecord(const std::string& Name, const std::string& Type, const std::string& Data) {
  FRecords.push_back({Name, Type, Data});
  return *this;
}

TKvNsdPeer& TKvNsdPeer::TamperRecord(const std::string& Name, const std::string& Type, const std::string& Data) {
  FTampered.push_back({Name, Type, Data});
  return *this;
}

TKvNsdPeer& TKvNsdPeer::StripSignatures(const std::string& Name) {
  FStripped.push_back(Name);
  return *this;
}

TKvNsdPeer& TKvNsdPeer::AddPlainRecord(const std::string& Name, const std::string& Type, const std::string& Data) {
  FPlainRecords.push_back({Name, Type, Data});
  return *this;
}

TKvNsdPeer& TKvNsdPeer::AddTestRecords() {
  return AddRecord("ssh", "A", "127.0.0.1")
      .AddRecord("ssh", "AAAA", "::1")
      .AddRecord("alias", "CNAME", "ssh")
      .AddRecord("other", "A", "127.0.0.3")
      .AddRecord("bad", "A", "127.0.0.3")
      .TamperRecord("bad", "A", "127.0.0.1")
      .AddRecord("nosig", "A", "127.0.0.1")
      .StripSignatures("nosig")
      .AddPlainRecord("ssh", "A", "127.0.0.1");
}

std::string TKvNsdPeer::ZoneText(const std::string& Origin, const std::vector<TRecord>& Records,
                                 bool Delegation) const {
  std::string z = "$ORIGIN " + Origin + "\n$TTL 300\n";
  z += "@ IN SOA ns." + Origin + " admin." + Origin + " 1 3600 600 86400 300\n";
  z += "@ IN NS ns." + Origin + "\nns IN A 127.0.0.1\n";
  // The child zone is served here too; the parent proves it unsigned (no DS).
  if (Delegation) z += "plain IN NS ns.plain\nns.plain IN A 127.0.0.1\n";
  // Data is written verbatim, so a relative target such as the CNAME's "ssh" is completed by
  // $ORIGIN when the zone is parsed.
  for (const TRecord& r : Records) z += r.Name + " IN " + r.Type + " " + r.Data + "\n";
  return z;
}

void TKvNsdPeer::MakeKeys() {
  // Running ldns-keygen inside the peer directory puts its key files there; only the base name it
  // prints is kept.
  const std::string in = "cd '" + FDir.Path() + "' && ";
  FKsk = Trim(KvRunChecked({"/bin/sh", "-c", in + "ldns-keygen -a ECDSAP256SHA256 -k " + std::string(Zone)}));
  FZsk = Trim(KvRunChecked({"/bin/sh", "-c", in + "ldns-keygen -a ECDSAP256SHA256 " + std::string(Zone)}));
  // The tag is read from the file name rather than computed: a base name ending in "+4321" gives
  // 4321.
  FKskTag = TagOf(FKsk);
  FZskTag = TagOf(FZsk);
  FTrustAnchor = Trim(KvRunChecked({"/usr/bin/ldns-key2ds", "-n", "-2", FDir.File(FKsk + ".key")}));
  // "kvdns.example. IN DNSKEY 256 3 13 <base64> ;{id = ...}"
  std::vector<std::string> f = Fields(KvReadFile(FDir.File(FZsk + ".key")));
  std::string base64;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != "DNSKEY") continue;
    // Starts four fields after "DNSKEY" to skip flags, protocol and algorithm, and joins the
    // base64 pieces until the trailing ";" comment.
    for (size_t j = i + 4; j < f.size() && f[j][0] != ';'; ++j) base64 += f[j];
    break;
  }
  // An empty or undecodable key stops the start here, before any zone is signed with it.
  if (base64.empty() || !KvBase64Decode(base64, FZskKey)) FailStart("unreadable zone-signing key " + FZsk);
}

void TKvNsdPeer::SignZone() {
  const std::string zone = FDir.File("kvdns.example.zone");
  const std::string signedZone = FDir.File("kvdns.example.signed");
  KvWriteFile(zone, ZoneText(Zone, FRecords, true));
  // Both keys sign the zone; the tampering and stripping below work on this signed output, after
  // signing.
  KvRunChecked({"/usr/bin/ldns-signzone", "-o", Zone, "-f", signedZone, zone, FDir.File(FKsk), FDir.File(FZsk)});
  // "owner<TAB>ttl<TAB>IN<TAB>type<TAB>data"
  std::istringstream in(KvReadFile(signedZone));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = Fields(line);
    // Lines with fewer than five fields, such as blank lines, are copied unchanged.
    if (f.size() >= 5) {
      bool drop = false;
      // Every RRSIG owned by the stripped name is dropped, whatever type it covers.
      for (const std::string& s : FStripped) drop |= f[0] == Absolute(s, Zone) && f[3] == "RRSIG";
      if (drop) continue;
      for (const TRecord& t : FTampered) {
        // Owner and TTL are kept and only the data is replaced, so the existing RRSIG no longer
        // verifies; RRSIG lines never match here because their type field is "RRSIG".
        if (f[0] == Absolute(t.Name, Zone) && f[3] == t.Type) line = f[0] + "\t" + f[1] + "\tIN\t" + t.Type + "\t" + t.Data;
      }
    }
    out += line + "\n";
  }
  KvWriteFile(signedZone, out);
  KvWriteFile(FDir.File("plain.kvdns.example.zone"), ZoneText(PlainZone, FPlainRecords, false));
  // Both zone files are validated before nsd is launched.
  KvRunChecked({"/usr/sbin/nsd-checkzone", Zone, signedZone});
  KvRunChecked({"/usr/sbin/nsd-checkzone", PlainZone, FDir.File("plain.kvdns.example.zone")});
}

void TKvNsdPeer::Start(int TimeoutMs) {
  if (Running()) FailStart("already running");
  MakeKeys();
  SignZone();
  // The port from KvFreePort can be taken before nsd binds it; "Address already in use" in the log
  // ends that attempt, and a new port and configuration are tried, up to five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    FPort = KvFreePort();
    const std::string d = FDir.Path();
    // Empty username and chroot keep nsd running as the test user in the peer directory, where
    // every state file is also placed.
    std::string conf = "server:\n  ip-address: 127.0.0.1\n  port: " + std::to_string(FPort) +
                       "\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" + d + "\"\n  database: \"\"\n" +
                       "  zonelistfile: \"" + d + "/zone.list\"\n  xfrdfile: \"" + d + "/xfrd.state\"\n" +
                       "  xfrdir: \"" + d + "\"\n  pidfile: \"" + d + "/nsd.pid\"\n  server-count: 1\n" +
                       "  verbosity: 2\nremote-control:\n  control-enable: no\n" +
                       "zone:\n  name: " + Zone + "\n  zonefile: kvdns.example.signed\n" +
                       "zone:\n  name: " + PlainZone + "\n  zonefile: plain.kvdns.example.zone\n";
    KvWriteFile(FDir.File("nsd.conf"), conf);
    // -d keeps nsd in the foreground so LaunchAndWait can watch its output for the started
    // message.
    if (LaunchAndWait({"/usr/sbin/nsd", "-d", "-c", FDir.File("nsd.conf")}, "nsd started", "Address already in use",
                      TimeoutMs))
      return;
  }
  FailStart("no free port found");
}

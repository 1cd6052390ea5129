// Algorithm negotiation: the offering order, the client's name-lists, the
// choice of each algorithm and the adjustment to old server software.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientSettings.h"
#include "ssh_client/KvSSHNegotiation.h"

// One candidate of the sort: an algorithm index and its priority.
struct TKvSSHCipherSortHelper {
  // Position in the algorithm table being sorted.
  int Index;
  int Priority;
};

namespace {

// Higher priority first; equal priorities compare equal (no tie-break), so
// the order of equal entries is the one this quicksort makes of them. The
// forwarding component gives every algorithm priority 0, which makes that
// order the offered one: keep the loop exactly as it is.
int Compare(const TKvSSHCipherSortHelper& A, int PivotPriority) {
  // Subtracting in 64 bits keeps extreme priorities from overflowing. Example: pivot 5 and
  // A.Priority 7 give -2, so -1, and A stays on the left, higher priorities first.
  int64_t d = int64_t(PivotPriority) - int64_t(A.Priority);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// A Hoare-style partition that recurses on the left part [L, J] and loops on the right part [I,
// R]. It is not stable.
void QuickSort(std::vector<TKvSSHCipherSortHelper>& Items, int L, int R) {
  int I, J;
  do {
    I = L;
    J = R;
    // The pivot priority is copied, so the swaps below cannot change it during the pass.
    const int pivot = Items[size_t((L + R) >> 1)].Priority;
    do {
      while (Compare(Items[size_t(I)], pivot) < 0) ++I;
      while (Compare(Items[size_t(J)], pivot) > 0) --J;
      if (I <= J) {
        std::swap(Items[size_t(I)], Items[size_t(J)]);
        ++I;
        --J;
      }
    } while (I <= J);
    if (L < J) QuickSort(Items, L, J);
    L = I;
  } while (I < R);
}

// Keeps only the indexes that are both enabled and available, then orders them by priority. The
// result is empty when none qualify.
template <int N, class TAvailable>
std::vector<int> SortedOrder(const TKvSSHAlgorithmSwitches<N>& Switches, TAvailable Available) {
  std::vector<TKvSSHCipherSortHelper> items;
  for (int i = 0; i < N; ++i)
    if (Switches.Enabled(i) && Available(i)) items.push_back({i, Switches.Priority(i)});
  // With fewer than two items there is nothing to order.
  if (items.size() > 1) QuickSort(items, 0, int(items.size()) - 1);
  std::vector<int> order;
  order.reserve(items.size());
  for (const auto& it : items) order.push_back(it.Index);
  return order;
}

// A server name-list split at ",", blanks around each name removed.
std::vector<std::string> SplitNameList(const std::string& List) {
  std::vector<std::string> names;
  size_t pos = 0;
  // The <= lets the text after the last comma be read. Empty and blank-only names are dropped, so
  // "a, b,,c," yields a, b, c, and an empty list yields nothing.
  while (pos <= List.size()) {
    size_t comma = List.find(',', pos);
    if (comma == std::string::npos) comma = List.size();
    size_t b = pos, e = comma;
    while (b < e && uint8_t(List[b]) <= ' ') ++b;
    while (e > b && uint8_t(List[e - 1]) <= ' ') --e;
    if (e > b) names.emplace_back(List.substr(b, e - b));
    pos = comma + 1;
  }
  return names;
}

// Joins names by ",", each name once.
class TNameList {
 public:
  // Empty names and repeats are ignored, so each name keeps its first position.
  void Add(const std::string& Name) {
    if (Name.empty() || std::find(FNames.begin(), FNames.end(), Name) != FNames.end()) return;
    FNames.push_back(Name);
  }
  std::string Text() const {
    std::string s;
    for (const auto& n : FNames) {
      if (!s.empty()) s += ',';
      s += n;
    }
    return s;
  }

 private:
  std::vector<std::string> FNames;
};

// A case-sensitive substring test, so a name matches wherever it occurs in the software string.
bool Contains(const std::string& Haystack, std::string_view Needle) {
  return Haystack.find(Needle) != std::string::npos;
}

// The MAC a cipher's tag takes the place of, -1 for a cipher with a MAC.
int CoupledMac(int Cipher) {
  switch (Cipher) {
    case SSH_EA_AES128_GCM:
    case SSH_EA_AES128_GCM_OPENSSH:
      return SSH_MA_AES128_GCM;
    case SSH_EA_AES256_GCM:
    case SSH_EA_AES256_GCM_OPENSSH:
      return SSH_MA_AES256_GCM;
    case SSH_EA_CHACHA20_POLY1305:
    case SSH_EA_CHACHA20_POLY1305_OPENSSH:
      return SSH_MA_CHACHA20_POLY1305;
    default:
      return -1;
  }
}

}  // namespace

// Both directions start from the same order; choose() may later cut each one separately.
void TKvSSHNegotiator::SortAlgorithms() {
  const TKvCryptoProviderManager* mgr = FContext.NegotiationSettings().CryptoProviderManager;
  const TKvSSHAlgorithmSettings& a = FContext.NegotiationSettings().Algorithms;
  // An exchange the libraries cannot compute would end the connection if
  // the server picked it.
  FKexOrder = SortedOrder(a.Kexes, [mgr](int i) { return IsKexAvailable(i, mgr); });
  FHostKeyOrder = SortedOrder(a.HostKeys, [mgr](int i) { return IsHostKeyAvailable(i, mgr); });
  FCipherOrderC2S = SortedOrder(a.Ciphers, [mgr](int i) { return IsCipherAvailable(i, mgr); });
  FCipherOrderS2C = FCipherOrderC2S;
  FMacOrderC2S = SortedOrder(a.Macs, [mgr](int i) { return IsMacAvailable(i, mgr); });
  FMacOrderS2C = FMacOrderC2S;
}

// Produces ten lists in KEXINIT order: key exchange, host key, ciphers and MACs for each
// direction, then compression twice. Indexes outside a table are skipped.
std::vector<std::string> TKvSSHNegotiator::BuildKexInitLists() const {
  const bool forceCompression = FContext.NegotiationSettings().ForceCompression;
  const TKvSSHAlgorithmSettings& a = FContext.NegotiationSettings().Algorithms;
  std::vector<std::string> lists;
  TNameList kex;
  for (int i : FKexOrder) {
    if (i < 0 || i >= SSH_KEX_COUNT) continue;
    if (SSHKexes[i].Kind == TSSHKexKind::GSSGroupExchange || SSHKexes[i].Kind == TSSHKexKind::GSSFixedGroup) {
      // A GSS-API exchange exists only with a mechanism to name in it.
      std::string suffix = FGSSNames ? FGSSNames->KexNameSuffix(i) : std::string();
      // A GSS-API kind without a suffix is left out of the list entirely.
      if (!suffix.empty()) kex.Add(std::string(SSHKexes[i].Name) + suffix);
    } else {
      kex.Add(SSHKexes[i].Name);
    }
  }
  lists.push_back(kex.Text());
  TNameList host;
  for (int i : FHostKeyOrder)
    if (i >= 0 && i < SSH_HOSTKEY_COUNT) host.Add(SSHHostKeys[i].Name);
  // "null" is appended after every real host key, so it comes last in preference.
  if (FGSSNames && FGSSNames->HasMechanismHash()) host.Add("null");
  lists.push_back(host.Text());
  for (const auto* order : {&FCipherOrderC2S, &FCipherOrderS2C}) {
    TNameList l;
    for (int i : *order)
      if (i >= 0 && i < SSH_CIPHER_COUNT) l.Add(SSHCiphers[i].Name);
    lists.push_back(l.Text());
  }
  for (const auto* order : {&FMacOrderC2S, &FMacOrderS2C}) {
    TNameList l;
    for (int i : *order)
      if (i >= 0 && i < SSH_MAC_COUNT) l.Add(SSHMacs[i].Name);
    lists.push_back(l.Text());
  }
  TNameList comp;
  for (int k = 0; k < SSH_COMPRESSION_COUNT; ++k) {
    // Table order normally, reversed under ForceCompression: with three entries, k = 0 gives i =
    // 2.
    int i = forceCompression ? SSH_COMPRESSION_COUNT - 1 - k : k;
    if (a.Compressions.Enabled(i)) comp.Add(SSHCompressions[i].Name);
  }
  lists.push_back(comp.Text());
  lists.push_back(comp.Text());
  return lists;
}

// Re-adjusts and re-sorts on every call, so the orders reflect the current settings and server.
// The results are written into FState.Negotiated one field at a time, so a failure leaves the
// fields chosen before it in place.
bool TKvSSHNegotiator::NegotiateAlgorithms(const std::vector<std::string>& ServerLists) {
  const TKvSSHClientSettings& settings = FContext.NegotiationSettings();
  const bool autoAdjust = settings.AutoAdjustCiphers;
  const bool forceCompression = settings.ForceCompression;
  if (autoAdjust) AdjustCiphersForServer();
  SortAlgorithms();
  const TKvSSHAlgorithmSettings& a = settings.Algorithms;
  TKvSSHNegotiated& out = FState.Negotiated;
  // A list the server did not send counts as empty, which makes that step fail.
  auto line = [&](size_t i) { return i < ServerLists.size() ? SplitNameList(ServerLists[i]) : std::vector<std::string>(); };
  auto fail = [&] {
    FContext.FailNegotiation(SSH_ERROR_UNSUPPORTED_CIPHER, SSHErrorText::UnsupportedCipher);
    return false;
  };
  // The client's order decides; with AutoAdjustCiphers the order is then
  // cut to what the server named.
  auto choose = [&](std::vector<int>& Order, const std::vector<int>& Named) {
    int chosen = -1;
    for (int i : Order)
      if (std::find(Named.begin(), Named.end(), i) != Named.end()) {
        chosen = i;
        break;
      }
    if (chosen >= 0 && autoAdjust) {
      std::vector<int> cut;
      for (int i : Order)
        if (std::find(Named.begin(), Named.end(), i) != Named.end()) cut.push_back(i);
      Order = cut;
    }
    return chosen;
  };
  // Names that Find does not know are dropped.
  auto indexes = [](const std::vector<std::string>& Names, int (*Find)(std::string_view)) {
    std::vector<int> r;
    for (const auto& n : Names)
      if (int i = Find(n); i >= 0) r.push_back(i);
    return r;
  };

  // Key exchange.
  std::vector<int> named;
  // An unknown name is tried as a GSS-API exchange only when GSS key-exchange authentication is
  // enabled. A match outside the GSS range is discarded.
  for (const auto& n : line(0)) {
    int i = FindKexIndex(n);
    if (i < 0 && (settings.AuthenticationTypes & SSH_AUTH_GSSAPI_KEYEX) && FGSSNames &&
        FGSSNames->MatchKexName(n, i)) {
      if (i < SSH_KEX_GSS_GEX_SHA1 || i > SSH_KEX_GSS_GROUP14_SHA1) i = -1;
    }
    if (i >= 0) named.push_back(i);
  }
  int kex = choose(FKexOrder, named);
  if (kex < 0 || kex >= SSH_KEX_COUNT) return fail();
  out.Kex = kex;
  // The exchange hash comes from the chosen key exchange's table row.
  out.ExchangeHash = SSHKexes[kex].Hash;

  // Host key.
  auto hostNames = line(1);
  int host = choose(FHostKeyOrder, indexes(hostNames, FindHostKeyIndex));
  // "null" is accepted only when no real host key matched and the exchange is a GSS-API one.
  if (host < 0 && kex >= SSH_KEX_GSS_GEX_SHA1 && kex <= SSH_KEX_GSS_GROUP14_SHA1 &&
      std::find(hostNames.begin(), hostNames.end(), "null") != hostNames.end())
    host = SSH_HOSTKEY_NULL;
  if (host < 0) return fail();
  out.HostKey = host;

  // Ciphers.
  int c2s = choose(FCipherOrderC2S, indexes(line(2), FindCipherIndex));
  if (c2s < 0) return fail();
  out.CipherC2S = c2s;
  int s2c = choose(FCipherOrderS2C, indexes(line(3), FindCipherIndex));
  if (s2c < 0) return fail();
  out.CipherS2C = s2c;

  // MACs, each coupled to its direction's cipher: an AEAD cipher's tag is
  // the MAC, and a negotiated tag MAC brings its cipher.
  auto chooseMac = [&](int& Cipher, std::vector<int>& Order, size_t Line) {
    int coupled = CoupledMac(Cipher);
    if (coupled >= 0) return coupled;
    int mac = choose(Order, indexes(line(Line), FindMacIndex));
    if (mac == SSH_MA_AES128_GCM) Cipher = SSH_EA_AES128_GCM;
    if (mac == SSH_MA_AES256_GCM) Cipher = SSH_EA_AES256_GCM;
    if (mac == SSH_MA_CHACHA20_POLY1305) Cipher = SSH_EA_CHACHA20_POLY1305;
    return mac;
  };
  // Client-to-server first, from list 4; server-to-client from list 5.
  int macC2S = chooseMac(out.CipherC2S, FMacOrderC2S, 4);
  if (macC2S < 0) return fail();
  out.MacC2S = macC2S;
  int macS2C = chooseMac(out.CipherS2C, FMacOrderS2C, 5);
  if (macS2C < 0) return fail();
  out.MacS2C = macS2C;

  // Compression: the client's fixed order, not the server's.
  auto chooseCompression = [&](size_t Line) {
    auto n = indexes(line(Line), FindCompressionIndex);
    for (int k = 0; k < SSH_COMPRESSION_COUNT; ++k) {
      int i = forceCompression ? SSH_COMPRESSION_COUNT - 1 - k : k;
      if (a.Compressions.Enabled(i) && std::find(n.begin(), n.end(), i) != n.end()) return i;
    }
    return -1;
  };
  int compC2S = chooseCompression(6);
  if (compC2S < 0) return fail();
  out.CompressionC2S = compC2S;
  int compS2C = chooseCompression(7);
  if (compS2C < 0) return fail();
  out.CompressionS2C = compS2C;
  return true;
}

// Works on a copy of the algorithm settings and hands the result over once, through
// SetAdjustedAlgorithms.
void TKvSSHNegotiator::AdjustCiphersForServer() {
  const std::string name = FContext.NegotiationServerSoftware();
  const TKvSSHServerQuirks& quirks = FState.Quirks;
  TKvSSHAlgorithmSettings a = FContext.NegotiationSettings().Algorithms;
  auto on = [](auto& Switches, std::initializer_list<const char*> Names, int (*Find)(std::string_view),
               bool Value) {
    for (const char* n : Names)
      if (int i = Find(n); i >= 0) Switches.SetEnabled(i, Value);
  };
  auto restrict = [&](std::initializer_list<const char*> Hosts, std::initializer_list<const char*> Ciphers,
                      std::initializer_list<const char*> Kexes, std::initializer_list<const char*> Macs) {
    // Disables all of the four groups, then enables only the names given. A name missing from its
    // table is skipped because Find returns -1. Compressions are left as they were.
    a.Ciphers.SetAll(false);
    a.HostKeys.SetAll(false);
    a.Kexes.SetAll(false);
    a.Macs.SetAll(false);
    on(a.HostKeys, Hosts, FindHostKeyIndex, true);
    on(a.Ciphers, Ciphers, FindCipherIndex, true);
    on(a.Kexes, Kexes, FindKexIndex, true);
    on(a.Macs, Macs, FindMacIndex, true);
  };

  bool adjusted = false;
  // Only the first matching string applies, because of the break, and it sets adjusted.
  for (const char* old : {"OpenSSH_3.6", "OpenSSH_3.5", "OpenSSH_3.4", "OpenSSH_3.3", "OpenSSH_3.2", "OpenSSH_3.1",
                          "SSH Secure Shell Windows NT Server", "mod_sftp/0.9", "Internet Server SSHD",
                          "3.2.0 SSH OpenVMS V5.5 VMS_sftp_version 3"})
    if (Contains(name, old)) {
      restrict({"ssh-rsa", "ssh-dss"}, {"des-cbc", "3des-cbc"}, {"diffie-hellman-group1-sha1"},
               {"hmac-sha1", "hmac-md5"});
      adjusted = true;
      break;
    }
  // Adds ciphers on top of whatever set the restriction above left.
  if (Contains(name, "SSH Secure Shell Windows NT Server") || Contains(name, "OpenSSH_3.6.1p2"))
    on(a.Ciphers, {"aes128-cbc", "aes256-cbc"}, FindCipherIndex, true);
  if (size_t p = name.find("mod_sftp/0.9."); p != std::string::npos) {
    if (Contains(name, "mod_sftp/0.9.7")) {
      on(a.Ciphers, {"aes128-cbc", "aes256-cbc"}, FindCipherIndex, true);
      on(a.Kexes, {"diffie-hellman-group14-sha1"}, FindKexIndex, true);
    }
    // The digits after the prefix found at p give the minor number. Anything empty, containing a
    // non-digit or longer than nine digits keeps the default 7; nine digits always fit an int for
    // std::stoi. Example: ".12" after the prefix gives 12, which enables the larger set.
    std::string rest = name.substr(p + std::strlen("mod_sftp/0.9."));
    int minor = 7;
    if (!rest.empty() && rest.size() <= 9 &&
        std::all_of(rest.begin(), rest.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      minor = std::stoi(rest);
    if (minor >= 8) {
      on(a.Ciphers, {"aes128-cbc", "aes256-cbc", "aes128-ctr", "aes256-ctr"}, FindCipherIndex, true);
      on(a.Kexes, {"diffie-hellman-group14-sha1"}, FindKexIndex, true);
    }
  }
  // These removals apply whether or not a restriction ran.
  if (Contains(name, "SecureLink SSH Server")) on(a.Ciphers, {"arcfour128", "arcfour256"}, FindCipherIndex, false);
  if (Contains(name, "Integrated SSH Server"))
    on(a.Ciphers, {"arcfour128", "arcfour256", "twofish256-cbc", "twofish192-cbc", "twofish128-cbc"}, FindCipherIndex,
       false);
  // The second tier runs only if no string from the first list matched.
  if (!adjusted) {
    if (Contains(name, "NOS-SSH")) {
      restrict({"ssh-rsa", "ssh-dss"}, {"3des-cbc"}, {"diffie-hellman-group1-sha1"}, {"hmac-sha1"});
      adjusted = true;
    } else if (Contains(name, "Tru64")) {
      restrict({"ssh-rsa", "ssh-dss"}, {"des-cbc", "3des-cbc"},
               {"diffie-hellman-group1-sha1", "diffie-hellman-group-exchange-sha1"}, {"hmac-md5", "hmac-sha1"});
      adjusted = true;
    }
  }
  // The quirk-flag changes run only when neither tier above applied a restriction.
  if (!adjusted) {
    if (quirks.FreSSH)
      restrict({"ssh-rsa", "ssh-dss"}, {"3des-cbc", "des-cbc"},
               {"diffie-hellman-group1-sha1", "diffie-hellman-group-exchange-sha1"}, {"hmac-sha1", "hmac-md5"});
    if (quirks.Mikrotik)
      on(a.Macs, {"hmac-ripemd160", "hmac-ripemd", "hmac-ripemd160@openssh.com"}, FindMacIndex, false);
    if (quirks.F7u12)
      for (int i = SSH_EA_AES128_CTR; i <= SSH_EA_CAST128_CTR; ++i) a.Ciphers.SetEnabled(i, false);
    if (quirks.TectiaServer) {
      a.Macs.SetEnabled(SSH_MA_HMAC_SHA256_SSHCOM, false);
      a.Macs.SetEnabled(SSH_MA_HMAC_SHA256_96_SSHCOM, false);
    }
  }
  // Only the adjusted copy is handed over; NegotiateAlgorithms then calls SortAlgorithms.
  FContext.SetAdjustedAlgorithms(a);
}

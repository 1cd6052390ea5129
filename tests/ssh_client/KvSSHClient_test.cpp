/*
 * Checks, through gtest, the defaults and accessors of TKvSSHClient and its base TKvSSHClass. It
 * covers algorithm enable flags and priorities, and key validation against trusted keys and the
 * OnKeyValidate handler. It also covers the event raisers for receive, send, errors and connection
 * state, links to storages, managers and tunnel lists that are cleared when those objects are
 * destroyed, and conversion between text and wire bytes. TTestKeyStorage stands in for a key store
 * that compares keys by algorithm alone, and TProbeClient exposes the transport buffers through
 * KvSSHClientLayersOf. The kTables array lets one loop drive all five algorithm tables through
 * member-function pointers, and each test builds its own client, so no test shares state with
 * another.
 */
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHClientLayers.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHTunnels.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// A storage that holds keys by their Algorithm value.
class TTestKeyStorage : public TKvSSHCustomKeyStorage {
 public:
  // Algorithm values of the held keys in insertion order; a position in Held is the storage index
  // that Remove and IndexOf use.
  std::vector<int> Held;
  // Incremented on each IndexOf call, so a test can tell whether the client looked a key up.
  int IndexOfCalls = 0;
  int GetCount() override { return int(Held.size()); }
  // Returns no key object for any index, so code that asks for the key itself gets nullptr.
  TKvSSHKey* GetKeys(int) override { return nullptr; }
  void Add(const TKvSSHKey* Key) override { Held.push_back(Key->Algorithm()); }
  void Remove(int Index) override { Held.erase(Held.begin() + Index); }
  void Clear() override { Held.clear(); }
  // Matches on algorithm only: the first held entry with the same Algorithm value gives its
  // position, and -1 means not held. With Held = {SSH_KEY_DSA}, any DSA key gives 0.
  int IndexOf(const TKvSSHKey& Key) override {
    ++IndexOfCalls;
    for (size_t i = 0; i < Held.size(); ++i)
      if (Held[i] == Key.Algorithm()) return int(i);
    return -1;
  }
  // Loading and saving do nothing and report 0.
  int LoadFromStream(std::istream&, size_t) override { return 0; }
  int LoadFromFile(const std::string&) override { return 0; }
  int SaveToStream(std::ostream&) override { return 0; }
  int SaveToFile(const std::string&) override { return 0; }
};

// The client with the layers the transport works with at hand.
class TProbeClient : public TKvSSHClient {
 public:
  // Initialized from the client itself, giving tests direct sight of the receive and send buffers
  // the transport works with.
  TKvSSHClientLayers L = KvSSHClientLayersOf(*this);
};

// Builds a bare key whose only set property is its algorithm, which is all
// TTestKeyStorage::IndexOf and the validation handler look at.
std::unique_ptr<TKvSSHKey> KeyOf(int Algorithm) {
  auto k = std::make_unique<TKvSSHKey>();
  k->SetAlgorithm(Algorithm);
  return k;
}

// Pins the start values of a fresh client; AuthenticationTypes 22 and CloseIfNoActiveTunnels false
// differ from the base class, as the last checks show.
TEST(SSHClientSettings, FreshClientDefaults) {
  TProbeClient c;
  EXPECT_EQ(c.AuthenticationTypes(), 22);
  EXPECT_FALSE(c.CloseIfNoActiveTunnels());
  EXPECT_TRUE(c.AutoAdjustCiphers());
  EXPECT_EQ(c.CompressionLevel(), 6);
  // SSH-1 only where the application allows it.
  EXPECT_EQ(c.Versions(), (TSSHVersions{kvSSH2}));
  EXPECT_EQ(c.SoftwareName(), "Kovra 15.1.304.0");
  EXPECT_TRUE(c.UseUTF8());
  EXPECT_FALSE(c.NoCharacterEncoding());
  EXPECT_FALSE(c.ForceCompression());
  EXPECT_FALSE(c.ObfuscateHandshake());
  EXPECT_TRUE(c.ThreadSafe());
  EXPECT_EQ(c.MaxSSHPacketSize(), 262144);
  EXPECT_EQ(c.MinWindowSize(), 2048);
  EXPECT_EQ(c.DefaultWindowSize(), 2048000);
  EXPECT_EQ(c.AuthAttempts(), 1);
  EXPECT_EQ(c.SSHAuthOrder(), aoDefault);
  EXPECT_EQ(c.CertAuthMode(), camAuto);
  EXPECT_FALSE(c.RequestPasswordChange());
  EXPECT_EQ(c.LocalCharset(), "");
  EXPECT_EQ(c.RemoteCharset(), "");
  EXPECT_EQ(c.KeyStorage(), nullptr);
  EXPECT_EQ(c.TrustedKeys(), nullptr);
  EXPECT_EQ(c.TunnelList(), nullptr);
  EXPECT_EQ(c.CryptoProviderManager(), nullptr);
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(c.LastError(), 0);
  // The client owns a server key object from construction, so key validation copies into it rather
  // than replacing it.
  ASSERT_NE(c.ServerKey(), nullptr);
  // The receive buffer is 1024 bytes larger than MaxSSHPacketSize: 262144 + 1024 = 263168.
  EXPECT_EQ(c.L.ReceiveBuffer.size(), 263168u);
  EXPECT_EQ(c.L.SendBuffer.size(), 132072u);
  // Each auth-type bit from 1 to 16 starts with priority 0.
  for (int bit : {1, 2, 4, 8, 16}) EXPECT_EQ(c.GetAuthTypePriority(bit), 0);

  // The base class keeps its own two defaults.
  TKvSSHClass base;
  EXPECT_EQ(base.AuthenticationTypes(), 4);
  EXPECT_TRUE(base.CloseIfNoActiveTunnels());
}

// Enable flags and priorities of one table, through the public accessors.
struct TTableView {
  // Table name; EnabledByDefault and the failure messages both key on it.
  const char* Name;
  int Size;
  bool (TKvSSHClass::*Enabled)(int) const;
  void (TKvSSHClass::*SetEnabled)(int, bool);
  int (TKvSSHClass::*Priority)(int) const;
  void (TKvSSHClass::*SetPriority)(int, int);
  // Reads the static Rank of an entry; the expected default priority is derived from it as 10 +
  // Size - Rank.
  int (*Rank)(int);
};

// One row per algorithm table; the lambdas capture nothing, so each converts to the plain function
// pointer Rank.
const TTableView kTables[] = {
    {"cipher", SSH_CIPHER_COUNT, &TKvSSHClass::EncryptionAlgorithms, &TKvSSHClass::SetEncryptionAlgorithms,
     &TKvSSHClass::EncryptionAlgorithmPriorities, &TKvSSHClass::SetEncryptionAlgorithmPriorities,
     [](int i) { return SSHCiphers[i].Rank; }},
    {"compression", SSH_COMPRESSION_COUNT, &TKvSSHClass::CompressionAlgorithms, &TKvSSHClass::SetCompressionAlgorithms,
     &TKvSSHClass::CompressionAlgorithmPriorities, &TKvSSHClass::SetCompressionAlgorithmPriorities,
     [](int i) { return SSHCompressions[i].Rank; }},
    {"mac", SSH_MAC_COUNT, &TKvSSHClass::MacAlgorithms, &TKvSSHClass::SetMacAlgorithms,
     &TKvSSHClass::MacAlgorithmPriorities, &TKvSSHClass::SetMacAlgorithmPriorities,
     [](int i) { return SSHMacs[i].Rank; }},
    {"kex", SSH_KEX_COUNT, &TKvSSHClass::KexAlgorithms, &TKvSSHClass::SetKexAlgorithms,
     &TKvSSHClass::KexAlgorithmPriorities, &TKvSSHClass::SetKexAlgorithmPriorities,
     [](int i) { return SSHKexes[i].Rank; }},
    {"hostkey", SSH_HOSTKEY_COUNT, &TKvSSHClass::PublicKeyAlgorithms, &TKvSSHClass::SetPublicKeyAlgorithms,
     &TKvSSHClass::PublicKeyAlgorithmPriorities, &TKvSSHClass::SetPublicKeyAlgorithmPriorities,
     [](int i) { return SSHHostKeys[i].Rank; }},
};

// Expected default enable flag: for kex only indexes 0 to 3 are on, for cipher and mac every entry
// except the NONE one, and every compression and hostkey entry is on.
bool EnabledByDefault(const std::string& table, int i) {
  if (table == "kex") return i <= 3;
  if (table == "cipher") return i != SSH_EA_NONE;
  if (table == "mac") return i != SSH_MA_NONE;
  return true;
}

// Default priority is 10 + Size - Rank, so SSH_EA_NONE at 10 means its Rank equals the cipher
// table size, the lowest place. The set check then shows ranks are distinct, so priorities span
// exactly 10 to Size + 9.
TEST(SSHClientSettings, DefaultSwitchesAndRankPriorities) {
  TKvSSHClient c;
  EXPECT_EQ(c.EncryptionAlgorithmPriorities(SSH_EA_AES256_CBC), 46);
  EXPECT_EQ(c.EncryptionAlgorithmPriorities(SSH_EA_NONE), 10);
  EXPECT_FALSE(c.EncryptionAlgorithms(SSH_EA_NONE));
  EXPECT_FALSE(c.MacAlgorithms(SSH_MA_NONE));
  for (const auto& t : kTables) {
    std::set<int> priorities;
    for (int i = 0; i < t.Size; ++i) {
      EXPECT_EQ((c.*t.Enabled)(i), EnabledByDefault(t.Name, i)) << t.Name << " " << i;
      EXPECT_EQ((c.*t.Priority)(i), 10 + t.Size - t.Rank(i)) << t.Name << " " << i;
      priorities.insert((c.*t.Priority)(i));
    }
    // Distinct and exactly 10 .. size + 9: no two algorithms share a rank.
    EXPECT_EQ(int(priorities.size()), t.Size) << t.Name;
    EXPECT_EQ(*priorities.begin(), 10) << t.Name;
    EXPECT_EQ(*priorities.rbegin(), t.Size + 9) << t.Name;
  }
}

// Every priority is first set to 1000 + i so a profile that leaves them alone stays visible.
// Profiles 0 and 1 restore the rank defaults, 2 zeroes every priority, and 3 and -1 change
// nothing.
TEST(SSHClientSettings, PriorityProfiles) {
  enum Expect { Ranks, Zero, Unchanged };
  const std::pair<int, Expect> cases[] = {{0, Ranks}, {1, Ranks}, {2, Zero}, {3, Unchanged}, {-1, Unchanged}};
  for (auto [profile, expect] : cases) {
    TKvSSHClient c;
    for (const auto& t : kTables)
      for (int i = 0; i < t.Size; ++i) (c.*t.SetPriority)(i, 1000 + i);
    c.ApplyPriorityProfile(profile);
    for (const auto& t : kTables)
      for (int i = 0; i < t.Size; ++i) {
        // E.g. index 2 under profile 3 keeps 1002; under profile 2 it becomes 0.
        int want = expect == Ranks ? 10 + t.Size - t.Rank(i) : expect == Zero ? 0 : 1000 + i;
        EXPECT_EQ((c.*t.Priority)(i), want) << "profile " << profile << " " << t.Name << " " << i;
      }
  }
}

// Indexes are reduced modulo 128 before the bounds check. One that wraps into the table reaches
// that entry, e.g. 129 reaches 1, and -128 and 256 reach 0. One that lands at or past Size reads
// false or 0 and writes nothing; -1 and 255 both wrap to 127, outside every table here.
TEST(SSHClientSettings, SwitchIndexesAreTakenModulo128AndBounded) {
  for (const auto& t : kTables) {
    TKvSSHClient c;
    // Just past the table, the last 7-bit value, and their negative and
    // wrapped forms: none may reach memory outside the table.
    for (int outside : {t.Size, 127, -1, 255, 128 + t.Size}) {
      (c.*t.SetEnabled)(outside, true);
      (c.*t.SetPriority)(outside, 77);
      EXPECT_FALSE((c.*t.Enabled)(outside)) << t.Name << " " << outside;
      EXPECT_EQ((c.*t.Priority)(outside), 0) << t.Name << " " << outside;
    }
    // Indexes that wrap into the table reach the entry they wrap to.
    (c.*t.SetPriority)(128 + 1, 55);
    EXPECT_EQ((c.*t.Priority)(1), 55) << t.Name;
    (c.*t.SetEnabled)(-128, false);  // -128 mod 128 = 0
    EXPECT_FALSE((c.*t.Enabled)(0)) << t.Name;
    EXPECT_FALSE((c.*t.Enabled)(256)) << t.Name;
    // Nothing else moved.
    for (int i = 2; i < t.Size; ++i) EXPECT_EQ((c.*t.Priority)(i), 10 + t.Size - t.Rank(i)) << t.Name << " " << i;
  }
}

// Priorities are held per bit at index floor(log2 of the value), and only the entries for bits 1
// to 16 exist. 32 and 128 fall past them, so their writes are dropped and their reads give 0.
TEST(SSHClientSettings, AuthTypePrioritiesOnlyForTheFirstFiveBits) {
  TKvSSHClient c;
  c.SetAuthTypePriority(128, 9);
  c.SetAuthTypePriority(32, 9);
  EXPECT_EQ(c.GetAuthTypePriority(128), 0);
  EXPECT_EQ(c.GetAuthTypePriority(32), 0);
  c.SetAuthTypePriority(16, 5);
  c.SetAuthTypePriority(2, 3);
  EXPECT_EQ(c.GetAuthTypePriority(16), 5);
  EXPECT_EQ(c.GetAuthTypePriority(3), 3);  // floor(log2 3) = 1, the entry of bit 2
  c.SetAuthTypePriority(0, 7);              // below 2: entry 0, shared with bit 1
  EXPECT_EQ(c.GetAuthTypePriority(1), 7);
  EXPECT_EQ(c.GetAuthTypePriority(4), 0);
}

// Decision table. A key found in TrustedKeys is accepted without asking the handler; otherwise
// OnKeyValidate decides, starting from false. With neither storage nor handler, DoKeyValidate
// throws KeyValidationHandlerMissing and leaves validate false.
TEST(SSHClientKeyValidate, TrustedKeysAndHandlerDecide) {
  enum THandlerKind { None, Ignores, Accepts };
  struct Case {
    const char* Name;
    bool Storage;
    bool Holds;
    THandlerKind Handler;
    bool Throws;
    bool Accepted;
    int HandlerCalls;
  };
  const Case cases[] = {
      {"nothing set: never accepted by default", false, false, None, true, false, 0},
      {"trusted key, handler not asked", true, true, Accepts, false, true, 0},
      {"trusted key, no handler", true, true, None, false, true, 0},
      {"untrusted, no handler: rejected", true, false, None, false, false, 0},
      {"untrusted, handler ignores: rejected", true, false, Ignores, false, false, 1},
      {"untrusted, handler accepts", true, false, Accepts, false, true, 1},
      {"no storage, handler ignores: rejected", false, false, Ignores, false, false, 1},
      {"no storage, handler accepts", false, false, Accepts, false, true, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TKvSSHClient c;
    TTestKeyStorage storage;
    // Stored as the algorithm value, the same thing TTestKeyStorage compares on.
    if (tc.Holds) storage.Held = {SSH_KEY_DSA};
    if (tc.Storage) c.SetTrustedKeys(&storage);
    int calls = 0;
    // Starts true, so the later check fails unless the handler was given false.
    bool seen = true;
    if (tc.Handler != None)
      c.OnKeyValidate = [&](TKvSSHClass* Sender, const TKvSSHKey& Key, bool& Validate) {
        EXPECT_EQ(Sender, &c);
        EXPECT_EQ(Key.Algorithm(), SSH_KEY_DSA);
        ++calls;
        seen = Validate;
        if (tc.Handler == Accepts) Validate = true;
      };
    // Taken before validation; the final check proves the key was copied into this same object,
    // not swapped for a new one.
    TKvSSHKey* held = c.ServerKey();
    bool validate = true;  // whatever the caller left in it
    if (tc.Throws) {
      try {
        c.DoKeyValidate(*KeyOf(SSH_KEY_DSA), validate);
        ADD_FAILURE() << "no exception";
      } catch (const EKvSSHError& e) {
        EXPECT_STREQ(e.what(), TKvSSHClass::KeyValidationHandlerMissing);
      }
    } else {
      c.DoKeyValidate(*KeyOf(SSH_KEY_DSA), validate);
    }
    EXPECT_EQ(validate, tc.Accepted);
    EXPECT_EQ(calls, tc.HandlerCalls);
    if (calls) {
      EXPECT_FALSE(seen) << "the handler must start from a rejection";
    }
    EXPECT_EQ(c.ServerKey()->Algorithm(), SSH_KEY_DSA) << "the key is kept in every case";
    EXPECT_EQ(c.ServerKey(), held) << "copied into the client's own object";
  }
}

// DoReceive only asks OnReceive and counts nothing. TotalBytesReceived grows only for bytes an
// open client takes in through DataAvailable or Feed: 9 from the handler plus 2 fed gives 11.
// After the CRLF, the identification line yields ServerSoftwareName "x".
TEST(SSHClientRaisers, ReceiveAsksOnReceiveAndWhatIsFedIsCounted) {
  TProbeClient c;
  int calls = 0;
  ByteArray next = BytesOf("SSH-2.0-x");
  c.OnReceive = [&](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
    ++calls;
    // Copies as much of next as fits; with room for 4 the caller gets "SSH-".
    Written = std::min(int(next.size()), MaxSize);
    std::copy(next.begin(), next.begin() + Written, Buffer);
  };
  uint8_t buf[16] = {};
  int written = -1;
  c.DoReceive(buf, 4, written);
  EXPECT_EQ(written, 4);
  EXPECT_EQ(ByteArray(buf, buf + 4), BytesOf("SSH-"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.TotalBytesReceived(), 0u) << "what the client is fed counts, not what a caller reads";

  // Read through DataAvailable or handed to Feed, each byte counts once.
  c.Open();
  // Pulls through OnReceive into the receive buffer, whose size leaves room for all 9 bytes.
  c.DataAvailable();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(c.TotalBytesReceived(), 9u);
  const ByteArray end = BytesOf("\r\n");
  c.Feed(end.data(), end.size());
  EXPECT_EQ(c.TotalBytesReceived(), 11u);
  EXPECT_EQ(c.ServerSoftwareName(), "x");
  // After Close, both Feed and DataAvailable are ignored, so neither the count nor the handler
  // calls change.
  c.Close(true);
  c.Feed(end.data(), end.size());
  c.DataAvailable();
  EXPECT_EQ(calls, 2) << "a closed client reads nothing";
  EXPECT_EQ(c.TotalBytesReceived(), 11u) << "nor takes what it is fed";

  // A handler cannot make the caller step past the room it gave.
  c.OnReceive = [](TKvSSHClass*, uint8_t*, int, int& Written) { Written = 1000; };
  // The handler's Written is clamped to MaxSize, so 1000 becomes 8.
  c.DoReceive(buf, 8, written);
  EXPECT_EQ(written, 8);
  // No handler: nothing.
  c.OnReceive = nullptr;
  // With no handler, Written is set to 0 rather than left as it was.
  c.DoReceive(buf, 8, written);
  EXPECT_EQ(written, 0);
}

// DoSend counts bytes with or without a handler: 5 + 3 = 8. With no handlers,
// DoPasswordChangeRequest returns true and keeps the password, DoTunnelRequest allows, and
// DoPrivateKeyNeeded returns false.
TEST(SSHClientRaisers, SendCountsEveryByteAndDefaultsHold) {
  TKvSSHClient c;
  uint8_t data[5] = {1, 2, 3, 4, 5};
  c.DoSend(data, 5);  // no handler: still counted
  ByteArray sent;
  c.OnSend = [&](TKvSSHClass*, const uint8_t* Buffer, int Size) { sent.assign(Buffer, Buffer + Size); };
  c.DoSend(data, 3);
  EXPECT_EQ(sent, (ByteArray{1, 2, 3}));
  EXPECT_EQ(c.TotalBytesSent(), 8u);

  // Defaults of the raisers with no handler.
  std::string newPassword = "kept";
  // The password argument is returned unchanged when nobody handles the request.
  EXPECT_TRUE(c.DoPasswordChangeRequest("prompt", newPassword));
  EXPECT_EQ(newPassword, "kept");
  EXPECT_TRUE(c.DoTunnelRequest(nullptr));
  TKvSSHKey key;
  EXPECT_FALSE(c.DoPrivateKeyNeeded(key));

  // Cancel starts false; the raiser returns true unless the handler sets it.
  c.OnPasswordChangeRequest = [](TKvSSHClass*, const std::string& Prompt, std::string& NewPassword, bool& Cancel) {
    EXPECT_FALSE(Cancel);
    if (Prompt == "cancel")
      Cancel = true;
    else
      NewPassword = "new";
  };
  EXPECT_TRUE(c.DoPasswordChangeRequest("change", newPassword));
  EXPECT_EQ(newPassword, "new");
  // A cancelled request returns false.
  EXPECT_FALSE(c.DoPasswordChangeRequest("cancel", newPassword));
  c.OnTunnelRequest = [](TKvSSHClass*, TKvCustomSSHTunnel*, bool& Allow) { Allow = false; };
  EXPECT_FALSE(c.DoTunnelRequest(nullptr));
  // Skip starts false and the handler leaves it, so the raiser returns true.
  c.OnPrivateKeyNeeded = [](TKvSSHClass*, TKvSSHKey&, bool& Skip) { EXPECT_FALSE(Skip); };
  EXPECT_TRUE(c.DoPrivateKeyNeeded(key));
}

// SendChannelData on an unconnected client only reports error 222. SetErrorCode reports
// SSH_ERROR_HOST_KEY_NOT_VERIFIABLE, seen here as 109, without closing. Close(true) clears Active
// before OnCloseConnection runs.
TEST(SSHClientRaisers, ErrorCodesAndConnectionState) {
  TKvSSHClient c;
  std::vector<int> errors;
  c.OnError = [&](TKvSSHClass* Sender, int Code) {
    EXPECT_EQ(Sender, &c);
    EXPECT_EQ(c.LastError(), Code) << "LastError is set before OnError";
    errors.push_back(Code);
  };
  int opened = 0, closed = 0;
  c.OnOpenConnection = [&](TKvSSHClass*) { ++opened; };
  c.OnCloseConnection = [&](TKvSSHClass* Sender) {
    EXPECT_FALSE(Sender->Active());
    ++closed;
  };
  // Channel data while not connected only reports 222.
  c.SendChannelData(0, nullptr, 0);
  c.DoOpenConnection();
  EXPECT_TRUE(c.Active());
  c.SetErrorCode(SSH_ERROR_HOST_KEY_NOT_VERIFIABLE);
  EXPECT_TRUE(c.Active()) << "SetErrorCode does not end the connection";
  c.Close(true);
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(errors, (std::vector<int>{222, 109}));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(closed, 1);
}

// The base class implements none of the channel operations; each throws EKvSSHAbstractError, whose
// message names the KvSSHCommon unit.
TEST(SSHClientRaisers, AbstractOperationsOfTheBaseFailLoudly) {
  TKvSSHClass base;
  try {
    base.SendWindowChange(0, 80, 24, 0, 0);
    ADD_FAILURE();
  } catch (const EKvSSHAbstractError& e) {
    EXPECT_NE(std::string(e.what()).find("KvSSHCommon"), std::string::npos);
  }
  EXPECT_THROW(base.CloseChannel(nullptr, false), EKvSSHAbstractError);
  EXPECT_THROW(base.OpenTunnelChannel(nullptr, nullptr, nullptr), EKvSSHAbstractError);
  EXPECT_THROW(base.CancelTunnel(nullptr), EKvSSHAbstractError);
  EXPECT_THROW(base.SendChannelData(0, nullptr, 0), EKvSSHAbstractError);
  EXPECT_THROW(base.SendSignal(0, "INT"), EKvSSHAbstractError);
  EXPECT_THROW(base.SendEOF(0), EKvSSHAbstractError);
  // Not a protocol error: no handler may turn it into an error code.
  EXPECT_FALSE((std::is_base_of_v<EKvSSHError, EKvSSHAbstractError>));
}

// AddHostKeyHandler returns the new index, or the existing position + 1 for a handler already
// listed, without adding it again; so the count stays 2. Out-of-range lookups give nullptr, and
// removing a handler shifts later ones down.
TEST(SSHClientRaisers, HostKeyHandlerList) {
  struct THandler : TKvSSHHostKeyHandler {
    int HostKeyKind(const ByteArray&) override { return -1; }
    bool CheckHostKey(int, const ByteArray&, TKvHashAlgorithm, const ByteArray&, const ByteArray&, int&,
                      std::string&) override {
      return false;
    }
  } a, b;
  TKvSSHClient c;
  EXPECT_EQ(c.AddHostKeyHandler(&a), 0);
  EXPECT_EQ(c.AddHostKeyHandler(&b), 1);
  EXPECT_EQ(c.AddHostKeyHandler(&b), 2) << "already listed: position + 1";
  EXPECT_EQ(c.HostKeyHandlerCount(), 2);
  EXPECT_EQ(c.GetHostKeyHandler(1), &b);
  EXPECT_EQ(c.GetHostKeyHandler(2), nullptr);
  EXPECT_EQ(c.GetHostKeyHandler(-1), nullptr);
  c.RemoveHostKeyHandler(&a);
  EXPECT_EQ(c.GetHostKeyHandler(0), &b);
}

// The client drops its pointer when a linked object is destroyed. With one storage in both roles,
// clearing KeyStorage must not cancel the notice TrustedKeys relies on, so destroying that storage
// still nulls TrustedKeys.
TEST(SSHClientLinks, RemovalNoticesClearTheReferences) {
  TKvSSHClient c;
  {
    TTestKeyStorage keys;
    c.SetKeyStorage(&keys);
    EXPECT_EQ(c.KeyStorage(), &keys);
  }
  EXPECT_EQ(c.KeyStorage(), nullptr);

  // One storage in both roles: dropping it as KeyStorage keeps the notice
  // that TrustedKeys still needs.
  auto both = std::make_unique<TTestKeyStorage>();
  c.SetKeyStorage(both.get());
  c.SetTrustedKeys(both.get());
  c.SetKeyStorage(nullptr);
  both.reset();
  EXPECT_EQ(c.TrustedKeys(), nullptr);

  // A crypto provider manager that is a component is dropped when it goes;
  // one that is not stays as assigned.
  struct TComponentManager : TKvCryptoProviderManager, TKvComponent {};
  auto manager = std::make_unique<TComponentManager>();
  c.SetCryptoProviderManager(manager.get());
  EXPECT_EQ(c.CryptoProviderManager(), manager.get());
  manager.reset();
  EXPECT_EQ(c.CryptoProviderManager(), nullptr);
  TKvCryptoProviderManager plain;
  c.SetCryptoProviderManager(&plain);
  EXPECT_EQ(c.CryptoProviderManager(), &plain);
  // Cleared before plain leaves scope, since a manager that is not a component sends no removal
  // notice.
  c.SetCryptoProviderManager(nullptr);
}

// A settings value given whole links what it names as the setters do: the
// client hears when a storage or a manager it names goes away.
TEST(SSHClientLinks, ASettingsValueLinksWhatItNames) {
  TKvSSHClient c;
  auto keys = std::make_unique<TTestKeyStorage>();
  auto trusted = std::make_unique<TTestKeyStorage>();
  struct TComponentManager : TKvCryptoProviderManager, TKvComponent {};
  auto manager = std::make_unique<TComponentManager>();
  // Starts from the client's own settings so only the fields set below change.
  TKvSSHClientSettings s = c.Settings();
  s.UserName = "u123";
  s.KeyStorage = keys.get();
  s.TrustedKeys = trusted.get();
  s.CryptoProviderManager = manager.get();
  c.SetSettings(s);
  EXPECT_EQ(c.UserName(), "u123");
  EXPECT_EQ(c.KeyStorage(), keys.get());
  EXPECT_EQ(c.TrustedKeys(), trusted.get());
  EXPECT_EQ(c.CryptoProviderManager(), manager.get());
  keys.reset();
  manager.reset();
  EXPECT_EQ(c.KeyStorage(), nullptr);
  EXPECT_EQ(c.CryptoProviderManager(), nullptr);
  // The same storage again in the other role keeps its notice.
  s = c.Settings();
  s.KeyStorage = trusted.get();
  s.TrustedKeys = nullptr;
  c.SetSettings(s);
  trusted.reset();
  EXPECT_EQ(c.KeyStorage(), nullptr);
  EXPECT_EQ(c.TrustedKeys(), nullptr);
}

// Destroying the assigned tunnel list nulls the client's pointer, as with the storages.
TEST(SSHClientLinks, TunnelListHookAndNotice) {
  TKvSSHClient c;
  auto list = std::make_unique<TKvSSHTunnelList>();
  TKvSSHTunnelList* held = list.get();
  c.SetTunnelList(held);
  EXPECT_EQ(c.TunnelList(), held);
  list.reset();
  EXPECT_EQ(c.TunnelList(), nullptr);
}

// The shared-resource lock is re-entrant: the same thread can lock twice and must unlock twice.
// SetThreadSafe(false) reaches both the client and its lock.
TEST(SSHClientLinks, ClientLockFollowsThreadSafe) {
  TKvSSHClient c;
  c.GetSharedResource().Lock();
  c.GetSharedResource().Lock();  // re-entrant for its holder
  c.GetSharedResource().Unlock();
  c.GetSharedResource().Unlock();
  c.SetThreadSafe(false);
  EXPECT_FALSE(c.GetSharedResource().ThreadSafe());
  EXPECT_FALSE(c.ThreadSafe());
}

// ---- Text conversion ----

struct TTextMode {
  const char* Name;
  bool UseUTF8;
  bool NoCharacterEncoding;
};

// Three modes. UseUTF8 passes the UTF-8 text unchanged, Windows-1252 turns each character into its
// one-byte code, and NoCharacterEncoding copies bytes as they are. Each case also checks that the
// reverse conversion gives the text back, and empty input gives empty output in every mode.
TEST(SSHClientText, ConversionByMode) {
  const TTextMode utf8{"UseUTF8", true, false}, cp1252{"Windows-1252", false, false},
      raw{"NoCharacterEncoding", false, true};
  struct Case {
    TTextMode Mode;
    std::string Text;
    ByteArray Wire;
  };
  const Case cases[] = {
      {utf8, "", {}},
      {cp1252, "", {}},
      {raw, "", {}},
      {utf8, "\xC3\xA9", {0xC3, 0xA9}},
      {cp1252, "\xC3\xA9", {0xE9}},
      {raw, "\xC3\xA9", {0xC3, 0xA9}},
      {cp1252, "p\xC3\xA4ss\xE2\x82\xAC", {'p', 0xE4, 's', 's', 0x80}},
      {utf8, "p\xC3\xA4ss\xE2\x82\xAC", {'p', 0xC3, 0xA4, 's', 's', 0xE2, 0x82, 0xAC}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.Mode.Name) + " [" + tc.Text + "]");
    TKvSSHClient c;
    c.SetUseUTF8(tc.Mode.UseUTF8);
    c.SetNoCharacterEncoding(tc.Mode.NoCharacterEncoding);
    EXPECT_EQ(c.TextToWire(tc.Text), tc.Wire);
    EXPECT_EQ(c.WireToText(tc.Wire), tc.Text);
  }
}

// Encoding refuses, with EKvCharsetError, instead of substituting a character; in UTF-8 mode the
// same 6 bytes pass through.
TEST(SSHClientText, TextTheWireCharsetCannotHoldIsRefused) {
  TKvSSHClient c;
  c.SetUseUTF8(false);
  // U+0100: no Windows-1252 byte. The password must not go out altered.
  EXPECT_THROW(c.TextToWire("pass\xC4\x80"), EKvCharsetError);
  // Raw bytes and UTF-8 modes take it as it is.
  c.SetUseUTF8(true);
  EXPECT_EQ(c.TextToWire("pass\xC4\x80").size(), 6u);
  // Every byte a server sends in Windows-1252 has a character.
  c.SetUseUTF8(false);
  // Decoding cannot fail: byte 0x81 comes back as the two-byte UTF-8 sequence C2 81.
  EXPECT_EQ(c.WireToText(ByteArray{0x81}), "\xC2\x81");
}

// A charset pair overrides UseUTF8. Setting only the remote end first copies it to the local end,
// so with both ISO-8859-1 the text bytes pass unchanged. With local UTF-8, the same text becomes
// one byte.
TEST(SSHClientText, CharsetPair) {
  TKvSSHClient c;
  c.SetUseUTF8(false);
  // The first name sets both ends.
  c.SetRemoteCharset("ISO-8859-1");
  EXPECT_EQ(c.LocalCharset(), "ISO-8859-1");
  EXPECT_EQ(c.RemoteCharset(), "ISO-8859-1");
  EXPECT_EQ(c.TextToWire("\xC3\xA9"), (ByteArray{0xC3, 0xA9}));
  // Then each end on its own.
  c.SetLocalCharset("UTF-8");
  EXPECT_EQ(c.RemoteCharset(), "ISO-8859-1");
  EXPECT_EQ(c.TextToWire("\xC3\xA9"), (ByteArray{0xE9}));
  EXPECT_EQ(c.WireToText(ByteArray{0xE9}), "\xC3\xA9");
  // Text the remote charset cannot hold is refused, as in Windows-1252 mode.
  EXPECT_THROW(c.TextToWire("\xC4\x80"), EKvCharsetError);
  c.SetRemoteCharset("KOI8-R");
  EXPECT_EQ(c.TextToWire("\xD0\x96"), (ByteArray{0xF6}));  // Cyrillic Zhe
  // An unknown name changes nothing.
  EXPECT_THROW(c.SetRemoteCharset("NO-SUCH-CHARSET"), EKvCharsetError);
  // The failed call left KOI8-R in place, and the conversion below still uses it.
  EXPECT_EQ(c.RemoteCharset(), "KOI8-R");
  EXPECT_EQ(c.TextToWire("\xD0\x96"), (ByteArray{0xF6}));
  // '' drops the pair and clears only that end; the modes apply again.
  c.SetLocalCharset("");
  EXPECT_EQ(c.LocalCharset(), "");
  EXPECT_EQ(c.RemoteCharset(), "KOI8-R");
  // With the pair gone and UseUTF8 still false, Windows-1252 conversion applies again.
  EXPECT_EQ(c.TextToWire("\xC3\xA9"), (ByteArray{0xE9}));  // Windows-1252 again
  EXPECT_TRUE(c.TextToWire("").empty());
}

}  // namespace

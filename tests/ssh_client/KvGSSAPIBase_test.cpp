// The mechanism interface without a GSS-API library: the OID routines, the
// hashed names behind the key-exchange names, the lookups the client makes
// and the defaults of the base class.
#include <gtest/gtest.h>

#include "platform/crypto/KvBase64.h"
#include "platform/crypto/KvCrypto.h"
#include "ssh_client/KvGSSAPIBase.h"
#include "tests/TestBytes.h"
#include "tests/TestGSSMechanism.h"

namespace {

const ByteArray kKrb5 = Hex("2A 86 48 86 F7 12 01 02 02");
const ByteArray kOther = Hex("2B 06 01 05 05 02");  // SPNEGO's, as a second entry

}  // namespace

TEST(GSSAPIOID, EncodeAndDecodeFollowTheOneByteDERForm) {
  EXPECT_EQ(EncodeOID(kKrb5), Hex("06 09 2A 86 48 86 F7 12 01 02 02"));
  EXPECT_EQ(DecodeOID(EncodeOID(kKrb5)), kKrb5);
  ByteArray longest(127, 0x2A), tooLong(128, 0x2A);
  EXPECT_EQ(EncodeOID(longest).size(), 129u);
  EXPECT_EQ(DecodeOID(EncodeOID(longest)), longest);
  EXPECT_TRUE(EncodeOID(tooLong).empty());
  EXPECT_TRUE(EncodeOID({}).empty());

  struct TCase {
    const char* DER;
    const char* Want;
  };
  const TCase cases[] = {
      {"06 03 2A 86 48", "2A 86 48"},
      {"06 03 2A 86 48 FF", "2A 86 48"},  // bytes after the OID are not part of it
      {"06 05 2A 86", ""},                // length beyond the bytes
      {"05 00", ""},                      // another tag
      {"06", ""},
      {"", ""},
      {"06 00", ""},
      {"06 81 01 2A", ""},  // long-form length, which the encoding never writes
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeOID(Hex(c.DER)), Hex(c.Want)) << c.DER;
}

TEST(GSSAPIMechanism, HashedNamesAreTheMD5OfEachDEROIDInListOrder) {
  TKvListedGSSMechanism m({kKrb5, kOther});
  ASSERT_EQ(m.OIDCount(), 2);
  const auto& names = m.HashedNames();
  ASSERT_EQ(names.size(), 2u);
  // The name every Kerberos 5 peer uses in "gss-group14-sha1-...".
  EXPECT_EQ(KvBase64Encode(names[0]), "toWM5Slw5Ew8Mqkay+al2g==");
  EXPECT_EQ(names[1], KvHash(TKvHashAlgorithm::MD5, EncodeOID(kOther)));
  EXPECT_EQ(m.GetOID(1), kOther);
  EXPECT_TRUE(m.GetOID(2).empty());
  EXPECT_TRUE(m.GetOID(-1).empty());
}

TEST(GSSAPIMechanism, AnOIDTooLongForTheEncodingIsNotListed) {
  TKvListedGSSMechanism m({kKrb5, ByteArray(128, 0x2A), kOther});
  EXPECT_EQ(m.Taken, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(m.OIDCount(), 2);
  EXPECT_EQ(m.HashedNames().size(), 2u);
}

TEST(GSSAPIMechanism, LookupsByOIDAndByDigest) {
  TKvListedGSSMechanism m({kKrb5, kOther});
  ByteArray digest = KvHash(TKvHashAlgorithm::MD5, EncodeOID(kOther));
  EXPECT_TRUE(m.IsMechanismSupported(kKrb5));
  EXPECT_TRUE(m.IsMechanismSupported(digest));
  EXPECT_FALSE(m.IsMechanismSupported(EncodeOID(kKrb5)));  // the DER is neither
  EXPECT_FALSE(m.IsMechanismSupported({}));
  EXPECT_FALSE(m.IsMechanismSupported(Hex("2A 86 48")));
  // The raw lookup never takes a digest for an OID.
  EXPECT_EQ(m.IndexOfOID(kOther), 1);
  EXPECT_EQ(m.IndexOfOID(digest), -1);
  EXPECT_EQ(m.IndexOfHashedName(digest), 1);
  EXPECT_EQ(m.IndexOfHashedName(kOther), -1);
  EXPECT_EQ(m.IndexOfHashedName({}), -1);
}

TEST(GSSAPIMechanism, ContextFlagsTellIntegrityAndMutualAuthentication) {
  TKvListedGSSMechanism m({kKrb5});
  TKvGSSContext ctx;
  EXPECT_FALSE(m.IsIntegrityAvailable(&ctx));
  EXPECT_FALSE(m.IsMutualAuthenticated(&ctx));
  ctx.ContextFlags = 32;
  EXPECT_TRUE(m.IsIntegrityAvailable(&ctx));
  EXPECT_FALSE(m.IsMutualAuthenticated(&ctx));
  ctx.ContextFlags = 2 | 32;
  EXPECT_TRUE(m.IsMutualAuthenticated(&ctx));
  EXPECT_FALSE(m.IsIntegrityAvailable(nullptr));
  EXPECT_FALSE(m.IsMutualAuthenticated(nullptr));
}

TEST(GSSAPIMechanism, ErrorEventPassesTheValuesThrough) {
  TKvListedGSSMechanism m({kKrb5});
  m.DoError("no handler", 1, 2, "nothing happens");
  std::string op, text;
  uint32_t major = 0, minor = 0;
  TKvGSSBaseMechanism* sender = nullptr;
  m.OnError = [&](TKvGSSBaseMechanism* S, const std::string& O, uint32_t Ma, uint32_t Mi, const std::string& T) {
    sender = S;
    op = O;
    major = Ma;
    minor = Mi;
    text = T;
  };
  m.DoError("gss_init_sec_context", 851968, 5, "Server not found");
  EXPECT_EQ(sender, &m);
  EXPECT_EQ(op, "gss_init_sec_context");
  EXPECT_EQ(major, 851968u);
  EXPECT_EQ(minor, 5u);
  EXPECT_EQ(text, "Server not found");
}

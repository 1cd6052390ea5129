// The GSS-API key-exchange and user-authentication messages: their bytes,
// their bounds, the key-exchange names and the match of the server's chosen
// mechanism against what was offered.
#include <gtest/gtest.h>

#include "ssh_client/KvGSSAPIBase.h"
#include "ssh_client/KvSSHExceptions.h"
#include "ssh_client/KvSSHGSSMessages.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/TestBytes.h"
#include "tests/TestGSSMechanism.h"

namespace {

const ByteArray kKrb5 = Hex("2A 86 48 86 F7 12 01 02 02");
const ByteArray kOther = Hex("2B 06 01 05 05 02");

// Str builds the SSH string form, a four-byte big-endian length and then the bytes, as the
// expected bytes at 821 and 854 spell out.
ByteArray Str(const ByteArray& B) { return WriteString(B); }
ByteArray Str(const std::string& S) { return WriteString(BytesOf(S)); }
ByteArray U32(uint32_t V) { return WriteUINT32(V); }
// Msg puts the message-number byte first and then each field in turn, so Msg(31, {Str("tok")}) is
// 1 + 4 + 3 = 8 bytes.
ByteArray Msg(uint8_t Number, std::initializer_list<ByteArray> Fields) {
  ByteArray m{Number};
  for (const auto& f : Fields) m.insert(m.end(), f.begin(), f.end());
  return m;
}

// ExpectInvalid passes the reader the raw pointer and size and wants EKvSSHError; on failure it
// prints the payload in hex.
template <class F>
void ExpectInvalid(const ByteArray& Payload, F Read) {
  EXPECT_THROW(Read(Payload.data(), Payload.size()), EKvSSHError) << ToHex(Payload);
}

}  // namespace

TEST(GSSKexNames, NameIsPrefixAndBase64OfTheDigestAndMatchesOnlyExactly) {
  EXPECT_EQ(SSHGSSKexName("gss-group14-sha1-", kKrb5), "gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==");
  EXPECT_EQ(SSHGSSKexName("gss-gex-sha1-", kKrb5), "gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==");
  // A 128-byte OID gets no name at all, so the caller receives an empty string rather than a
  // truncated one.
  EXPECT_TRUE(SSHGSSKexName("gss-group1-sha1-", ByteArray(128, 1)).empty());

  TKvListedGSSMechanism m({kKrb5, kOther});
  std::string second = SSHGSSKexName("gss-group14-sha256-", kOther);
  EXPECT_EQ(SSHMatchGSSKexName("gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==", "gss-group14-sha1-", m), 0);
  EXPECT_EQ(SSHMatchGSSKexName(second, "gss-group14-sha256-", m), 1);
  // Each name misses by one thing: the wrong prefix, the padding cut off, a byte added, no digest,
  // no dash, or a digest string as long as the real one that no offered OID has.
  for (const char* name : {"gss-group1-sha1-toWM5Slw5Ew8Mqkay+al2g==", "gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g",
                           "gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==x", "gss-group14-sha1-", "gss-group14-sha1",
                           "gss-group14-sha1-AAAAAAAAAAAAAAAAAAAAAA=="})
    EXPECT_EQ(SSHMatchGSSKexName(name, "gss-group14-sha1-", m), -1) << name;
}

TEST(GSSUserAuth, RequestListsEveryOfferedOIDInOrder) {
  TKvListedGSSMechanism m({kKrb5, kOther});
  std::vector<ByteArray> offered = SSHGSSOfferedOIDs(m);
  ASSERT_EQ(offered, (std::vector<ByteArray>{kKrb5, kOther}));
  // The OIDs go out DER-encoded, each as its own string after a four-byte count, in the order the
  // mechanism lists them.
  ByteArray req = SSHWriteUserAuthGSSAPIWithMic(BytesOf("kvtest"), offered);
  EXPECT_EQ(req, Msg(50, {Str("kvtest"), Str("ssh-connection"), Str("gssapi-with-mic"), U32(2), Str(EncodeOID(kKrb5)),
                          Str(EncodeOID(kOther))}));
}

TEST(GSSUserAuth, ResponseMatchesOnlyARawOIDThatWasOffered) {
  std::vector<ByteArray> offered{kKrb5};
  struct TCase {
    ByteArray Field;
    ByteArray Want;
    const char* Why;
  };
  // The digest is the one that kex names carry; the cases below show that a response must not use
  // it in place of the OID.
  ByteArray digest = TKvListedGSSMechanism({kKrb5}).HashedNames()[0];
  const TCase cases[] = {
      {EncodeOID(kKrb5), kKrb5, "the offered OID"},
      {EncodeOID(kOther), {}, "an OID never offered"},
      {Cat({Hex("06 10"), digest}), {}, "the digest of the offered OID"},
      {digest, {}, "the bare digest"},
      {kKrb5, {}, "the OID without its DER header"},
      {Hex("06 0A 2A 86 48 86 F7 12 01 02 02"), {}, "a length beyond the bytes"},
      {{}, {}, "nothing"},
  };
  // A field that is well framed but matches nothing gives an empty result instead of an exception;
  // the cases run from the exact OID to an empty field.
  for (const auto& c : cases) {
    ByteArray p = Msg(60, {Str(c.Field)});
    EXPECT_EQ(SSHReadGSSAPIResponse(p.data(), p.size(), offered), c.Want) << c.Why;
  }
  // The number is 60, but the declared string length 0x0B = 11 has only three bytes behind it, so
  // the framing itself fails.
  ExpectInvalid(Hex("3C 00 00 00 0B 06 09 2A"), [&](const uint8_t* P, size_t L) {
    return SSHReadGSSAPIResponse(P, L, offered);
  });
  // A token message (61) with a good OID still throws, because the reader checks the message
  // number.
  ExpectInvalid(Msg(61, {Str(EncodeOID(kKrb5))}), [&](const uint8_t* P, size_t L) {
    return SSHReadGSSAPIResponse(P, L, offered);
  });
}

TEST(GSSUserAuth, TokensAreBoundedByThePayloadNotByTheStringLimit) {
  // The 40000 bytes exceed the 32769 bytes rejected at 860, yet the token reader accepts them
  // whole.
  ByteArray big(40000, 0x5A);  // a ticket with a large authorisation part
  ByteArray w = SSHWriteGSSAPIToken(big);
  EXPECT_EQ(w, Msg(61, {Str(big)}));
  EXPECT_EQ(SSHReadGSSAPIToken(w.data(), w.size()), big);
  ByteArray e = Msg(65, {Str(BytesOf("error token"))});
  EXPECT_EQ(SSHReadGSSAPIErrTok(e.data(), e.size()), BytesOf("error token"));

  // The declared length 0x9C41 = 40001 is one more than the 40000 bytes present.
  ExpectInvalid(Cat({Hex("3D 00 00 9C 41"), ByteArray(40000, 1)}), SSHReadGSSAPIToken);
  ExpectInvalid(Hex("3D 00 00"), SSHReadGSSAPIToken);
  // A length of 0xFFFFFFFF with one byte behind it must fail without reading past the payload.
  ExpectInvalid(Hex("41 FF FF FF FF 00"), SSHReadGSSAPIErrTok);
  // An empty payload has no message number to read.
  ExpectInvalid({}, SSHReadGSSAPIToken);
}

TEST(GSSUserAuth, MICDataAndTheMessagesThatCarryIt) {
  ByteArray sid = Hex("01 02 03 04");
  // The MIC data is the session identifier, then byte 0x32 (50), user, service and method, in that
  // order.
  ByteArray data = SSHGSSMICData(sid, BytesOf("kvtest"), "gssapi-with-mic");
  EXPECT_EQ(data, Cat({Str(sid), Hex("32"), Str("kvtest"), Str("ssh-connection"), Str("gssapi-with-mic")}));
  EXPECT_EQ(SSHWriteGSSAPIMIC(BytesOf("mic")), Msg(66, {Str("mic")}));
  EXPECT_EQ(SSHWriteGSSAPIExchangeComplete(), Hex("3F"));
  EXPECT_EQ(SSHWriteUserAuthGSSKeyex(BytesOf("kvtest"), BytesOf("mic")),
            Msg(50, {Str("kvtest"), Str("ssh-connection"), Str("gssapi-keyex"), Str("mic")}));
}

TEST(GSSErrors, BothErrorMessagesGiveTheStatusesAndTheText) {
  ByteArray kex = Msg(34, {U32(851968), U32(5), Str("No credentials"), Str("en")});
  TKvGSSErrorMessage e = SSHReadKexGSSError(kex.data(), kex.size());
  EXPECT_EQ(e.MajorStatus, 851968u);
  EXPECT_EQ(e.MinorStatus, 5u);
  EXPECT_EQ(e.Message, BytesOf("No credentials"));
  EXPECT_EQ(e.Language, BytesOf("en"));
  // The text gets both statuses appended in decimal inside parentheses.
  EXPECT_EQ(SSHGSSErrorText("No credentials", e.MajorStatus, e.MinorStatus), "No credentials (851968, 5)");

  // Only byte 0, the message number, changes, so the same body reads as the user-authentication
  // error.
  ByteArray auth = kex;
  auth[0] = 64;
  EXPECT_EQ(SSHReadGSSAPIError(auth.data(), auth.size()).MajorStatus, 851968u);
  ExpectInvalid(Msg(34, {U32(851968), U32(5), Str("No credentials")}), SSHReadKexGSSError);
  ExpectInvalid(Msg(64, {U32(851968)}), SSHReadGSSAPIError);
  // The key-exchange error (34) given to the user-authentication reader throws, because the number
  // must match.
  ExpectInvalid(kex, SSHReadGSSAPIError);
}

TEST(GSSKexMessages, WritersCarryTheirFields) {
  // The second argument is written as an mpint: 80 01 has its top bit set, so a zero byte goes in
  // front and the length becomes 3.
  EXPECT_EQ(SSHWriteKexGSSInit(BytesOf("tok"), Hex("80 01")), Msg(30, {Str("tok"), Hex("00 00 00 03 00 80 01")}));
  EXPECT_EQ(SSHWriteKexGSSContinue(BytesOf("tok")), Msg(31, {Str("tok")}));
  EXPECT_EQ(SSHWriteKexGSSGroupReq(1024, 2048, 8192), Msg(40, {U32(1024), U32(2048), U32(8192)}));
}

TEST(GSSKexMessages, CompleteGivesFTheMICAndTheOptionalToken) {
  // F arrives as 00 00 7F, length 3; then come the MIC, boolean 01 and the final token.
  ByteArray with = Msg(32, {Hex("00 00 00 03 00 00 7F"), Str("mic"), Hex("01"), Str("last")});
  TKvKexGSSComplete c = SSHReadKexGSSComplete(with.data(), with.size());
  EXPECT_EQ(c.F, Hex("7F"));  // superfluous zero bytes dropped
  EXPECT_FALSE(c.FNegative);
  EXPECT_EQ(c.MIC, BytesOf("mic"));
  EXPECT_TRUE(c.HasToken);
  EXPECT_EQ(c.Token, BytesOf("last"));

  // 00 81 loses its zero byte as well, yet FNegative stays false; boolean 00 means no token
  // follows.
  ByteArray without = Msg(32, {Hex("00 00 00 02 00 81"), Str("mic"), Hex("00")});
  c = SSHReadKexGSSComplete(without.data(), without.size());
  EXPECT_EQ(c.F, Hex("81"));
  EXPECT_FALSE(c.HasToken);
  EXPECT_TRUE(c.Token.empty());

  // A lone 81 with no zero byte in front has its top bit set, so it reads as negative.
  ByteArray negative = Msg(32, {Hex("00 00 00 01 81"), Str("mic"), Hex("00")});
  EXPECT_TRUE(SSHReadKexGSSComplete(negative.data(), negative.size()).FNegative);

  ExpectInvalid(Msg(32, {Hex("00 00 00 01 01"), Str("mic")}), SSHReadKexGSSComplete);  // no boolean
  ExpectInvalid(Msg(32, {Hex("00 00 00 01 01"), Str("mic"), Hex("01")}), SSHReadKexGSSComplete);  // no token
  // The mpint claims 5 bytes but only one follows.
  ExpectInvalid(Msg(32, {Hex("00 00 00 05 01")}), SSHReadKexGSSComplete);
}

TEST(GSSKexMessages, ContinueHostKeyAndGroupReaders) {
  ByteArray cont = Msg(31, {Str("tok")});
  EXPECT_EQ(SSHReadKexGSSContinue(cont.data(), cont.size()), BytesOf("tok"));
  ByteArray hk = Msg(33, {Str("ssh-ed25519 blob")});
  EXPECT_EQ(SSHReadKexGSSHostKey(hk.data(), hk.size()), BytesOf("ssh-ed25519 blob"));
  ByteArray group = Msg(41, {Hex("00 00 00 03 00 FF FB"), Hex("00 00 00 01 02")});
  TKvKexGSSGroup g = SSHReadKexGSSGroup(group.data(), group.size());
  EXPECT_EQ(g.P, Hex("FF FB"));
  EXPECT_EQ(g.G, Hex("02"));

  ExpectInvalid(Msg(31, {}), SSHReadKexGSSContinue);
  // The length 0x8001 = 32769 is met in full, yet the host-key reader still refuses it, unlike the
  // token reader.
  ExpectInvalid(Msg(33, {Hex("00 00 80 01"), ByteArray(32769, 1)}), SSHReadKexGSSHostKey);  // over the string limit
  ExpectInvalid(Msg(41, {Hex("00 00 00 01 17")}), SSHReadKexGSSGroup);
  // A continue message (31) given to the host-key reader throws on its number.
  ExpectInvalid(cont, SSHReadKexGSSHostKey);
}

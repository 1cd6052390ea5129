// The DNS wire helpers of the resolver: key tags of real keys, and the
// signatures of an answer read from a message, also cut short or malformed.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/crypto/KvBase64.h"
#include "platform/net/KvDNS.h"

namespace {

ByteArray KeyRData(int Flags, int Algorithm, const char* Base64) {
  ByteArray key;
  EXPECT_TRUE(KvBase64Decode(Base64, key));
  ByteArray rd{uint8_t(Flags >> 8), uint8_t(Flags), 3, uint8_t(Algorithm)};
  rd.insert(rd.end(), key.begin(), key.end());
  return rd;
}

TEST(DNSWire, KeyTagsOfKeysMadeByLdnsKeygen) {
  // The ids that ldns-keygen gave these keys.
  ByteArray zsk = KeyRData(256, 13,
                           "KtKxlp8t2Q1ftdrXym9FCKs1Zili0iUHKdqf+CspX2ne4L/WvHNkYyDoPZy4TQAPvEPIdvDqub+0oI3O61BHeg==");
  ByteArray ksk = KeyRData(257, 13,
                           "07F+C/n/LHa/Jo3o+Wr4CLVxPvxFjvzDq0pBBrxiq4sMMitIfxayQ1QET4ogPi6bMSth6J2Xu7+psmUeA8qJ9w==");
  EXPECT_EQ(KvDNSKeyTag(zsk.data(), zsk.size()), 2916);
  EXPECT_EQ(KvDNSKeyTag(ksk.data(), ksk.size()), 10750);
  EXPECT_EQ(KvDNSKeyTag(zsk.data(), 3), -1);
}

void Put16(ByteArray& M, int V) {
  M.push_back(uint8_t(V >> 8));
  M.push_back(uint8_t(V));
}

void PutName(ByteArray& M, std::initializer_list<const char*> Labels) {
  for (const char* l : Labels) {
    M.push_back(uint8_t(strlen(l)));
    M.insert(M.end(), l, l + strlen(l));
  }
  M.push_back(0);
}

// An answer to "ssh.kvdns.example A": the A record and its signature, the
// owner names compressed to the question's name.
ByteArray Answer() {
  ByteArray m{0x12, 0x34, 0x81, 0xA0};
  Put16(m, 1);  // questions
  Put16(m, 2);  // answers
  Put16(m, 0);
  Put16(m, 0);
  PutName(m, {"ssh", "kvdns", "example"});
  Put16(m, 1);
  Put16(m, 1);
  // A 127.0.0.1
  m.insert(m.end(), {0xC0, 12});
  Put16(m, 1);
  Put16(m, 1);
  m.insert(m.end(), {0, 0, 1, 44});
  Put16(m, 4);
  m.insert(m.end(), {127, 0, 0, 1});
  // RRSIG A 13 3 300 <exp> <inc> 2916 kvdns.example. <sig>
  m.insert(m.end(), {0xC0, 12});
  Put16(m, 46);
  Put16(m, 1);
  m.insert(m.end(), {0, 0, 1, 44});
  ByteArray rd;
  Put16(rd, 1);
  rd.insert(rd.end(), {13, 3, 0, 0, 1, 44, 1, 2, 3, 4, 5, 6, 7, 8});
  Put16(rd, 2916);
  PutName(rd, {"kvdns", "ex.mple"});
  rd.insert(rd.end(), 64, 0xAB);
  Put16(m, int(rd.size()));
  m.insert(m.end(), rd.begin(), rd.end());
  return m;
}

TEST(DNSWire, SignersOfAnAnswer) {
  const ByteArray m = Answer();
  std::vector<TKvDNSSigner> s;
  ASSERT_TRUE(KvDNSAnswerSigners(m.data(), m.size(), s));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].TypeCovered, 1);
  EXPECT_EQ(s[0].Algorithm, 13);
  EXPECT_EQ(s[0].KeyTag, 2916);
  // A dot inside a label is escaped, so the name cannot be read as another.
  EXPECT_EQ(s[0].Zone, "kvdns.ex\\046mple.");
}

TEST(DNSWire, AMessageCutShortOrMalformedIsRefused) {
  const ByteArray m = Answer();
  std::vector<TKvDNSSigner> s;
  for (size_t n = 0; n < m.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(KvDNSAnswerSigners(m.data(), n, s));
  }
  ByteArray bad = m;
  bad[12] = 0x40;  // a label type that does not exist
  EXPECT_FALSE(KvDNSAnswerSigners(bad.data(), bad.size(), s));
  bad = m;
  bad[7] = 3;  // one answer more than the message holds
  EXPECT_FALSE(KvDNSAnswerSigners(bad.data(), bad.size(), s));
  // A compressed signer name (not allowed in the record's data).
  bad = m;
  const size_t signer = m.size() - 64 - (1 + 5 + 1 + 7 + 1);
  ASSERT_EQ(bad[signer], 5);
  bad[signer] = 0xC0;
  bad[signer + 1] = 12;
  EXPECT_FALSE(KvDNSAnswerSigners(bad.data(), bad.size(), s));
}

}  // namespace

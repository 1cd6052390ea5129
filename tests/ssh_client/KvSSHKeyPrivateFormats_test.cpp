// TKvSSHKey private key files: result codes and the size protocol, the
// header lines of the SSH2 block, and files that must not give a key.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/crypto/KvBase64.h"
#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvDER.h"
#include "platform/crypto/KvPEM.h"
#include "platform/crypto/KvPKCS8.h"
#include "ssh_client/KvSSHKeyFormats.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

const char kPass[] = "pass phrase";

// The RSA values as plain byte arrays, used to build SSH2 bodies by hand and to alter single
// values.
struct TRSAValues {
  ByteArray N, E, D, P, Q, DP, DQ, QInv;
};

// Test data: the private values as plain arrays.
ByteArray Plain(const TKvSecretBytes& V) { return ByteArray(V.begin(), V.end()); }

TRSAValues ValuesOf(const TKvSSHKey& K) {
  TRSAValues v;
  // The static_cast expects an RSA key; every caller passes a key from MakePrivateKey(RSA).
  const auto& m = static_cast<const TKvRSAKeyMaterial&>(*K.KeyMaterial());
  m.GetPublic(v.N, v.E);
  TKvSecretBytes d, p, q, dp, dq, qi;
  m.GetPrivate(d, p, q, dp, dq, qi);
  v.D = Plain(d);
  v.P = Plain(p);
  v.Q = Plain(q);
  v.DP = Plain(dp);
  v.DQ = Plain(dq);
  v.QInv = Plain(qi);
  return v;
}

ByteArray BitCount(const ByteArray& V) {
  // Encodes a value the way an SSH2 private body holds integers: a 32-bit count of significant
  // bits, then the bytes with leading zeros dropped. {00 01 80} gives count 16, minus 7 for the
  // top byte 0x01, so 9, followed by 01 80; zero gives count 0 and no bytes.
  ByteArray m = V;
  while (!m.empty() && m[0] == 0) m.erase(m.begin());
  uint32_t bits = m.empty() ? 0 : uint32_t(8 * m.size());
  if (!m.empty())
    for (uint8_t top = m[0]; !(top & 0x80); top <<= 1) --bits;
  ByteArray r = WriteUINT32(bits);
  r.insert(r.end(), m.begin(), m.end());
  return r;
}

// An SSH2 private blob around a body, and the block around a blob.
ByteArray SSH2Blob(const std::string& Type, const std::string& Cipher, const ByteArray& Content) {
  // The content goes in as one string. Before it come the leading word, a length placeholder, the
  // type and the cipher.
  ByteArray body;
  AppendString(body, Content);
  TKvSSHWriter w;
  w.UInt32(0x3F6FF9EB).UInt32(0).String(Type).String(Cipher).String(body);
  ByteArray blob = w.Take();
  ByteArray len = WriteUINT32(uint32_t(blob.size()));
  // Overwrites the placeholder at offset 4 with the total blob length, which counts the leading
  // word and the length field too. badLength flips the last byte of this field.
  std::copy(len.begin(), len.end(), blob.begin() + 4);
  return blob;
}

// The RSA type name written into the hand-built blobs.
const char kRSAType[] = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";

// The RSA body order is e, d, n, u, p, q, each in BitCount form. U is a separate argument so a
// test can pass p^-1 mod q instead of QInv.
ByteArray RSAContent(const TRSAValues& V, const ByteArray& U) {
  ByteArray c;
  for (const ByteArray* x : {&V.E, &V.D, &V.N, &U, &V.P, &V.Q}) {
    ByteArray b = BitCount(*x);
    c.insert(c.end(), b.begin(), b.end());
  }
  return c;
}

std::string Block(const ByteArray& Blob) {
  // Produces the begin line, the base64 in 64-character lines and the end line, each ended by CR
  // LF, with no header lines.
  std::string b64 = KvBase64Encode(Blob), text = std::string(SSH2_PRIVATE_BEGIN) + "\r\n";
  for (size_t i = 0; i < b64.size(); i += 64) text += b64.substr(i, 64) + "\r\n";
  return text + SSH2_PRIVATE_END + "\r\n";
}

ByteArray BlobOfBlock(const std::string& Text) {
  std::string b64;
  for (const auto& line : {Text}) {
    // Starts after the line holding "BEGIN", keeps lines without a colon, and stops at the first
    // line opening with "----". The base64 of a block with short headers is decoded back to its
    // blob.
    size_t pos = line.find("\n", line.find("BEGIN")) + 1;
    while (pos < line.size()) {
      size_t end = line.find_first_of("\r\n", pos);
      std::string l = line.substr(pos, end - pos);
      pos = line.find_first_not_of("\r\n", end);
      if (l.starts_with("----")) break;
      if (l.find(':') == std::string::npos && !l.empty()) b64 += l;
      if (pos == std::string::npos) break;
    }
  }
  ByteArray blob;
  KvBase64Decode(b64, blob);
  return blob;
}

std::string Replace(std::string Text, const std::string& From, const std::string& To) {
  size_t at = Text.find(From);
  // Only the first occurrence is replaced, and text without From comes back unchanged.
  if (at != std::string::npos) Text.replace(at, From.size(), To);
  return Text;
}

// The CR LF lines of a header joined as the block reader joins them: a line
// ending in a backslash goes on with the next one. Every line is checked
// against the 70 characters a line may have.
std::string JoinedHeader(const std::string& Lines) {
  std::string joined;
  for (size_t pos = 0; pos < Lines.size();) {
    size_t end = Lines.find("\r\n", pos);
    std::string line = Lines.substr(pos, end - pos);
    // Each line is checked against the 70-character limit before its trailing backslash is
    // removed.
    EXPECT_LE(line.size(), 70u) << Lines;
    pos = end + 2;
    // A backslash is removed only when another line follows. The text is expected to end with CR
    // LF.
    if (line.ends_with("\\") && pos < Lines.size()) line.pop_back();
    joined += line;
  }
  return joined;
}

std::string FlipByteAt(std::string Text, size_t Pos) {
  // Flips the lowest bit of the byte at Pos.
  Text[Pos] = char(Text[Pos] ^ 0x01);
  return Text;
}

}  // namespace

TEST(KvSSHKeyPrivateFormats, ResultCodes) {
  auto rsa = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  auto ec = MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 0);
  auto dsa = MakePrivateKey(TKvPublicKeyAlgorithm::DSA);
  auto pub = MakeRSAKey();
  // None means a clear file, while an empty string is a passphrase and is refused by the
  // encrypting forms.
  const TKvPassphrase none = TKvPassphrase::None(), pass(kPass), empty{std::string()};
  struct {
    const char* Why;
    TKvSSHKey* Key;
    TSSHKeyFileFormat Format;
    const TKvPassphrase& Passphrase;
    int Expected;
  } cases[] = {
      {"no private part, PEM", pub.get(), kffOpenSSH, none, SSH_KEY_ERROR_NO_PRIVATE_KEY},
      {"no private part, PuTTY", pub.get(), kffPuTTY, pass, SSH_KEY_ERROR_NO_PRIVATE_KEY},
      {"no private part, certificate form", pub.get(), kffX509, none, SSH_KEY_ERROR_NO_PRIVATE_KEY},
      {"empty passphrase is no way to write in the clear", rsa.get(), kffSSH2, empty, SSH_KEY_ERROR_EMPTY_PASSPHRASE},
      {"empty passphrase, PKCS#8", rsa.get(), kffPKCS8, empty, SSH_KEY_ERROR_EMPTY_PASSPHRASE},
      {"DER cannot be encrypted", rsa.get(), kffRawDER, pass, SSH_KEY_ERROR_UNSUPPORTED},
      {"EC in a PuTTY file", ec.get(), kffPuTTY, none, SSH_KEY_ERROR_UNSUPPORTED},
      {"EC in an SSH2 block", ec.get(), kffSSH2, pass, SSH_KEY_ERROR_UNSUPPORTED},
      {"DSA in an SSH-1 file", dsa.get(), kffSSH1, none, SSH_KEY_ERROR_UNSUPPORTED},
      {"certificate form has no private file", rsa.get(), kffX509, none, SSH_KEY_ERROR_ENCODING},
      {"unused form value", rsa.get(), TSSHKeyFileFormat(6), none, SSH_KEY_ERROR_ENCODING},
  };
  for (const auto& c : cases) {
    // The keys are shared between cases, so each case sets its own format before exporting.
    c.Key->SetKeyFormat(c.Format);
    int size = 1 << 16;
    // Each refused export must leave the whole 64 KiB buffer at its fill value of 0xEE.
    ByteArray buf(size_t(size), 0xEE);
    EXPECT_EQ(c.Key->ExportPrivateKey(buf.data(), size, c.Passphrase), c.Expected) << c.Why;
    EXPECT_EQ(buf, ByteArray(buf.size(), 0xEE)) << c.Why << ": nothing written";
  }
}

TEST(KvSSHKeyPrivateFormats, SizeProtocolOfEveryForm) {
  auto rsa = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  rsa->SetComment(std::string("c"));
  for (auto fmt : {kffOpenSSH, kffPKCS8, kffRawDER, kffPuTTY, kffSSH2, kffSSH1}) {
    for (bool encrypted : {false, true}) {
      if (fmt == kffRawDER && encrypted) continue;
      // The trace shows the form value times 10, plus 1 when encrypted.
      SCOPED_TRACE(int(fmt) * 10 + encrypted);
      TKvPassphrase pass = encrypted ? TKvPassphrase(kPass) : TKvPassphrase::None();
      rsa->SetKeyFormat(fmt);
      int size = 0;
      // A null buffer with size 0 only reports the size needed.
      ASSERT_EQ(rsa->ExportPrivateKey(nullptr, size, pass), SSH_KEY_ERROR_BUFFER_TOO_SMALL);
      ASSERT_GT(size, 0);
      ByteArray buf(size_t(size) - 1, 0xEE);
      int small = size - 1;
      EXPECT_EQ(rsa->ExportPrivateKey(buf.data(), small, pass), SSH_KEY_ERROR_BUFFER_TOO_SMALL);
      // A call with too little room writes the needed size back and writes nothing into the
      // buffer.
      EXPECT_EQ(small, size);
      EXPECT_EQ(buf, ByteArray(buf.size(), 0xEE)) << "written although too small";
      buf.assign(size_t(size), 0);
      int exact = size;
      ASSERT_EQ(rsa->ExportPrivateKey(buf.data(), exact, pass), 0);
      EXPECT_EQ(exact, size);
      TKvSSHKey back;
      ASSERT_EQ(back.ImportPrivateKey(buf.data(), buf.size(), encrypted ? kPass : ""), 0);
      // Comparing the whole private DER shows that no form loses any part of the key.
      EXPECT_EQ(back.PrivateKeyDER(), rsa->PrivateKeyDER());
    }
  }
}

TEST(KvSSHKeyPrivateFormats, SSH2HeaderLines) {
  std::string out;
  // The 9-character prefix plus 60 characters gives a 69-character line, which is written plain.
  ASSERT_TRUE(FormatSSH2Header("Comment: ", BytesOf(std::string(60, 'a')), out));
  EXPECT_EQ(out, "Comment: " + std::string(60, 'a') + "\r\n");
  // At 61 characters the line would reach 70, so the value is quoted and cut. The first line, with
  // the opening quote and the backslash, is exactly 70 characters, and the last two a's follow
  // with the closing quote.
  ASSERT_TRUE(FormatSSH2Header("Comment: ", BytesOf(std::string(61, 'a')), out));
  EXPECT_EQ(out, "Comment: \"" + std::string(59, 'a') + "\\\r\n" + "aa\"\r\n");
  // Long values: no line above 70 characters, and the lines join to the
  // quoted value.
  std::string value;
  // Builds 300 letters cycling through a to z.
  for (int i = 0; i < 300; ++i) value += char('a' + i % 26);
  ASSERT_TRUE(FormatSSH2Header("Subject: ", BytesOf(value), out));
  EXPECT_EQ(JoinedHeader(out), "Subject: \"" + value + "\"");
  // Nothing inside a value is escaped: the format has no escapes, and
  // puttygen shows a backslash as a backslash. A value that already stands
  // in quotes (as a comment read from such a file does) keeps them and gets
  // no second pair; a short value ending in a backslash is quoted, or the
  // backslash would join the next line to it.
  const std::string quoted = "\"" + std::string(100, 'q') + "\"";
  struct {
    std::string Value, Joined;
  } cases[] = {
      {"say \"hi\"", "Comment: say \"hi\""},
      {"\"putty rsa\"", "Comment: \"putty rsa\""},
      {"a\"b\\", "Comment: \"a\"b\\\""},
      {"back\\slash", "Comment: back\\slash"},
      {quoted, "Comment: " + quoted},
      {std::string(100, '\\'), "Comment: \"" + std::string(100, '\\') + "\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(FormatSSH2Header("Comment: ", BytesOf(c.Value), out)) << c.Value;
    EXPECT_EQ(JoinedHeader(out), c.Joined);
  }
  // An empty value writes no header line at all.
  ASSERT_TRUE(FormatSSH2Header("Comment: ", {}, out));
  EXPECT_EQ(out, "");
  // Line breaks and control characters such as BEL and DEL are refused, and out is left empty.
  for (const char* bad : {"one\r\nSubject: injected", "one\ntwo", "bell\a", "del\x7f"}) {
    EXPECT_FALSE(FormatSSH2Header("Comment: ", BytesOf(bad), out)) << bad;
    EXPECT_EQ(out, "");
  }
}

// A comment or subject that would add lines to a file is refused, in the
// private forms and the public block alike.
TEST(KvSSHKeyPrivateFormats, NoHeaderInjection) {
  auto rsa = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  // The first two try to start a new header line, and the third is a control character.
  for (const char* text : {"x\r\nPrivate-MAC: 00", "x\nComment: y", "x\x01"}) {
    SCOPED_TRACE(text);
    for (auto fmt : {kffPuTTY, kffSSH2}) {
      rsa->SetComment(std::string(text));
      int r;
      ExportPrivateText(*rsa, fmt, TKvPassphrase::None(), &r);
      EXPECT_EQ(r, SSH_KEY_ERROR_ENCODING);
    }
    rsa->SetComment(std::string("fine"));
    rsa->SetSubject(BytesOf(text));
    int r;
    ExportPrivateText(*rsa, kffSSH2, TKvPassphrase::None(), &r);
    EXPECT_EQ(r, SSH_KEY_ERROR_ENCODING);
    // The public SSH2 export gives empty text for such a subject.
    EXPECT_EQ(ExportText(*rsa, kffSSH2), "") << "public block";
    // Clears the subject so the next pass, and the comment round trip below, start without it.
    rsa->SetSubject(ByteArray{});
  }
  // A long comment with quotes reads back whole, as it stands in the file:
  // in the quotes the writer put around it, nothing escaped. Written again,
  // the file stays the same: the comment does not grow with every save.
  std::string comment = "say \"hi\" " + std::string(100, 'x') + "\\";
  rsa->SetComment(comment);
  const std::string file = ExportPrivateText(*rsa, kffSSH2, TKvPassphrase::None());
  TKvSSHKey back;
  ASSERT_EQ(back.ImportPrivateKey(file, ""), 0);
  EXPECT_EQ(StringOf(back.Comment()), "\"" + comment + "\"");
  EXPECT_EQ(ExportPrivateText(back, kffSSH2, TKvPassphrase::None()), file);
}

TEST(KvSSHKeyPrivateFormats, SSH2BlockThroughThePublicImport) {
  auto rsa = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  std::string clear = ExportPrivateText(*rsa, kffSSH2, TKvPassphrase::None());
  std::string locked = ExportPrivateText(*rsa, kffSSH2, TKvPassphrase(kPass));
  TKvSSHKey k;
  // A clear private block given to ImportPublicKey loads the private key too. An encrypted one is
  // refused there and needs ImportPrivateKey.
  ASSERT_EQ(k.ImportPublicKey(clear), 0);
  EXPECT_TRUE(k.IsPrivate());
  EXPECT_EQ(k.KeyFormat(), kffSSH2);
  EXPECT_EQ(k.PrivateKeyDER(), rsa->PrivateKeyDER());
  TKvSSHKey l;
  EXPECT_EQ(l.ImportPublicKey(locked), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
  EXPECT_EQ(l.ImportPrivateKey(locked, kPass), 0);
  EXPECT_EQ(l.PrivateKeyDER(), rsa->PrivateKeyDER());
}

// Files that hold a key in a form the readers must also take.
TEST(KvSSHKeyPrivateFormats, UnusualButValidFiles) {
  auto rsa = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  TRSAValues v = ValuesOf(*rsa);
  // u = p^-1 mod q instead of q^-1 mod p: p and q are exchanged.
  ByteArray pinv = TKvBigInt::FromBytes(v.P).ModInverse(TKvBigInt::FromBytes(v.Q)).ToBytes();
  TKvSSHKey k;
  // The key read with the exchanged inverse must still sign, and the original key must verify the
  // signature.
  ASSERT_EQ(k.ImportPrivateKey(Block(SSH2Blob(kRSAType, "none", RSAContent(v, pinv))), ""), 0);
  ByteArray sig;
  ASSERT_EQ(k.SignData("ssh-rsa", BytesOf("x"), sig), 0);
  EXPECT_TRUE(rsa->VerifyData(BytesOf("x"), sig));
  // The old RSA type name.
  ASSERT_EQ(k.ImportPrivateKey(Block(SSH2Blob("if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1-none}}", "none",
                                              RSAContent(v, v.QInv))),
                               ""),
            0);
  // The same key read under the old type name must give the original private DER.
  EXPECT_EQ(k.PrivateKeyDER(), rsa->PrivateKeyDER());

  // A PKCS#8 DSA key whose key is the bare INTEGER x: y is computed.
  auto dsa = MakePrivateKey(TKvPublicKeyAlgorithm::DSA);
  // The domain parameters are p, q and g as DER integers, as in the key's own PKCS#8.
  ByteArray params = KvDEREncodeSequence(
      {KvDEREncodeInteger(dsa->DSAP()), KvDEREncodeInteger(dsa->DSAQ()), KvDEREncodeInteger(dsa->DSAG())});
  ByteArray oid = KvDEREncode(DER_TAG_OID, {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01});
  // A PrivateKeyInfo with version 0, the algorithm with its parameters, and an octet string
  // holding only the INTEGER x. The reader must then compute y itself.
  ByteArray info = KvDEREncodeSequence({KvDEREncodeInteger({0}), KvDEREncodeSequence({oid, params}),
                                        KvDEREncode(DER_TAG_OCTET_STRING, KvDEREncodeInteger(Plain(dsa->DSAX())))});
  TKvSSHKey d;
  ASSERT_EQ(d.ImportPrivateKey(info.data(), info.size(), ""), 0);
  EXPECT_EQ(d.DSAY(), dsa->DSAY());
  // Unencrypted PKCS#8 as bare DER is reported as kffPKCS8.
  EXPECT_EQ(d.KeyFormat(), kffPKCS8);
  TKvPEMBlock pem{"PRIVATE KEY", {}, TKvSecretBytes(info)};
  // The same structure in a PEM "PRIVATE KEY" block must give the same key.
  ASSERT_EQ(d.ImportPrivateKey(KvPEMEncode(pem), ""), 0);
  EXPECT_EQ(d.PrivateKeyDER(), dsa->PrivateKeyDER());
}

// Corrupt files, wrong passphrases and keys that do not hold together: every
// one fails, and the key that was loaded before stays as it was.
TEST(KvSSHKeyPrivateFormats, FilesThatMustNotGiveAKey) {
  auto rsa = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  auto other = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  auto dsa = MakePrivateKey(TKvPublicKeyAlgorithm::DSA);
  rsa->SetComment(std::string("c"));
  TRSAValues v = ValuesOf(*rsa);
  const TKvPassphrase pass(kPass);
  const std::string ssh2 = ExportPrivateText(*rsa, kffSSH2, pass);
  const std::string ssh2Clear = ExportPrivateText(*rsa, kffSSH2, TKvPassphrase::None());
  const std::string putty = ExportPrivateText(*rsa, kffPuTTY, pass);
  const std::string puttyClear = ExportPrivateText(*rsa, kffPuTTY, TKvPassphrase::None());
  const std::string ssh1 = ExportPrivateText(*rsa, kffSSH1, pass);
  const std::string pem = ExportPrivateText(*rsa, kffOpenSSH, pass);
  const std::string pkcs8 = ExportPrivateText(*rsa, kffPKCS8, pass);
  const TKvSecretBytes der = rsa->PrivateKeyDER();
  ByteArray dp2 = v.D;
  // Flips bit 1 of d's last byte, so the private exponent no longer fits e and n.
  dp2.back() ^= 2;
  TRSAValues wrongD = v;
  wrongD.D = dp2;
  ByteArray blob = BlobOfBlock(ssh2Clear);
  ByteArray badMagic = blob, badLength = blob;
  // badMagic changes the leading word, and badLength changes the last byte of the length field.
  badMagic[0] ^= 1;
  badLength[7] ^= 1;
  ByteArray cut = RSAContent(v, v.QInv);
  // Dropping 5 bytes makes the final integer, q, run past the end of the body.
  cut.resize(cut.size() - 5);
  // A DSA body that starts with the word 1 and then holds p, g, q, y and x.
  ByteArray dsaContent = WriteUINT32(1);
  for (const ByteArray& x : {dsa->DSAP(), dsa->DSAG(), dsa->DSAQ(), dsa->DSAY(), Plain(dsa->DSAX())}) {
    ByteArray b = BitCount(x);
    dsaContent.insert(dsaContent.end(), b.begin(), b.end());
  }
  // A PuTTY file whose public half is another key's, with a correct MAC.
  std::string mixed;
  {
    // Puts the other key's public lines into the clear PuTTY file and recomputes a correct MAC, so
    // only the mismatch between the halves can make the read fail.
    std::string pubB64 = KvBase64Encode(other->PublicKeyBlob());
    size_t a = puttyClear.find("Public-Lines: "), b = puttyClear.find("Private-Lines: ");
    std::string head = puttyClear.substr(0, a), priv = puttyClear.substr(b);
    std::string pubLines;
    for (size_t i = 0; i < pubB64.size(); i += 64) pubLines += pubB64.substr(i, 64) + "\r\n";
    ByteArray privBlob;
    std::string privB64;
    // The private base64 runs from the line after "Private-Lines" up to the "Private-MAC" header.
    size_t p = priv.find("\r\n") + 2, m = priv.find("Private-MAC: ");
    for (size_t i = p; i < m; i = priv.find("\r\n", i) + 2) privB64 += priv.substr(i, priv.find("\r\n", i) - i);
    KvBase64Decode(privB64, privBlob);
    // The MAC input is the type, the encryption, the comment, the public blob and the private
    // blob, each as an SSH string. The file is clear, so the MAC is keyed from an empty
    // passphrase.
    ByteArray macData;
    AppendString(macData, std::string("ssh-rsa"));
    AppendString(macData, std::string("none"));
    AppendString(macData, std::string("c"));
    AppendString(macData, other->PublicKeyBlob());
    AppendString(macData, privBlob);
    std::string hex;
    for (uint8_t x : PuTTYPrivateMAC(macData, "")) {
      static const char kHex[] = "0123456789abcdef";
      hex += kHex[x >> 4];
      hex += kHex[x & 15];
    }
    // The line count rounds up, so 100 base64 characters make 2 lines.
    mixed = head + "Public-Lines: " + std::to_string((pubB64.size() + 63) / 64) + "\r\n" + pubLines +
            priv.substr(0, m) + "Private-MAC: " + hex + "\r\n";
  }
  struct {
    const char* Why;
    std::string File;
    std::string Passphrase;
  } cases[] = {
      {"empty file", "", ""},
      {"no key at all", "hello world, this is not a key file", ""},
      {"a public key line", ExportText(*rsa, kffOpenSSH), ""},
      {"a public SSH2 block", ExportText(*rsa, kffSSH2), ""},
      {"SSH2: wrong passphrase", ssh2, "wrong"},
      {"SSH2: no passphrase", ssh2, ""},
      {"SSH2: magic", Block(badMagic), ""},
      {"SSH2: total length", Block(badLength), ""},
      {"SSH2: unknown key type", Block(SSH2Blob("if-modn{sign{rsa-pkcs1-md5}}", "none", RSAContent(v, v.QInv))), ""},
      {"SSH2: unknown cipher", Block(SSH2Blob(kRSAType, "aes128-cbc", RSAContent(v, v.QInv))), ""},
      {"SSH2: encrypted body not in whole blocks", Block(SSH2Blob(kRSAType, "3des-cbc", ByteArray(3, 1))), kPass},
      {"SSH2: integer cut short", Block(SSH2Blob(kRSAType, "none", cut)), ""},
      {"SSH2: DSA body without its zero word", Block(SSH2Blob("dl-modp{sign{dsa-nist-sha1},dh{plain}}", "none", dsaContent)), ""},
      {"SSH2: private exponent that does not fit", Block(SSH2Blob(kRSAType, "none", RSAContent(wrongD, v.QInv))), ""},
      {"SSH2: no end line", ssh2Clear.substr(0, ssh2Clear.find("----", 10)), ""},
      {"PuTTY: wrong passphrase", putty, "wrong"},
      {"PuTTY: comment changed under the MAC", Replace(puttyClear, "Comment: c", "Comment: d"), ""},
      {"PuTTY: MAC changed", Replace(puttyClear, "Private-MAC: ", "Private-MAC: 0"), ""},
      {"PuTTY: more lines claimed than there are", Replace(puttyClear, "Private-Lines: ", "Private-Lines: 9"), ""},
      {"PuTTY: version 3", Replace(puttyClear, "File-2", "File-3"), ""},
      {"PuTTY: public half of another key", mixed, ""},
      {"SSH-1: wrong passphrase", ssh1, "wrong"},
      {"SSH-1: cut short", ssh1.substr(0, ssh1.size() - 40), kPass},
      {"SSH-1: unknown cipher", FlipByteAt(ssh1, 33), kPass},
      {"SSH-1: a private value changed", FlipByteAt(ssh1, ssh1.size() - 20), kPass},
      {"PEM: wrong passphrase", pem, "wrong"},
      {"PEM: no passphrase", pem, ""},
      {"PEM: unknown cipher", Replace(pem, "DES-EDE3-CBC", "RC2-CBC"), kPass},
      {"PEM: unknown label", Replace(Replace(pem, "BEGIN RSA", "BEGIN XYZ"), "END RSA", "END XYZ"), kPass},
      {"PKCS#8: wrong passphrase", pkcs8, "wrong"},
      {"DER: cut short", std::string(der.begin(), der.end() - 10), ""},
  };
  for (const auto& c : cases) {
    TKvSSHKey k;
    // Every case starts from a key loaded from the clear PuTTY file, so the checks below show that
    // the failed read changed nothing: DER, blob, form, comment and secret material.
    ASSERT_EQ(k.ImportPrivateKey(puttyClear, ""), 0);
    EXPECT_EQ(k.ImportPrivateKey(c.File, c.Passphrase), SSH_KEY_ERROR_BAD_PUBLIC_KEY) << c.Why;
    // Still the key read before.
    EXPECT_EQ(k.PrivateKeyDER(), rsa->PrivateKeyDER()) << c.Why;
    EXPECT_EQ(k.PublicKeyBlob(), rsa->PublicKeyBlob()) << c.Why;
    EXPECT_EQ(k.KeyFormat(), kffPuTTY) << c.Why;
    EXPECT_EQ(StringOf(k.Comment()), "c") << c.Why;
    ASSERT_NE(k.KeyMaterial(), nullptr) << c.Why;
    EXPECT_TRUE(k.KeyMaterial()->IsSecret()) << c.Why;
  }
}

// An encrypted PKCS#8 key whose passphrase derivation asks for more work
// than the reader allows is refused before any of it is done (a count of
// 2^31 - 1 would keep the reader busy for half an hour).
TEST(KvSSHKeyPrivateFormats, PKCS8DerivationCostIsBounded) {
  auto rsa = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  // The salt and IV are fixed filler, and data stands in for a 648-byte ciphertext.
  const ByteArray salt(8, 0x11), iv(8, 0x22), data(648, 0x33);
  auto oid = [](std::initializer_list<uint8_t> Body) { return KvDEREncode(DER_TAG_OID, Body); };
  const ByteArray pbes2 = oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D});
  const ByteArray pbkdf2 = oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C});
  const ByteArray scrypt = oid({0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x04, 0x0B});
  const ByteArray des3 = oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07});
  const ByteArray pkcs12Des3 = oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x03});
  // Writes V as 8 bytes, most significant first, so 2^31 - 1 gives 00 00 00 00 7F FF FF FF, and
  // then encodes it as a DER INTEGER.
  auto integer = [](uint64_t V) {
    ByteArray m;
    for (int shift = 56; shift >= 0; shift -= 8) m.push_back(uint8_t(V >> shift));
    return KvDEREncodeInteger(m);
  };
  auto octets = [](const ByteArray& B) { return KvDEREncode(DER_TAG_OCTET_STRING, B); };
  // EncryptedPrivateKeyInfo: the scheme, then ciphertext that is never reached.
  auto file = [&](const ByteArray& Scheme) { return KvDEREncodeSequence({Scheme, octets(data)}); };
  auto withPBES2 = [&](const ByteArray& Kdf) {
    // PBES2 parameters: first the key derivation, then the cipher with its IV.
    return file(KvDEREncodeSequence({pbes2, KvDEREncodeSequence({Kdf, KvDEREncodeSequence({des3, octets(iv)})})}));
  };
  auto withPBKDF2 = [&](uint64_t Iterations) {
    return withPBES2(KvDEREncodeSequence({pbkdf2, KvDEREncodeSequence({octets(salt), integer(Iterations)})}));
  };
  auto withScrypt = [&](uint64_t N, uint64_t R, uint64_t P) {
    return withPBES2(KvDEREncodeSequence({scrypt, KvDEREncodeSequence({octets(salt), integer(N), integer(R), integer(P)})}));
  };
  // A file that works but for its count, one iteration above the bound.
  ByteArray tooMany;
  {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(rsa->KeyMaterial()->Handle());
    // With a nid of -1 and a cipher, PKCS8_encrypt builds PBES2 with PBKDF2 at the given count,
    // here one above MaxIterations.
    X509_SIG* sig = PKCS8_encrypt(-1, EVP_des_ede3_cbc(), kPass, int(std::strlen(kPass)), nullptr, 0,
                                  int(TKvPKCS8PrivateKey::MaxIterations + 1), info);
    unsigned char* der = nullptr;
    int n = i2d_X509_SIG(sig, &der);
    ASSERT_GT(n, 0);
    // The DER is copied out before openssl's buffer and objects are freed.
    tooMany.assign(der, der + n);
    OPENSSL_free(der);
    X509_SIG_free(sig);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  struct {
    const char* Why;
    ByteArray File;
  } cases[] = {
      {"PBKDF2, one iteration above the bound", tooMany},
      {"PBKDF2, 2^31 - 1 iterations", withPBKDF2(2147483647)},
      {"PBKDF2, 2^63 - 1 iterations", withPBKDF2(0x7FFFFFFFFFFFFFFF)},
      {"PBKDF2, no iteration", withPBKDF2(0)},
      {"PKCS#12 scheme, 2^31 - 1 iterations",
       file(KvDEREncodeSequence({pkcs12Des3, KvDEREncodeSequence({octets(salt), integer(2147483647)})}))},
      // Within the library's own limits (memory, N below 2^(16 r)), but
      // minutes of work.
      {"scrypt, N r p of 2^32", withScrypt(1 << 15, 2, 1 << 16)},
      {"scrypt, N r p beyond 64 bits", withScrypt(uint64_t(1) << 40, uint64_t(1) << 40, 1)},
  };
  for (const auto& c : cases) {
    TKvPKCS8PrivateKey p8;
    // Each file must be refused three ways: by the PKCS#8 reader itself, through ImportPrivateKey
    // as DER, and as a PEM "ENCRYPTED PRIVATE KEY".
    EXPECT_FALSE(p8.LoadFromBuffer(c.File.data(), c.File.size(), kPass)) << c.Why;
    TKvSSHKey k;
    EXPECT_EQ(k.ImportPrivateKey(c.File.data(), c.File.size(), kPass), SSH_KEY_ERROR_BAD_PUBLIC_KEY) << c.Why;
    TKvPEMBlock pem{"ENCRYPTED PRIVATE KEY", {}, TKvSecretBytes(c.File)};
    EXPECT_EQ(k.ImportPrivateKey(KvPEMEncode(pem), kPass), SSH_KEY_ERROR_BAD_PUBLIC_KEY) << c.Why << ", as PEM";
  }
}

TEST(KvSSHKeyPrivateFormats, FailedPublicImportsLeaveTheKeyAsItWas) {
  auto rsa = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  rsa->SetComment(std::string("kept"));
  ByteArray blob = rsa->PublicKeyBlob();
  ByteArray cut(blob.begin(), blob.end() - 3);
  // Bad base64, a cut blob and an unknown type name each fail. After all three, the key keeps its
  // blob, algorithm, comment and private part, and it still signs.
  EXPECT_EQ(rsa->ImportPublicKey("ssh-rsa AAAA garbage"), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
  EXPECT_EQ(rsa->ImportPublicKeyBlob("ssh-rsa", cut), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
  EXPECT_EQ(rsa->ImportPublicKeyBlob("ssh-foo", blob), SSH_KEY_ERROR_UNSUPPORTED);
  EXPECT_EQ(rsa->PublicKeyBlob(), blob);
  EXPECT_EQ(rsa->Algorithm(), SSH_KEY_RSA);
  EXPECT_EQ(StringOf(rsa->Comment()), "kept");
  EXPECT_TRUE(rsa->IsPrivate());
  ByteArray sig;
  EXPECT_EQ(rsa->SignData("rsa-sha2-512", BytesOf("x"), sig), 0);
}

TEST(KvSSHKeyPrivateFormats, SignatureNamesMustFitTheKey) {
  auto rsa = MakePrivateKey(TKvPublicKeyAlgorithm::RSA);
  auto ec = MakePrivateKey(TKvPublicKeyAlgorithm::ECDSA, 1);
  auto pub = MakeRSAKey();
  ByteArray sig;
  // An RSA key refuses a DSA name, and the P-384 key refuses the P-256 name.
  EXPECT_EQ(rsa->SignData("ssh-dss", BytesOf("x"), sig), SSH_KEY_ERROR_UNSUPPORTED);
  EXPECT_EQ(ec->SignData("ecdsa-sha2-nistp256", BytesOf("x"), sig), SSH_KEY_ERROR_UNSUPPORTED);
  // A key without a private part gives SSH_KEY_ERROR_NO_PRIVATE_KEY rather than an
  // unsupported-name error.
  EXPECT_EQ(pub->SignData("ssh-rsa", BytesOf("x"), sig), SSH_KEY_ERROR_NO_PRIVATE_KEY);
  ASSERT_EQ(rsa->SignData("rsa-sha2-256", BytesOf("x"), sig), 0);
  EXPECT_TRUE(rsa->VerifyData(BytesOf("x"), sig));
  // The same signature under another name does not verify.
  TKvSSHReader r(sig);
  // Skips the name string, so the next String() call returns the signature body.
  r.String();
  TKvSSHWriter w;
  // Wraps the rsa-sha2-256 body under rsa-sha2-512, which must fail to verify.
  w.String(std::string("rsa-sha2-512")).String(r.String());
  EXPECT_FALSE(rsa->VerifyData(BytesOf("x"), w.Data()));
}

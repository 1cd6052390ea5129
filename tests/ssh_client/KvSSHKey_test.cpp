// TKvSSHKey: the data model and the public key formats.
#include <gtest/gtest.h>

#include "platform/crypto/KvBase64.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/ssh_client/KvSSHKeyTestUtil.h"

namespace {

// Concatenates the fields with AppendString in the order given, so each becomes one
// length-prefixed string of the blob; nothing is put around the whole.
ByteArray Blob(std::initializer_list<ByteArray> Fields) {
  ByteArray b;
  for (const auto& f : Fields) AppendString(b, f);
  return b;
}

// One text line: the prefix as the caller gives it (type name plus its separating space), the
// Base64 of the blob, then an optional tail such as " comment".
std::string Line(const std::string& Prefix, const ByteArray& BlobBytes, const std::string& Tail = "") {
  return Prefix + KvBase64Encode(BlobBytes) + Tail;
}

}  // namespace

TEST(KvSSHKey, NewKeyHoldsNothing) {
  TKvSSHKey k;
  EXPECT_EQ(k.Algorithm(), SSH_KEY_NONE);
  EXPECT_EQ(k.PEMAlgorithm(), SSH_PEM_ALGORITHM_DEFAULT);
  EXPECT_EQ(k.KeyFormat(), kffOpenSSH);
  EXPECT_FALSE(k.IsPrivate());
  EXPECT_EQ(k.Certificate(), nullptr);
  EXPECT_EQ(k.KeyMaterial(), nullptr);
  EXPECT_TRUE(k.PublicKeyDigestMD5().empty());
  // With no algorithm there is nothing to export, so even the size query with a null buffer
  // reports unsupported instead of a needed size.
  int size = 0;
  EXPECT_EQ(k.ExportPublicKey(nullptr, size), SSH_KEY_ERROR_UNSUPPORTED);
}

TEST(KvSSHKey, OpenSSHLineCommentNeverKeepsTheCR) {
  auto rsa = MakeRSAKey();
  std::string body = Line("ssh-rsa ", rsa->PublicKeyBlob());
  TKvSSHKey k;
  // The "\r\n" after the comment is cut off, so the comment is exactly "user@host".
  ASSERT_EQ(k.ImportPublicKey(body + " user@host\r\n"), 0);
  EXPECT_EQ(StringOf(k.Comment()), "user@host");
  EXPECT_EQ(k.Algorithm(), SSH_KEY_RSA);
  EXPECT_EQ(k.KeyFormat(), kffOpenSSH);
  EXPECT_NE(k.KeyMaterial(), nullptr);
  EXPECT_EQ(k.PublicKeyDigestSHA1(), rsa->PublicKeyDigestSHA1());
  // The same object is imported into again; an empty comment afterwards shows that the earlier
  // "user@host" is not carried over and that the CR of "\r\n" does not become a comment.
  ASSERT_EQ(k.ImportPublicKey(body + "\r\n"), 0);
  EXPECT_TRUE(k.Comment().empty());
  // A bare line with neither comment nor line end is accepted too.
  ASSERT_EQ(k.ImportPublicKey(body), 0);
  EXPECT_TRUE(k.Comment().empty());
}

TEST(KvSSHKey, OpenSSHLinesThatMustFail) {
  auto rsa = MakeRSAKey();
  auto ec = MakeECKey(0);
  struct {
    const char* Why;
    std::string Text;
  } cases[] = {
      {"prefix and blob type differ", Line("ssh-dss ", rsa->PublicKeyBlob())},
      {"curve outside the table", Line("ecdsa-sha2-nistp999 ", ec->PublicKeyBlob())},
      {"curve of the prefix differs from the blob", Line("ecdsa-sha2-nistp384 ", ec->PublicKeyBlob())},
      {"unknown type", Line("ssh-foo ", rsa->PublicKeyBlob())},
      {"bad Base64", "ssh-rsa AAAA$AAA comment"},
      {"empty body", "ssh-rsa  comment"},
      {"too short", "ssh-rsa"},
      {"truncated blob", Line("ssh-rsa ", ByteArray(rsa->PublicKeyBlob().begin(), rsa->PublicKeyBlob().end() - 1))},
  };
  // Each case goes to a fresh key, and a failed import must leave no key material behind.
  for (const auto& c : cases) {
    TKvSSHKey k;
    EXPECT_EQ(k.ImportPublicKey(c.Text), SSH_KEY_ERROR_BAD_PUBLIC_KEY) << c.Why;
    EXPECT_EQ(k.KeyMaterial(), nullptr) << c.Why;
  }
  TKvSSHKey k;
  // A curve name outside the table leaves the algorithm at none; its return value was already
  // checked by the loop above.
  k.ImportPublicKey(Line("ecdsa-sha2-nistp999 ", ec->PublicKeyBlob()));
  EXPECT_EQ(k.Algorithm(), SSH_KEY_NONE);
  // The same curve-0 key under the nistp256 prefix is accepted, so curve index 0 is the one that
  // name selects.
  ASSERT_EQ(k.ImportPublicKey(Line("ecdsa-sha2-nistp256 ", ec->PublicKeyBlob(), " c")), 0);
  EXPECT_EQ(k.Curve(), 0);
}

TEST(KvSSHKey, EmptyOrShortBlobFieldsAreCleanFailures) {
  // e is 65537 in three bytes; the other values are filled with 0x7f, 0x02 or 0x03, so their top
  // bit is clear and no leading zero is needed, and each case fails only on the field it names.
  ByteArray e{1, 0, 1}, n(128, 0x7f), point(65, 0x11);
  // The leading 4 marks an uncompressed point, so this point is well formed and the "EC curve
  // string differs" case fails on the name alone.
  point[0] = 4;
  ByteArray p(128, 0x7f), q(20, 0x7f), g(128, 0x02), y(128, 0x03);
  struct {
    const char* Why;
    ByteArray Blob;
  } cases[] = {
      {"RSA e empty", Blob({BytesOf("ssh-rsa"), {}, n})},
      {"RSA n empty", Blob({BytesOf("ssh-rsa"), e, {}})},
      {"RSA n missing", Blob({BytesOf("ssh-rsa"), e})},
      {"DSA y empty", Blob({BytesOf("ssh-dss"), p, q, g, {}})},
      {"EC point empty", Blob({BytesOf("ecdsa-sha2-nistp256"), BytesOf("nistp256"), {}})},
      {"EC point only the 04", Blob({BytesOf("ecdsa-sha2-nistp256"), BytesOf("nistp256"), {4}})},
      {"EC point not uncompressed", Blob({BytesOf("ecdsa-sha2-nistp256"), BytesOf("nistp256"), {2, 1, 2}})},
      {"EC curve string differs", Blob({BytesOf("ecdsa-sha2-nistp256"), BytesOf("nistp384"), point})},
      {"length past the end", ByteArray{0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0, 0, 9, 1, 2}},
      {"length field cut", ByteArray{0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0}},
      {"huge length", ByteArray{0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    TKvSSHKey k;
    // An empty name lets the blob's own type field decide; the "huge length" case declares
    // 0xFFFFFFFF bytes after 15 bytes of data and must still give the plain bad-key error.
    EXPECT_EQ(k.ImportPublicKeyBlob("", c.Blob), SSH_KEY_ERROR_BAD_PUBLIC_KEY) << c.Why;
    // A failed import leaves the stored blob empty.
    EXPECT_TRUE(k.PublicKeyBlob().empty()) << c.Why;
    std::string prefix = c.Blob[10] == 'a' ? "ssh-rsa " : c.Blob[10] == 's' ? "ssh-dss " : "ecdsa-sha2-nistp256 ";
    // The same bytes as a Base64 text line must fail with the same code.
    EXPECT_EQ(k.ImportPublicKey(Line(prefix, c.Blob)), SSH_KEY_ERROR_BAD_PUBLIC_KEY) << c.Why;
  }
}

TEST(KvSSHKey, ImportPublicKeyBlobNameDecides) {
  ByteArray p(128, 0x7f), q(20, 0x7f), g(128, 0x02), y(128, 0x03);
  ByteArray dss = Blob({BytesOf("ssh-dss"), p, q, g, y});
  TKvSSHKey k;
  // A name given with the blob must match it: "ssh-rsa" over a DSA blob is a bad key, while names
  // the import does not handle at all (an X.509 name, a curve outside the table) are reported as
  // unsupported.
  EXPECT_EQ(k.ImportPublicKeyBlob("ssh-rsa", dss), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
  EXPECT_EQ(k.ImportPublicKeyBlob("x509v3-sign-rsa", dss), SSH_KEY_ERROR_UNSUPPORTED);
  EXPECT_EQ(k.ImportPublicKeyBlob("ecdsa-sha2-nistp999", dss), SSH_KEY_ERROR_UNSUPPORTED);
  // An empty name accepts the blob by its own "ssh-dss" field.
  ASSERT_EQ(k.ImportPublicKeyBlob("", dss), 0);
  EXPECT_EQ(k.Algorithm(), SSH_KEY_DSA);
  EXPECT_EQ(k.PublicKeyBlob(), dss);
  EXPECT_EQ(k.DSAY(), y);
  EXPECT_EQ(k.KeyMaterial(), nullptr);  // the blob import leaves the material alone
  auto ec = MakeECKey(2);
  // An EC blob imported into the same object replaces the DSA key; index 2 is the curve the
  // nistp521 name selects.
  ASSERT_EQ(k.ImportPublicKeyBlob("ecdsa-sha2-nistp521", ec->PublicKeyBlob()), 0);
  EXPECT_EQ(k.Curve(), 2);
  EXPECT_TRUE(k.DSAY().empty()) << "values of the previous algorithm left behind";
}

TEST(KvSSHKey, HighBitValuesAreNormalizedAndTheBlobRebuildsExactly) {
  // n is 129 bytes with a zero first, because the next byte 0xC3 has its top bit set; that zero is
  // the one the mpint sign rule needs, so it is kept and the rebuilt blob equals the input byte
  // for byte.
  ByteArray e{0x01, 0x00, 0x01}, n(129, 0xC3);
  n[0] = 0x00;  // minimal mpint of a value with the top bit set
  ByteArray blob = Blob({BytesOf("ssh-rsa"), e, n});
  TKvSSHKey k;
  ASSERT_EQ(k.ImportPublicKeyBlob("ssh-rsa", blob), 0);
  EXPECT_EQ(k.RSAModulus(), n);
  EXPECT_EQ(k.BuildPublicKeyBlob(), blob);
  // Leading zeros beyond the one a value needs go.
  ByteArray padded = Blob({BytesOf("ssh-rsa"), ByteArray{0, 0, 1, 0, 1}, n});
  // e sent as {0,0,1,0,1} comes back as {1,0,1}: 0x01 has its top bit clear, so both zeros go.
  ASSERT_EQ(k.ImportPublicKeyBlob("ssh-rsa", padded), 0);
  EXPECT_EQ(k.RSAExponent(), e);
  // Zero keeps a single zero byte rather than becoming empty.
  EXPECT_EQ(TKvSSHKey::NormalizeMPInt(ByteArray{0, 0}), ByteArray{0});
  // 0x80 has its top bit set, so a zero goes in front to keep the value positive.
  EXPECT_EQ(TKvSSHKey::NormalizeMPInt(ByteArray{0x80}), (ByteArray{0, 0x80}));
}

TEST(KvSSHKey, SSH1Lines) {
  auto rsa = MakeRSAKey(1024);
  std::string text = ExportText(*rsa, kffSSH1);
  // The line starts with the bit count and the exponent in decimal.
  ASSERT_TRUE(text.starts_with("1024 65537 ")) << text;
  ASSERT_EQ(text.back(), '\n');
  TKvSSHKey k;
  // Dropping the final '\n' and appending text puts that text where the comment goes; the "\r\n"
  // behind it is cut off again.
  ASSERT_EQ(k.ImportPublicKey(text.substr(0, text.size() - 1) + "me@host\r\n"), 0);
  EXPECT_EQ(k.KeyFormat(), kffSSH1);
  EXPECT_EQ(StringOf(k.Comment()), "me@host");
  EXPECT_EQ(k.PublicKeyDigestMD5(), rsa->PublicKeyDigestMD5());
  // Without a final line end (as a storage file's lines come).
  ASSERT_EQ(k.ImportPublicKey(text.substr(0, text.size() - 1) + "me"), 0);
  EXPECT_EQ(StringOf(k.Comment()), "me");
  // A wrong bit count is no SSH-1 line (and no OpenSSH line either).
  std::string wrong = "1023" + text.substr(4);
  EXPECT_EQ(k.ImportPublicKey(wrong), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
  // "1024 65537 " is 11 characters, so the rest of the line is kept and the exponent becomes 0,
  // which is refused.
  EXPECT_EQ(k.ImportPublicKey("1024 0 " + text.substr(11)), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
  // Other algorithms have no SSH-1 form.
  auto ec = MakeECKey();
  ec->SetKeyFormat(kffSSH1);
  // The size, 99 on entry, is set to 0 when the format cannot be written.
  int size = 99;
  EXPECT_EQ(ec->ExportPublicKey(nullptr, size), SSH_KEY_ERROR_UNSUPPORTED);
  EXPECT_EQ(size, 0);
}

TEST(KvSSHKey, SSH2BlockHeadersAndContinuations) {
  auto rsa = MakeRSAKey();
  std::string b64 = KvBase64Encode(rsa->PublicKeyBlob());
  std::string body;
  // The Base64 text is cut into lines of 70 characters, each ended with "\r\n".
  for (size_t i = 0; i < b64.size(); i += 70) body += b64.substr(i, 70) + "\r\n";
  // The backslash at the end of "one" continues the header on the next line, and the parts join
  // with nothing between them into "onetwo"; the quotes around the subject stay part of its value.
  std::string block = std::string(SSH2_PUBLIC_BEGIN) + "\r\nComment: one\\\r\ntwo\r\nSubject: \"quoted\"\r\nx-tag: v\r\n" +
                      body + SSH2_PUBLIC_END + "\r\n";
  TKvSSHKey k;
  ASSERT_EQ(k.ImportPublicKey(block), 0);
  EXPECT_EQ(StringOf(k.Comment()), "onetwo");
  EXPECT_EQ(StringOf(k.Subject()), "\"quoted\"");
  // Headers keeps every header in file order with continuations joined, the unknown "x-tag"
  // included.
  EXPECT_EQ(k.Headers(), (TKvStringList{"Comment: onetwo", "Subject: \"quoted\"", "x-tag: v"}));
  EXPECT_EQ(k.KeyFormat(), kffSSH2);
  EXPECT_EQ(k.PublicKeyDigestSHA1(), rsa->PublicKeyDigestSHA1());

  // A header after the Base64 body is refused.
  std::string late = std::string(SSH2_PUBLIC_BEGIN) + "\n" + body + "Comment: late\n" + SSH2_PUBLIC_END + "\n";
  EXPECT_EQ(k.ImportPublicKey(late), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
  // A block without its END line is refused.
  std::string noEnd = std::string(SSH2_PUBLIC_BEGIN) + "\n" + body;
  EXPECT_EQ(k.ImportPublicKey(noEnd), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
  // An encrypted private block is not read without its passphrase.
  std::string priv = std::string(SSH2_PRIVATE_BEGIN) + "\n" + body + SSH2_PRIVATE_END + "\n";
  EXPECT_EQ(k.ImportPublicKey(priv), SSH_KEY_ERROR_BAD_PUBLIC_KEY);
}

TEST(KvSSHKey, SSH2BlockExportCutsLongHeaders) {
  auto rsa = MakeRSAKey();
  struct {
    size_t Length;
    std::vector<size_t> Pieces;
  } cases[] = {{130, {64, 64, 2}}, {64, {64}}, {65, {64, 1}}, {128, {64, 64}}};
  for (const auto& c : cases) {
    rsa->Headers().clear();
    // "x-long: " is 8 characters, so the header is exactly Length characters long.
    std::string header = "x-long: " + std::string(c.Length - 8, 'h');
    rsa->Headers().push_back(header);
    // With no comment, no Comment header comes first, and the line after BEGIN is this header's
    // first piece.
    rsa->SetComment(ByteArray{});
    std::string text = ExportText(*rsa, kffSSH2, SSH_LINE_END_CRLF);
    ASSERT_FALSE(text.empty());
    // Skips the BEGIN line.
    size_t pos = text.find("\r\n") + 2;
    for (size_t i = 0; i < c.Pieces.size(); ++i) {
      size_t eol = text.find("\r\n", pos);
      std::string line = text.substr(pos, eol - pos);
      bool last = i + 1 == c.Pieces.size();
      // Every piece but the last carries a trailing backslash, one character more: for 130 the
      // lines are 65, 65 and 2 long.
      EXPECT_EQ(line.size(), c.Pieces[i] + (last ? 0 : 1)) << c.Length << " piece " << i;
      if (!last) {
        EXPECT_EQ(line.back(), '\\');
      }
      pos = eol + 2;
    }
    TKvSSHKey back;
    // Reading the export back joins the pieces into the one header again.
    ASSERT_EQ(back.ImportPublicKey(text), 0) << text;
    EXPECT_EQ(back.Headers(), TKvStringList{header});
  }
}

TEST(KvSSHKey, SSH2BlockExportSyncsSubjectAndCommentAndHonoursLineEnds) {
  auto ec = MakeECKey(1);
  // The stored Comment header is stale against the comment set next.
  ec->Headers() = {"Comment: old", "x-a: b"};
  ec->SetComment(std::string("new comment"));
  ec->SetSubject(BytesOf("me"));
  for (uint8_t le : {SSH_LINE_END_CRLF, SSH_LINE_END_CR, SSH_LINE_END_LF, SSH_LINE_END_CRLF_ALT}) {
    std::string text = ExportText(*ec, kffPuTTY, le);
    ASSERT_FALSE(text.empty());
    // Both CRLF constants give "\r\n", the other two a single character.
    std::string eol = le == SSH_LINE_END_CR ? "\r" : le == SSH_LINE_END_LF ? "\n" : "\r\n";
    // The export writes the current comment in place of "Comment: old", keeps "x-a: b" after it
    // and adds the Subject header last.
    EXPECT_TRUE(text.starts_with(std::string(SSH2_PUBLIC_BEGIN) + eol + "Comment: new comment" + eol + "x-a: b" +
                                 eol + "Subject: me" + eol))
        << text;
    EXPECT_TRUE(text.ends_with(std::string(SSH2_PUBLIC_END) + eol));
    TKvSSHKey back;
    // Each line-end style reads back with the same comment and public key.
    ASSERT_EQ(back.ImportPublicKey(text), 0);
    EXPECT_EQ(StringOf(back.Comment()), "new comment");
    EXPECT_EQ(back.PublicKeyDigestMD5(), ec->PublicKeyDigestMD5());
  }
}

TEST(KvSSHKey, SizeProtocol) {
  auto rsa = MakeRSAKey();
  rsa->SetComment(std::string("c"));
  for (auto fmt : {kffOpenSSH, kffSSH2, kffSSH1, kffPKCS8}) {
    rsa->SetKeyFormat(fmt);
    int size = 0;
    // A null buffer only asks for the size: the call reports buffer too small and sets size to the
    // bytes needed.
    ASSERT_EQ(rsa->ExportPublicKey(nullptr, size), SSH_KEY_ERROR_BUFFER_TOO_SMALL) << int(fmt);
    int needed = size;
    // Eight bytes beyond the needed size, all 0xEE, show whether anything was written.
    ByteArray buf(size_t(needed) + 8, 0xEE);
    // One byte short: the one-line formats answer too small, report the needed size again and
    // write nothing.
    size = needed - 1;
    if (fmt == kffOpenSSH || fmt == kffPKCS8 || fmt == kffSSH1) {
      EXPECT_EQ(rsa->ExportPublicKey(buf.data(), size), SSH_KEY_ERROR_BUFFER_TOO_SMALL);
      EXPECT_EQ(size, needed);
      EXPECT_EQ(buf[0], 0xEE) << "wrote although it did not fit";
    }
    size = needed;
    // With the full size the export succeeds; the SSH2 block may use fewer bytes than it asked
    // for, the other formats exactly that many.
    ASSERT_EQ(rsa->ExportPublicKey(buf.data(), size), 0) << int(fmt);
    EXPECT_LE(size, needed);
    if (fmt != kffSSH2) {
      EXPECT_EQ(size, needed) << "exact size for the one-line forms";
    }
  }
  // X.509, raw DER and the format value 6 have no public key export.
  for (auto fmt : {kffX509, kffRawDER, TSSHKeyFileFormat(6)}) {
    rsa->SetKeyFormat(fmt);
    int size = 1000;
    ByteArray buf(1000);
    EXPECT_EQ(rsa->ExportPublicKey(buf.data(), size), SSH_KEY_ERROR_UNSUPPORTED);
  }
}

TEST(KvSSHKey, CommentsWithLineBreaksAreNotWritten) {
  auto rsa = MakeRSAKey();
  // A line break anywhere in the comment, even at its end, would put text on a line of its own in
  // the output, so every text format refuses with an encoding error, already at the size query.
  for (const char* comment : {"a\nssh-rsa AAAA injected", "a\rb", "trailing\n"}) {
    rsa->SetComment(std::string(comment));
    for (auto fmt : {kffOpenSSH, kffSSH1, kffSSH2}) {
      rsa->SetKeyFormat(fmt);
      // Headers are cleared so that only the comment can cause the error.
      rsa->Headers().clear();
      int size = 0;
      EXPECT_EQ(rsa->ExportPublicKey(nullptr, size), SSH_KEY_ERROR_ENCODING) << int(fmt) << comment;
    }
  }
  // A header that would swallow the next line is refused too.
  rsa->SetComment(std::string("ok"));
  // A trailing backslash would make a reader join the next line into this header.
  rsa->Headers() = {"x-a: ends with \\"};
  rsa->SetKeyFormat(kffSSH2);
  int size = 0;
  EXPECT_EQ(rsa->ExportPublicKey(nullptr, size), SSH_KEY_ERROR_ENCODING);
}

TEST(KvSSHKey, ClearAndCopyToLeaveNothingOfThePreviousKey) {
  auto rsa = MakeRSAKey(1024, true);
  rsa->SetComment(std::string("rsa"));
  rsa->Headers().push_back("x-a: b");
  // Dest held an EC key with material; after the copy it is the RSA key only.
  std::unique_ptr<TKvSSHKey> dest = MakeECKey(0);
  // The destination's own PEM algorithm survives the copy, as the check below shows.
  dest->SetPEMAlgorithm(5);
  rsa->CopyTo(dest);
  EXPECT_EQ(dest->Algorithm(), SSH_KEY_RSA);
  // Values of the old EC key are cleared and the curve is reset to -1.
  EXPECT_TRUE(dest->ECQX().empty());
  EXPECT_EQ(dest->Curve(), -1);
  EXPECT_EQ(dest->PEMAlgorithm(), 5);
  EXPECT_TRUE(dest->IsPrivate());
  EXPECT_EQ(dest->PrivateKeyDER(), rsa->PrivateKeyDER());
  EXPECT_EQ(dest->Headers(), rsa->Headers());
  ASSERT_NE(dest->KeyMaterial(), nullptr);
  EXPECT_EQ(dest->KeyMaterial()->Algorithm(), TKvPublicKeyAlgorithm::RSA);
  // The destination gets its own key material object, not the source's.
  EXPECT_NE(dest->KeyMaterial(), rsa->KeyMaterial());
  EXPECT_EQ(dest->PublicKeyBlob(), rsa->PublicKeyBlob());
  // An empty key copied over a full one empties it.
  TKvSSHKey empty;
  // Copying an empty key clears algorithm, values, material and digests.
  empty.CopyTo(dest);
  EXPECT_EQ(dest->Algorithm(), SSH_KEY_NONE);
  EXPECT_TRUE(dest->RSAModulus().empty());
  EXPECT_EQ(dest->KeyMaterial(), nullptr);
  EXPECT_TRUE(dest->PublicKeyDigestMD5().empty());

  // Clear resets every part, the private ones too.
  rsa->Clear();
  EXPECT_EQ(rsa->Algorithm(), SSH_KEY_NONE);
  EXPECT_TRUE(rsa->RSAModulus().empty());
  EXPECT_TRUE(rsa->RSAPrivateExponent().empty());
  EXPECT_TRUE(rsa->PrivateKeyDER().empty());
  EXPECT_TRUE(rsa->Headers().empty());
  EXPECT_TRUE(rsa->Comment().empty());
  EXPECT_EQ(rsa->KeyMaterial(), nullptr);
  EXPECT_FALSE(rsa->IsPrivate());
}

TEST(KvSSHKey, DigestsIgnoreCommentFormatAndPrivatePart) {
  auto priv = MakeRSAKey(1024, true);
  // The clone loses its private part and gets another comment and format; none of that enters the
  // digests, which cover the public key only.
  auto pub = priv->Clone();
  pub->SetIsPrivate(false);
  pub->SetPrivateKeyDER({});
  pub->SetComment(std::string("other"));
  pub->SetKeyFormat(kffSSH2);
  EXPECT_EQ(priv->PublicKeyDigestMD5(), pub->PublicKeyDigestMD5());
  EXPECT_EQ(priv->PublicKeyDigestSHA1(), pub->PublicKeyDigestSHA1());
  // 16 and 20 bytes, the MD5 and SHA-1 digest sizes.
  EXPECT_EQ(priv->PublicKeyDigestMD5().size(), 16u);
  EXPECT_EQ(priv->PublicKeyDigestSHA1().size(), 20u);
  auto other = MakeRSAKey(1024);
  EXPECT_NE(other->PublicKeyDigestMD5(), priv->PublicKeyDigestMD5());
}

TEST(KvSSHKey, PrivateKeyMaterialSignsAndThePublicLineVerifies) {
  auto priv = MakeRSAKey(2048, true);
  ASSERT_NE(priv->KeyMaterial(), nullptr);
  ASSERT_TRUE(priv->KeyMaterial()->IsSecret());
  ByteArray h = BytesOf("exchange hash");
  ByteArray sig = priv->KeyMaterial()->Sign(TKvHashAlgorithm::SHA256, h);
  TKvSSHKey pub;
  // The OpenSSH export of a private key is only the public line, so the imported key is not
  // private but can still verify.
  ASSERT_EQ(pub.ImportPublicKey(ExportText(*priv, kffOpenSSH)), 0);
  EXPECT_FALSE(pub.IsPrivate());
  EXPECT_TRUE(pub.KeyMaterial()->Verify(TKvHashAlgorithm::SHA256, h, sig));
  // The same signature checked under SHA-1 fails, so the hash named is part of the verification.
  EXPECT_FALSE(pub.KeyMaterial()->Verify(TKvHashAlgorithm::SHA1, h, sig));
}

TEST(KvSSHKey, EveryTableCurveRoundTripsThroughTheLineAndTheBlock) {
  // Each curve index of the table must come back as the same index with the identical blob, from
  // both the one-line and the block format.
  for (int c = 0; c < SSH_CURVE_COUNT; ++c) {
    auto ec = MakeECKey(c);
    ASSERT_NE(ec->KeyMaterial(), nullptr) << SSHCurves[c].Name;
    for (auto fmt : {kffOpenSSH, kffSSH2}) {
      std::string text = ExportText(*ec, fmt);
      TKvSSHKey back;
      ASSERT_EQ(back.ImportPublicKey(text), 0) << SSHCurves[c].Name << "\n" << text;
      EXPECT_EQ(back.Curve(), c);
      EXPECT_EQ(back.PublicKeyBlob(), ec->PublicKeyBlob());
    }
  }
}

// Public key formats of TKvSSHKey: the key blob, the OpenSSH line, the SSH-1
// line and the RFC 4716 block, read and written.
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/KvExceptionFilter.h"
#include "platform/crypto/KvBase64.h"
#include "platform/crypto/KvBigInt.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHKeyFormats.h"
#include "ssh_client/KvSSHKeyStorage.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// The view shares the caller's bytes without copying, so it is valid only while Data is.
std::string_view View(const uint8_t* Data, size_t Size) {
  return std::string_view(reinterpret_cast<const char*>(Data), Size);
}

// Only CR and LF count here; other control characters are left to the callers' own checks.
bool IsLineBreak(uint8_t c) { return c == '\r' || c == '\n'; }

// Exports use this to refuse a comment that would split one key line into two.
bool HasLineBreak(const ByteArray& Text) {
  for (uint8_t c : Text)
    if (IsLineBreak(c)) return true;
  return false;
}

// Any value other than the CR and LF constants gives CR LF.
const char* LineEndOf(uint8_t LineEnding) {
  switch (LineEnding) {
    case SSH_LINE_END_CR: return "\r";
    case SSH_LINE_END_LF: return "\n";
    default: return "\r\n";
  }
}

// Curve of an "ecdsa-sha2-" blob from its curve name at offset 15, first in
// table order; -1 when none matches.
int CurveAtOffset15(const uint8_t* Blob, size_t Size) {
  // Offset 15 lies past the 4-byte length and the 11 bytes of "ecdsa-sha2-". Because starts_with
  // is used, the bytes that follow the name (the next length field) do not stop a match, and the
  // first table name that prefixes the rest wins.
  if (Size < 15) return -1;
  std::string_view rest = View(Blob + 15, Size - 15);
  for (int i = 0; i < SSH_CURVE_COUNT; ++i)
    if (rest.starts_with(SSHCurves[i].Name)) return i;
  return -1;
}

// Algorithm (and curve) from the first bytes of a blob: 00 00 00 07
// "ssh-rsa", 00 00 00 07 "ssh-dss", 00 00 00 13/15 "ecdsa-sha2-" + curve.
int AlgorithmOfBlob(const uint8_t* Blob, size_t Size, int& Curve) {
  // Each prefix is the big-endian field length 7 followed by the name, so the blob must begin with
  // the whole first field.
  static const uint8_t kRSA[] = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'};
  static const uint8_t kDSS[] = {0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's'};
  Curve = -1;
  if (Size >= sizeof kRSA && std::memcmp(Blob, kRSA, sizeof kRSA) == 0) return SSH_KEY_RSA;
  if (Size >= sizeof kDSS && std::memcmp(Blob, kDSS, sizeof kDSS) == 0) return SSH_KEY_DSA;
  // 0x13 and 0x15 are the lengths 19 and 21: "ecdsa-sha2-" followed by an 8- or 10-character curve
  // name.
  if (Size >= 15 && Blob[0] == 0 && Blob[1] == 0 && Blob[2] == 0 && (Blob[3] == 0x13 || Blob[3] == 0x15) &&
      View(Blob + 4, 11) == "ecdsa-sha2-") {
    // The exact length-prefixed algorithm and curve names are read again by ReadECBlob.
    Curve = CurveAtOffset15(Blob, Size);
    if (Curve >= 0) return SSH_KEY_EC;
  }
  return SSH_KEY_NONE;
}

// A blob field that must hold something: an empty field is malformed.
ByteArray NonEmptyString(TKvSSHReader& R) {
  // String() reads one length-prefixed field. Throwing here, rather than returning, lets the guard
  // around each blob reader turn an empty integer into a failed read.
  ByteArray v = R.String();
  if (v.empty()) throw EKvSSHError("Invalid size");
  return v;
}

}  // namespace

// --- key blob ---

bool TKvSSHKey::ReadRSABlob(const uint8_t* Blob, size_t Size) {
  // Every read runs inside the guard with false as its value, so a truncated field or an empty
  // integer gives false instead of an escaping exception.
  return KvGuardValue(false, [&]() -> bool {
    TKvSSHReader r(Blob, Size);
    // The name field must match exactly. Bytes after the last integer are not examined.
    if (r.Text() != "ssh-rsa") return false;
    // The ssh-rsa blob holds the exponent first, then the modulus.
    FRSAExponent = NonEmptyString(r);
    FRSAModulus = NonEmptyString(r);
    NormalizeIntegers();
    return true;
  });
}

bool TKvSSHKey::ReadDSABlob(const uint8_t* Blob, size_t Size) {
  return KvGuardValue(false, [&]() -> bool {
    TKvSSHReader r(Blob, Size);
    if (r.Text() != "ssh-dss") return false;
    // The ssh-dss blob holds its integers in the order p, q, g, y.
    FDSAP = NonEmptyString(r);
    FDSAQ = NonEmptyString(r);
    FDSAG = NonEmptyString(r);
    FDSAY = NonEmptyString(r);
    NormalizeIntegers();
    return true;
  });
}

bool TKvSSHKey::ReadECBlob(const uint8_t* Blob, size_t Size) {
  return KvGuardValue(false, [&]() -> bool {
    // FCurve must already be set by the caller: ReadPublicKeyBlob, ImportSSH2Block or
    // ReadPublicKey.
    if (FCurve < 0 || FCurve >= SSH_CURVE_COUNT) return false;
    std::string curve = SSHCurves[FCurve].Name;
    TKvSSHReader r(Blob, Size);
    // Both the algorithm name and the separate curve field must name the curve already chosen.
    if (r.Text() != "ecdsa-sha2-" + curve) return false;
    if (r.Text() != curve) return false;
    ByteArray q = NonEmptyString(r);
    // The point is 0x04 followed by X and Y of equal size. For example, a 65-byte field gives half
    // 32, so X is bytes 1 to 32 and Y is bytes 33 to 64.
    size_t half = (q.size() - 1) / 2;
    // Any first byte other than 0x04 is refused. A field of 1 or 2 bytes gives half 0 and is
    // refused too.
    if (q[0] != 0x04 || half == 0) return false;
    FECQX.assign(q.begin() + 1, q.begin() + 1 + ptrdiff_t(half));
    FECQY.assign(q.begin() + 1 + ptrdiff_t(half), q.begin() + 1 + ptrdiff_t(2 * half));
    NormalizeIntegers();
    return true;
  });
}

int TKvSSHKey::ImportPublicKeyBlob(const std::string& AlgorithmName, const uint8_t* Blob, size_t Size) {
  // Reading into a fresh key means a blob that fails to parse leaves this key untouched.
  std::unique_ptr<TKvSSHKey> t = NewImportKey();
  int r = t->ReadPublicKeyBlob(AlgorithmName, Blob, Size);
  if (r != 0) return r;
  // The blob's values replace the held ones; KeyFormat, IsPrivate and the
  // key material stay.
  std::swap(FAlgorithm, t->FAlgorithm);
  std::swap(FCurve, t->FCurve);
  // Member pointers let each field be swapped with its counterpart in the fresh key without naming
  // the pair twice.
  for (auto slot : {&TKvSSHKey::FRSAExponent, &TKvSSHKey::FRSAModulus, &TKvSSHKey::FDSAP, &TKvSSHKey::FDSAQ,
                    &TKvSSHKey::FDSAG, &TKvSSHKey::FDSAY, &TKvSSHKey::FECQX, &TKvSSHKey::FECQY,
                    &TKvSSHKey::FPublicKeyBlob})
    std::swap(this->*slot, t.get()->*slot);
  // The private slots also take the fresh key's values.
  for (auto slot : {&TKvSSHKey::FRSAPrivateExponent, &TKvSSHKey::FDSAX, &TKvSSHKey::FECD})
    std::swap(this->*slot, t.get()->*slot);
  return 0;
}

int TKvSSHKey::ReadPublicKeyBlob(const std::string& AlgorithmName, const uint8_t* Blob, size_t Size) {
  // Starting at none sends any unrecognized name to the unsupported result.
  FAlgorithm = SSH_KEY_NONE;
  // A null blob is read as zero bytes.
  if (!Blob) Size = 0;
  // With no name given, the algorithm, and the curve for EC, come from the blob's own prefix.
  if (AlgorithmName.empty()) {
    int curve;
    FAlgorithm = AlgorithmOfBlob(Blob, Size, curve);
    if (FAlgorithm == SSH_KEY_EC) FCurve = curve;
  } else if (AlgorithmName == "ssh-rsa") {
    FAlgorithm = SSH_KEY_RSA;
  } else if (AlgorithmName == "ssh-dss") {
    FAlgorithm = SSH_KEY_DSA;
  } else if (AlgorithmName.starts_with("ecdsa-sha2-")) {
    // substr(11) skips "ecdsa-sha2-". An unknown curve name leaves the algorithm at none.
    int curve = FindCurveIndex(std::string_view(AlgorithmName).substr(11));
    if (curve >= 0) {
      FAlgorithm = SSH_KEY_EC;
      FCurve = curve;
    }
  }
  bool ok;
  switch (FAlgorithm) {
    case SSH_KEY_RSA: ok = ReadRSABlob(Blob, Size); break;
    case SSH_KEY_DSA: ok = ReadDSABlob(Blob, Size); break;
    case SSH_KEY_EC: ok = ReadECBlob(Blob, Size); break;
    default: return SSH_KEY_ERROR_UNSUPPORTED;
  }
  // A known algorithm whose blob does not parse is reported as a bad key, not as unsupported.
  if (!ok) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  ClearValues();
  // The blob is kept exactly as it was given.
  FPublicKeyBlob.assign(Blob, Blob + Size);
  return 0;
}

// --- SSH-1 line: "bits e n comment" ---

bool TKvSSHKey::ImportSSH1Line(const uint8_t* Buffer, size_t Size) {
  // Longest decimal number read: a 16384-bit modulus has 4933 digits.
  constexpr size_t kMaxDigits = 5000;
  // pos is shared by both lambdas and only moves forward through the line.
  size_t pos = 0;
  // The scan stops at a non-digit, at Size, or one digit past kMaxDigits, so an overlong run is
  // caught by the length checks that follow.
  auto digits = [&](size_t& Start) {
    Start = pos;
    while (pos < Size && Buffer[pos] >= '0' && Buffer[pos] <= '9' && pos - Start <= kMaxDigits) ++pos;
    return pos - Start;
  };
  // Only spaces separate fields here; a tab is not a blank.
  auto blanks = [&]() {
    size_t start = pos;
    while (pos < Size && Buffer[pos] == ' ') ++pos;
    return pos - start;
  };
  size_t bitsStart, eStart, nStart;
  size_t bitsLen = digits(bitsStart);
  // The bit count must have 3 to 9 digits and must not end the buffer.
  if (bitsLen < 3 || bitsLen > 9 || pos >= Size) return false;
  // Each field must be followed by at least one space before the next.
  if (blanks() == 0) return false;
  size_t eLen = digits(eStart);
  if (eLen == 0 || eLen > kMaxDigits || blanks() == 0) return false;
  size_t nLen = digits(nStart);
  if (nLen == 0 || nLen > kMaxDigits) return false;
  // The comment follows one or more blanks and ends at the line end; a line
  // without comment may end right after n.
  if (pos < Size && !IsLineBreak(Buffer[pos]) && blanks() == 0) return false;
  size_t commentStart = pos;
  while (pos < Size && !IsLineBreak(Buffer[pos])) ++pos;

  int bits = 0;
  // Nine digits at most keeps this sum within int.
  for (size_t i = bitsStart; i < bitsStart + bitsLen; ++i) bits = bits * 10 + (Buffer[i] - '0');
  TKvBigInt e, n;
  if (!TKvBigInt::FromDecimal(View(Buffer + eStart, eLen), e) || !TKvBigInt::FromDecimal(View(Buffer + nStart, nLen), n))
    return false;
  // The declared count must equal n's bit length. For example, "2048" requires a modulus of
  // exactly 2048 bits.
  if (e.IsZero() || n.IsZero() || n.BitLength() != bits) return false;
  FRSAExponent = e.ToBytes();
  FRSAModulus = n.ToBytes();
  NormalizeIntegers();
  FComment.assign(Buffer + commentStart, Buffer + pos);
  FAlgorithm = SSH_KEY_RSA;
  FIsPrivate = false;
  // Recording the SSH-1 format makes ExportPublicKey write the key back as this same kind of line.
  FKeyFormat = kffSSH1;
  return true;
}

int TKvSSHKey::ExportSSH1Line(uint8_t* Buffer, int& Size) {
  if (FRSAModulus.empty() || FRSAExponent.empty()) return SSH_KEY_ERROR_ENCODING;
  // A line break in the comment would add a line to the file.
  if (HasLineBreak(FComment)) return SSH_KEY_ERROR_ENCODING;
  std::string text;
  // The values are converted inside KvGuard, and a false result becomes the encoding error.
  const bool written = KvGuard([&] {
    TKvBigInt n = TKvBigInt::FromBytes(FRSAModulus);
    TKvBigInt e = TKvBigInt::FromBytes(FRSAExponent);
    // A space always follows n, even when the comment is empty.
    text = std::to_string(n.BitLength()) + " " + e.ToDecimal() + " " + n.ToDecimal() + " ";
    text.append(FComment.begin(), FComment.end());
    text += '\n';
  });
  if (!written) return SSH_KEY_ERROR_ENCODING;
  // When the buffer is null or too small, Size is set to the length needed. ExportToArray uses
  // that length to size its second call.
  if (text.size() > size_t(Size) || !Buffer) {
    Size = int(text.size());
    return SSH_KEY_ERROR_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, text.data(), text.size());
  Size = int(text.size());
  return 0;
}

// --- OpenSSH line: "type base64 comment" ---

int TKvSSHKey::ExportOpenSSHLine(const ByteArray& Blob, uint8_t* Buffer, int& Size) {
  if (HasLineBreak(FComment)) return SSH_KEY_ERROR_ENCODING;
  std::string prefix = KeyTypeName() + " ";
  // The count covers the type prefix, the Base64 text and the newline, plus a space and the
  // comment when one is present.
  size_t needed = KvBase64EncodedSize(Blob.size()) + prefix.size() + 1;
  if (!FComment.empty()) needed += FComment.size() + 1;
  if (needed > size_t(Size) || !Buffer) {
    Size = int(needed);
    return SSH_KEY_ERROR_BUFFER_TOO_SMALL;
  }
  std::string text = prefix + KvBase64Encode(Blob);
  if (!FComment.empty()) {
    text += ' ';
    text.append(FComment.begin(), FComment.end());
  }
  text += '\n';
  // This re-checks the text actually built against the capacity.
  if (text.size() > size_t(Size)) return SSH_KEY_ERROR_ENCODING;
  std::memcpy(Buffer, text.data(), text.size());
  Size = int(text.size());
  return 0;
}

// --- RFC 4716 block ---

int TKvSSHKey::ImportSSH2Block(const uint8_t* Buffer, size_t Size, std::string_view Passphrase) {
  // The minus 1 drops the terminating NUL of each string constant.
  constexpr size_t kBeginPublic = sizeof(SSH2_PUBLIC_BEGIN) - 1;
  constexpr size_t kBeginPrivate = sizeof(SSH2_PRIVATE_BEGIN) - 1;
  // A buffer shorter than the private begin line is refused before either begin line is compared.
  if (Size < kBeginPrivate) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  std::string_view text = View(Buffer, Size);
  bool isPrivate;
  size_t pos;
  std::string_view endLine;
  if (text.starts_with(SSH2_PUBLIC_BEGIN)) {
    isPrivate = false;
    pos = kBeginPublic;
    endLine = SSH2_PUBLIC_END;
  } else if (text.starts_with(SSH2_PRIVATE_BEGIN)) {
    isPrivate = true;
    pos = kBeginPrivate;
    endLine = SSH2_PRIVATE_END;
  } else {
    return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  }

  // Start expects a header or the first body line. Continuation follows a header line that ended
  // in a backslash. Body collects Base64 lines until the end line.
  enum { Start, Continuation, Body } state = Start;
  // The body of a private block is its key's Base64 text.
  TKvSecretText acc;
  bool ended = false;
  while (pos < Size) {
    while (pos < Size && IsLineBreak(Buffer[pos])) ++pos;
    if (pos >= Size) break;
    size_t start = pos;
    while (pos < Size && !IsLineBreak(Buffer[pos])) ++pos;
    std::string_view line = text.substr(start, pos - start);
    // The end line is matched as a prefix, and nothing after it is read.
    if (line.starts_with(endLine)) {
      ended = true;
      break;
    }
    // Once in the body, every line is appended, even one that contains a colon.
    if (state == Body) {
      acc += line;
      continue;
    }
    if (state == Start) {
      acc.clear();
      // The first line without a colon, outside a continuation, starts the body.
      if (line.find(':') == std::string_view::npos) {
        state = Body;
        acc += line;
        continue;
      }
    }
    // A header line, or the continuation of one.
    if (line.ends_with('\\')) {
      acc += line.substr(0, line.size() - 1);
      state = Continuation;
    } else {
      acc += line;
      // Headers are added to this key's FHeaders as each one completes.
      FHeaders.emplace_back(acc.View());
      acc.clear();
      state = Start;
    }
  }
  if (!ended) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  TKvSecretBytes blob;
  // The block must end while in the body. A block that ends in a header or continuation, or whose
  // Base64 does not decode, fails.
  if (state != Body || !KvBase64Decode(acc.View(), blob)) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;

  bool ok = false;
  if (!isPrivate) {
    // 11 bytes is the length of the shortest prefix that AlgorithmOfBlob matches.
    if (blob.size() < 11) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
    int curve;
    FAlgorithm = AlgorithmOfBlob(blob.data(), blob.size(), curve);
    switch (FAlgorithm) {
      case SSH_KEY_RSA: ok = ReadRSABlob(blob.data(), blob.size()); break;
      case SSH_KEY_DSA: ok = ReadDSABlob(blob.data(), blob.size()); break;
      case SSH_KEY_EC:
        FCurve = curve;
        ok = ReadECBlob(blob.data(), blob.size());
        break;
      default: return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
    }
  } else {
    // The SSH-2 private body format is tried first, then PKCS#8. Whichever one parses must be
    // followed by FinishPrivateImport succeeding.
    ok = (ParseSSH2PrivateBody(blob.data(), blob.size(), Passphrase) ||
          ParsePKCS8PrivateKey(blob.data(), blob.size(), Passphrase)) &&
         FinishPrivateImport();
  }
  if (!ok) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  FIsPrivate = isPrivate;
  FKeyFormat = kffSSH2;
  // Later Subject and Comment headers overwrite earlier ones. The 9 skips "Subject: " or "Comment:
  // ".
  for (const auto& h : FHeaders) {
    if (h.starts_with("Subject: ")) FSubject = BytesOf(h.substr(9));
    if (h.starts_with("Comment: ")) FComment = BytesOf(h.substr(9));
  }
  return 0;
}

// A header line that would not read back as the same one header: a line
// break or another control character, no colon, or a trailing backslash
// that would swallow the next line.
static bool HeaderIsWritable(const std::string& Header) {
  // An empty header is accepted because ExportSSH2Block skips empty entries.
  if (Header.empty()) return true;
  if (SSHHasControlCharacter(BytesOf(Header))) return false;
  if (Header.find(':') == std::string::npos) return false;
  return Header.back() != '\\';
}

int TKvSSHKey::ExportSSH2Block(const ByteArray& Blob, uint8_t* Buffer, int& Size, uint8_t LineEnding) {
  if (SSHHasControlCharacter(FComment) || SSHHasControlCharacter(FSubject)) return SSH_KEY_ERROR_ENCODING;
  // Bring the header lines in line with Subject and Comment.
  std::string subject = StringOf(FSubject), comment = StringOf(FComment);
  bool sawSubject = false, sawComment = false;
  // Matching headers are rewritten in place, so the order of all headers is kept. Missing Subject
  // or Comment headers are appended at the end.
  for (auto& h : FHeaders) {
    if (h.starts_with("Subject: ")) {
      sawSubject = true;
      if (h.substr(9) != subject) h = "Subject: " + subject;
    } else if (h.starts_with("Comment: ")) {
      sawComment = true;
      if (h.substr(9) != comment) h = "Comment: " + comment;
    }
  }
  if (!sawSubject && !subject.empty()) FHeaders.push_back("Subject: " + subject);
  if (!sawComment && !comment.empty()) FHeaders.push_back("Comment: " + comment);
  for (const auto& h : FHeaders)
    if (!HeaderIsWritable(h)) return SSH_KEY_ERROR_ENCODING;

  const std::string eol = LineEndOf(LineEnding);
  const size_t e = eol.size();
  const size_t b = KvBase64EncodedSize(Blob.size());
  // The size is the Base64 length plus one line end per 64-character line, plus the begin and end
  // lines with their line ends. The text actually built is checked against Size again before
  // copying.
  size_t estimate = b + (b + 63) / 64 * e + 31 + e + 29 + e;
  // Each header adds its length, plus a backslash and line end for each 64-character piece, plus
  // its final line end.
  for (const auto& h : FHeaders) estimate += h.size() + h.size() / 64 * (e + 1) + e;
  if (estimate > size_t(Size) || !Buffer) {
    Size = int(estimate);
    return SSH_KEY_ERROR_BUFFER_TOO_SMALL;
  }

  // The public begin line is written whatever the key holds.
  std::string out = std::string(SSH2_PUBLIC_BEGIN) + eol;
  for (const auto& h : FHeaders) {
    if (h.empty()) continue;
    size_t i = 0;
    // Headers are cut into 64-character pieces, each ending in a backslash. For example, a
    // 130-character header gives two 64-character lines and a final 2-character line.
    while (h.size() - i > 64) {
      out += h.substr(i, 64);
      out += '\\';
      out += eol;
      i += 64;
    }
    out += h.substr(i);
    out += eol;
  }
  std::string b64 = KvBase64Encode(Blob);
  // The Base64 text is wrapped at 64 characters per line.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + eol;
  out += std::string(SSH2_PUBLIC_END) + eol;
  if (out.size() > size_t(Size)) return SSH_KEY_ERROR_ENCODING;
  std::memcpy(Buffer, out.data(), out.size());
  Size = int(out.size());
  return 0;
}

// --- import and export ---

std::unique_ptr<TKvSSHKey> TKvSSHKey::NewImportKey() const {
  // The fresh key shares this key's provider manager, so the import builds its material with the
  // same providers.
  std::unique_ptr<TKvSSHKey> t = CreateInstance();
  t->FCryptoProviderManager = FCryptoProviderManager;
  return t;
}

// Every import reads into a fresh key and takes it only when it succeeded:
// a failed import leaves the key as it was.
int TKvSSHKey::ImportPublicKey(const uint8_t* Buffer, size_t Size) {
  std::unique_ptr<TKvSSHKey> t = NewImportKey();
  int r = t->ReadPublicKey(Buffer, Size);
  if (r == 0) t->CopyTo(*this);
  return r;
}

int TKvSSHKey::ReadPublicKey(const uint8_t* Buffer, size_t Size) {
  Clear();
  // Fewer than 8 bytes cannot hold even "ssh-rsa ".
  if (!Buffer || Size < 8) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  std::string_view text = View(Buffer, Size);
  bool ok = false;
  // An RFC 4716 block is read with an empty passphrase.
  if (text.starts_with("---- B")) {
    ok = ImportSSH2Block(Buffer, Size, std::string()) == 0;
  } else if (ImportSSH1Line(Buffer, Size)) {
    ok = true;
  } else {
    size_t body = 0;
    if (text.starts_with("ssh-dss ")) {
      FAlgorithm = SSH_KEY_DSA;
      body = 8;
    } else if (text.starts_with("ssh-rsa ")) {
      FAlgorithm = SSH_KEY_RSA;
      body = 8;
    } else if (text.starts_with("ecdsa-sha2-")) {
      for (int i = 0; i < SSH_CURVE_COUNT; ++i) {
        std::string name = std::string(SSHCurves[i].Name) + " ";
        // The space after the name means only an exact curve name matches, not a longer name it
        // prefixes.
        if (text.substr(11).starts_with(name)) {
          FAlgorithm = SSH_KEY_EC;
          FCurve = i;
          body = 11 + name.size();
          break;
        }
      }
    }
    if (FAlgorithm == SSH_KEY_NONE) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
    FKeyFormat = kffOpenSSH;
    // The body ends at the first blank (or line end); the comment runs from
    // there to the line end, so a CR of a CR LF never gets into it.
    size_t end = text.find_first_of(" \t\r\n", body);
    if (end == std::string_view::npos) end = Size;
    ByteArray blob;
    if (!KvBase64Decode(text.substr(body, end - body), blob)) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
    switch (FAlgorithm) {
      case SSH_KEY_RSA: ok = ReadRSABlob(blob.data(), blob.size()); break;
      case SSH_KEY_DSA: ok = ReadDSABlob(blob.data(), blob.size()); break;
      // Only RSA, DSA or EC can be set by this point, so the default branch is EC.
      default: ok = ReadECBlob(blob.data(), blob.size()); break;
    }
    // A comment is read only after a space or tab. A line that ends right after the Base64 has no
    // comment.
    if (ok && end < Size && (text[end] == ' ' || text[end] == '\t')) {
      size_t cend = text.find_first_of("\r\n", end + 1);
      if (cend == std::string_view::npos) cend = Size;
      FComment.assign(Buffer + end + 1, Buffer + cend);
    }
  }
  if (!ok) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  // The blob and the key material are rebuilt from the parsed values, then checked just below.
  UpdatePublicKeyBlob();
  UpdateKeyMaterial();
  // A key the provider cannot hold (empty values, a point off its curve)
  // is no key.
  if (FPublicKeyBlob.empty() || !FKeyMaterial) return SSH_KEY_ERROR_BAD_PUBLIC_KEY;
  return 0;
}

int TKvSSHKey::ExportPublicKey(uint8_t* Buffer, int& Size, uint8_t LineEnding) {
  // A negative Size is treated as no room at all.
  if (Size < 0) Size = 0;
  // The SSH-1 format can carry only RSA.
  if (FKeyFormat == kffSSH1) {
    if (FAlgorithm != SSH_KEY_RSA) {
      Size = 0;
      return SSH_KEY_ERROR_UNSUPPORTED;
    }
    return ExportSSH1Line(Buffer, Size);
  }
  if (FAlgorithm != SSH_KEY_RSA && FAlgorithm != SSH_KEY_DSA && FAlgorithm != SSH_KEY_EC)
    return SSH_KEY_ERROR_UNSUPPORTED;
  switch (FKeyFormat) {
    case kffOpenSSH:
    case kffPKCS8:
    case kffSSH2:
    case kffPuTTY:
      break;
    default:
      return SSH_KEY_ERROR_UNSUPPORTED;
  }
  ByteArray blob = BuildPublicKeyBlob();
  if (blob.empty()) return SSH_KEY_ERROR_ENCODING;
  // PKCS#8 keys export as OpenSSH lines; SSH-2 and PuTTY keys export as RFC 4716 blocks.
  if (FKeyFormat == kffOpenSSH || FKeyFormat == kffPKCS8) return ExportOpenSSHLine(blob, Buffer, Size);
  return ExportSSH2Block(blob, Buffer, Size, LineEnding);
}

// The export runs in two passes: a call with a null buffer and size 0 learns the length, and a
// second call fills a buffer of that size.
template <class TBytes>
static int ExportToArray(TBytes& Out, const std::function<int(uint8_t* Buffer, int& Size)>& Export) {
  int size = 0;
  int r = Export(nullptr, size);
  // Any other result, success included, is returned at once and Out is left as it was.
  if (r != SSH_KEY_ERROR_BUFFER_TOO_SMALL) return r;
  TBytes buf(static_cast<size_t>(size));
  r = Export(buf.data(), size);
  if (r == 0) {
    // The size estimate can exceed what was written, so the buffer is cut to the written length.
    buf.resize(size_t(size));
    // Out is replaced only when the second pass succeeds.
    Out.swap(buf);
  }
  return r;
}

int SSHExportToArray(ByteArray& Out, const std::function<int(uint8_t* Buffer, int& Size)>& Export) {
  return ExportToArray(Out, Export);
}

// This form fills TKvSecretBytes instead of a ByteArray.
int SSHExportToArray(TKvSecretBytes& Out, const std::function<int(uint8_t* Buffer, int& Size)>& Export) {
  return ExportToArray(Out, Export);
}

int TKvSSHKey::ExportPublicKey(ByteArray& Out, uint8_t LineEnding) {
  return SSHExportToArray(Out, [&](uint8_t* Buffer, int& Size) { return ExportPublicKey(Buffer, Size, LineEnding); });
}

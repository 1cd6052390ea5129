/*
 * Builds and parses SSH-1 message bodies for the client: the server's public key message, the
 * session key, the RSA challenge response, authentication requests, pty, window and compression
 * requests, and channel and session data. Writers return a byte array that starts with the message
 * type. Readers take the body without its type and read fields through TKvSSHReader.
 * Multiple-precision integers are held as big-endian magnitudes that Minimal strips of leading
 * zero bytes, and are written as a 16-bit bit count followed by those bytes. Key exchange and
 * challenge failures become EKvSSH1Error with fixed codes.
 */
#include "ssh_client/KvSSH1Messages.h"

#include <algorithm>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvPublicKey.h"
#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSH1Packet.h"
#include "ssh_client/KvSSHCommon.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHTerm.h"
#include "ssh_client/KvSSHUtils.h"

// One data chunk of WriteSSH1Data plus 1024 bytes for the rest of the packet must stay below the
// send buffer size, so raising the chunk limit too far fails the build.
static_assert(SSH1_MAX_DATA_PER_MESSAGE + 1024 < SSH_SEND_BUFFER_SIZE, "a data message must fit the send buffer");

namespace {

// Drops leading zero bytes, so 00 00 01 02 becomes 01 02, and an empty or all-zero magnitude
// becomes empty; the comparisons, hashes and encodings below all work on this form.
ByteArray Minimal(const ByteArray& Magnitude) {
  auto first = std::find_if(Magnitude.begin(), Magnitude.end(), [](uint8_t b) { return b != 0; });
  return ByteArray(first, Magnitude.end());
}

// Orders two magnitudes as integers.
int CompareMagnitudes(const ByteArray& A, const ByteArray& B) {
  ByteArray a = Minimal(A), b = Minimal(B);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Once both lengths are equal, the lexicographic vector comparison gives the numeric order, for
  // example 01 FF before 02 00.
  return a == b ? 0 : (a < b ? -1 : 1);
}

[[noreturn]] void KexFailed() { throw EKvSSH1Error(SSH_ERROR_KEY_EXCHANGE_FAILED, SSHErrorText::KeyExchangeFailed); }
[[noreturn]] void BadChallenge() {
  throw EKvSSH1Error(SSH_ERROR_INVALID_RSA_CHALLENGE, SSHErrorText::InvalidRSAChallenge);
}

// Both a key that SetPublic refuses and a crypto error end the key exchange through KexFailed,
// which throws, so control never reaches the end of the catch block.
ByteArray RSAEncrypt(const ByteArray& Exponent, const ByteArray& Modulus, const ByteArray& Data,
                     const TKvCryptoProviderManager* Manager) {
  TKvRSAKeyMaterial key(Manager);
  if (!key.SetPublic(Minimal(Modulus), Minimal(Exponent))) KexFailed();
  try {
    return key.EncryptPKCS1(Data);
  } catch (const EKvCryptoError&) {
    KexFailed();
  }
}

TKvSSHReader Reader(const uint8_t* Data, size_t Size) { return TKvSSHReader(Data, Size); }

}  // namespace

uint32_t SSH1BitCount(const ByteArray& Magnitude) {
  ByteArray m = Minimal(Magnitude);
  if (m.empty()) return 0;
  uint32_t top = 8;
  while (top > 0 && !(m[0] & (1u << (top - 1)))) --top;
  return top + 8u * uint32_t(m.size() - 1);
}

void AppendSSH1MPInt(ByteArray& Out, const ByteArray& Magnitude) {
  ByteArray m = Minimal(Magnitude);
  uint32_t bits = SSH1BitCount(m);
  // The bit count goes into a 16-bit field, so a magnitude longer than 65535 bits is refused
  // rather than written with a truncated count.
  if (bits > 0xFFFF) throw EKvSSHError("Invalid size");
  Out.push_back(uint8_t(bits >> 8));
  Out.push_back(uint8_t(bits));
  Out.insert(Out.end(), m.begin(), m.end());
}

// ---------------- host key and session key ----------------

TSSH1PublicKeyMessage ReadSSH1PublicKey(const uint8_t* Data, size_t Size) {
  TKvSSHReader r(Data, Size);
  TSSH1PublicKeyMessage m;
  // The 8-byte cookie is kept in the message's fixed array because WriteSSH1SessionKey sends it
  // back and SSH1SessionIdentifier hashes it.
  ByteArray cookie = r.Bytes(8);
  std::copy(cookie.begin(), cookie.end(), m.Cookie.begin());
  m.ServerKeyBits = r.UInt32();
  m.ServerExponent = r.SSH1MPInt();
  m.ServerModulus = r.SSH1MPInt();
  m.HostKeyBits = r.UInt32();
  m.HostExponent = r.SSH1MPInt();
  m.HostModulus = r.SSH1MPInt();
  m.ProtocolFlags = r.UInt32();
  m.SupportedCiphers = r.UInt32();
  m.SupportedAuthentications = r.UInt32();
  // A zero or empty exponent or modulus is refused, so the RSA and bit-count code that follows
  // always gets a non-zero magnitude.
  for (const ByteArray* v : {&m.ServerExponent, &m.ServerModulus, &m.HostExponent, &m.HostModulus})
    if (Minimal(*v).empty()) throw EKvSSHError("Invalid size");
  return m;
}

// Writes the layout that ReadSSH1PublicKey parses, with the type byte in front.
ByteArray WriteSSH1PublicKey(const TSSH1PublicKeyMessage& M) {
  ByteArray out{SSH1_SMSG_PUBLIC_KEY};
  out.insert(out.end(), M.Cookie.begin(), M.Cookie.end());
  AppendUINT32(out, M.ServerKeyBits);
  AppendSSH1MPInt(out, M.ServerExponent);
  AppendSSH1MPInt(out, M.ServerModulus);
  AppendUINT32(out, M.HostKeyBits);
  AppendSSH1MPInt(out, M.HostExponent);
  AppendSSH1MPInt(out, M.HostModulus);
  AppendUINT32(out, M.ProtocolFlags);
  AppendUINT32(out, M.SupportedCiphers);
  AppendUINT32(out, M.SupportedAuthentications);
  return out;
}

ByteArray SSH1SessionIdentifier(const ByteArray& HostModulus, const ByteArray& ServerModulus,
                                const std::array<uint8_t, 8>& Cookie) {
  // The identifier is MD5 over the host modulus, then the server modulus, then the cookie, each
  // modulus without leading zeros; the session key and RSA response writers need this 16-byte
  // result.
  ByteArray in = Minimal(HostModulus);
  ByteArray s = Minimal(ServerModulus);
  in.insert(in.end(), s.begin(), s.end());
  in.insert(in.end(), Cookie.begin(), Cookie.end());
  return KvHash(TKvHashAlgorithm::MD5, in);
}

int SSH1ChooseCipher(uint32_t ServerCiphers, const std::function<bool(int CipherTableIndex)>& Enabled) {
  // The order of preference is fixed: 3DES, then Blowfish, then IDEA. A cipher counts only when
  // bit (1 << its number) is set in the server's mask and the caller enables its table index; with
  // none it returns -1.
  for (int number : {SSH1_CIPHER_3DES, SSH1_CIPHER_BLOWFISH, SSH1_CIPHER_IDEA})
    if ((ServerCiphers & (1u << number)) && Enabled(SSH1CipherTableIndex(number))) return number;
  return -1;
}

int SSH1AuthMethods(uint32_t ServerAuthentications, int AuthenticationTypes) {
  // The server numbers its bits 1 rhosts, 2 RSA, 3 password, 4 rhosts-RSA.
  static const struct {
    int Method, ServerBit;
  } kMethods[] = {{SSH1_AUTH_RHOSTS, 1}, {SSH1_AUTH_RSA, 2}, {SSH1_AUTH_PASSWORD, 3}, {SSH1_AUTH_RHOSTS_RSA, 4}};
  // For example, a server mask with bits 2 and 3 set, combined with AuthenticationTypes that
  // allows only RSA, gives SSH1_AUTH_RSA alone.
  int methods = 0;
  for (const auto& m : kMethods)
    if ((ServerAuthentications & (1u << m.ServerBit)) && (AuthenticationTypes & m.Method)) methods |= m.Method;
  return methods;
}

ByteArray WriteSSH1SessionKey(int CipherNumber, const TSSH1PublicKeyMessage& Keys, const ByteArray& SessionKey,
                              const ByteArray& SessionIdentifier, const TKvCryptoProviderManager* Manager) {
  // The session key must be exactly SSH1_SESSION_KEY_LENGTH bytes, the identifier must be an MD5
  // digest, and the cipher number must fit the single byte it is sent in.
  if (SessionKey.size() != SSH1_SESSION_KEY_LENGTH || SessionIdentifier.size() != 16 || CipherNumber < 0 ||
      CipherNumber > 255)
    KexFailed();
  // The smaller modulus encrypts first and the larger one wraps the result; when both moduli are
  // equal, the host key is inner and the server key outer.
  bool hostLarger = CompareMagnitudes(Keys.HostModulus, Keys.ServerModulus) > 0;
  const ByteArray& innerN = hostLarger ? Keys.ServerModulus : Keys.HostModulus;
  const ByteArray& innerE = hostLarger ? Keys.ServerExponent : Keys.HostExponent;
  const ByteArray& outerN = hostLarger ? Keys.HostModulus : Keys.ServerModulus;
  const ByteArray& outerE = hostLarger ? Keys.HostExponent : Keys.ServerExponent;
  // PKCS#1 v1.5 needs 11 bytes around what it encrypts: the inner key must
  // take the 32 bytes, the outer key the inner result.
  size_t innerBytes = Minimal(innerN).size(), outerBytes = Minimal(outerN).size();
  if (innerBytes < SSH1_SESSION_KEY_LENGTH + 11 || outerBytes < innerBytes + 11) KexFailed();

  ByteArray data = SessionKey;
  // Only the first 16 bytes of the key are XORed with the session identifier; the rest pass
  // through unchanged. The plain copy is wiped right after the inner encryption.
  for (size_t i = 0; i < 16; ++i) data[i] ^= SessionIdentifier[i];
  ByteArray inner = RSAEncrypt(innerE, innerN, data, Manager);
  KvSecureWipe(data);
  // The inner result is stripped of leading zeros and encrypted as an integer; the 11-byte margin
  // checked above guarantees that it fits the outer key.
  ByteArray outer = RSAEncrypt(outerE, outerN, Minimal(inner), Manager);

  ByteArray out{SSH1_CMSG_SESSION_KEY, uint8_t(CipherNumber)};
  out.insert(out.end(), Keys.Cookie.begin(), Keys.Cookie.end());
  AppendSSH1MPInt(out, outer);
  AppendUINT32(out, SSH1_CLIENT_PROTOCOL_FLAGS);
  return out;
}

ByteArray WriteSSH1RSAResponse(const TKvRSAKeyMaterial& Key, const uint8_t* Data, size_t Size,
                               const ByteArray& SessionIdentifier) {
  ByteArray challenge;
  try {
    TKvSSHReader r(Data, Size);
    challenge = r.SSH1MPInt();
  } catch (const EKvSSHError&) {
    BadChallenge();
  }
  if (!Key.Valid() || !Key.IsSecret()) BadChallenge();
  // The challenge is padded on the left with zeros to the modulus length in bytes, so a 1023-bit
  // key gives (1023 + 7) / 8 = 128 bytes; a challenge longer than that is refused.
  size_t modulus = size_t(Key.Bits() + 7) / 8;
  challenge = Minimal(challenge);
  if (challenge.size() > modulus) BadChallenge();
  challenge.insert(challenge.begin(), modulus - challenge.size(), 0);
  ByteArray plain;
  if (!Key.DecryptPKCS1(challenge, plain)) BadChallenge();
  // The server encrypts the challenge as an integer: leading zero bytes
  // may be missing, so it is taken back to its 32 bytes.
  plain = Minimal(plain);
  // A plaintext longer than 32 bytes once stripped cannot be the challenge, so it is wiped before
  // the throw.
  if (plain.size() > 32) {
    KvSecureWipe(plain);
    BadChallenge();
  }
  plain.insert(plain.begin(), 32 - plain.size(), 0);
  // The response is the MD5 of the 32-byte challenge followed by the 16-byte session identifier.
  plain.insert(plain.end(), SessionIdentifier.begin(), SessionIdentifier.end());
  ByteArray digest = KvHash(TKvHashAlgorithm::MD5, plain);
  KvSecureWipe(plain);
  ByteArray out{SSH1_CMSG_AUTH_RSA_RESPONSE};
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// ---------------- authentication requests ----------------

static ByteArray TypeAndString(uint8_t Type, const std::string& Text) {
  ByteArray out{Type};
  AppendString(out, Text);
  return out;
}

ByteArray WriteSSH1User(const std::string& UserName) { return TypeAndString(SSH1_CMSG_USER, UserName); }
ByteArray WriteSSH1AuthRhosts(const std::string& UserName) { return TypeAndString(SSH1_CMSG_AUTH_RHOSTS, UserName); }
ByteArray WriteSSH1AuthPassword(const std::string& Password) {
  return TypeAndString(SSH1_CMSG_AUTH_PASSWORD, Password);
}
ByteArray WriteSSH1Disconnect(const std::string& Text) { return TypeAndString(SSH1_MSG_DISCONNECT, Text); }

ByteArray WriteSSH1AuthRSA(const ByteArray& Modulus) {
  ByteArray out{SSH1_CMSG_AUTH_RSA};
  AppendSSH1MPInt(out, Modulus);
  return out;
}

ByteArray WriteSSH1AuthRhostsRSA(const std::string& ClientUserName, const ByteArray& Exponent,
                                 const ByteArray& Modulus) {
  ByteArray out = TypeAndString(SSH1_CMSG_AUTH_RHOSTS_RSA, ClientUserName);
  // The rhosts-RSA request carries the key's bit count as a plain uint32 ahead of the exponent and
  // the modulus.
  AppendUINT32(out, SSH1BitCount(Modulus));
  AppendSSH1MPInt(out, Exponent);
  AppendSSH1MPInt(out, Modulus);
  return out;
}

// ---------------- session ----------------

ByteArray EncodeSSH1TerminalModes(const TKvTerminalInfo* Info) {
  ByteArray out;
  // Opcodes below 128 carry a single value byte and the others a uint32, so opcode 1 with value 1
  // adds two bytes and opcode 128 adds five.
  auto add = [&out](int Opcode, uint32_t Value) {
    out.push_back(uint8_t(Opcode));
    if (Opcode < 128) out.push_back(uint8_t(Value));
    else AppendUINT32(out, Value);
  };
  if (Info) {
    for (int op = 1; op <= 159; ++op) {
      int v = Info->GetMode(op);
      // Only the low 16 bits are compared with ModeNotSent, so a mode is skipped whatever its
      // upper bits hold.
      if ((v & 0xFFFF) == TKvTerminalInfo::ModeNotSent) continue;
      add(op, uint32_t(v));
    }
  } else {
    // Without terminal info, the built-in default mode list is sent instead of the modes of
    // opcodes 1 to 159.
    for (const auto& m : SSHDefaultTerminalModes) add(m.Opcode, m.Value);
  }
  // The speeds, opcodes beyond the mode range with a uint32 value.
  for (uint8_t speed : {uint8_t(192), uint8_t(193)}) {
    out.push_back(speed);
    AppendUINT32(out, 38400);
  }
  // A zero byte ends the mode list, after both speeds with the value 38400.
  out.push_back(0);
  return out;
}

ByteArray WriteSSH1PtyRequest(const TKvTerminalInfo* Info) {
  ByteArray out{SSH1_CMSG_REQUEST_PTY};
  // Without terminal info, a vt100 of 24 rows and 80 columns with a pixel size of zero is
  // requested.
  AppendString(out, Info ? Info->TerminalType() : std::string("vt100"));
  AppendUINT32(out, uint32_t(Info ? Info->Rows() : 24));
  AppendUINT32(out, uint32_t(Info ? Info->Cols() : 80));
  AppendUINT32(out, uint32_t(Info ? Info->Width() : 0));
  AppendUINT32(out, uint32_t(Info ? Info->Height() : 0));
  ByteArray modes = EncodeSSH1TerminalModes(Info);
  out.insert(out.end(), modes.begin(), modes.end());
  return out;
}

ByteArray WriteSSH1WindowSize(int Rows, int Cols, int Width, int Height) {
  ByteArray out{SSH1_CMSG_WINDOW_SIZE};
  for (int v : {Rows, Cols, Width, Height}) AppendUINT32(out, uint32_t(v));
  return out;
}

ByteArray WriteSSH1RequestCompression(int Level) {
  ByteArray out{SSH1_CMSG_REQUEST_COMPRESSION};
  AppendUINT32(out, uint32_t(Level));
  return out;
}

// ---------------- data ----------------

std::vector<ByteArray> WriteSSH1Data(uint32_t Remote, const uint8_t* Data, size_t Size, size_t MaxPerMessage) {
  std::vector<ByteArray> out;
  // A zero or oversized limit falls back to SSH1_MAX_DATA_PER_MESSAGE. With a limit of 4, 10 bytes
  // give messages of 4, 4 and 2 bytes; empty data gives no message at all.
  if (MaxPerMessage == 0 || MaxPerMessage > SSH1_MAX_DATA_PER_MESSAGE) MaxPerMessage = SSH1_MAX_DATA_PER_MESSAGE;
  bool session = Remote == SSH1_SESSION_CHANNEL;
  for (size_t at = 0; at < Size; at += MaxPerMessage) {
    size_t n = std::min(MaxPerMessage, Size - at);
    // The session channel uses STDIN_DATA with no channel number; any other remote channel uses
    // CHANNEL_DATA with the number placed before the string.
    ByteArray m{session ? SSH1_CMSG_STDIN_DATA : SSH1_MSG_CHANNEL_DATA};
    if (!session) AppendUINT32(m, Remote);
    AppendString(m, Data + at, n);
    out.push_back(std::move(m));
  }
  return out;
}

// ---------------- port channels ----------------

ByteArray WriteSSH1PortOpen(uint32_t LocalChannel, const std::string& Host, uint32_t Port) {
  ByteArray out{SSH1_MSG_PORT_OPEN};
  AppendUINT32(out, LocalChannel);
  AppendString(out, Host);
  AppendUINT32(out, Port);
  AppendString(out, std::string_view());  // originator
  return out;
}

ByteArray WriteSSH1ChannelNumber(uint8_t Type, uint32_t Channel) {
  ByteArray out{Type};
  AppendUINT32(out, Channel);
  return out;
}

TSSH1ChannelOpenConfirmation ReadSSH1ChannelOpenConfirmation(const uint8_t* Data, size_t Size) {
  TKvSSHReader r = Reader(Data, Size);
  TSSH1ChannelOpenConfirmation c;
  c.Recipient = r.UInt32();
  c.Sender = r.UInt32();
  return c;
}

uint32_t ReadSSH1ChannelNumber(const uint8_t* Data, size_t Size) { return Reader(Data, Size).UInt32(); }

TSSH1ChannelData ReadSSH1ChannelData(const uint8_t* Data, size_t Size) {
  TKvSSHReader r = Reader(Data, Size);
  TSSH1ChannelData d;
  d.Recipient = r.UInt32();
  uint32_t n = r.UInt32();
  // The declared length is checked against the bytes that remain, so Data and Size always describe
  // bytes inside the message that was passed in.
  if (n > r.Remaining()) throw EKvSSHError("Invalid size");
  d.Data = r.Current();
  d.Size = n;
  return d;
}

ByteArray ReadSSH1SessionData(const uint8_t* Data, size_t Size) {
  // Session data may be at most SSH1_MAX_PACKET_BODY bytes long.
  return Reader(Data, Size).LongString(uint32_t(SSH1_MAX_PACKET_BODY));
}

uint32_t ReadSSH1ExitStatus(const uint8_t* Data, size_t Size) { return Reader(Data, Size).UInt32(); }

ByteArray ReadSSH1Text(const uint8_t* Data, size_t Size) { return Reader(Data, Size).String(); }

uint32_t ReadSSH1ServerOpen(uint8_t Type, const uint8_t* Data, size_t Size) {
  TKvSSHReader r = Reader(Data, Size);
  uint32_t channel = r.UInt32();
  // A PORT_OPEN also carries a host and a port, which are read and discarded; for the other types
  // only the channel number is read.
  if (Type == SSH1_MSG_PORT_OPEN) {
    r.String();
    r.UInt32();
  }
  return channel;
}

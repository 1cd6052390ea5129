// SSH-1 messages: the host key message read and written (and cut short),
// the session identifier, the cipher and method choices, the doubly
// encrypted session key undone with the private keys, the answer to an RSA
// challenge, and the terminal request read back by the protocol's grammar.
#include "ssh_client/KvSSH1Messages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <map>

#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSH1Packet.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHTerm.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/TestBytes.h"
#include "tests/ssh_client/OpenSSLDigest.h"

namespace {

ByteArray Md5(const ByteArray& In) { return OpenSSLDigest(EVP_md5(), In); }

// Generates a fresh RSA key of the given size and keeps its public modulus and exponent as bytes
// for building messages.
struct TKeyPair {
  TKvRSAKeyMaterial Key;
  ByteArray N, E;
  explicit TKeyPair(int Bits) {
    Key.Generate(Bits);
    Key.GetPublic(N, E);
  }
};

// Fills a public key message from a server key and a host key. The cookie is fixed so later checks
// can compare it byte for byte.
TSSH1PublicKeyMessage Keys(const TKeyPair& Server, const TKeyPair& Host) {
  TSSH1PublicKeyMessage m;
  for (size_t i = 0; i < 8; ++i) m.Cookie[i] = uint8_t(0xC0 + i);
  m.ServerKeyBits = uint32_t(Server.Key.Bits());
  m.ServerExponent = Server.E;
  m.ServerModulus = Server.N;
  m.HostKeyBits = uint32_t(Host.Key.Bits());
  m.HostExponent = Host.E;
  m.HostModulus = Host.N;
  m.ProtocolFlags = 2;
  m.SupportedCiphers = (1u << SSH1_CIPHER_3DES) | (1u << SSH1_CIPHER_BLOWFISH);
  m.SupportedAuthentications = (1u << 2) | (1u << 3);
  return m;
}

// A deterministic 32-byte session key, so a decrypted result can be compared with a fresh call.
ByteArray SessionKey() {
  ByteArray k(32);
  for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(0x11 * (i % 15) + i);
  return k;
}

// The server's side of the session key: outer key first.
ByteArray UndoSessionKey(const ByteArray& Payload, const TKvRSAKeyMaterial& Outer, const TKvRSAKeyMaterial& Inner,
                         const ByteArray& SessionId, int& Cipher) {
  // The reader starts past the message type byte at Payload[0]; the fields follow in the order the
  // writer emits them.
  TKvSSHReader r(Payload.data() + 1, Payload.size() - 1);
  Cipher = r.Byte();
  // The 8 cookie bytes are skipped here because the test compares them directly against the
  // cookie.
  r.Bytes(8);
  ByteArray enc = r.SSH1MPInt();
  EXPECT_EQ(r.UInt32(), 3u);
  // Nothing may follow the trailing word; extra bytes would mean the writer and this reader
  // disagree on the layout.
  EXPECT_TRUE(r.AtEnd());
  // SSH-1 integers drop leading zero bytes, but PKCS#1 decryption needs the full modulus length. A
  // value is left-padded to (Bits + 7) / 8 bytes, so a 127-byte value under a 1024-bit key gains
  // one zero byte.
  auto full = [](ByteArray v, const TKvRSAKeyMaterial& K) {
    v.insert(v.begin(), size_t(K.Bits() + 7) / 8 - v.size(), 0);
    return v;
  };
  ByteArray mid, key;
  // The outer key is decrypted first and the inner one second, the reverse of the order the keys
  // were applied.
  EXPECT_TRUE(Outer.DecryptPKCS1(full(enc, Outer), mid));
  EXPECT_TRUE(Inner.DecryptPKCS1(full(mid, Inner), key));
  // Decryption yields the key as an integer, so leading zero bytes may be gone; padding back to 32
  // bytes restores its length.
  key.insert(key.begin(), 32 - key.size(), 0);
  // XOR with the first 16 bytes of the session identifier undoes the same XOR applied by the
  // writer. Only then can the result equal SessionKey().
  for (size_t i = 0; i < 16; ++i) key[i] ^= SessionId[i];
  return key;
}

TEST(SSH1PublicKey, WrittenAndReadBackAndCutShort) {
  TKeyPair server(768), host(1024);
  TSSH1PublicKeyMessage m = Keys(server, host);
  ByteArray p = WriteSSH1PublicKey(m);
  ASSERT_EQ(p[0], SSH1_SMSG_PUBLIC_KEY);
  TSSH1PublicKeyMessage r = ReadSSH1PublicKey(p.data() + 1, p.size() - 1);
  EXPECT_EQ(r.Cookie, m.Cookie);
  EXPECT_EQ(r.ServerModulus, server.N);
  EXPECT_EQ(r.ServerExponent, server.E);
  EXPECT_EQ(r.HostModulus, host.N);
  EXPECT_EQ(r.HostExponent, host.E);
  EXPECT_EQ(r.ServerKeyBits, 768u);
  EXPECT_EQ(r.HostKeyBits, 1024u);
  EXPECT_EQ(r.SupportedCiphers, m.SupportedCiphers);
  EXPECT_EQ(r.SupportedAuthentications, m.SupportedAuthentications);
  // Every truncation, from an empty body up to one byte short, must throw rather than read past
  // the end.
  for (size_t n = 0; n + 1 < p.size(); ++n) EXPECT_THROW(ReadSSH1PublicKey(p.data() + 1, n), EKvSSHError) << n;
  // A bit count that claims more bytes than the message has, and a zero
  // modulus.
  ByteArray liar = p;
  // Offset 1 + 8 + 4 skips the type byte, the cookie and the 32-bit key size, landing on the high
  // byte of the next integer's bit count. 0xFF there claims at least 65280 bits.
  liar[1 + 8 + 4] = 0xFF;
  EXPECT_THROW(ReadSSH1PublicKey(liar.data() + 1, liar.size() - 1), EKvSSHError);
  // A modulus made only of zero bytes must be refused by the reader even though the writer
  // produces it.
  m.HostModulus = {0, 0};
  ByteArray zero = WriteSSH1PublicKey(m);
  EXPECT_THROW(ReadSSH1PublicKey(zero.data() + 1, zero.size() - 1), EKvSSHError);
}

TEST(SSH1PublicKey, SessionIdentifierIsMd5OfBothModuliAndCookie) {
  std::array<uint8_t, 8> cookie{1, 2, 3, 4, 5, 6, 7, 8};
  ByteArray host = Hex("c1c2c3c4c5"), server = Hex("d1d2d3");
  // The expected identifier is MD5 over host modulus, server modulus and cookie, concatenated in
  // that order.
  EXPECT_EQ(SSH1SessionIdentifier(host, server, cookie),
            Md5(Cat({host, server, ByteArray(cookie.begin(), cookie.end())})));
  // Leading zero bytes are not part of the integers.
  EXPECT_EQ(SSH1SessionIdentifier(Cat({{0, 0}, host}), Cat({{0}, server}), cookie),
            SSH1SessionIdentifier(host, server, cookie));
}

TEST(SSH1Choices, CipherTable) {
  // The predicates take table indices (SSH_EA_*), not SSH-1 cipher numbers; SSH1CipherTableIndex
  // maps one to the other.
  auto all = [](int) { return true; };
  auto noBlowfish = [](int i) { return i != SSH_EA_BLOWFISH_CBC; };
  auto no3des = [](int i) { return i != SSH_EA_3DES_CBC; };
  auto bit = [](int n) { return 1u << n; };
  struct {
    uint32_t Mask;
    std::function<bool(int)> Enabled;
    int Expected;
  } cases[] = {
      {bit(3) | bit(6), all, SSH1_CIPHER_3DES},
      {bit(6), all, SSH1_CIPHER_BLOWFISH},
      {bit(6), noBlowfish, -1},
      {bit(1) | bit(3), no3des, SSH1_CIPHER_IDEA},
      {bit(1) | bit(2) | bit(3) | bit(5) | bit(6), all, SSH1_CIPHER_3DES},
      // Never "none", DES or RC4, whatever the server and the table say.
      {bit(0) | bit(2) | bit(5), all, -1},
      {0, all, -1},
  };
  // On failure the server mask is printed in hex so the offered bits can be read at a glance.
  for (const auto& c : cases) EXPECT_EQ(SSH1ChooseCipher(c.Mask, c.Enabled), c.Expected) << std::hex << c.Mask;
  EXPECT_EQ(SSH1CipherTableIndex(SSH1_CIPHER_BLOWFISH), SSH_EA_BLOWFISH_CBC);
  EXPECT_EQ(SSH1CipherTableIndex(SSH1_CIPHER_IDEA), SSH_EA_IDEA_CBC);
  // A cipher number with no table entry maps to -1, the same value the chooser returns when
  // nothing fits.
  EXPECT_EQ(SSH1CipherTableIndex(4), -1);
}

TEST(SSH1Choices, AuthenticationMethods) {
  auto bit = [](int n) { return 1u << n; };
  struct {
    uint32_t Server;
    int Client;
    int Expected;
  } cases[] = {
      {bit(3), SSH_AUTH_PASSWORD, SSH1_AUTH_PASSWORD},
      {bit(3), SSH_AUTH_PUBLICKEY | SSH_AUTH_KEYBOARD, 0},  // error 8
      {bit(1) | bit(2) | bit(3) | bit(4), 1 | 2 | 4 | 8, 15},
      {bit(2) | bit(4), SSH_AUTH_PUBLICKEY, SSH1_AUTH_RSA},
      {bit(4), SSH_AUTH_HOSTBASED, SSH1_AUTH_RHOSTS_RSA},
      {bit(1), 1, SSH1_AUTH_RHOSTS},
      {0, 255, 0},
  };
  // The server side is a bit mask indexed by SSH-1 method number and the client side is SSH_AUTH_*
  // flags. An empty server mask gives 0 even when every client flag is set.
  for (const auto& c : cases) EXPECT_EQ(SSH1AuthMethods(c.Server, c.Client), c.Expected) << c.Server;
}

TEST(SSH1SessionKey, DoubleEncryptionUndoneWithTheServersKeys) {
  TKeyPair small(768), large(1024);
  ByteArray sid = Hex("00112233445566778899aabbccddeeff");
  // Both orders of key size are run, so the writer must pick the outer key by size, not by role.
  for (bool hostLarger : {true, false}) {
    SCOPED_TRACE(hostLarger);
    const TKeyPair& server = hostLarger ? small : large;
    const TKeyPair& host = hostLarger ? large : small;
    TSSH1PublicKeyMessage keys = Keys(server, host);
    ByteArray p = WriteSSH1SessionKey(SSH1_CIPHER_BLOWFISH, keys, SessionKey(), sid);
    ASSERT_EQ(p[0], SSH1_CMSG_SESSION_KEY);
    // Bytes 2 to 9 follow the type byte and the cipher byte and must repeat the server's cookie
    // unchanged.
    EXPECT_EQ(ByteArray(p.begin() + 2, p.begin() + 10), ByteArray(keys.Cookie.begin(), keys.Cookie.end()));
    int cipher = -1;
    // The larger key was applied last, so it comes off first.
    EXPECT_EQ(UndoSessionKey(p, large.Key, small.Key, sid, cipher), SessionKey());
    EXPECT_EQ(cipher, SSH1_CIPHER_BLOWFISH);
  }
  // PKCS#1 padding is random: the same key never gives the same message.
  EXPECT_NE(WriteSSH1SessionKey(3, Keys(small, large), SessionKey(), sid),
            WriteSSH1SessionKey(3, Keys(small, large), SessionKey(), sid));
}

TEST(SSH1SessionKey, ImpossibleEncryptionsEndWithAnError) {
  TKeyPair a(1024), b(1024), big(2048);
  ByteArray sid(16, 7);
  // A 256-bit modulus cannot take 32 bytes with padding; moduli of one size
  // leave the outer key no room for the inner result.
  TSSH1PublicKeyMessage tiny = Keys(a, big);
  // A 32-byte server modulus is 256 bits, too small for the session key plus PKCS#1 padding.
  tiny.ServerModulus = ByteArray(32, 0xF1);
  struct {
    const char* Name;
    TSSH1PublicKeyMessage Keys;
    ByteArray SessionKey;
  } cases[] = {
      {"moduli too close", Keys(a, b), SessionKey()},
      {"inner key too small", tiny, SessionKey()},
      {"short session key", Keys(a, big), ByteArray(31, 1)},
  };
  // Each case must end in EKvSSH1Error carrying the key-exchange code and its text, not in another
  // exception type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      WriteSSH1SessionKey(3, c.Keys, c.SessionKey, sid);
      ADD_FAILURE() << "no error";
    } catch (const EKvSSH1Error& e) {
      EXPECT_EQ(e.Code(), SSH_ERROR_KEY_EXCHANGE_FAILED);
      EXPECT_STREQ(e.what(), "Key exchange failed");
    }
  }
  // The same key pair with a full 32-byte key succeeds, so each failure above comes from the one
  // thing its case changes.
  EXPECT_NO_THROW(WriteSSH1SessionKey(3, Keys(a, big), SessionKey(), sid));
}

TEST(SSH1RSAChallenge, ResponseIsMd5OfTheChallengeAndSession) {
  TKeyPair user(1024), other(1024);
  ByteArray sid = Hex("0f0e0d0c0b0a09080706050403020100");
  // Encrypts Plain with the key and wraps it as an SSH-1 integer, the form in which a challenge
  // arrives.
  auto challengeOf = [&](const ByteArray& Plain, const TKvRSAKeyMaterial& K) {
    ByteArray m;
    AppendSSH1MPInt(m, K.EncryptPKCS1(Plain));
    return m;
  };
  ByteArray c32(32);
  for (size_t i = 0; i < 32; ++i) c32[i] = uint8_t(200 - i);
  // A challenge whose integer starts with a zero byte arrives as 31 bytes.
  ByteArray c31(c32.begin() + 1, c32.end());
  ByteArray padded31 = Cat({{0}, c31});
  struct {
    const char* Name;
    ByteArray Encrypted;
    ByteArray Answer;
  } good[] = {{"32 bytes", challengeOf(c32, user.Key), c32}, {"31 bytes", challengeOf(c31, user.Key), padded31}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.Name);
    ByteArray r = WriteSSH1RSAResponse(user.Key, c.Encrypted.data(), c.Encrypted.size(), sid);
    // The response is one type byte followed by a 16-byte MD5 digest.
    ASSERT_EQ(r.size(), 17u);
    EXPECT_EQ(r[0], SSH1_CMSG_AUTH_RSA_RESPONSE);
    // The digest covers the challenge left-padded to 32 bytes, then the session identifier. For
    // the 31-byte case a zero byte is put back in front.
    EXPECT_EQ(ByteArray(r.begin() + 1, r.end()), Md5(Cat({c.Answer, sid})));
  }
  // A key holding only the public half cannot decrypt, so the challenge must be refused.
  TKvRSAKeyMaterial publicOnly;
  publicOnly.SetPublic(user.N, user.E);
  ByteArray ok = challengeOf(c32, user.Key);
  ByteArray tooLong = challengeOf(ByteArray(40, 3), user.Key);
  struct {
    const char* Name;
    const TKvRSAKeyMaterial* Key;
    ByteArray Encrypted;
  } bad[] = {
      {"other key", &other.Key, ok},
      {"no private part", &publicOnly, ok},
      {"cut short", &user.Key, ByteArray(ok.begin(), ok.begin() + 20)},
      {"40 bytes", &user.Key, tooLong},
  };
  // Every bad input, including a key that decrypts to garbage, must give the invalid-challenge
  // code.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Name);
    try {
      WriteSSH1RSAResponse(*c.Key, c.Encrypted.data(), c.Encrypted.size(), sid);
      ADD_FAILURE() << "no error";
    } catch (const EKvSSH1Error& e) {
      EXPECT_EQ(e.Code(), SSH_ERROR_INVALID_RSA_CHALLENGE);
    }
  }
}

// Reads terminal modes by the protocol's grammar; returns opcode -> value
// and checks that the end byte is the last one.
std::map<int, uint32_t> ParseModes(const uint8_t* P, size_t Size) {
  // Opcodes below 128 carry one byte; higher ones, including the speeds 192 and 193, carry a
  // big-endian 32-bit value.
  std::map<int, uint32_t> modes;
  size_t i = 0;
  while (i < Size) {
    int op = P[i++];
    if (op == 0) {
      EXPECT_EQ(i, Size) << "bytes behind the end";
      return modes;
    }
    EXPECT_TRUE(op < 160 || op == 192 || op == 193) << op;
    if (op < 128) {
      modes[op] = P[i++];
    } else {
      modes[op] = uint32_t(P[i]) << 24 | uint32_t(P[i + 1]) << 16 | uint32_t(P[i + 2]) << 8 | P[i + 3];
      i += 4;
    }
  }
  // Reached only when the bytes run out before an opcode 0.
  ADD_FAILURE() << "no end byte";
  return modes;
}

TEST(SSH1PtyRequest, BuiltAtItsRealLength) {
  // A null terminator info asks for the defaults checked below.
  ByteArray p = WriteSSH1PtyRequest(nullptr);
  TKvSSHReader r(p.data() + 1, p.size() - 1);
  EXPECT_EQ(p[0], SSH1_CMSG_REQUEST_PTY);
  EXPECT_EQ(r.Text(), "vt100");
  EXPECT_EQ(r.UInt32(), 24u);
  EXPECT_EQ(r.UInt32(), 80u);
  EXPECT_EQ(r.UInt32(), 0u);
  EXPECT_EQ(r.UInt32(), 0u);
  // 47 default modes of one byte each, both speeds, the end byte.
  EXPECT_EQ(r.Remaining(), 47u * 2 + 5 + 5 + 1);
  auto modes = ParseModes(r.Current(), r.Remaining());
  // 47 one-byte defaults plus the two speeds give 49 entries.
  EXPECT_EQ(modes.size(), 49u);
  EXPECT_EQ(modes[192], 38400u);
  EXPECT_EQ(modes[193], 38400u);
  EXPECT_EQ(modes[1], 3u);  // VINTR

  TKvTerminalInfo info;
  info.SetTerminalType("xterm");
  info.SetRows(50);
  info.SetCols(132);
  // Mode 1 is overridden, four-byte mode 130 is added, and mode 53 is dropped with ModeNotSent.
  info.SetMode(1, 0x7F);
  info.SetMode(130, 40000);
  info.SetMode(53, TKvTerminalInfo::ModeNotSent);
  ByteArray q = WriteSSH1PtyRequest(&info);
  TKvSSHReader s(q.data() + 1, q.size() - 1);
  EXPECT_EQ(s.Text(), "xterm");
  EXPECT_EQ(s.UInt32(), 50u);
  EXPECT_EQ(s.UInt32(), 132u);
  s.UInt32();
  s.UInt32();
  auto m2 = ParseModes(s.Current(), s.Remaining());
  EXPECT_EQ(m2[1], 0x7Fu);
  EXPECT_EQ(m2[130], 40000u);
  EXPECT_EQ(m2.count(53), 0u);
  // Dropping 53 and adding 130 keeps 46 + 1 one-byte modes, plus the two speeds, giving 49.
  EXPECT_EQ(m2.size(), 47u - 1 + 1 + 2);
}

TEST(SSH1AuthRequests, KeysGoWithExactBitCounts) {
  ByteArray modulus = Cat({{0x00, 0x05}, ByteArray(127, 0xAB)});  // 1019 bits after the zero byte
  ByteArray rsa = WriteSSH1AuthRSA(modulus);
  EXPECT_EQ(rsa[0], SSH1_CMSG_AUTH_RSA);
  // The bit count ignores the leading zero byte: 0x05 has 3 significant bits, plus 127 × 8 = 1016,
  // giving 1019.
  EXPECT_EQ((rsa[1] << 8) | rsa[2], 1019);
  // The integer is written without its zero byte: type, 2-byte bit count, then 128 bytes.
  EXPECT_EQ(rsa.size(), 1u + 2 + 128);
  // The rhosts-RSA request carries the user name, the key's bit count as a 32-bit word, then
  // exponent and modulus as SSH-1 integers.
  ByteArray rr = WriteSSH1AuthRhostsRSA("alice", {0x01, 0x00, 0x01}, modulus);
  TKvSSHReader r(rr.data() + 1, rr.size() - 1);
  EXPECT_EQ(r.Text(), "alice");
  EXPECT_EQ(r.UInt32(), 1019u);
  EXPECT_EQ(r.SSH1MPInt(), Hex("010001"));
  EXPECT_EQ(r.SSH1MPInt(), ByteArray(modulus.begin() + 1, modulus.end()));
  EXPECT_TRUE(r.AtEnd());
}

TEST(SSH1Readers, FieldsPastTheEndRaise) {
  // WriteSSH1Data returns a list of messages; 3 bytes fit in the first.
  ByteArray data = WriteSSH1Data(9, Hex("010203").data(), 3)[0];
  TSSH1ChannelData d = ReadSSH1ChannelData(data.data() + 1, data.size() - 1);
  EXPECT_EQ(d.Recipient, 9u);
  EXPECT_EQ(ByteArray(d.Data, d.Data + d.Size), Hex("010203"));
  ByteArray liar = data;
  liar[8] = 4;  // string length 4, 3 bytes there
  EXPECT_THROW(ReadSSH1ChannelData(liar.data() + 1, liar.size() - 1), EKvSSHError);
  // A length of 5 with only 2 bytes behind it.
  ByteArray stdout_ = {0, 0, 0, 5, 'a', 'b'};
  EXPECT_THROW(ReadSSH1SessionData(stdout_.data(), stdout_.size()), EKvSSHError);
  // An exit status needs 4 bytes; only 3 are given.
  EXPECT_THROW(ReadSSH1ExitStatus(stdout_.data(), 3), EKvSSHError);
  EXPECT_THROW(ReadSSH1ChannelOpenConfirmation(stdout_.data(), 6), EKvSSHError);
  ByteArray open = WriteSSH1PortOpen(12, "example.org", 80);
  EXPECT_EQ(ReadSSH1ServerOpen(SSH1_MSG_PORT_OPEN, open.data() + 1, open.size() - 1), 12u);
  EXPECT_THROW(ReadSSH1ServerOpen(SSH1_MSG_PORT_OPEN, open.data() + 1, 10), EKvSSHError);
  // An agent open is read as a channel number alone, so 4 bytes are enough where a port open needs
  // more.
  EXPECT_EQ(ReadSSH1ServerOpen(SSH1_SMSG_AGENT_OPEN, open.data() + 1, 4), 12u);
}

}  // namespace

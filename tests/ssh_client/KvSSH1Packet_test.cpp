// The SSH-1 packet layer: its checksum, its framing, the cipher forms
// (known answers made by independent code), the reader over a byte stream,
// compression, and the packets a hostile peer sends.
#include "ssh_client/KvSSH1Packet.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSH1Messages.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHExceptions.h"
#include "tests/TestBytes.h"

namespace {

// Reads four bytes as a big-endian unsigned 32-bit value, the byte order of the packet length
// field and the trailing checksum.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Bit by bit, as the protocol describes it: no table, no inversion.
uint32_t ReferenceCRC(const ByteArray& Data) {
  // A CRC that starts from zero and is never inverted, so a message of zero bytes leaves it at
  // zero. That is how the eight-zero-byte check later gets exactly 0.
  uint32_t c = 0;
  for (uint8_t b : Data) {
    c ^= b;
    // Each of the eight steps shifts right, and when the dropped low bit was 1 it XORs in the
    // reflected polynomial. Bits are taken least significant first.
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return c;
}

// A 32-byte key of 1, 2, ..., 32. The refusal test relies on this length, since a 31-byte key must
// be rejected.
ByteArray SessionKey() {
  ByteArray k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i + 1);
  return k;
}

// Twenty-four bytes, which is three 8-byte blocks. Known answers then show chaining across more
// than one block.
ByteArray Plain() {
  ByteArray p(24);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(0x40 + i);
  return p;
}

// Makes a new cipher on every call, so each run starts from the cipher's initial state. A number
// with no cipher throws rather than returning the data unchanged.
ByteArray CipherRun(int Number, bool Encrypt, ByteArray Data) {
  auto c = CreateSSH1Cipher(Number, SessionKey(), Encrypt);
  if (!c) throw std::runtime_error("no cipher");
  c->Process(Data.data(), Data.size());
  return Data;
}

// The type byte comes first, then DataSize bytes of Seed + i*13 truncated to 8 bits. Different
// seeds and sizes give different contents.
ByteArray Payload(uint8_t Type, size_t DataSize, uint8_t Seed = 0) {
  ByteArray p{Type};
  for (size_t i = 0; i < DataSize; ++i) p.push_back(uint8_t(Seed + i * 13));
  return p;
}

// Feeds Wire to a reader in pieces of Step bytes; returns every packet's
// payload (type first).
std::vector<ByteArray> ReadAll(TKvSSH1PacketLayer& Layer, const ByteArray& Wire, size_t Step, int* Error = nullptr) {
  // One reader serves the whole wire. The outer loop moves `at` past each piece in full, so any
  // incomplete packet left at the end of a piece must be kept inside the reader until later bytes
  // arrive.
  TKvSSH1PacketReader reader(Layer);
  std::vector<ByteArray> out;
  for (size_t at = 0; at < Wire.size();) {
    size_t n = std::min(Step, Wire.size() - at);
    const uint8_t* p = Wire.data() + at;
    size_t left = n;
    // Read is called again on the same piece after every packet, until it reports neither a packet
    // nor an error. This lets one piece deliver several packets.
    while (true) {
      TSSH1Packet pk;
      auto r = reader.Read(p, left, pk);
      if (r == TKvSSH1PacketReader::TResult::Packet) {
        ByteArray b{pk.Type};
        b.insert(b.end(), pk.Data, pk.Data + pk.Size);
        out.push_back(b);
        continue;
      }
      if (r == TKvSSH1PacketReader::TResult::Error) {
        if (Error) *Error = reader.ErrorCode();
        // Stops at the first error and returns only the packets read before it. Any good packet
        // later on the wire is never read.
        return out;
      }
      break;
    }
    at += n;
  }
  if (Error) *Error = 0;
  return out;
}

TEST(SSH1Checksum, KnownAnswers) {
  ByteArray digits = BytesOf("123456789");
  EXPECT_EQ(SSH1CRC32(digits.data(), digits.size()), 0x2DFD2D88u);
  EXPECT_EQ(SSH1CRC32(digits.data(), digits.size()), ReferenceCRC(digits));
  // Eight zero bytes: 0 from a zero start without inversion, unlike zlib.
  ByteArray zeros(8, 0);
  EXPECT_EQ(SSH1CRC32(zeros.data(), zeros.size()), 0u);
  // zlib's crc32 starts from all ones and inverts its result, so the same eight zeros give a
  // nonzero value there.
  EXPECT_NE(uint32_t(crc32(0, zeros.data(), 8)), 0u);
  ByteArray mixed = Payload(0xA5, 1000, 7);
  EXPECT_EQ(SSH1CRC32(mixed.data(), mixed.size()), ReferenceCRC(mixed));
}

TEST(SSH1Framing, LengthsZeroToSeventeen) {
  for (size_t n = 0; n <= 17; ++n) {
    SCOPED_TRACE(n);
    TKvSSH1PacketLayer layer;
    ByteArray payload = Payload(SSH1_MSG_IGNORE, n, uint8_t(n));
    ByteArray wire = layer.BuildPacket(payload);
    // For n = 0, length = 5 and padding = 8 - 5 = 3, so the wire is 4 + 3 + 5 = 12 bytes. For n =
    // 3, length = 8 and padding = 8, a full block rather than none.
    uint32_t length = uint32_t(n + 1 + 4);  // type, data, checksum
    size_t padding = 8 - length % 8;
    ASSERT_EQ(BE32(wire.data()), length);
    ASSERT_EQ(wire.size(), 4 + padding + length);
    EXPECT_EQ((wire.size() - 4) % 8, 0u);
    EXPECT_GE(padding, 1u);
    EXPECT_LE(padding, 8u);
    // Before encryption the padding is zero; the checksum covers padding,
    // type and data.
    for (size_t i = 0; i < padding; ++i) EXPECT_EQ(wire[4 + i], 0);
    EXPECT_EQ(ByteArray(wire.begin() + 4 + long(padding), wire.end() - 4), payload);
    ByteArray covered(wire.begin() + 4, wire.end() - 4);
    EXPECT_EQ(BE32(wire.data() + wire.size() - 4), ReferenceCRC(covered));
    size_t body = 0;
    // BodySize turns the length field into the padded byte count that follows it. This is what the
    // reader needs to know how much to wait for.
    ASSERT_TRUE(TKvSSH1PacketLayer::BodySize(length, body));
    EXPECT_EQ(body, wire.size() - 4);
    TKvSSH1PacketLayer peer;
    // A step of one feeds the reader byte by byte, so every field is split across calls.
    auto got = ReadAll(peer, wire, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], payload);
    EXPECT_EQ(layer.LastSentType(), SSH1_MSG_IGNORE);
    EXPECT_EQ(peer.LastReceivedType(), SSH1_MSG_IGNORE);
  }
}

TEST(SSH1Ciphers, KnownAnswersOfTheProtocolForms) {
  // Computed by an independent implementation of each form.
  struct {
    int Number;
    const char* Expected;
  } cases[] = {
      // Three single-DES layers, each with its own chain: the first block
      // equals EDE3-CBC, the later ones do not.
      {SSH1_CIPHER_3DES, "c9d896de250eacecb9941b0e761a9a8a2053d22a893e9c68"},
      // Blowfish-CBC with every 32-bit word byte-reversed around it.
      {SSH1_CIPHER_BLOWFISH, "593f523a38468c455c78f0b3054891de21de2e12e56bb993"},
      {SSH1_CIPHER_DES, "faad8362b7f9f624a42adc45a435e414f28c42a1a53f5f71"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Number);
    ByteArray enc = CipherRun(c.Number, true, Plain());
    EXPECT_EQ(ToHex(enc), c.Expected);
    // Decrypting with a separate cipher of the same number restores the plaintext.
    EXPECT_EQ(CipherRun(c.Number, false, enc), Plain());
  }
  // The standard EDE3-CBC and plain Blowfish-CBC give other bytes.
  EXPECT_NE(ToHex(CipherRun(SSH1_CIPHER_3DES, true, Plain())),
            "c9d896de250eacec1fe381196c45ec1255441ae4ab30ce98");
  EXPECT_NE(ToHex(CipherRun(SSH1_CIPHER_BLOWFISH, true, Plain())),
            "033f0ad4f5c8b427a38efcac248f51326751cdeb89b1833f");
}

TEST(SSH1Ciphers, IdeaRunsInCipherFeedback) {
  auto enc = CreateSSH1Cipher(SSH1_CIPHER_IDEA, SessionKey(), true);
  // CreateSSH1Cipher returns null when IDEA cannot be made, and the test is skipped rather than
  // failed.
  if (!enc) GTEST_SKIP() << "IDEA not available";
  // The block cipher itself through libgcrypt's ECB, with the published
  // test vector first.
  gcry_cipher_hd_t h;
  ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_ECB, 0), 0u);
  ByteArray vkey = Hex("00010002000300040005000600070008"), block = Hex("0000000100020003");
  ASSERT_EQ(gcry_cipher_setkey(h, vkey.data(), vkey.size()), 0u);
  ASSERT_EQ(gcry_cipher_encrypt(h, block.data(), 8, nullptr, 0), 0u);
  EXPECT_EQ(ToHex(block), "11fbed2b01986de5");
  // Only the first 16 bytes of the session key are set as the IDEA key for the reference
  // computation.
  ASSERT_EQ(gcry_cipher_setkey(h, SessionKey().data(), 16), 0u);
  // CFB with a zero IV: C0 = P0 ^ E(0), C1 = P1 ^ E(C0), ...
  ByteArray p = Plain(), expected(p.size()), feedback(8, 0);
  for (size_t b = 0; b < p.size(); b += 8) {
    ByteArray ks = feedback;
    ASSERT_EQ(gcry_cipher_encrypt(h, ks.data(), 8, nullptr, 0), 0u);
    for (size_t i = 0; i < 8; ++i) expected[b + i] = p[b + i] ^ ks[i];
    // Each ciphertext block becomes the feedback for the next, so a wrong block would corrupt
    // every expected block after it.
    feedback.assign(expected.begin() + long(b), expected.begin() + long(b) + 8);
  }
  gcry_cipher_close(h);
  ByteArray got = p;
  enc->Process(got.data(), got.size());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(CipherRun(SSH1_CIPHER_IDEA, false, got), p);
}

TEST(SSH1Ciphers, RefusedAndUnknownNumbers) {
  // RC4 would run one keystream in both directions; "none" is no cipher.
  for (int n : {int(SSH1_CIPHER_NONE), int(SSH1_CIPHER_RC4), 4, 7, 255}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(CreateSSH1Cipher(n, SessionKey(), true), nullptr);
    TKvSSH1PacketLayer layer;
    // A layer asked for one of these numbers reports failure and stays unencrypted.
    EXPECT_FALSE(layer.StartEncryption(n, SessionKey()));
    EXPECT_FALSE(layer.EncryptionOn());
  }
  // One byte short of the 32 that SessionKey gives.
  EXPECT_EQ(CreateSSH1Cipher(SSH1_CIPHER_3DES, ByteArray(31, 1), true), nullptr);  // short session key
}

TEST(SSH1Packets, EncryptedStreamsRoundTripWithRandomPadding) {
  for (int n : {int(SSH1_CIPHER_3DES), int(SSH1_CIPHER_BLOWFISH), int(SSH1_CIPHER_IDEA), int(SSH1_CIPHER_DES)}) {
    SCOPED_TRACE(n);
    TKvSSH1PacketLayer sender, receiver;
    // Only IDEA may be unavailable. Any other cipher that fails to start fails the test.
    if (!sender.StartEncryption(n, SessionKey())) {
      ASSERT_EQ(n, SSH1_CIPHER_IDEA) << "only IDEA may be missing";
      continue;
    }
    ASSERT_TRUE(receiver.StartEncryption(n, SessionKey()));
    std::vector<ByteArray> sent;
    ByteArray wire;
    // The sizes cover empty data, sizes around a block boundary, and a payload above 65536 bytes.
    for (size_t size : {0u, 3u, 4u, 11u, 100u, 4000u, 70000u}) {
      sent.push_back(Payload(SSH1_MSG_IGNORE, size, uint8_t(size)));
      sender.BuildPacket(sent.back().data(), sent.back().size(), wire);
    }
    // Steps of 1 and 7 never line up with 8-byte cipher blocks. A step of 65536 hands over many
    // packets at once.
    for (size_t step : {size_t(1), size_t(7), size_t(65536)}) {
      // A fresh layer for each step, so each pass decrypts the same stream from its first packet.
      TKvSSH1PacketLayer r;
      ASSERT_TRUE(r.StartEncryption(n, SessionKey()));
      EXPECT_EQ(ReadAll(r, wire, step), sent) << "step " << step;
    }
    // Padding of 8 bytes (L = 8): random after encryption, so the same
    // payload never repeats on the wire.
    TKvSSH1PacketLayer a, b;
    ASSERT_TRUE(a.StartEncryption(n, SessionKey()));
    ASSERT_TRUE(b.StartEncryption(n, SessionKey()));
    // Three data bytes give length 8 and therefore 8 bytes of padding.
    ByteArray p = Payload(SSH1_MSG_IGNORE, 3);
    ByteArray w1 = a.BuildPacket(p), w2 = b.BuildPacket(p);
    EXPECT_NE(w1, w2);
    auto dec = CreateSSH1Cipher(n, SessionKey(), false);
    // Decrypts the first packet after its length field, so its first 8 bytes are the padding as
    // sent.
    dec->Process(w1.data() + 4, w1.size() - 4);
    EXPECT_NE(ByteArray(w1.begin() + 4, w1.begin() + 12), ByteArray(8, 0));
  }
}

TEST(SSH1Packets, CompressedStreamsRoundTrip) {
  TKvSSH1PacketLayer sender, receiver;
  ASSERT_TRUE(sender.StartEncryption(SSH1_CIPHER_3DES, SessionKey()));
  ASSERT_TRUE(receiver.StartEncryption(SSH1_CIPHER_3DES, SessionKey()));
  sender.StartCompression(6);
  receiver.StartCompression(6);
  std::vector<ByteArray> sent;
  ByteArray wire;
  for (int i = 0; i < 20; ++i) {
    // Sizes from 0 to 18943 bytes in steps of 997. The layer carries compression and 3DES state
    // from one packet to the next.
    sent.push_back(Payload(SSH1_CMSG_STDIN_DATA, size_t(i) * 997, uint8_t(i)));
    sender.BuildPacket(sent.back().data(), sent.back().size(), wire);
  }
  // Pieces of 333 bytes cut through packets at offsets unrelated to blocks or packet sizes.
  EXPECT_EQ(ReadAll(receiver, wire, 333), sent);
}

TEST(SSH1Packets, HostilePacketsEndWithTheirCode) {
  auto corrupt = [](ByteArray W, size_t At) {
    // Flips the lowest bit of one byte, enough to change the CRC.
    W[At] ^= 0x01;
    return W;
  };
  TKvSSH1PacketLayer builder;
  // Ten data bytes give length 15, padding 1 and a 20-byte wire. Index 14 falls inside the data,
  // and the last index is a checksum byte.
  ByteArray good = builder.BuildPacket(Payload(SSH1_MSG_IGNORE, 10));
  ByteArray huge{0x00, 0x04, 0x03, 0xF8};  // L = 263160: a body of 263168
  ByteArray noType = {0, 0, 0, 4};         // L = 4: only a checksum
  {
    ByteArray body(8, 0);
    uint32_t crc = SSH1CRC32(body.data(), 4);
    // Stores the CRC of the four padding bytes big-endian after them, so the checksum itself
    // passes and only the missing type is at fault.
    body[4] = uint8_t(crc >> 24), body[5] = uint8_t(crc >> 16), body[6] = uint8_t(crc >> 8), body[7] = uint8_t(crc);
    noType.insert(noType.end(), body.begin(), body.end());
  }
  struct {
    const char* Name;
    ByteArray Wire;
    int Code;
  } cases[] = {
      {"checksum", corrupt(good, good.size() - 1), SSH_ERROR_INVALID_CRC},
      {"data", corrupt(good, 14), SSH_ERROR_INVALID_CRC},
      {"length beyond the buffer", huge, SSH_ERROR_INVALID_PACKET_SIZE},
      {"no type byte", noType, SSH_ERROR_INVALID_PACKET_TYPE},
      {"length below the checksum", Cat({{0, 0, 0, 2}, ByteArray(8, 0)}), SSH_ERROR_INVALID_CRC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvSSH1PacketLayer layer;
    int error = -1;
    // Each hostile wire is followed by a good packet. An empty result shows that the reader does
    // not resync past an error.
    auto got = ReadAll(layer, Cat({c.Wire, good}), 5, &error);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(error, c.Code);
  }
  size_t body = 0;
  EXPECT_TRUE(TKvSSH1PacketLayer::BodySize(SSH1_MAX_PACKET_BODY - 9, body));
  // A length of 0xFFFFFFFF is refused by BodySize, so padding it cannot overflow.
  EXPECT_FALSE(TKvSSH1PacketLayer::BodySize(0xFFFFFFFFu, body));
}

TEST(SSH1Packets, CompressionFailuresAreCheckedAndBounded) {
  // A packet without a type byte never reaches inflate; garbage and a
  // packet that inflates beyond the receive buffer give 106.
  TKvSSH1PacketLayer plain;
  TKvDeflateContext bomb;
  // Level 9 squeezes more than SSH1_MAX_PACKET_BODY zeros into fewer than 10000 bytes.
  bomb.Init(9);
  ByteArray zeros(SSH1_MAX_PACKET_BODY + 1000, 0);
  ByteArray compressed = bomb.Deflate(zeros);
  ASSERT_LT(compressed.size(), 10000u);
  ByteArray garbage = {SSH1_MSG_IGNORE, 0xFF, 0xFF, 0xFF, 0xFF};
  struct {
    const char* Name;
    ByteArray Wire;
    int Code;
  } cases[] = {
      {"garbage", plain.BuildPacket(garbage), SSH_ERROR_COMPRESSION_ERROR},
      {"bomb", plain.BuildPacket(compressed), SSH_ERROR_COMPRESSION_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvSSH1PacketLayer layer;
    layer.StartCompression(6);
    int error = -1;
    EXPECT_TRUE(ReadAll(layer, c.Wire, 4096, &error).empty());
    EXPECT_EQ(error, c.Code);
  }
}

TEST(SSH1Packets, OversizedPacketIsRefusedNotSent) {
  TKvSSH1PacketLayer layer;
  ByteArray out;
  ByteArray big(SSH1_MAX_PACKET_BODY, 1);
  // A payload of SSH1_MAX_PACKET_BODY bytes is refused with an exception, and nothing is written
  // to `out`.
  EXPECT_THROW(layer.BuildPacket(big.data(), big.size(), out), EKvSSHError);
  EXPECT_TRUE(out.empty());
  // An empty payload has no type byte and is refused as well.
  EXPECT_THROW(layer.BuildPacket(big.data(), 0, out), EKvSSHError);
}

TEST(SSH1Data, LargeDataIsSplitIntoMessagesThatFit) {
  // Here the first 0 is just data, so the input is 100001 bytes in all.
  ByteArray data = Payload(0, 100000, 3);
  for (uint32_t remote : {SSH1_SESSION_CHANNEL, 7u}) {
    SCOPED_TRACE(remote);
    auto messages = WriteSSH1Data(remote, data.data(), data.size());
    ASSERT_EQ(messages.size(), 4u);
    ByteArray joined;
    TKvSSH1PacketLayer layer;
    for (const auto& m : messages) {
      // Data for the session channel is sent as standard input. Any other remote channel gets
      // channel data.
      EXPECT_EQ(m[0], remote == SSH1_SESSION_CHANNEL ? SSH1_CMSG_STDIN_DATA : SSH1_MSG_CHANNEL_DATA);
      ByteArray wire = layer.BuildPacket(m);  // each fits a packet
      if (remote == SSH1_SESSION_CHANNEL) {
        ByteArray d = ReadSSH1SessionData(m.data() + 1, m.size() - 1);
        EXPECT_LE(d.size(), SSH1_MAX_DATA_PER_MESSAGE);
        joined.insert(joined.end(), d.begin(), d.end());
      } else {
        TSSH1ChannelData d = ReadSSH1ChannelData(m.data() + 1, m.size() - 1);
        EXPECT_EQ(d.Recipient, remote);
        joined.insert(joined.end(), d.Data, d.Data + d.Size);
      }
    }
    EXPECT_EQ(joined, data);
  }
  // Zero bytes give no messages at all, not a single empty one.
  EXPECT_TRUE(WriteSSH1Data(1, data.data(), 0).empty());
  // With a fourth argument of 3, ten bytes come out as four messages. That is the count that
  // pieces of at most 3 bytes give: 3 + 3 + 3 + 1.
  EXPECT_EQ(WriteSSH1Data(1, data.data(), 10, 3).size(), 4u);
}

}  // namespace

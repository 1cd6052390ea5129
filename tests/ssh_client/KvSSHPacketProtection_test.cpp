// Packet protection of one direction: known answers made by independent
// code, every cipher and MAC of the tables through a send/receive round
// trip, tampering, the GCM counter rules, failures of key activation and
// the zlib streams.
#include "ssh_client/KvSSHPacketProtection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHConstants.h"
#include "tests/TestBytes.h"

namespace {

// Reads four bytes as a big-endian unsigned 32-bit number, the way the SSH length field is laid
// out. For example, bytes 00 00 01 02 give 258. The receive helpers use it to read the packet
// length as soon as the first block is decrypted.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Builds n predictable bytes from a seed so that keys, payloads and padding are the same on every
// run. The i * 7 term alone would repeat every 256 bytes. The added i >> 8 shifts each later run
// of 256 by one. For example, with seed 0, byte 1 is 7 and byte 256 is 1 rather than 0. This keeps
// long payloads, such as the 32768-byte packet, from being one block of bytes repeated.
ByteArray Pattern(size_t n, uint8_t seed) {
  ByteArray b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

// A clear binary packet padded the way framing pads it.
ByteArray MakePacket(const ByteArray& Payload, const TKvSSHPacketProtection& P, uint8_t PadSeed = 0x30) {
  // The padding is aligned to the cipher's block size as reported by the protection object. An
  // AEAD cipher and a plain cipher therefore each get a packet they accept.
  const size_t block = size_t(P.BlockSize());
  // With an AEAD cipher the 4-byte length is left out of the alignment, so only the padding-length
  // byte counts. Otherwise the length and the padding-length byte, 5 bytes, are aligned together
  // with the payload and the padding.
  const size_t counted = P.IsAEAD() ? 1 : 5;
  // Chooses the smallest padding that makes counted + payload + padding a whole number of blocks.
  // For example, with block 16, a plain cipher and a 27-byte payload, (27 + 5) % 16 is 0, so the
  // padding is 16 rather than 0. With a 10-byte payload the remainder is 15, so the padding starts
  // at 1.
  size_t pad = block - (Payload.size() + counted) % block;
  // SSH needs at least four bytes of padding, so a short pad gets one more block. In the 10-byte
  // example above, 1 becomes 17, and the packet is 5 + 10 + 17 = 32 bytes.
  if (pad < 4) pad += block;
  // The length field counts the padding-length byte, the payload and the padding, but not its own
  // four bytes. This is why the tests later compare it with the clear size minus 4.
  const uint32_t len = uint32_t(1 + Payload.size() + pad);
  ByteArray p{uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), uint8_t(pad)};
  p.insert(p.end(), Payload.begin(), Payload.end());
  // The padding comes from PadSeed instead of random bytes, so the same payload always gives the
  // same wire bytes.
  for (size_t i = 0; i < pad; ++i) p.push_back(uint8_t(PadSeed + i));
  return p;
}

// Sends one clear packet: the wire bytes, packet then MAC, encrypted in
// place in a buffer with room behind the packet.
ByteArray Send(TKvSSHPacketProtection& P, const ByteArray& Clear, uint32_t Seq) {
  // The copy is grown by 64 bytes behind the packet. EncryptPacket writes the MAC or tag there, so
  // the room must hold the longest MAC in the tables.
  ByteArray buf(Clear);
  buf.resize(Clear.size() + 64);
  // Encrypts the packet in place with the given sequence number and writes the MAC right behind
  // it. The return value is the number of MAC bytes written.
  size_t mac = P.EncryptPacket(buf.data(), Clear.size(), Seq, buf.data() + Clear.size());
  EXPECT_EQ(mac, P.MACLength());
  // Cuts off the unused part of the 64 spare bytes, leaving exactly packet then MAC, as they would
  // go on the wire.
  buf.resize(Clear.size() + mac);
  return buf;
}

// The result of one receive. Ok stays false unless every step, from decryption through the MAC or
// tag check to the padding bounds, succeeded. The other fields are only meaningful when Ok is
// true.
struct TReceived {
  bool Ok = false;
  uint32_t Length = 0;  // packet length as decoded from the first block
  uint8_t Padding = 0;
  ByteArray Payload;
};

// Receives one wire packet the way framing does: first block, header bytes
// kept apart, the tail moved to the buffer start, the rest decrypted in
// place, then the MAC. The packet is sized by the wire bytes, not by the
// decoded length, so that a tampered length must be caught by the MAC or
// tag and not by a size check of the test.
TReceived Receive(TKvSSHPacketProtection& P, const ByteArray& Wire, uint32_t Seq) {
  // Each early return leaves Ok false, so any failing step makes the whole receive fail.
  TReceived r;
  // The number of bytes the protection object wants to see before the rest of the packet. An AEAD
  // cipher wants only the 4-byte length; an object with no keys wants 8.
  const size_t first = size_t(P.FirstBlockSize());
  const size_t mac = P.MACLength();
  // The clear header bytes that framing keeps apart from the body. For AEAD this is just the
  // length, because the padding-length byte is under the tag. Otherwise it is the length and the
  // padding-length byte.
  const size_t head = P.IsAEAD() ? 4 : 5;
  // A wire shorter than the first block, or too short to hold the header plus the MAC, cannot be a
  // packet. It is refused before any decryption.
  if (Wire.size() < first || Wire.size() < head + mac) return r;
  ByteArray buf(Wire);
  if (!P.DecryptFirstBlock(buf.data(), first, Seq)) return r;
  r.Length = BE32(buf.data());
  uint8_t header[5];
  // For AEAD only four bytes are copied, so header[4] is never read on that path.
  memcpy(header, buf.data(), head);
  // Moves everything after the header to the start of the buffer, the way framing does. From here
  // on the body is no longer next to the header it came with. The non-AEAD MAC check must
  // therefore be given the two parts separately.
  memmove(buf.data(), buf.data() + head, buf.size() - head);
  buf.resize(buf.size() - head);
  // The part of the first block after the header that has already been decrypted. It must not be
  // decrypted again. It is 0 for AEAD (4 - 4), and with a first block of 16 and a 5-byte header it
  // is 11.
  const size_t decrypted = first - head;
  // The buffer now holds the body and then the MAC or tag. The size comes from the wire bytes, not
  // from the decoded length.
  const size_t received = buf.size();
  if (P.IsAEAD()) {
    // The AEAD call is given the body and its tag together (received bytes) and decrypts in place.
    // It checks the tag, so a failure here covers a tampered length, body or tag.
    if (!P.DecryptPacket(buf.data(), buf.data(), received, Seq)) return r;
    // The clear body, without the tag, begins with the padding-length byte.
    const size_t body = received - mac;
    r.Padding = buf[0];
    // A padding length larger than the body would make the payload range negative, so the packet
    // is refused.
    if (body < 1 + size_t(r.Padding)) return r;
    r.Payload.assign(buf.begin() + 1, buf.begin() + long(body - r.Padding));
  } else {
    // Decrypts only the bytes after the part of the first block already done, up to the MAC.
    // Decrypting the first block's bytes twice would corrupt them, and with a stream cipher it
    // would also move the keystream out of step.
    if (!P.DecryptPacket(buf.data() + decrypted, buf.data() + decrypted, received - decrypted - mac, Seq)) return r;
    // The MAC covers the 5 header bytes and the body as one packet, given here as two pieces. The
    // last argument, the sequence number, is also part of what is checked, so a wrong number fails
    // here.
    if (!P.VerifyMAC(header, 5, buf.data(), received - mac, buf.data() + received - mac, mac, Seq)) return r;
    r.Padding = header[4];
    // Refuses a padding count that would reach past the start of the body.
    if (received - mac < r.Padding) return r;
    // The payload is what remains of the body once the MAC is taken off the end and the padding
    // off the tail.
    r.Payload.assign(buf.begin(), buf.begin() + long(received - mac - r.Padding));
  }
  r.Ok = true;
  return r;
}

// Receives one wire packet kept whole in the buffer: first block, then the
// rest and the check in one call. Sized by the wire bytes, as above.
TReceived ReceiveWhole(TKvSSHPacketProtection& P, const ByteArray& Wire, uint32_t Seq, ByteArray* Clear = nullptr) {
  // The whole-buffer path reads the first block and then hands the full packet, with its MAC or
  // tag, to one call that decrypts and checks it. The bytes are not moved as in Receive.
  TReceived r;
  const size_t first = size_t(P.FirstBlockSize());
  const size_t mac = P.MACLength();
  // Too few bytes for the first block and the MAC is refused at once.
  if (Wire.size() < first + mac) return r;
  ByteArray buf(Wire);
  if (!P.DecryptFirstBlock(buf.data(), first, Seq)) return r;
  r.Length = BE32(buf.data());
  // Decrypts the rest and verifies the MAC or tag over the buffer as it stands, MAC included. On
  // success buf holds the clear packet from its length field onward.
  if (!P.DecryptAndVerifyPacket(buf.data(), buf.size(), Seq)) return r;
  const size_t n = buf.size() - mac;
  // The packet needs the 4-byte length and the padding-length byte. The padding it names must also
  // fit in front of the MAC.
  if (n < 5 || n < 5 + size_t(buf[4])) return r;
  r.Padding = buf[4];
  // The payload starts after the length and padding-length byte for every cipher, because this
  // path keeps the length in the buffer.
  r.Payload.assign(buf.begin() + 5, buf.begin() + long(n - r.Padding));
  // When asked, hands back the whole clear packet without its MAC. The known-answer test compares
  // this with the expected clear hex byte for byte.
  if (Clear) Clear->assign(buf.begin(), buf.begin() + long(n));
  r.Ok = true;
  return r;
}

// Takes the payload out of a clear packet: it skips the length and padding-length byte and drops
// as many trailing bytes as byte 4 says. For example, a 32-byte packet whose byte 4 is 7 yields
// bytes 5 to 24, which is 20 bytes.
ByteArray PayloadOf(const ByteArray& Clear) {
  return ByteArray(Clear.begin() + 5, Clear.end() - Clear[4]);
}

// Wraps Create with its arguments reordered, so that compression and the provider manager can
// default to 0 and nullptr for most callers.
std::unique_ptr<TKvSSHPacketProtection> Make(TSSHDirection Dir, int Cipher, int Mac, const ByteArray& Key,
                                             const ByteArray& IV, const ByteArray& MacKey, int Compression = 0,
                                             const TKvCryptoProviderManager* Manager = nullptr) {
  return TKvSSHPacketProtection::Create(Dir, Cipher, Mac, Compression, Key, IV, MacKey, Manager);
}

// Keys of the right sizes for a cipher / MAC pair.
struct TKeys {
  ByteArray Key, IV, MacKey;
};
// Sizes each key from the cipher and MAC tables, so every table entry gets keys of the length it
// asks for. The IV is as long as the cipher's block. Offsetting the seeds by 0x55 and 0xAA keeps
// the key, the IV and the MAC key from being the same bytes.
TKeys KeysFor(int Cipher, int Mac, uint8_t Seed = 1) {
  TKeys k;
  k.Key = Pattern(size_t(SSHCiphers[Cipher].KeyBytes), Seed);
  k.IV = Pattern(size_t(SSHCiphers[Cipher].BlockBytes), uint8_t(Seed + 0x55));
  k.MacKey = Pattern(size_t(SSHMacs[Mac].KeyBytes), uint8_t(Seed + 0xAA));
  return k;
}

// The MAC entry negotiation couples to an AEAD cipher.
int CoupledMac(int Cipher, int Otherwise) {
  // Both names of each AEAD cipher map to the one tag entry it is used with. Every other cipher
  // gets Otherwise, so callers choose what a non-AEAD cipher falls back to. The known-answer test
  // passes -1 so that a name missing from this switch fails its check on the index.
  switch (Cipher) {
    case SSH_EA_AES128_GCM: case SSH_EA_AES128_GCM_OPENSSH: return SSH_MA_AES128_GCM;
    case SSH_EA_AES256_GCM: case SSH_EA_AES256_GCM_OPENSSH: return SSH_MA_AES256_GCM;
    case SSH_EA_CHACHA20_POLY1305: case SSH_EA_CHACHA20_POLY1305_OPENSSH: return SSH_MA_CHACHA20_POLY1305;
    default: return Otherwise;
  }
}

// ---- Known answers ----------------------------------------------------------

struct TPacketVector {
  uint32_t Seq;
  const char* Clear;  // length, padding length, payload, padding
  const char* Wire;   // encrypted packet, then MAC or tag
};

struct TProtectionVector {
  const char* Cipher;
  // For the AEAD vectors this is empty, and the tag entry is taken from CoupledMac instead of
  // being looked up by name.
  const char* Mac;  // empty: the tag entry coupled to the cipher
  const char* Key;
  const char* IV;
  const char* MacKey;
  // The packets of one entry must be run in order through the same objects. Cipher state and GCM
  // counters carry from one packet to the next.
  std::vector<TPacketVector> Packets;  // consecutive packets of one stream
};

// Made at test-writing time with asyncssh 2.10 (its packet encryption
// objects), and, for what asyncssh lacks, with Python's hmac module and the
// AESGCM / ChaCha20 / ChaCha20Poly1305 primitives of "cryptography":
//  - aes128-gcm@openssh.com: IV counter 00000007ffffffff, so the second
//    packet's counter carries into the high half;
//  - aes256-gcm@openssh.com (second entry): counter ffffffffffffffff, so
//    the second packet wraps to 0;
//  - aes128-gcm / aes256-gcm: counter 0, then 1, whatever the IV holds;
//  - chacha20-poly1305: the RFC 8439 AEAD over the encrypted length;
//  - arcfour128 + umac-64: sequence numbers 2^31 and 2^31 + 1;
//  - the HMAC entries with cipher "none": HMAC(key, uint32 seq || packet)
//    cut to the entry's length ("hmac-sha256@ssh.com" with its 16-byte key).
const TProtectionVector kVectors[] = {
    {"aes128-ctr", "hmac-sha2-256", "11233547596b7d8fa1b3c5d7e9fb0d1f", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9d",
     {{3u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "95aff342e05a05be09b44411664847ed0c329d3fa9ff57a23ac0b003499330a694246b491a19b6ba3d0f9fa1a36d3ec5d05483b5691566983f546dda6d8b40c3"}, {4u, "0000003c1202000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445464748494a4b4c4d4e4f5051", "eacb304242b5b881ead39be5f911db2196c252191510df37cfcbab378bee33871852b78220d41870896be535da1ada5e44437d9fbb53993daaaf963d46b69a165db583535a5890e7d08aab02f3144bded3d8c84687a946b7ba895b62a0565fec"}}},
    {"aes192-ctr", "hmac-sha1", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9daf", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "404346494c4f5255585b5e6164676a6d70737679",
     {{0u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "5447bfb553439fdaed219b7efb5208aee05833af281840824db9f950c7290ab01b66a0a3e642a7f1bca080d97d9d1629838fb85a"}, {1u, "0000003c1202000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445464748494a4b4c4d4e4f5051", "fbd3fdac93d65ab1a098f1b456c310ae8bf11093c186f63a42b5248bf64b4ac1288bc229c86a15e162dd0027eaa15a43c2faa5385a73dcf59e00b30625054c55c67d8755e92dcb26bb442aab8ff0ddd1b9aa4d94"}}},
    {"aes256-ctr", "hmac-sha2-512", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9dafc1d3e5f7091b2d3f", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9da0a3a6a9acafb2b5b8bbbec1c4c7cacdd0d3d6d9dcdfe2e5e8ebeef1f4f7fafd",
     {{7u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "71957fa77a10966add52245e56cc11afe9652f915860b17aaa10244c7e3b5132f9a8edf2723cb0db2592a8f72bf1562ad8c8400476c8fad562b508bcf9222a42af3f2a46aaecc5ebe88455712468655821046eaea59bea4be039c5e29ec64787"}, {8u, "0000003c1202000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445464748494a4b4c4d4e4f5051", "e4251bcd99a0a20b0f671ea462c2bd06ce902b38ee06db9595a5798c61fcbbdc3a9bba7937d53c6fea25173d656b2973129cac140f52a99f739e9273a6a9b73403e4730176e4040c321956bb50bea67158ef3708bb04398d36def58993b2c96f5944c33ef5aa178f73395b2d680e8b1073a843aa5c4a4b234eaa29e29e8c62c9"}}},
    {"aes128-cbc", "hmac-sha1-96", "11233547596b7d8fa1b3c5d7e9fb0d1f", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "404346494c4f5255585b5e6164676a6d70737679",
     {{5u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "ab4724ee6a5bed86edae4aff01d9c565e29626755475a3634edda55ce19be6e6f754e15f4b9b011973b8f70e"}, {6u, "0000003c1202000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445464748494a4b4c4d4e4f5051", "06d411271bb38b1846a6d81f97886f267592a113f85f686f03b4703b44d00140483e6c593cdffd82edbf0d662d01b2802fb185ba2db40bfb9d2337c1baf6a6c3ac5d952172a943994d5ae02d"}}},
    {"aes256-cbc", "hmac-md5", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9dafc1d3e5f7091b2d3f", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "404346494c4f5255585b5e6164676a6d",
     {{10u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "053bd44e671f9a277ec67a3329db116734d70880696b52f7d74ddb4eee503f059e5cc2163062f9223e1cd80929fd6da8"}, {11u, "0000003c1202000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445464748494a4b4c4d4e4f5051", "cf93dd2425d94a674389efa1ffd5b8d6c9ba9d31e0dd5e34dc0ec1fece96b52e8d0dbdee6bc890c0f67c4c321bfc80e5423ddf5e548713ea1f128e75186d6941e1005a76b4d900b1c9fd2de58f2bdcb9"}}},
    {"3des-cbc", "hmac-md5-96", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9daf", "a0a1a2a3a4a5a6a7", "404346494c4f5255585b5e6164676a6d",
     {{1u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "9b6c9dbebc61911e914b59114b596cd44962610c0f13bf2600160835b67ef26b80ea5151b80b012da2f2fbc4"}, {2u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "1beea3a871aba6e202c483945623d7dea3a0a68085dd02c5f88407fc3f7515a93f04114f32d18e24e426c52c036b52ec5655225d918f5be44fb17596041f500fc689cfdf"}}},
    {"blowfish-cbc", "hmac-sha1", "11233547596b7d8fa1b3c5d7e9fb0d1f", "a0a1a2a3a4a5a6a7", "404346494c4f5255585b5e6164676a6d70737679",
     {{2u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "ecf82c2334c44b4b07dc858145e553a3f1cd2441f3ffbb39eece0748361c5b393622dbdfb135f749883fda3acc953faffb938723"}, {3u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "4e6deb7f212f4c914200c105a621a91ffbd2e78c9a1059dae5488a5afed292be11e06f4052e26d7d9dc05d85cc2bdc8e1d0fa3f793d7a376ed0efe2586eb399d932b3b90384d964010223beb"}}},
    {"cast128-cbc", "hmac-sha2-256", "11233547596b7d8fa1b3c5d7e9fb0d1f", "a0a1a2a3a4a5a6a7", "404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9d",
     {{9u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "1a24a3c4d93ff6581df127731d344f2245fbd964b3afed827d23adecba31aa7577cfb19c2b01061ceb29c81b55ff2579e284864a339be7f43abb5cd80f64cf5c"}, {10u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "8f218918194bc6e840482917de98283f70e9fa14234539524118ea3f4a870716eb46953d22125082a9317af5d39c6e39687d00dd050e276099e8df0e848318863c1b4c489aeb96f4c5d376ce1587ee980a972c6677c78748"}}},
    {"arcfour", "hmac-sha1", "11233547596b7d8fa1b3c5d7e9fb0d1f", "a0", "404346494c4f5255585b5e6164676a6d70737679",
     {{4u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "6f9795adc57b5aa5f2a3ee266331b90aa3fc54f0dc2226c3a6770d9a1c5c29fb8598aaca019130ed91e74c51ecb6b0b376eb6353"}, {5u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "1744072ceebe44b59f8a3d3f747492a59533b1e500deca8473c31cefcb98e32729987feed2bb6d3e328635f6ab692da8933323e2835eef41f470844f37f6bef2fde1ee6d290ec3eb45ff70f8"}}},
    {"arcfour128", "umac-64@openssh.com", "11233547596b7d8fa1b3c5d7e9fb0d1f", "a0", "404346494c4f5255585b5e6164676a6d",
     {{2147483648u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "e0e08e2e7ee34a98540c5a6597df20d12e64eedbbf4be84695801e3e582b96ec051eafb23550e2da"}, {2147483649u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "7927eccd88617fd182e2c9f1c847381f6aca0a8e3df1f8a29aa218c261495dc1110d03c1f3cc430854ce46ce3048db0ece72b9e39f5385b34407a86839e0d66c"}}},
    {"arcfour256", "umac-128@openssh.com", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9dafc1d3e5f7091b2d3f", "a0", "404346494c4f5255585b5e6164676a6d",
     {{4294967294u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "dc9aaf1f912475bbbcd4b713dd4d44f75f438254abcc4df4a64a2e29f8d5197faae7e32d9799ee2d95df295342fc0f39"}, {4294967295u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "895f877015cedce5b7cdd384ff32393102dbb2884227c6a3d3fac491e248b332aa157a50d158a565d0708611ae2b0cbfa81e03b99a9b11e9b88fbffeafa4a215fce0c046c49fe3bc"}}},
    {"aes128-gcm@openssh.com", "", "11233547596b7d8fa1b3c5d7e9fb0d1f", "a0a1a2a300000007ffffffff", "",
     {{6u, "000000200b5e000000010000000b68656c6c6f20776f726c64303132333435363738393a", "000000202c6cfdb23afc497daedf0a0466458a65a8fd4ac21adb8a12cfa64efface04e1867b7402f4dafbfe9f98e1d10968efd15"}, {7u, "000000300602000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445", "00000030fd735fd992fac462208df17f83af79e5d8498abf7cbc7c2989963bb4c96eb3c5e53d9478dc8c087f18d08f25c35892e1a8f8ec6dc0d3b2ec80d5c4ebbe07c359"}}},
    {"aes256-gcm@openssh.com", "", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9dafc1d3e5f7091b2d3f", "a0a1a2a3a4a5a6a7a8a9aaab", "",
     {{6u, "000000200b5e000000010000000b68656c6c6f20776f726c64303132333435363738393a", "00000020d141ac142e4108c71d9492a577f77a27ece456f42f22498f82236039766c31b61b14d743de11954f620c5c8a9c7a5a01"}, {7u, "000000300602000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445", "0000003087044e52b9c611e8d7c7a5323022ba0cee4cee51b7d898a58d4157df224d8a21e565d51bbc2ca936bee4cc4774c152a822cf34f152d57225da7cae864cb7f3e3"}}},
    {"chacha20-poly1305@openssh.com", "", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9dafc1d3e5f7091b2d3f5163758799abbdcfe1f30517293b4d5f718395a7b9cbddef01132537495b6d7f", "", "",
     {{6u, "000000200b5e000000010000000b68656c6c6f20776f726c64303132333435363738393a", "bb907423d1f963b48c748901fd07d35baf928f65f8e816df68c525066e22f784fadd7871f7772fef1f7a0a58563700ded0fae181"}, {7u, "000000300602000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445", "d3e04e483441caef227b59d22d8ac53d4afaf69458c05a65154d9057c14b00228003d53225c0eb4252863beb74eaa9b6b0fa77b7a69f8b6d5be15e0c3191dbb87ee593b5"}}},
    {"aes128-gcm", "", "11233547596b7d8fa1b3c5d7e9fb0d1f", "a0a1a2a3a4a5a6a7a8a9aaab", "",
     {{0u, "000000200b5e000000010000000b68656c6c6f20776f726c64303132333435363738393a", "000000202c3766c28ad4cc42de502d840edf1efff1b6a3f1bf6fbbab34b57340df3c548566f04e76c86f73b89e3259b276ba958d"}, {1u, "000000300602000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445", "000000300f85dac8f0d231d0ee9b59b3f4c07682794cd39c7f02b44d5ef5a27aaa9436f28ffbc4b8fa1567a474d90a340f8d907f36a6a82577325dd0ccf18e7421455ec7"}}},
    {"aes256-gcm", "", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9dafc1d3e5f7091b2d3f", "a0a1a2a3a4a5a6a7a8a9aaab", "",
     {{3u, "000000200b5e000000010000000b68656c6c6f20776f726c64303132333435363738393a", "00000020ccb421d191a4bc10fee75c364551897b966b25281b0a0a752e610e93bf37f807b4b0a7ff611c59c79058ac4b915ae523"}, {4u, "000000300602000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445", "0000003042df3c747603bda53404b1fdbec5f286f981c45c2e4f8fe8789ba6cc2b1f48b1390f65ee5b908549ae7b27cd024b7ab69c72124e36391e4f247a006399a60ded"}}},
    {"aes256-gcm@openssh.com", "", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9dafc1d3e5f7091b2d3f", "a0a1a2a3ffffffffffffffff", "",
     {{3u, "000000200b5e000000010000000b68656c6c6f20776f726c64303132333435363738393a", "0000002048c5be7c8ee5565488d828392f154d7559b61f6088dbdd9900b4e889bc72fbbfa2dc50abdac729f6ce05687c22788805"}, {4u, "000000300602000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445", "00000030c1e821d093a6b815f8eb3c5a2336ea56ef0b47556d292f520b4223bc9214dd20803d9399c03ba2aa1b0623d52128351bf1cbf9f486e55c3a196956456a2aef9d"}}},
    {"chacha20-poly1305", "", "11233547596b7d8fa1b3c5d7e9fb0d1f31435567798b9dafc1d3e5f7091b2d3f5163758799abbdcfe1f30517293b4d5f718395a7b9cbddef01132537495b6d7f", "", "",
     {{9u, "000000200b5e000000010000000b68656c6c6f20776f726c64303132333435363738393a", "27006ccb72893074e6f52e065a2e63922d173d523b1b35444e97635bb95c048e0e2b6b1b48b9dcfce3a45ce30e094d052fa0e2df"}, {10u, "000000300602000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445", "8bc79b48972b6cc3dd851e9290f80545448a902ae8aae812243cb3a7d48eccf8378ee48f9fbce29d70aed10271a381a46fc2d0612ea56350c4068c7763f0fc81339dd69c"}}},
    {"none", "hmac-sha1", "", "", "404346494c4f5255585b5e6164676a6d70737679",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536b0c1c3d52ebe19e969b887f1737aa17cd31fc39c"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849ecdde7aa37849bbcbc3c8eab8c02028aa6785a47"}}},
    {"none", "hmac-sha1-96", "", "", "404346494c4f5255585b5e6164676a6d70737679",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536b0c1c3d52ebe19e969b887f1"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849ecdde7aa37849bbcbc3c8eab"}}},
    {"none", "hmac-md5", "", "", "404346494c4f5255585b5e6164676a6d",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c643031323334353658b28e08dc774a9f5a6658dc004306ac"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526274041424344454647484965d9df5ae73df12d9dba3630f1ecd707"}}},
    {"none", "hmac-md5-96", "", "", "404346494c4f5255585b5e6164676a6d",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c643031323334353658b28e08dc774a9f5a6658dc"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526274041424344454647484965d9df5ae73df12d9dba3630"}}},
    {"none", "hmac-ripemd160", "", "", "404346494c4f5255585b5e6164676a6d70737679",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c64303132333435363540c9c7083344f9271f4706e0c1d5ecbe0c3b60"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445464748497686da43f0514d25ac570daea37fa68de9d39043"}}},
    {"none", "hmac-ripemd", "", "", "404346494c4f5255585b5e6164676a6d70737679",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c64303132333435363540c9c7083344f9271f4706e0c1d5ecbe0c3b60"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445464748497686da43f0514d25ac570daea37fa68de9d39043"}}},
    {"none", "hmac-ripemd160@openssh.com", "", "", "404346494c4f5255585b5e6164676a6d70737679",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c64303132333435363540c9c7083344f9271f4706e0c1d5ecbe0c3b60"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627404142434445464748497686da43f0514d25ac570daea37fa68de9d39043"}}},
    {"none", "hmac-sha256@ssh.com", "", "", "404346494c4f5255585b5e6164676a6d",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c64303132333435363f9a1894827f121a957fac9ada3a0ae597e9cf1f2726d8c28b57bffa4a33d8fa"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849024100614aaa9d8a4a8d01d622dc5362c7bc7ea47144999dd9bffc37aebb888c"}}},
    {"none", "hmac-sha256-96@ssh.com", "", "", "404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9d",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536ad106c74375895c513c63f92"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526274041424344454647484951851bd085726c07a233669b"}}},
    {"none", "hmac-sha2-256", "", "", "404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9d",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536ad106c74375895c513c63f9272dfdbb491f8529bed8a87e979d37c693bc13adb"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526274041424344454647484951851bd085726c07a233669b1c37c785c6c0b4ead1bf61e40974f98e2275b070"}}},
    {"none", "hmac-sha2-512", "", "", "404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9da0a3a6a9acafb2b5b8bbbec1c4c7cacdd0d3d6d9dcdfe2e5e8ebeef1f4f7fafd",
     {{16909060u, "0000001c075e000000010000000b68656c6c6f20776f726c6430313233343536", "0000001c075e000000010000000b68656c6c6f20776f726c64303132333435362ac244c04621d501e9dd3c7f0cfe126e4f6591ad7b476ab8c758e4c475a7c06e73106ea0ab36900b5f9417ed1a3fcbe48007767930074088a1913f8c2f996bdc"}, {4294967294u, "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849", "000000340a02000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262740414243444546474849dcb9b1e7d39c1018633a4445e928e10f867fcac9de410bcd609e0fcaf7479c1e52430d184207da6b6fc11543f85ec02ea5c8ede9233aa7af05465d9ab5d823d7"}}},
};

// Builds a test name from the cipher and MAC names. Every character that is not a letter or digit
// becomes '_', as googletest requires for parameter names. For example, aes128-ctr with
// hmac-sha2-256 becomes aes128_ctr_hmac_sha2_256.
std::string VectorName(const TProtectionVector& V) {
  std::string n = std::string(V.Cipher) + "_" + (*V.Mac ? V.Mac : "tag");
  // The cast to unsigned char keeps isalnum from being called with a negative value.
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

// googletest calls this to print a parameter in failure messages, so a failing vector is named
// rather than dumped as raw bytes.
void PrintTo(const TProtectionVector& V, std::ostream* Os) { *Os << VectorName(V); }

class PacketProtectionKAT : public ::testing::TestWithParam<TProtectionVector> {};

TEST_P(PacketProtectionKAT, SendsTheKnownWireBytesAndReceivesThem) {
  const TProtectionVector& v = GetParam();
  // The cipher is found by its table name. A negative result means the name is unknown, and the
  // test stops there.
  const int cipher = FindCipherIndex(v.Cipher);
  ASSERT_GE(cipher, 0) << v.Cipher;
  const int mac = *v.Mac ? FindMacIndex(v.Mac) : CoupledMac(cipher, -1);
  ASSERT_GE(mac, 0) << v.Mac;
  // One sender and two receivers share the same keys. The two receivers are kept apart because
  // each holds running cipher state or counters. Feeding one packet to both paths through a single
  // object would leave it out of step for the next packet.
  auto out = Make(TSSHDirection::ClientToServer, cipher, mac, Hex(v.Key), Hex(v.IV), Hex(v.MacKey));
  auto in = Make(TSSHDirection::ServerToClient, cipher, mac, Hex(v.Key), Hex(v.IV), Hex(v.MacKey));
  auto inWhole = Make(TSSHDirection::ServerToClient, cipher, mac, Hex(v.Key), Hex(v.IV), Hex(v.MacKey));
  for (const TPacketVector& p : v.Packets) {
    const ByteArray clear = Hex(p.Clear);
    // The sender must reproduce the recorded wire bytes exactly, MAC or tag included, for the same
    // sequence number.
    EXPECT_EQ(ToHex(Send(*out, clear, p.Seq)), p.Wire) << "seq " << p.Seq;
    TReceived r = Receive(*in, Hex(p.Wire), p.Seq);
    ASSERT_TRUE(r.Ok) << "seq " << p.Seq;
    // The length read from the first block alone must already be right, before the rest is
    // checked.
    EXPECT_EQ(r.Length, clear.size() - 4);
    EXPECT_EQ(r.Padding, clear[4]);
    EXPECT_EQ(ToHex(r.Payload), ToHex(PayloadOf(clear)));
    ByteArray whole;
    // The same wire is read again by the one-call path. The clear packet it yields must match the
    // recorded clear bytes, padding included.
    ASSERT_TRUE(ReceiveWhole(*inWhole, Hex(p.Wire), p.Seq, &whole).Ok) << "seq " << p.Seq;
    EXPECT_EQ(ToHex(whole), p.Clear);
  }
}

// The vector index is added to each name because one cipher and tag pair appears twice in the
// table, and googletest needs names that differ.
INSTANTIATE_TEST_SUITE_P(Vectors, PacketProtectionKAT, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return VectorName(info.param) + "_" + std::to_string(info.index); });

// Checks that hmac-sha1-96 sends the first 12 bytes of the full HMAC-SHA1. The full HMAC is
// computed here over the 4-byte big-endian sequence number followed by the clear packet.
TEST(PacketProtection, TruncatedMacIsTheFirstBytesOfTheFullOne) {
  const ByteArray key = Pattern(20, 9);
  // The cipher is none, so the wire is the clear packet with the MAC appended, and the MAC can be
  // compared directly.
  auto p96 = Make(TSSHDirection::ClientToServer, SSH_EA_NONE, SSH_MA_HMAC_SHA1_96, {}, {}, key);
  const ByteArray clear = MakePacket(Pattern(30, 3), *p96);
  const ByteArray wire = Send(*p96, clear, 77);
  // Sequence number 77 written as four big-endian bytes, ahead of the packet, as the MAC input is
  // built.
  ByteArray seqAndPacket{0, 0, 0, 77};
  seqAndPacket.insert(seqAndPacket.end(), clear.begin(), clear.end());
  const ByteArray full = KvMAC(TKvHashAlgorithm::HMAC_SHA1, key, seqAndPacket.data(), seqAndPacket.size());
  ASSERT_EQ(wire.size(), clear.size() + 12);
  EXPECT_EQ(ToHex(ByteArray(wire.end() - 12, wire.end())), ToHex(ByteArray(full.begin(), full.begin() + 12)));
}

// For each UMAC size the MAC is computed directly over the clear packet, without a sequence-number
// prefix. The sequence number, widened to eight big-endian bytes, is used as the nonce instead.
// Sequence number 0x80000000 therefore gives the nonce 00 00 00 00 80 00 00 00, as built below.
TEST(PacketProtection, UmacNonceIsTheSequenceNumberAsEightBytes) {
  const ByteArray key = Pattern(16, 5);
  for (int index : {SSH_MA_UMAC32, SSH_MA_UMAC64, SSH_MA_UMAC96, SSH_MA_UMAC128}) {
    auto p = Make(TSSHDirection::ClientToServer, SSH_EA_NONE, index, {}, {}, key);
    const ByteArray clear = MakePacket(Pattern(21, 1), *p);
    const ByteArray wire = Send(*p, clear, 0x80000000u);
    const ByteArray nonce{0, 0, 0, 0, 0x80, 0, 0, 0};
    const ByteArray expect = KvMAC(MACHashAlgorithm(index), key, clear.data(), clear.size(), nonce);
    EXPECT_EQ(ToHex(ByteArray(wire.begin() + long(clear.size()), wire.end())), ToHex(expect)) << SSHMacs[index].Name;
  }
}

// The nonce each packet used, read back by decrypting with a raw GCM object
// under the nonce the rule predicts.
TEST(PacketProtection, GcmCountersFollowBothRules) {
  // One GCM setup: the cipher, its 12-byte IV, and the 8 counter bytes each of three packets must
  // have used.
  struct TCase {
    int Cipher;
    const char* IV;
    std::vector<const char*> Counters;  // the 8 counter bytes of packets 1, 2, 3
  };
  // The first two rows keep the counter at 0, 1, 2 whatever the IV's last eight bytes hold. The
  // OpenSSH rows start from the IV's last eight bytes and add one per packet. A carry runs into
  // the high half: 00000000ffffffff is followed by 0000000100000000. At the end of the range the
  // counter wraps: ffffffffffffffff is followed by 0.
  const TCase cases[] = {
      {SSH_EA_AES128_GCM, "a0a1a2a3a4a5a6a7a8a9aaab", {"0000000000000000", "0000000000000001", "0000000000000002"}},
      {SSH_EA_AES256_GCM, "a0a1a2a3ffffffffffffffff", {"0000000000000000", "0000000000000001", "0000000000000002"}},
      {SSH_EA_AES128_GCM_OPENSSH, "a0a1a2a3a4a5a6a7a8a9aaab", {"a4a5a6a7a8a9aaab", "a4a5a6a7a8a9aaac", "a4a5a6a7a8a9aaad"}},
      {SSH_EA_AES256_GCM_OPENSSH, "a0a1a2a300000000fffffffe", {"00000000fffffffe", "00000000ffffffff", "0000000100000000"}},
      {SSH_EA_AES128_GCM_OPENSSH, "a0a1a2a3fffffffffffffffe", {"fffffffffffffffe", "ffffffffffffffff", "0000000000000000"}},
  };
  for (const TCase& c : cases) {
    const ByteArray key = Pattern(size_t(SSHCiphers[c.Cipher].KeyBytes), 4);
    auto out = Make(TSSHDirection::ClientToServer, c.Cipher, CoupledMac(c.Cipher, 0), key, Hex(c.IV), {});
    auto in = Make(TSSHDirection::ServerToClient, c.Cipher, CoupledMac(c.Cipher, 0), key, Hex(c.IV), {});
    // A bare cipher object with only the key set. Its nonce is set by hand per packet, so it
    // decrypts only if the rule predicted the nonce the sender used.
    auto raw = CreateCipher(c.Cipher);
    TKvSymmetricKeyMaterial m;
    m.SetKey(key);
    raw->SetKeyMaterial(m);
    raw->InitDecrypt();
    for (size_t i = 0; i < c.Counters.size(); ++i) {
      const ByteArray clear = MakePacket(Pattern(20 + i, uint8_t(i)), *out);
      const ByteArray wire = Send(*out, clear, uint32_t(i));
      // The nonce is the IV's first four bytes, which stay fixed, followed by the eight predicted
      // counter bytes.
      ByteArray nonce = Hex(c.IV);
      nonce.resize(4);
      const ByteArray counter = Hex(c.Counters[i]);
      nonce.insert(nonce.end(), counter.begin(), counter.end());
      raw->SetNonce(nonce.data(), nonce.size());
      // The 4-byte length travels in the clear and is covered by the tag as associated data.
      raw->SetAssociatedData(wire.data(), 4);
      // The encrypted part is everything after the length: the padding-length byte, the payload
      // and the padding. The 16-byte tag follows it on the wire.
      const size_t body = clear.size() - 4;
      ByteArray plain(body);
      ASSERT_TRUE(raw->DecryptAEAD(wire.data() + 4, plain.data(), body, wire.data() + 4 + body))
          << SSHCiphers[c.Cipher].Name << " packet " << i + 1;
      EXPECT_EQ(ToHex(plain), ToHex(ByteArray(clear.begin() + 4, clear.end())));
      // The receiving side counts the same way.
      EXPECT_TRUE(Receive(*in, wire, uint32_t(i)).Ok) << SSHCiphers[c.Cipher].Name << " packet " << i + 1;
    }
  }
}

// Every table index from AES128_GCM to CHACHA20_POLY1305_OPENSSH is tried with its coupled tag,
// two HMACs and NONE. The object must still report AEAD with a 16-byte tag in each case, so the
// named MAC has no effect. The first block is only the 4-byte length.
TEST(PacketProtection, AeadTagIsSixteenBytesWhateverMacWasNamed) {
  for (int cipher = SSH_EA_AES128_GCM; cipher <= SSH_EA_CHACHA20_POLY1305_OPENSSH; ++cipher) {
    for (int mac : {CoupledMac(cipher, 0), int(SSH_MA_HMAC_SHA1_96), int(SSH_MA_HMAC_SHA2_512), int(SSH_MA_NONE)}) {
      const TKeys k = KeysFor(cipher, mac);
      for (TSSHDirection dir : {TSSHDirection::ClientToServer, TSSHDirection::ServerToClient}) {
        auto p = Make(dir, cipher, mac, k.Key, k.IV, k.MacKey);
        EXPECT_TRUE(p->IsAEAD());
        EXPECT_EQ(p->MACLength(), 16u) << SSHCiphers[cipher].Name << " with " << SSHMacs[mac].Name;
        EXPECT_EQ(p->FirstBlockSize(), 4);
      }
    }
  }
}

TEST(PacketProtection, WrongGcmTagFailsAndLeavesNoPlaintext) {
  const int cipher = SSH_EA_AES256_GCM_OPENSSH;
  const TKeys k = KeysFor(cipher, SSH_MA_AES256_GCM);
  auto out = Make(TSSHDirection::ClientToServer, cipher, SSH_MA_AES256_GCM, k.Key, k.IV, k.MacKey);
  auto in = Make(TSSHDirection::ServerToClient, cipher, SSH_MA_AES256_GCM, k.Key, k.IV, k.MacKey);
  // The 100-byte payload packet is sent with sequence number 0. Its last wire byte belongs to the
  // tag.
  ByteArray wire = Send(*out, MakePacket(Pattern(100, 1), *out), 0);
  wire.back() ^= 0x01;
  ASSERT_TRUE(in->DecryptFirstBlock(wire.data(), 4, 0));
  // The output buffer is filled with 0xEE beforehand. That way the check below can tell whether a
  // failed decryption left partial plaintext behind.
  ByteArray plain(wire.size() - 4 - 16, 0xEE);
  // The length passed includes the tag, as in Receive. After the flip the tag check must fail.
  EXPECT_FALSE(in->DecryptPacket(wire.data() + 4, plain.data(), wire.size() - 4, 0));
  // After the failure the output holds only zeros, so none of the decrypted body is left behind.
  EXPECT_EQ(ToHex(plain), ToHex(ByteArray(plain.size(), 0)));
}

// ---- Every cipher and every MAC ---------------------------------------------

struct TRoundTrip {
  int Cipher;
  int Mac;
};

void PrintTo(const TRoundTrip& T, std::ostream* Os) {
  *Os << SSHCiphers[T.Cipher].Name << " + " << SSHMacs[T.Mac].Name;
}

// Builds the round-trip list in two parts. First, every cipher is paired with four MACs. Second,
// every remaining MAC is paired with aes128-ctr.
std::vector<TRoundTrip> RoundTrips() {
  std::vector<TRoundTrip> r;
  for (int c = 0; c < SSH_CIPHER_COUNT; ++c)
    for (int m : {SSH_MA_HMAC_SHA1, SSH_MA_HMAC_SHA2_256, SSH_MA_UMAC64, SSH_MA_NONE}) {
      // For an AEAD cipher the MAC is replaced by its coupled tag. For example, AES128_GCM with
      // HMAC_SHA2_256 becomes AES128_GCM with the AES128_GCM tag.
      const int mac = CoupledMac(c, m);
      // Without this skip each AEAD cipher would appear four times with the same tag. It is kept
      // only on the HMAC_SHA1 pass. A plain cipher always has mac == m, so all four of its pairs
      // are kept.
      if (mac != m && m != SSH_MA_HMAC_SHA1) continue;  // AEAD: its tag, once
      r.push_back({c, mac});
    }
  for (int m = 0; m < SSH_MAC_COUNT; ++m) {
    // The tag entries are left out here because activation refuses a tag entry with a non-AEAD
    // cipher.
    if (m == SSH_MA_AES128_GCM || m == SSH_MA_AES256_GCM || m == SSH_MA_CHACHA20_POLY1305) continue;
    // These four MACs are already paired with every cipher in the first loop.
    if (m == SSH_MA_HMAC_SHA1 || m == SSH_MA_HMAC_SHA2_256 || m == SSH_MA_UMAC64 || m == SSH_MA_NONE) continue;
    r.push_back({SSH_EA_AES128_CTR, m});
  }
  return r;
}

class PacketRoundTrip : public ::testing::TestWithParam<TRoundTrip> {};

TEST_P(PacketRoundTrip, ProtectsAndUnprotectsAStreamOfPackets) {
  const TRoundTrip t = GetParam();
  // A cipher from the table must be available for the round trip to run.
  ASSERT_TRUE(IsCipherAvailable(t.Cipher)) << SSHCiphers[t.Cipher].Name;
  // The availability check is only made for MACs that the table does not mark NeverAvailable.
  if (!SSHMacs[t.Mac].NeverAvailable) {
    ASSERT_TRUE(IsMacAvailable(t.Mac)) << SSHMacs[t.Mac].Name;
  }
  const TKeys k = KeysFor(t.Cipher, t.Mac);
  auto out = Make(TSSHDirection::ClientToServer, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
  auto in = Make(TSSHDirection::ServerToClient, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
  auto inWhole = Make(TSSHDirection::ServerToClient, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
  // An AEAD cipher always sends a 16-byte tag. Otherwise the MAC length is the table's MacBytes
  // for the entry.
  EXPECT_EQ(out->MACLength(), out->IsAEAD() ? 16u : size_t(SSHMacs[t.Mac].MacBytes));
  EXPECT_EQ(out->BlockSize(), SSHCipherBlockSize(t.Cipher));

  ByteArray clearStream, wireStream;  // the encrypted packets without their MACs
  // Starting at 0xfffffffe gives the four packets the sequence numbers fffffffe, ffffffff, 0 and
  // 1. The 32-bit counter wraps between the second and third packets, and both ends must agree
  // across the wrap.
  uint32_t seq = 0xfffffffe;          // the sequence number wraps in the middle
  // The sizes cover a 1-byte payload, an odd size, a payload of many blocks, and one more after
  // the large one, so that cipher state carried past it is exercised.
  for (size_t size : {1u, 27u, 32768u, 300u}) {
    const ByteArray clear = MakePacket(Pattern(size, uint8_t(size)), *out);
    const ByteArray wire = Send(*out, clear, seq);
    ASSERT_EQ(wire.size(), clear.size() + out->MACLength());
    // With any real cipher the bytes after the first five must differ from the clear ones.
    // Starting at byte 5 leaves out the header, which some AEAD ciphers keep in the clear.
    if (t.Cipher != SSH_EA_NONE) {
      EXPECT_NE(ToHex(ByteArray(wire.begin() + 5, wire.begin() + long(clear.size()))),
                ToHex(ByteArray(clear.begin() + 5, clear.end())));
    }
    TReceived r = Receive(*in, wire, seq);
    ASSERT_TRUE(r.Ok) << "packet of " << size;
    EXPECT_EQ(r.Length, clear.size() - 4);
    EXPECT_EQ(r.Payload, PayloadOf(clear));
    ByteArray whole;
    ASSERT_TRUE(ReceiveWhole(*inWhole, wire, seq, &whole).Ok) << "packet of " << size;
    // The one-call receive path must give back exactly the clear packet that was sent.
    EXPECT_TRUE(whole == clear);
    clearStream.insert(clearStream.end(), clear.begin(), clear.end());
    // Only the packet part of each wire packet is kept, without the MAC, so the concatenation can
    // be compared with one encryption run below.
    wireStream.insert(wireStream.end(), wire.begin(), wire.begin() + long(clear.size()));
    ++seq;
  }
  // CBC, CTR and RC4 run on across packets: the packets together are one
  // encryption of their concatenation.
  if (!out->IsAEAD() && t.Cipher != SSH_EA_NONE) {
    auto raw = CreateCipher(t.Cipher);
    TKvSymmetricKeyMaterial m;
    m.SetKey(k.Key);
    // A stream-mode cipher is set up from the key alone, so no IV is given to it.
    if (SSHCiphers[t.Cipher].Mode != TKvSymMode::Stream) m.SetIV(k.IV);
    raw->SetKeyMaterial(m);
    raw->InitEncrypt();
    ByteArray expect(clearStream.size());
    raw->Encrypt(clearStream.data(), expect.data(), clearStream.size());
    EXPECT_TRUE(expect == wireStream);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, PacketRoundTrip, ::testing::ValuesIn(RoundTrips()), [](const auto& info) {
  // The test name joins the cipher and MAC table names, with the same character replacement as
  // VectorName.
  std::string n = std::string(SSHCiphers[info.param.Cipher].Name) + "_" + SSHMacs[info.param.Mac].Name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// ---- Tampering --------------------------------------------------------------

// A relay that flips one byte anywhere in a packet (length, body or MAC) is
// caught, at every position.
TEST(PacketProtection, FlippedByteAnywhereIsDetected) {
  // The cases cover a CTR cipher, RC4, CBC with a UMAC, both GCM counter rules and both
  // ChaCha20-Poly1305 entries. Each way of protecting the length and the body is therefore tried.
  const TRoundTrip cases[] = {
      {SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA2_256},
      {SSH_EA_ARCFOUR256, SSH_MA_HMAC_SHA1},
      {SSH_EA_AES128_CBC, SSH_MA_UMAC64},
      {SSH_EA_AES256_GCM_OPENSSH, SSH_MA_AES256_GCM},
      {SSH_EA_AES128_GCM, SSH_MA_AES128_GCM},
      {SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305},
      {SSH_EA_CHACHA20_POLY1305, SSH_MA_CHACHA20_POLY1305},
  };
  for (const TRoundTrip& t : cases) {
    const TKeys k = KeysFor(t.Cipher, t.Mac, 3);
    auto out = Make(TSSHDirection::ClientToServer, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
    const ByteArray wire = Send(*out, MakePacket(Pattern(45, 9), *out), 5);
    // Every wire position is flipped in turn: the length, the padding-length byte, payload and
    // padding bytes, and the MAC or tag.
    for (size_t at = 0; at < wire.size(); ++at) {
      // Fresh receivers each time: the stream ciphers' state must match.
      auto in = Make(TSSHDirection::ServerToClient, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
      // A receiver that failed may have moved its cipher state on, so each flip gets two new
      // receivers made from the same keys.
      auto inWhole = Make(TSSHDirection::ServerToClient, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
      ByteArray bad = wire;
      // A single bit is changed, so the packet keeps its size and only the MAC or tag can catch
      // the change.
      bad[at] ^= 0x04;
      EXPECT_FALSE(Receive(*in, bad, 5).Ok) << SSHCiphers[t.Cipher].Name << " byte " << at;
      EXPECT_FALSE(ReceiveWhole(*inWhole, bad, 5).Ok) << SSHCiphers[t.Cipher].Name << " byte " << at;
    }
    // The untouched wire must be accepted by fresh receivers. This shows that each rejection above
    // came from the flipped bit and not from a mismatch in the setup.
    auto in = Make(TSSHDirection::ServerToClient, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
    EXPECT_TRUE(Receive(*in, wire, 5).Ok) << SSHCiphers[t.Cipher].Name;
    auto inWhole = Make(TSSHDirection::ServerToClient, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
    EXPECT_TRUE(ReceiveWhole(*inWhole, wire, 5).Ok) << SSHCiphers[t.Cipher].Name;
  }
}

// The packet is sent as number 8 and received as number 9. The sequence number enters the HMAC
// input and the ChaCha20-Poly1305 keys, so a receiver that is one packet off must reject the
// packet.
TEST(PacketProtection, WrongSequenceNumberIsDetected) {
  for (TRoundTrip t : {TRoundTrip{SSH_EA_AES256_CTR, SSH_MA_HMAC_MD5},
                       TRoundTrip{SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305}}) {
    const TKeys k = KeysFor(t.Cipher, t.Mac);
    auto out = Make(TSSHDirection::ClientToServer, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
    auto in = Make(TSSHDirection::ServerToClient, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey);
    const ByteArray wire = Send(*out, MakePacket(Pattern(10, 1), *out), 8);
    EXPECT_FALSE(Receive(*in, wire, 9).Ok) << SSHCiphers[t.Cipher].Name;
  }
}

TEST(PacketProtection, VerifyMacRefusesShortMacsAndPassesNone) {
  const ByteArray key = Pattern(32, 2);
  auto out = Make(TSSHDirection::ClientToServer, SSH_EA_NONE, SSH_MA_HMAC_SHA2_256, {}, {}, key);
  auto in = Make(TSSHDirection::ServerToClient, SSH_EA_NONE, SSH_MA_HMAC_SHA2_256, {}, {}, key);
  const ByteArray clear = MakePacket(Pattern(12, 0), *out);
  const ByteArray wire = Send(*out, clear, 1);
  const uint8_t* mac = wire.data() + clear.size();
  // The full 32-byte HMAC-SHA2-256 MAC passes when the header and the body are given separately.
  EXPECT_TRUE(in->VerifyMAC(clear.data(), 5, clear.data() + 5, clear.size() - 5, mac, 32, 1));
  // A MAC one byte short, or empty, is refused even though its bytes are a prefix of the right
  // MAC. Only a MAC of the full length can pass.
  EXPECT_FALSE(in->VerifyMAC(clear.data(), 5, clear.data() + 5, clear.size() - 5, mac, 31, 1));
  EXPECT_FALSE(in->VerifyMAC(clear.data(), 5, clear.data() + 5, clear.size() - 5, mac, 0, 1));

  // A protection object built with no keys, as before the first key exchange.
  TKvSSHPacketProtection none;  // before keys
  EXPECT_EQ(none.MACLength(), 0u);
  EXPECT_EQ(none.FirstBlockSize(), 8);
  // With no MAC set, a zero-length MAC passes whatever the data, and no MAC pointer is needed.
  EXPECT_TRUE(none.VerifyMAC(clear.data(), 5, nullptr, 0, nullptr, 0, 1));
  // With no keys, sending leaves the packet as it was and adds no MAC bytes.
  EXPECT_EQ(Send(none, clear, 3), clear);
}

// ---- Key activation failures -------------------------------------------------

class TNarrowManager : public TKvCryptoProviderManager {
 public:
  // The one hash algorithm and the one symmetric mode this manager reports as unsupported. With
  // the default values nothing is refused.
  TKvHashAlgorithm DeniedHash = TKvHashAlgorithm::Unknown;
  TKvSymMode DeniedMode = TKvSymMode::None;
  // Counts every support query. It is mutable because the overrides are const. The
  // activation-reuse test reads it to show that no queries happen once the objects are made.
  mutable int Calls = 0;
  bool IsSymmetricSupported(TKvSymAlgorithm Alg, TKvSymMode Mode) const override {
    ++Calls;
    // Refuses the denied mode and otherwise gives the base manager's answer.
    return Mode != DeniedMode && TKvCryptoProviderManager::IsSymmetricSupported(Alg, Mode);
  }
  bool IsHashSupported(TKvHashAlgorithm Alg) const override {
    ++Calls;
    // Refuses the denied hash and otherwise gives the base manager's answer.
    return Alg != DeniedHash && TKvCryptoProviderManager::IsHashSupported(Alg);
  }
};

TEST(PacketProtection, ObjectsThatCannotBeMadeFailActivation) {
  TNarrowManager noSha1;
  // With HMAC-SHA1 refused, making the MAC object fails activation in either direction.
  noSha1.DeniedHash = TKvHashAlgorithm::HMAC_SHA1;
  const TKeys k = KeysFor(SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1);
  // The failure is raised when the object is created, not when the first packet is sent.
  for (TSSHDirection dir : {TSSHDirection::ClientToServer, TSSHDirection::ServerToClient})
    EXPECT_THROW(Make(dir, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, k.Key, k.IV, k.MacKey, 0, &noSha1),
                 EKvSSHProtectionError);

  TNarrowManager noCtr;
  // Refusing CTR mode makes AES-CTR fail activation.
  noCtr.DeniedMode = TKvSymMode::CTR;
  EXPECT_THROW(Make(TSSHDirection::ClientToServer, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, k.Key, k.IV, k.MacKey, 0, &noCtr),
               EKvSSHProtectionError);
  TNarrowManager noStream;  // the ChaCha20 length-field object
  // ChaCha20-Poly1305 needs a Stream-mode object for the length field, so refusing Stream mode
  // makes it fail.
  noStream.DeniedMode = TKvSymMode::Stream;
  const TKeys c = KeysFor(SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305);
  EXPECT_THROW(Make(TSSHDirection::ServerToClient, SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305, c.Key,
                    c.IV, c.MacKey, 0, &noStream),
               EKvSSHProtectionError);

  // A tag entry goes only with its cipher; short keys are refused.
  EXPECT_THROW(Make(TSSHDirection::ClientToServer, SSH_EA_AES128_CTR, SSH_MA_AES128_GCM, k.Key, k.IV, k.MacKey),
               EKvSSHProtectionError);
  // aes128-ctr is given a 15-byte key, one byte short, and activation refuses it.
  EXPECT_THROW(Make(TSSHDirection::ClientToServer, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, ByteArray(15, 1), k.IV, k.MacKey),
               EKvSSHProtectionError);
  // umac-64 is given an 8-byte key, shorter than the 16 used for UMAC elsewhere in this file, and
  // activation refuses it.
  EXPECT_THROW(Make(TSSHDirection::ClientToServer, SSH_EA_AES128_CTR, SSH_MA_UMAC64, k.Key, k.IV, ByteArray(8, 1)),
               EKvSSHProtectionError);
  // A cipher index equal to SSH_CIPHER_COUNT is one past the end of the table and is refused.
  EXPECT_THROW(Make(TSSHDirection::ClientToServer, SSH_CIPHER_COUNT, SSH_MA_NONE, {}, {}, {}), EKvSSHProtectionError);
}

TEST(PacketProtection, PacketsReuseTheObjectsMadeAtActivation) {
  for (TRoundTrip t : {TRoundTrip{SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA2_256}, TRoundTrip{SSH_EA_AES128_CBC, SSH_MA_UMAC128},
                       TRoundTrip{SSH_EA_AES256_GCM_OPENSSH, SSH_MA_AES256_GCM},
                       TRoundTrip{SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305}}) {
    TNarrowManager counting;
    const TKeys k = KeysFor(t.Cipher, t.Mac);
    auto out = Make(TSSHDirection::ClientToServer, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey, 0, &counting);
    auto in = Make(TSSHDirection::ServerToClient, t.Cipher, t.Mac, k.Key, k.IV, k.MacKey, 0, &counting);
    // The number of support queries once both objects exist. Sending and receiving must add none.
    const int made = counting.Calls;
    // Fifty packets with payloads of 0, 3, 6 and so on up to 147 bytes, each sent and received
    // with its own sequence number.
    for (uint32_t seq = 0; seq < 50; ++seq)
      ASSERT_TRUE(Receive(*in, Send(*out, MakePacket(Pattern(seq * 3, 1), *out), seq), seq).Ok);
    // An unchanged count shows that packets reuse the cipher, MAC and tag objects made at
    // activation and do not create new ones.
    EXPECT_EQ(counting.Calls, made) << SSHCiphers[t.Cipher].Name;
  }
}

// ---- Compression --------------------------------------------------------------

struct TZlibPair {
  std::unique_ptr<TKvSSHPacketProtection> Out, In;
};
// A sender and a receiver with aes128-ctr and hmac-sha1 keys, differing only in the compression
// entry chosen.
TZlibPair ZlibPair(int Compression = SSH_CA_ZLIB) {
  const TKeys k = KeysFor(SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1);
  TZlibPair z;
  z.Out = Make(TSSHDirection::ClientToServer, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, k.Key, k.IV, k.MacKey, Compression);
  z.In = Make(TSSHDirection::ServerToClient, SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA1, k.Key, k.IV, k.MacKey, Compression);
  return z;
}

ByteArray Deflated(TKvSSHPacketProtection& P, const ByteArray& Payload) {
  ByteArray buf(Payload);
  // The payload is compressed in place. The extra 1024 bytes are room for output that comes out
  // larger than the input.
  buf.resize(Payload.size() + 1024);
  // CompressPayload returns the compressed size, and the buffer is cut to it.
  buf.resize(P.CompressPayload(buf.data(), Payload.size(), buf.size()));
  return buf;
}

TEST(PacketCompression, PayloadsInflateOnePacketAtATimeAcrossTheStream) {
  TZlibPair z = ZlibPair();
  z.Out->StartCompression(6);
  z.In->StartCompression(6);
  ASSERT_TRUE(z.Out->CompressionActive());
  // Text repeated twenty times, placed after a five-byte start. Deflate can compress it well and
  // later reuse it from its history.
  const ByteArray text = BytesOf("SSH_MSG_CHANNEL_DATA carrying the same words again and again; ");
  ByteArray first{94, 0, 0, 0, 1};
  for (int i = 0; i < 20; ++i) first.insert(first.end(), text.begin(), text.end());
  // The second payload repeats the first, so the running deflate stream can code it mostly as
  // references back.
  const ByteArray second = first;  // the stream's history makes this one nearly free
  const ByteArray third = Pattern(40000, 3);
  const ByteArray c1 = Deflated(*z.Out, first), c2 = Deflated(*z.Out, second), c3 = Deflated(*z.Out, third);
  // The second payload costs less than a quarter of the first, which shows that one stream with
  // shared history continues across packets.
  EXPECT_LT(c2.size(), c1.size() / 4);
  // Each packet's bytes inflate on their own, in order: the partial flush
  // ends every payload.
  EXPECT_EQ(z.In->DecompressPayload(c1.data(), c1.size()), first);
  EXPECT_EQ(z.In->DecompressPayload(c2.data(), c2.size()), second);
  EXPECT_EQ(z.In->DecompressPayload(c3.data(), c3.size()), third);
}

TEST(PacketCompression, InflateStopsAtTheLargestPacket) {
  TZlibPair z = ZlibPair();
  // Level 9 makes the highly repetitive payloads as small as deflate can make them.
  z.Out->StartCompression(9);
  z.In->StartCompression(9);
  // A payload of exactly SSH_MAX_INFLATED_PAYLOAD bytes, the largest allowed, must still inflate
  // in full.
  const ByteArray fits(SSH_MAX_INFLATED_PAYLOAD, 'a');
  const ByteArray c1 = Deflated(*z.Out, fits);
  EXPECT_EQ(z.In->DecompressPayload(c1.data(), c1.size()).size(), SSH_MAX_INFLATED_PAYLOAD);
  // Four MiB of zeros compress to a few KiB, so a small wire packet could ask for a very large
  // inflation.
  const ByteArray bomb(4 * 1024 * 1024, 0);  // a few KiB on the wire
  ByteArray c2(bomb);
  // Compressed in place with the full 4 MiB as room, so the compression itself cannot fail for
  // lack of space.
  c2.resize(z.Out->CompressPayload(c2.data(), bomb.size(), c2.size()));
  EXPECT_LT(c2.size(), 8192u);
  // Inflating past the largest payload throws rather than returning a truncated or oversized
  // result.
  EXPECT_THROW(z.In->DecompressPayload(c2.data(), c2.size()), EKvCompressionError);
}

TEST(PacketCompression, CompressedPayloadMustFitItsRoom) {
  TZlibPair z = ZlibPair();
  z.Out->StartCompression(6);
  // Random bytes do not compress, so deflate output for them is larger than the input.
  ByteArray noise = KvRandomBytes(2000);
  // The room given is only the input size, so the larger output cannot fit and compression throws.
  EXPECT_THROW(z.Out->CompressPayload(noise.data(), noise.size(), noise.size()), EKvCompressionError);
}

TEST(PacketCompression, RestartBeginsAFreshStreamInEachDirection) {
  TZlibPair z = ZlibPair(SSH_CA_ZLIB_OPENSSH);
  z.Out->StartCompression(6);
  z.In->StartCompression(6);
  const ByteArray payload = Pattern(500, 1);
  const ByteArray before = Deflated(*z.Out, payload);
  ASSERT_EQ(z.In->DecompressPayload(before.data(), before.size()), payload);
  // The first payload of a new stream starts with the zlib header byte.
  EXPECT_EQ(before[0], 0x78);  // zlib stream header
  // The second payload continues the same stream and so carries no new header.
  EXPECT_NE(Deflated(*z.Out, payload)[0], 0x78);

  // Both sides restart, as at a re-key: a new stream with its own header,
  // understood by the restarted inflater.
  z.Out->StartCompression(6);
  z.In->StartCompression(6);
  const ByteArray after = Deflated(*z.Out, payload);
  // After the restart the stream begins again with its own header. Only an inflater that also
  // restarted can read it.
  EXPECT_EQ(after[0], 0x78);
  EXPECT_EQ(z.In->DecompressPayload(after.data(), after.size()), payload);
}

TEST(PacketCompression, DelayedCompressionWaitsForAuthentication) {
  TZlibPair delayed = ZlibPair(SSH_CA_ZLIB_OPENSSH);
  // Delayed compression with false, before authentication, does not start yet.
  delayed.Out->StartCompressionIfDue(6, false);
  delayed.In->StartCompressionIfDue(6, false);
  EXPECT_FALSE(delayed.Out->CompressionActive());
  EXPECT_FALSE(delayed.In->CompressionActive());
  // The same call with true, once authenticated, starts compression in both directions.
  delayed.Out->StartCompressionIfDue(6, true);
  delayed.In->StartCompressionIfDue(6, true);
  EXPECT_TRUE(delayed.Out->CompressionActive());
  EXPECT_TRUE(delayed.In->CompressionActive());
  // Stopping turns compression off again for the sending side.
  delayed.Out->StopCompression();
  EXPECT_FALSE(delayed.Out->CompressionActive());

  // Authentication success starts a delayed stream once and leaves a
  // running one (and "zlib") alone: the peer's inflater keeps its history.
  TZlibPair late = ZlibPair(SSH_CA_ZLIB_OPENSSH);
  // Authentication success starts the delayed stream in each direction.
  late.Out->StartDelayedCompression(6);
  late.In->StartDelayedCompression(6);
  const ByteArray payload = Pattern(300, 4);
  const ByteArray c1 = Deflated(*late.Out, payload);
  // Called a second time, the stream is already running and stays untouched. c2 therefore
  // continues the history used by c1.
  late.Out->StartDelayedCompression(6);
  late.In->StartDelayedCompression(6);
  const ByteArray c2 = Deflated(*late.Out, payload);
  EXPECT_EQ(late.In->DecompressPayload(c1.data(), c1.size()), payload);
  // Both payloads inflate in order, which would fail if the second call had restarted one side and
  // not the other.
  EXPECT_EQ(late.In->DecompressPayload(c2.data(), c2.size()), payload);

  TZlibPair now = ZlibPair(SSH_CA_ZLIB);
  // Plain zlib starts with IfDue even before authentication, whatever level is passed.
  now.Out->StartCompressionIfDue(0, false);
  EXPECT_TRUE(now.Out->CompressionActive());
  // A delayed start does nothing for plain zlib, which is not delayed compression.
  now.In->StartDelayedCompression(6);
  EXPECT_FALSE(now.In->CompressionActive());
  TZlibPair none = ZlibPair(SSH_CA_NONE);
  // With compression none, neither IfDue nor a direct start turns compression on.
  none.Out->StartCompressionIfDue(6, true);
  none.Out->StartCompression(6);
  EXPECT_FALSE(none.Out->CompressionActive());
}

}  // namespace

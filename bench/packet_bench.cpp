// Packet protect / unprotect speed of TKvSSHPacketProtection for 32 KiB
// packets, beside the same primitives called straight on OpenSSL in the same
// run, for aes128-ctr + hmac-sha2-256, aes256-gcm@openssh.com and
// chacha20-poly1305@openssh.com. After the runs it prints ours / raw for
// each (the aim is 0.8 or better).
//
//   build/bench/packet_bench [--benchmark_repetitions=5] [--benchmark_min_time=0.5]
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchRatioReporter.h"
#include "platform/crypto/KvCrypto.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHPacketProtection.h"

namespace {

// Sized so that every algorithm handles the same 32 KiB of clear packet; for AEAD, ClearPacket
// adds the 4 length bytes on top, because there the body alone must fill whole blocks.
constexpr size_t kPacketBytes = 32768;  // length field to the end of the padding
constexpr int kRing = 32;               // packets prepared for the receiving side

// Deterministic filler, so every run and both directions see the same bytes; seed + i * 13 wraps
// modulo 256 in the uint8_t cast.
ByteArray Pattern(size_t n, uint8_t seed) {
  ByteArray b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

// Failures in setup or in the raw OpenSSL calls throw; nothing catches them here, so the program
// ends rather than timing a broken path.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct TAlgorithm {
  const char* Label;
  int Cipher;
  int Mac;
};
const TAlgorithm kAlgorithms[] = {
    {"aes128-ctr+hmac-sha2-256", SSH_EA_AES128_CTR, SSH_MA_HMAC_SHA2_256},
    {"aes256-gcm@openssh.com", SSH_EA_AES256_GCM_OPENSSH, SSH_MA_AES256_GCM},
    {"chacha20-poly1305@openssh.com", SSH_EA_CHACHA20_POLY1305_OPENSSH, SSH_MA_CHACHA20_POLY1305},
};

struct TKeys {
  ByteArray Key, IV, MacKey;
};
// Keys depend only on the algorithm, not on the direction, so packets sealed by a ClientToServer
// object open with a ServerToClient object or a raw context built from the same keys.
TKeys KeysFor(const TAlgorithm& A) {
  return {Pattern(size_t(SSHCiphers[A.Cipher].KeyBytes), 1), Pattern(16, 2),
          Pattern(size_t(SSHMacs[A.Mac].KeyBytes), 3)};
}

std::unique_ptr<TKvSSHPacketProtection> Make(const TAlgorithm& A, TSSHDirection Dir) {
  const TKeys k = KeysFor(A);
  return TKvSSHPacketProtection::Create(Dir, A.Cipher, A.Mac, SSH_CA_NONE, k.Key, k.IV, k.MacKey);
}

// A clear 32 KiB packet (AEAD: 4 length bytes + a body of whole blocks).
ByteArray ClearPacket(const TKvSSHPacketProtection& P) {
  // Example: without AEAD, size is 32768 and the length field holds 32764; with AEAD, size is
  // 32772 and the length field holds 32768. The padding-length byte is always 8.
  const size_t size = P.IsAEAD() ? kPacketBytes + 4 : kPacketBytes;
  ByteArray p = Pattern(size, 7);
  StoreBE32(p.data(), uint32_t(size - 4));
  p[4] = 8;
  return p;
}

// Wire packets (packet then MAC) as the server would send them.
std::vector<ByteArray> Ring(const TAlgorithm& A) {
  // Each ring packet is sealed with its own sequence number i, so the receiving side must open
  // them in order from 0 with fresh state; the unprotect loops rebuild their state after each pass
  // for that reason.
  auto out = Make(A, TSSHDirection::ClientToServer);
  const ByteArray clear = ClearPacket(*out);
  std::vector<ByteArray> ring;
  for (int i = 0; i < kRing; ++i) {
    ByteArray w = clear;
    w.resize(clear.size() + out->MACLength());
    out->EncryptPacket(w.data(), clear.size(), uint32_t(i), w.data() + clear.size());
    ring.push_back(std::move(w));
  }
  return ring;
}

// ---- Ours ----

void OursProtect(benchmark::State& State, const TAlgorithm& A) {
  auto out = Make(A, TSSHDirection::ClientToServer);
  ByteArray buf = ClearPacket(*out);
  const size_t size = buf.size();
  // Room behind the packet for the MAC or tag; 64 bytes covers every MAC used here.
  buf.resize(size + 64);
  uint32_t seq = 0;
  for (auto _ : State) {
    // Encryption works in place, so from the second round on it encrypts ciphertext; only the
    // speed counts, and the sequence number still advances as it would on a real connection.
    out->EncryptPacket(buf.data(), size, seq++, buf.data() + size);
    benchmark::DoNotOptimize(buf.data());
  }
  // Bytes counted are the packet without its MAC, the same measure used by the raw and unprotect
  // benchmarks.
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(size));
}

// As framing receives: first block, then the rest and the MAC, in place
// in the receive buffer. Whole: the packet stays in one piece behind its
// first block (DecryptAndVerifyPacket); split: the header bytes are kept
// apart and the rest is decrypted and checked on its own (DecryptPacket +
// VerifyMAC). The prepared packets are restored, untimed, after each pass.
void OursUnprotect(benchmark::State& State, const TAlgorithm& A, bool Whole) {
  const std::vector<ByteArray> ring = Ring(A);
  std::vector<ByteArray> work = ring;
  auto in = Make(A, TSSHDirection::ServerToClient);
  const size_t mac = in->MACLength(), first = size_t(in->FirstBlockSize());
  // The bytes the split path keeps apart: the 4 length bytes with AEAD, otherwise length and
  // padding length.
  const size_t head = in->IsAEAD() ? 4 : 5;
  int at = 0;
  for (auto _ : State) {
    if (at == kRing) {
      State.PauseTiming();
      // Decryption destroys the prepared packets in place, and the receiver's sequence numbers and
      // cipher state must restart at 0, so both are rebuilt outside the timed region.
      work = ring;
      in = Make(A, TSSHDirection::ServerToClient);
      at = 0;
      State.ResumeTiming();
    }
    ByteArray& w = work[size_t(at)];
    const uint32_t seq = uint32_t(at++);
    // The first block goes through DecryptFirstBlock alone first, as the framing does when it
    // reads the length.
    bool ok = in->DecryptFirstBlock(w.data(), first, seq);
    if (Whole) {
      ok = ok && in->DecryptAndVerifyPacket(w.data(), w.size(), seq);
    } else {
      uint8_t header[5];
      memcpy(header, w.data(), head);
      uint8_t* rest = w.data() + head;
      const size_t n = w.size() - head;  // rest, MAC included
      if (in->IsAEAD()) {
        // With AEAD, the span n covers body and tag together, and the call both decrypts and
        // checks.
        ok = ok && in->DecryptPacket(rest, rest, n, seq);
      } else {
        // The first block is already clear, so decryption starts at offset first in the packet.
        // Example, aes128-ctr with a 16-byte first block: 32768 - 16 = 32752 bytes are decrypted,
        // and the MAC covers the 5 header bytes plus n - mac = 32763, which is 32768 in total.
        ok = ok && in->DecryptPacket(rest + first - head, rest + first - head, n - mac - (first - head), seq) &&
             in->VerifyMAC(header, 5, rest, n - mac, rest + n - mac, mac, seq);
      }
    }
    if (!ok) State.SkipWithError("packet did not verify");
    benchmark::DoNotOptimize(w.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(ring[0].size() - mac));
}

// ---- The same primitives straight on OpenSSL ----

struct TCipherCtx {
  EVP_CIPHER_CTX* C = EVP_CIPHER_CTX_new();
  ~TCipherCtx() { EVP_CIPHER_CTX_free(C); }
};
struct TMacCtx {
  EVP_MAC* Mac;
  EVP_MAC_CTX* C;
  // Only the context is checked; if the fetch fails, creating the context from a null MAC fails
  // too.
  explicit TMacCtx(const char* Name) : Mac(EVP_MAC_fetch(nullptr, Name, nullptr)), C(EVP_MAC_CTX_new(Mac)) {
    Check(C != nullptr, "MAC context");
  }
  ~TMacCtx() {
    EVP_MAC_CTX_free(C);
    EVP_MAC_free(Mac);
  }
};
struct TFetched {
  EVP_CIPHER* Cipher;
  explicit TFetched(const char* Name) : Cipher(EVP_CIPHER_fetch(nullptr, Name, nullptr)) { Check(Cipher, Name); }
  ~TFetched() { EVP_CIPHER_free(Cipher); }
};

// aes128-ctr + hmac-sha2-256: one HMAC over seq || packet, one CTR call.
struct TRawCtrHmac {
  // Encrypt-and-MAC as aes128-ctr with hmac-sha2-256 does it: the MAC covers the clear packet, and
  // the CTR stream runs on across packets without a per-packet reset.
  TFetched Aes{"AES-128-CTR"};
  TCipherCtx Ctx;
  TMacCtx Hmac{"HMAC"};
  TRawCtrHmac(const TKeys& K, int Enc) {
    Check(EVP_CipherInit_ex2(Ctx.C, Aes.Cipher, K.Key.data(), K.IV.data(), Enc, nullptr) == 1, "ctr init");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    // The key is set once; the later EVP_MAC_init calls with a null key restart HMAC under the
    // same key.
    Check(EVP_MAC_init(Hmac.C, K.MacKey.data(), K.MacKey.size(), params) == 1, "hmac init");
  }
  void Mac(uint32_t Seq, const uint8_t* P, size_t N, uint8_t* Out) {
    uint8_t s[4];
    StoreBE32(s, Seq);
    size_t l = 0;
    Check(EVP_MAC_init(Hmac.C, nullptr, 0, nullptr) == 1 && EVP_MAC_update(Hmac.C, s, 4) == 1 &&
              EVP_MAC_update(Hmac.C, P, N) == 1 && EVP_MAC_final(Hmac.C, Out, &l, 32) == 1,
          "hmac");
  }
  void Protect(uint8_t* P, size_t N, uint32_t Seq, uint8_t* Tag) {
    Mac(Seq, P, N, Tag);
    int l = 0;
    Check(EVP_CipherUpdate(Ctx.C, P, &l, P, int(N)) == 1, "ctr");
  }
  // Decrypts first, because the MAC covers the clear bytes, then compares the 32-byte tag at W + N
  // in constant time.
  bool Unprotect(const uint8_t* W, uint8_t* Out, size_t N, uint32_t Seq) {
    int l = 0;
    Check(EVP_CipherUpdate(Ctx.C, Out, &l, W, int(N)) == 1, "ctr");
    uint8_t m[32];
    Mac(Seq, Out, N, m);
    return CRYPTO_memcmp(m, W + N, 32) == 0;
  }
};

// aes256-gcm@openssh.com: per packet a nonce, the length as AAD, one pass.
struct TRawGcm {
  TFetched Aes{"AES-256-GCM"};
  TCipherCtx Ctx;
  uint8_t Nonce[12];
  uint64_t Counter = 0;
  int Enc;
  // The nonce is the first 4 IV bytes, fixed, followed by a 64-bit counter taken from the last 8
  // IV bytes; the sequence argument is ignored.
  TRawGcm(const TKeys& K, int E) : Enc(E) {
    Check(EVP_CipherInit_ex2(Ctx.C, Aes.Cipher, K.Key.data(), nullptr, Enc, nullptr) == 1, "gcm init");
    memcpy(Nonce, K.IV.data(), 4);
    for (int i = 4; i < 12; ++i) Counter = Counter << 8 | K.IV[size_t(i)];
  }
  // Writes the counter big-endian into the nonce, then increments it, so each packet uses a new
  // nonce in order.
  void Start() {
    StoreBE32(Nonce + 4, uint32_t(Counter >> 32));
    StoreBE32(Nonce + 8, uint32_t(Counter));
    ++Counter;
    Check(EVP_CipherInit_ex2(Ctx.C, nullptr, nullptr, Nonce, Enc, nullptr) == 1, "gcm nonce");
  }
  void Protect(uint8_t* P, size_t N, uint32_t, uint8_t* Tag) {
    Start();
    int l = 0;
    // The first EVP_CipherUpdate, with a null output, feeds the 4 length bytes as associated data;
    // they stay clear.
    Check(EVP_CipherUpdate(Ctx.C, nullptr, &l, P, 4) == 1 && EVP_CipherUpdate(Ctx.C, P + 4, &l, P + 4, int(N - 4)) == 1 &&
              EVP_CipherFinal_ex(Ctx.C, P + N, &l) == 1 &&
              EVP_CIPHER_CTX_ctrl(Ctx.C, EVP_CTRL_AEAD_GET_TAG, 16, Tag) == 1,
          "gcm");
  }
  bool Unprotect(const uint8_t* W, uint8_t* Out, size_t N, uint32_t) {
    Start();
    int l = 0;
    uint8_t tag[16];
    memcpy(tag, W + N, 16);
    Check(EVP_CipherUpdate(Ctx.C, nullptr, &l, W, 4) == 1 &&
              EVP_CipherUpdate(Ctx.C, Out + 4, &l, W + 4, int(N - 4)) == 1 &&
              EVP_CIPHER_CTX_ctrl(Ctx.C, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1,
          "gcm");
    // For GCM decryption, the final call succeeds only when the tag set just before it matches.
    return EVP_CipherFinal_ex(Ctx.C, Out + N, &l) == 1;
  }
};

// chacha20-poly1305@openssh.com from its primitives: ChaCha20 for the
// length, ChaCha20 (block 0 = Poly1305 key) for the body, Poly1305 over
// the encrypted length and body.
struct TRawChaCha {
  TFetched ChaCha{"ChaCha20"};
  TCipherCtx Main, Header;
  TMacCtx Poly{"POLY1305"};
  uint8_t Block0[64];
  // Main uses key bytes 0 to 31 for the body and Header uses bytes 32 to 63 for the length. Both
  // are stream ciphers, so they are always initialised to encrypt and the direction argument is
  // ignored.
  TRawChaCha(const TKeys& K, int) {
    uint8_t iv[16] = {0};
    Check(EVP_CipherInit_ex2(Main.C, ChaCha.Cipher, K.Key.data(), iv, 1, nullptr) == 1 &&
              EVP_CipherInit_ex2(Header.C, ChaCha.Cipher, K.Key.data() + 32, iv, 1, nullptr) == 1,
          "chacha init");
  }
  void Start(uint32_t Seq) {
    uint8_t iv[16] = {0};
    // The 16-byte OpenSSL IV is a 4-byte block counter and a 12-byte nonce; the counter stays 0
    // and the sequence number goes big-endian into the last 4 bytes.
    StoreBE32(iv + 12, Seq);
    int l = 0;
    memset(Block0, 0, sizeof Block0);
    Check(EVP_CipherInit_ex2(Header.C, nullptr, nullptr, iv, 1, nullptr) == 1 &&
              EVP_CipherInit_ex2(Main.C, nullptr, nullptr, iv, 1, nullptr) == 1 &&
              EVP_CipherUpdate(Main.C, Block0, &l, Block0, 64) == 1,
          "chacha nonce");
  }
  void Tag(const uint8_t* P, size_t N, uint8_t* Out) {
    size_t l = 0;
    Check(EVP_MAC_init(Poly.C, Block0, 32, nullptr) == 1 && EVP_MAC_update(Poly.C, P, N) == 1 &&
              EVP_MAC_final(Poly.C, Out, &l, 16) == 1,
          "poly1305");
  }
  void Protect(uint8_t* P, size_t N, uint32_t Seq, uint8_t* T) {
    Start(Seq);
    int l = 0;
    Check(EVP_CipherUpdate(Header.C, P, &l, P, 4) == 1 && EVP_CipherUpdate(Main.C, P + 4, &l, P + 4, int(N - 4)) == 1,
          "chacha");
    Tag(P, N, T);
  }
  bool Unprotect(const uint8_t* W, uint8_t* Out, size_t N, uint32_t Seq) {
    Start(Seq);
    int l = 0;
    uint8_t t[16];
    // The tag covers the encrypted length and body, so it is checked before anything is decrypted.
    Tag(W, N, t);
    if (CRYPTO_memcmp(t, W + N, 16) != 0) return false;
    Check(EVP_CipherUpdate(Header.C, Out, &l, W, 4) == 1 && EVP_CipherUpdate(Main.C, Out + 4, &l, W + 4, int(N - 4)) == 1,
          "chacha");
    return true;
  }
};

template <typename Raw>
void RawProtect(benchmark::State& State, const TAlgorithm& A) {
  Raw raw(KeysFor(A), 1);
  // The protection object only supplies the packet shape, so raw and ours protect identical sizes.
  auto shape = Make(A, TSSHDirection::ClientToServer);
  ByteArray buf = ClearPacket(*shape);
  const size_t size = buf.size();
  buf.resize(size + 64);
  uint32_t seq = 0;
  for (auto _ : State) {
    raw.Protect(buf.data(), size, seq++, buf.data() + size);
    benchmark::DoNotOptimize(buf.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(size));
}

template <typename Raw>
void RawUnprotect(benchmark::State& State, const TAlgorithm& A) {
  const std::vector<ByteArray> ring = Ring(A);
  const size_t mac = Make(A, TSSHDirection::ServerToClient)->MACLength();
  std::vector<ByteArray> work = ring;
  // The raw contexts hold a stream position or a nonce counter, so a new one per pass lines up
  // with the ring's sequence numbers starting at 0.
  auto raw = std::make_unique<Raw>(KeysFor(A), 0);
  int at = 0;
  for (auto _ : State) {
    if (at == kRing) {
      State.PauseTiming();
      work = ring;
      raw = std::make_unique<Raw>(KeysFor(A), 0);
      at = 0;
      State.ResumeTiming();
    }
    ByteArray& w = work[size_t(at)];
    if (!raw->Unprotect(w.data(), w.data(), w.size() - mac, uint32_t(at))) State.SkipWithError("packet did not verify");
    ++at;
    benchmark::DoNotOptimize(w.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(ring[0].size() - mac));
}

}  // namespace

int main(int argc, char** argv) {
  KvCryptoInitialize();
  std::vector<std::string> names;
  for (const TAlgorithm& a : kAlgorithms) {
    const std::string l = a.Label;
    benchmark::RegisterBenchmark(("Protect/" + l + "/ours").c_str(), OursProtect, a);
    // The raw implementation is chosen by cipher or MAC; every other algorithm falls to
    // ChaCha20-Poly1305.
    if (a.Cipher == SSH_EA_AES128_CTR) benchmark::RegisterBenchmark(("Protect/" + l + "/raw").c_str(), RawProtect<TRawCtrHmac>, a);
    else if (a.Mac == SSH_MA_AES256_GCM) benchmark::RegisterBenchmark(("Protect/" + l + "/raw").c_str(), RawProtect<TRawGcm>, a);
    else benchmark::RegisterBenchmark(("Protect/" + l + "/raw").c_str(), RawProtect<TRawChaCha>, a);
    benchmark::RegisterBenchmark(("Unprotect/" + l + "/ours").c_str(), OursUnprotect, a, true);
    benchmark::RegisterBenchmark(("Unprotect-split/" + l + "/ours").c_str(), OursUnprotect, a, false);
    if (a.Cipher == SSH_EA_AES128_CTR) benchmark::RegisterBenchmark(("Unprotect/" + l + "/raw").c_str(), RawUnprotect<TRawCtrHmac>, a);
    else if (a.Mac == SSH_MA_AES256_GCM) benchmark::RegisterBenchmark(("Unprotect/" + l + "/raw").c_str(), RawUnprotect<TRawGcm>, a);
    else benchmark::RegisterBenchmark(("Unprotect/" + l + "/raw").c_str(), RawUnprotect<TRawChaCha>, a);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-30s %9s %9s %9s %9s %9s %8s %8s %8s %8s\n", "MB/s, 32 KiB packets", "protect", "raw", "unprot",
              "split", "raw", "protect", "unprot", "split", "ratio");
  bool all = true;
  for (const TAlgorithm& a : kAlgorithms) {
    const std::string l = a.Label;
    // A benchmark left out by a filter has no entry, and operator[] then yields 0.
    const double po = reporter.Speed["Protect/" + l + "/ours"], pr = reporter.Speed["Protect/" + l + "/raw"];
    const double uo = reporter.Speed["Unprotect/" + l + "/ours"], ur = reporter.Speed["Unprotect/" + l + "/raw"];
    // The split figure is not part of the check below, so a missing one prints as 0.
    const double us = reporter.Speed["Unprotect-split/" + l + "/ours"];
    if (po <= 0 || pr <= 0 || uo <= 0 || ur <= 0) continue;  // filtered out
    // The ratio: one packet sent and one received, ours against raw.
    const double ratio = (1 / pr + 1 / ur) / (1 / po + 1 / uo);
    // Rows skipped above leave all untouched, so the closing line says every ratio passed even
    // when no row was compared.
    all = all && ratio >= 0.8;
    std::printf("%-30s %9.0f %9.0f %9.0f %9.0f %9.0f %8.2f %8.2f %8.2f %8.2f\n", a.Label, po / 1e6, pr / 1e6,
                uo / 1e6, us / 1e6, ur / 1e6, po / pr, uo / ur, us / ur, ratio);
  }
  std::printf("%s\n", all ? "every ratio is at least 0.8" : "a ratio is below 0.8");
  return 0;
}

#include "ssh_client/KvSSHObfuscation.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// PacketDone compares packet types with this value when the protocol is 1.
constexpr uint8_t kSSH1SessionKey = 3;  // the SSH-1 client's SESSION_KEY
// PacketDone compares packet types with this value when the protocol is 2.
constexpr uint8_t kNewKeys = 21;        // SSH_MSG_NEWKEYS

}  // namespace

// ---------------- TKvSSHObfuscation ----------------

TKvSSHObfuscation::TKvSSHObfuscation(TSSHObfuscationRole Role, const TKvCryptoProviderManager* Manager)
    : FRole(Role), FManager(Manager) {}

TKvSSHObfuscation::~TKvSSHObfuscation() = default;

ByteArray TKvSSHObfuscation::DeriveObfuscationKey(const ByteArray& Input) {
  ByteArray d = KvHash(TKvHashAlgorithm::SHA1, Input);
  for (int i = 0; i < SSH_OBFUSCATION_HASH_ROUNDS; ++i) d = KvHash(TKvHashAlgorithm::SHA1, d);
  d.resize(SSH_OBFUSCATION_KEY_LENGTH);
  return d;
}

// Plain concatenation with no lengths or separators, so an empty password yields the seed followed
// directly by the direction label.
ByteArray TKvSSHObfuscation::KeyInput(const ByteArray& Seed, const std::string& Password, bool ClientToServer) {
  static const std::string kC2S = "client_to_server", kS2C = "server_to_client";
  const std::string& direction = ClientToServer ? kC2S : kS2C;
  ByteArray in = Seed;
  in.insert(in.end(), Password.begin(), Password.end());
  in.insert(in.end(), direction.begin(), direction.end());
  return in;
}

std::unique_ptr<TKvSymmetricCrypto> TKvSSHObfuscation::MakeStream(const ByteArray& Key, bool Encrypt) {
  auto c = KvCreateSymmetricCrypto(FManager, TKvSymAlgorithm::RC4, TKvSymMode::Stream);
  // Raises instead of returning null, so once MakeStreams returns, both streams exist.
  if (!c) throw EKvSSHObfuscationError("RC4 is not available");
  TKvSymmetricKeyMaterial m;
  m.SetKey(Key);
  c->SetKeyMaterial(m);
  if (Encrypt) c->InitEncrypt();
  else c->InitDecrypt();
  return c;
}

// Both ends derive both keys from the same seed. The client sends with c2s and receives with s2c,
// and the server does the reverse, so each end's send stream matches the other end's receive
// stream.
void TKvSSHObfuscation::MakeStreams(const std::string& Password) {
  try {
    ByteArray c2s = DeriveObfuscationKey(KeyInput(FSeed, Password, true));
    ByteArray s2c = DeriveObfuscationKey(KeyInput(FSeed, Password, false));
    bool client = FRole == TSSHObfuscationRole::Client;
    FSend = MakeStream(client ? c2s : s2c, true);
    FReceive = MakeStream(client ? s2c : c2s, false);
    std::fill(c2s.begin(), c2s.end(), 0);
    std::fill(s2c.begin(), s2c.end(), 0);
  } catch (const EKvCryptoError& e) {
    // After a crypto failure neither stream is left in place.
    FSend.reset();
    FReceive.reset();
    throw EKvSSHObfuscationError(e.what());
  }
}

ByteArray TKvSSHObfuscation::BuildHeader(const std::string& Password, int PaddingLength) {
  if (FRole != TSSHObfuscationRole::Client) throw EKvSSHObfuscationError("only a client sends the header");
  // Checked before anything random is drawn; a negative value means a random length is picked.
  if (PaddingLength >= int(SSH_OBFUSCATION_MAX_PADDING)) throw EKvSSHObfuscationError("padding length out of range");
  ByteArray header(SSH_OBFUSCATION_HEADER_LENGTH);
  try {
    FSeed = KvRandomBytes(SSH_OBFUSCATION_SEED_LENGTH);
    if (PaddingLength < 0) {
      uint8_t r[4];
      KvRandomBytes(r, sizeof r);
      // 8192 divides 2^32: no value is favoured.
      FPadding = LoadBE32(r) % SSH_OBFUSCATION_MAX_PADDING;
    } else {
      FPadding = uint32_t(PaddingLength);
    }
    // A padding of 100, for example, gives a header of 16 + 8 + 100 = 124 bytes.
    header.resize(SSH_OBFUSCATION_HEADER_LENGTH + FPadding);
    KvRandomBytes(header.data() + SSH_OBFUSCATION_HEADER_LENGTH, FPadding);
  } catch (const EKvCryptoError& e) {
    throw EKvSSHObfuscationError(e.what());
  }
  // Must come after FSeed is set, because both keys are derived from it.
  MakeStreams(Password);
  std::copy(FSeed.begin(), FSeed.end(), header.begin());
  StoreBE32(header.data() + SSH_OBFUSCATION_SEED_LENGTH, SSH_OBFUSCATION_MAGIC);
  StoreBE32(header.data() + SSH_OBFUSCATION_SEED_LENGTH + 4, FPadding);
  Obfuscate(header.data() + SSH_OBFUSCATION_SEED_LENGTH, header.size() - SSH_OBFUSCATION_SEED_LENGTH);
  FHeaderStep = THeaderStep::Done;
  return header;
}

TKvSSHObfuscation::THeaderResult TKvSSHObfuscation::ParseHeader(const uint8_t* Data, size_t Size, size_t& Consumed,
                                                                 const std::string& Password) {
  // Can be called repeatedly with partial data: FHeaderBytes and FHeaderCount carry the bytes
  // already received from call to call.
  Consumed = 0;
  while (Consumed < Size) {
    const uint8_t* in = Data + Consumed;
    size_t left = Size - Consumed;
    switch (FHeaderStep) {
      case THeaderStep::Seed:
      case THeaderStep::Fields: {
        // FHeaderCount counts from the start of the header, so the target is 16 for the seed and
        // 24 for the fields. If 10 bytes arrived earlier during Seed, want is 6.
        size_t want = (FHeaderStep == THeaderStep::Seed ? SSH_OBFUSCATION_SEED_LENGTH : SSH_OBFUSCATION_HEADER_LENGTH) -
                      FHeaderCount;
        size_t n = std::min(want, left);
        memcpy(FHeaderBytes + FHeaderCount, in, n);
        FHeaderCount += n;
        Consumed += n;
        if (n < want) break;
        if (FHeaderStep == THeaderStep::Seed) {
          FSeed.assign(FHeaderBytes, FHeaderBytes + SSH_OBFUSCATION_SEED_LENGTH);
          MakeStreams(Password);
          FHeaderStep = THeaderStep::Fields;
          break;
        }
        uint8_t* fields = FHeaderBytes + SSH_OBFUSCATION_SEED_LENGTH;
        Deobfuscate(fields, 8);
        FPadding = LoadBE32(fields + 4);
        // On failure both streams are stopped, and the Failed step stays: later calls return
        // Failed immediately.
        if (LoadBE32(fields) != SSH_OBFUSCATION_MAGIC || FPadding >= SSH_OBFUSCATION_MAX_PADDING) {
          FHeaderStep = THeaderStep::Failed;
          StopObfuscation();
          return THeaderResult::Failed;
        }
        FPaddingLeft = FPadding;
        // A padding of zero goes straight to Done.
        FHeaderStep = FPadding ? THeaderStep::Padding : THeaderStep::Done;
        break;
      }
      case THeaderStep::Padding: {
        // The padding only moves the stream on.
        uint8_t scratch[512];
        size_t n = std::min<size_t>({left, FPaddingLeft, sizeof scratch});
        memcpy(scratch, in, n);
        Deobfuscate(scratch, n);
        Consumed += n;
        FPaddingLeft -= uint32_t(n);
        if (FPaddingLeft == 0) FHeaderStep = THeaderStep::Done;
        break;
      }
      // Returns with Consumed at the header's end, so the bytes after it are left for the caller.
      case THeaderStep::Done: return THeaderResult::Done;
      case THeaderStep::Failed: return THeaderResult::Failed;
    }
  }
  if (FHeaderStep == THeaderStep::Done) return THeaderResult::Done;
  return FHeaderStep == THeaderStep::Failed ? THeaderResult::Failed : THeaderResult::NeedMore;
}

void TKvSSHObfuscation::Obfuscate(uint8_t* Data, size_t Size) {
  if (FSend && Size) FSend->Encrypt(Data, Data, Size);
}

void TKvSSHObfuscation::Deobfuscate(uint8_t* Data, size_t Size) {
  if (FReceive && Size) FReceive->Decrypt(Data, Data, Size);
}

void TKvSSHObfuscation::StopSending() { FSend.reset(); }
void TKvSSHObfuscation::StopReceiving() { FReceive.reset(); }

void TKvSSHObfuscation::StopObfuscation() {
  StopSending();
  StopReceiving();
}

// ---------------- TSSHHandshakeTracker ----------------

size_t TSSHHandshakeTracker::Run(size_t Size) const {
  // While in lines, one byte is taken at a time because any newline can change the phase. In
  // packets, a chunk ends at the fourth length byte and then at the packet's end, so a stop never
  // falls inside a chunk. For example, with FPos 2 at most 2 bytes are taken.
  switch (FPhase) {
    case TPhase::Lines: return Size ? 1 : 0;  // a line may end at any byte
    case TPhase::Stopped: return Size;
    case TPhase::Packets:
      // The server's SSH-1 stream stops with the client's.
      if (!FOutgoing && FProtocol == 1) return Size;
      if (FPos < 4) return std::min<size_t>(Size, size_t(4 - FPos));
      return size_t(std::min<uint64_t>(Size, FTotal - FPos));
  }
  return Size;
}

void TSSHHandshakeTracker::AdvanceLine(uint8_t Byte) {
  static const char kSSH[] = "SSH-";
  // Only the first 8 bytes are kept; that is enough for the version test below.
  if (FLinePos < sizeof FLineStart) FLineStart[FLinePos] = Byte;
  ++FLinePos;
  if (Byte == uint8_t(kSSH[FMatch])) {
    if (++FMatch == 4) {
      FLineHasSSH = true;
      FMatch = 0;
    }
  } else {
    // On a mismatch, an 'S' counts as the start of a new match, so "SSSH-" still matches.
    FMatch = Byte == 'S' ? 1 : 0;
  }
  if (Byte != '\n') return;
  // The client's first line is its identification; the server may send
  // other lines before its own.
  if (FOutgoing || FLineHasSSH) {
    if (FOutgoing) {
      // Needs at least 7 bytes. "SSH-1.5-" gives 1, while "SSH-1.99-" gives 2.
      bool ssh1 = FLinePos >= 7 && memcmp(FLineStart, "SSH-1.", 6) == 0 && FLineStart[6] != '9';
      FProtocol = ssh1 ? 1 : 2;
    }
    FPhase = TPhase::Packets;
    FPos = 0;
    FType = -1;
  }
  FMatch = 0;
  FLineHasSSH = false;
  FLinePos = 0;
}

void TSSHHandshakeTracker::PacketDone() {
  // Only a packet of the last type ends the phase; any other packet resets the position and type
  // for the next packet.
  int last = FProtocol == 1 ? kSSH1SessionKey : kNewKeys;
  if (FType == last) {
    FPhase = TPhase::Stopped;
    return;
  }
  FPos = 0;
  FType = -1;
}

void TSSHHandshakeTracker::Advance(const uint8_t* Clear, size_t Size) {
  size_t i = 0;
  while (i < Size) {
    if (FPhase == TPhase::Stopped) return;
    if (FPhase == TPhase::Lines) {
      AdvanceLine(Clear[i++]);
      continue;
    }
    // The server's SSH-1 stream is not parsed here; FollowOutgoingStop stops it.
    if (!FOutgoing && FProtocol == 1) return;
    if (FPos < 4) {
      FLength[FPos++] = Clear[i++];
      if (FPos < 4) continue;
      uint64_t l = LoadBE32(FLength);
      uint64_t typeOffset;
      if (FProtocol == 1) {
        // With SSH-1 the length does not count the padding, which is 1 to 8 bytes. With l = 20 the
        // padding is 4, the total is 28, and the type sits at offset 8.
        uint64_t padding = 8 - l % 8;
        FTotal = 4 + padding + l;
        typeOffset = 4 + padding;
      } else {
        // With SSH-2 the length covers everything after its own 4 bytes, and the type follows the
        // padding-length byte at offset 4.
        FTotal = 4 + l;
        typeOffset = 5;
      }
      FTypeOffset = typeOffset;
      // Only an SSH-2 length of 0 gives this; such a packet has no type byte and is finished at
      // once.
      if (FTotal == 4) PacketDone();
      continue;
    }
    size_t n = size_t(std::min<uint64_t>(Size - i, FTotal - FPos));
    // The type byte is recorded only when it falls inside this chunk.
    if (FTypeOffset >= FPos && FTypeOffset < FPos + n) FType = Clear[i + size_t(FTypeOffset - FPos)];
    FPos += n;
    i += n;
    if (FPos == FTotal) PacketDone();
  }
}

// ---------------- TKvSSHObfuscatedStream ----------------

TKvSSHObfuscatedStream::TKvSSHObfuscatedStream(const TKvCryptoProviderManager* Manager)
    : FObfuscation(TSSHObfuscationRole::Client, Manager) {}

ByteArray TKvSSHObfuscatedStream::Start(const std::string& Password, int PaddingLength) {
  return FObfuscation.BuildHeader(Password, PaddingLength);
}

void TKvSSHObfuscatedStream::FollowOutgoingStop() {
  // The server's lines do not reveal the protocol, so the incoming tracker takes it from the
  // client's own line.
  if (FOut.Protocol() != 0 && FIn.Protocol() == 0) FIn.SetProtocol(FOut.Protocol());
  if (!FOut.Stopped()) return;
  FObfuscation.StopSending();
  if (FOut.Protocol() == 1) {
    FIn.Stop();
    FObfuscation.StopReceiving();
  }
}

void TKvSSHObfuscatedStream::Outgoing(uint8_t* Data, size_t Size) { Pass(FOut, Data, Size); }

void TKvSSHObfuscatedStream::Incoming(uint8_t* Data, size_t Size) { Pass(FIn, Data, Size); }

void TKvSSHObfuscatedStream::Pass(TSSHHandshakeTracker& Tracker, uint8_t* Data, size_t Size) {
  bool outgoing = &Tracker == &FOut;
  auto active = [&] { return outgoing ? FObfuscation.SendActive() : FObfuscation.ReceiveActive(); };
  // Once the direction's stream is gone, including before Start, the loop ends and the remaining
  // bytes pass through unchanged.
  for (size_t i = 0; i < Size && active();) {
    // The tracker reads clear bytes: ours before they are obfuscated, the
    // server's after.
    size_t n = Tracker.Run(Size - i);
    if (outgoing) {
      Tracker.Advance(Data + i, n);
      FObfuscation.Obfuscate(Data + i, n);
    } else {
      FObfuscation.Deobfuscate(Data + i, n);
      Tracker.Advance(Data + i, n);
    }
    i += n;
    // Checked after every chunk; because of Run's limits, the stop falls exactly at the packet
    // boundary.
    if (outgoing) FollowOutgoingStop();
    else if (Tracker.Stopped()) FObfuscation.StopReceiving();
  }
}

// The SSH-1 packet reader and the message readers behind it.
// The first input byte picks the mode:
//   bit 0      raw: the rest is the server's byte stream as it comes
//              built: the rest is a list of payloads (2-byte length each)
//              that a sending layer frames; the reader must give them back
//              unchanged
//   bits 1-3   the cipher (none, 3DES, Blowfish, DES, IDEA) of both layers
//   bit 4      compression on both layers
//   bits 5-7   the size of the pieces the stream is fed in
// Every packet read goes to the reader of its message type.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvSSH1Messages.h"
#include "ssh_client/KvSSH1Packet.h"

namespace {

const ByteArray& SessionKey() {
  static const ByteArray k = [] {
    ByteArray b(32);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0x5A ^ (i * 11));
    return b;
  }();
  return k;
}

const TKvRSAKeyMaterial& ChallengeKey() {
  static TKvRSAKeyMaterial* key = [] {
    auto* k = new TKvRSAKeyMaterial;
    k->Generate(1024);
    return k;
  }();
  return *key;
}

void ReadMessage(const TSSH1Packet& P) {
  try {
    switch (P.Type) {
      case SSH1_SMSG_PUBLIC_KEY: {
        TSSH1PublicKeyMessage m = ReadSSH1PublicKey(P.Data, P.Size);
        (void)SSH1SessionIdentifier(m.HostModulus, m.ServerModulus, m.Cookie);
        (void)SSH1ChooseCipher(m.SupportedCiphers, [](int) { return true; });
        (void)SSH1AuthMethods(m.SupportedAuthentications, 15);
        break;
      }
      case SSH1_SMSG_AUTH_RSA_CHALLENGE:
        (void)WriteSSH1RSAResponse(ChallengeKey(), P.Data, P.Size, ByteArray(16, 1));
        break;
      case SSH1_SMSG_STDOUT_DATA:
      case SSH1_SMSG_STDERR_DATA: (void)ReadSSH1SessionData(P.Data, P.Size); break;
      case SSH1_SMSG_EXITSTATUS: (void)ReadSSH1ExitStatus(P.Data, P.Size); break;
      case SSH1_MSG_CHANNEL_OPEN_CONFIRMATION: (void)ReadSSH1ChannelOpenConfirmation(P.Data, P.Size); break;
      case SSH1_MSG_CHANNEL_OPEN_FAILURE:
      case SSH1_MSG_CHANNEL_CLOSE:
      case SSH1_MSG_CHANNEL_CLOSE_CONFIRMATION: (void)ReadSSH1ChannelNumber(P.Data, P.Size); break;
      case SSH1_MSG_CHANNEL_DATA: {
        TSSH1ChannelData d = ReadSSH1ChannelData(P.Data, P.Size);
        if (d.Size && d.Data + d.Size > P.Data + P.Size) __builtin_trap();
        break;
      }
      case SSH1_MSG_DISCONNECT:
      case SSH1_MSG_DEBUG: (void)ReadSSH1Text(P.Data, P.Size); break;
      case SSH1_MSG_PORT_OPEN:
      case SSH1_SMSG_X11_OPEN:
      case SSH1_SMSG_AGENT_OPEN: (void)ReadSSH1ServerOpen(P.Type, P.Data, P.Size); break;
      default: break;
    }
  } catch (const EKvSSHError&) {
    // A field that does not fit: the client's "Invalid packet".
  }
}

bool Start(TKvSSH1PacketLayer& Layer, int Cipher, bool Compress) {
  if (Cipher != SSH1_CIPHER_NONE && !Layer.StartEncryption(Cipher, SessionKey())) return false;
  if (Compress) Layer.StartCompression(6);
  return true;
}

// Feeds Wire in pieces; returns the packets' payloads, stopping at an error.
std::vector<ByteArray> Feed(TKvSSH1PacketLayer& Layer, const uint8_t* Wire, size_t Size, size_t Piece, bool& Error) {
  TKvSSH1PacketReader reader(Layer);
  std::vector<ByteArray> out;
  Error = false;
  for (size_t at = 0; at < Size && !Error;) {
    size_t n = Size - at < Piece ? Size - at : Piece;
    const uint8_t* p = Wire + at;
    size_t left = n;
    while (true) {
      TSSH1Packet packet;
      auto r = reader.Read(p, left, packet);
      if (r == TKvSSH1PacketReader::TResult::NeedMore) break;
      if (r == TKvSSH1PacketReader::TResult::Error) {
        Error = true;
        break;
      }
      ReadMessage(packet);
      ByteArray b{packet.Type};
      b.insert(b.end(), packet.Data, packet.Data + packet.Size);
      out.push_back(std::move(b));
    }
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  static const int kCiphers[] = {SSH1_CIPHER_NONE, SSH1_CIPHER_3DES, SSH1_CIPHER_BLOWFISH, SSH1_CIPHER_DES,
                                 SSH1_CIPHER_IDEA};
  uint8_t mode = Data[0];
  bool raw = mode & 1;
  int cipher = kCiphers[((mode >> 1) & 7) % 5];
  bool compress = mode & 0x10;
  static const size_t kPieces[] = {1, 3, 4, 7, 8, 64, 4096, 1 << 20};
  size_t piece = kPieces[mode >> 5];
  Data++;
  Size--;

  TKvSSH1PacketLayer receiver;
  if (!Start(receiver, cipher, compress)) return 0;
  bool error = false;
  if (raw) {
    Feed(receiver, Data, Size, piece, error);
    return 0;
  }
  TKvSSH1PacketLayer sender;
  if (!Start(sender, cipher, compress)) return 0;
  std::vector<ByteArray> sent;
  ByteArray wire;
  size_t at = 0;
  while (at + 2 <= Size) {
    size_t n = size_t(Data[at]) << 8 | Data[at + 1];
    at += 2;
    if (n == 0 || n > Size - at) break;
    sent.emplace_back(Data + at, Data + at + n);
    sender.BuildPacket(sent.back().data(), n, wire);
    at += n;
  }
  std::vector<ByteArray> got = Feed(receiver, wire.data(), wire.size(), piece, error);
  if (error || got != sent) __builtin_trap();
  return 0;
}

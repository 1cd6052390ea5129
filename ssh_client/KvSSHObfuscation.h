#pragma once
// The obfuscated-SSH handshake: before anything else the client sends a seed
// and a random-length header, and from then on every byte of the
// identification exchange and of the first key exchange passes through an
// RC4 stream keyed from the seed (and an optional password), each direction
// until its own NEWKEYS has passed. Observers see no SSH text.
//
// Two forms:
//   TKvSSHObfuscation       the keys, the header and the two streams; the
//                           transport calls its hooks where it frames bytes.
//   TKvSSHObfuscatedStream  the same applied to the two byte streams of a
//                           connection as a whole: it follows the clear bytes
//                           of each direction itself and stops each at its
//                           own NEWKEYS (SSH-1: at the session key message).
//
// Hooks of TKvSSHObfuscation for a transport that frames its own bytes:
//   - Open: a new object; nothing is read before the header is sent.
//   - First thing on the connection: BuildHeader(password) and send it. An
//     exception there ends the attempt with error 102 "Cannot initialize
//     obfuscation" and a plain close of the socket: no SSH message is
//     possible before the identification exchange.
//   - Identification: the own line goes through Obfuscate before it is sent;
//     received bytes go through Deobfuscate once each, before they are
//     scanned for the server's line.
//   - SSH-2 framing: while SendActive() every packet is obfuscated whole,
//     length field included, just before it is sent; right after the own
//     NEWKEYS has gone out, StopSending(). While ReceiveActive() each byte
//     of a first block and of a packet rest is de-obfuscated once as it is
//     read; once the server's NEWKEYS has been read, and before any byte of
//     the next packet is, StopReceiving().
//   - SSH-1 framing: every packet is obfuscated whole, length field
//     included; right after the session key message has gone out,
//     StopObfuscation() (the server sends nothing between its PUBLIC_KEY
//     and the answer to the session key).
// A server that does not speak the scheme sees noise and the client never
// finds its identification line: the caller's time-out ends the attempt.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"

class TKvSymmetricCrypto;

constexpr uint32_t SSH_OBFUSCATION_MAGIC = 0x0BF5CA7E;
constexpr size_t SSH_OBFUSCATION_SEED_LENGTH = 16;
constexpr size_t SSH_OBFUSCATION_KEY_LENGTH = 16;
// The padding length P of the header is below this.
constexpr uint32_t SSH_OBFUSCATION_MAX_PADDING = 8192;
// SHA-1 rounds after the first hash of the key derivation.
constexpr int SSH_OBFUSCATION_HASH_ROUNDS = 6000;
// Seed, magic and padding length: the header without its padding.
constexpr size_t SSH_OBFUSCATION_HEADER_LENGTH = SSH_OBFUSCATION_SEED_LENGTH + 8;

// The header or the streams could not be made (random source, cipher).
class EKvSSHObfuscationError : public std::runtime_error {
 public:
  explicit EKvSSHObfuscationError(const std::string& Message) : std::runtime_error(Message) {}
};

// Which end of the connection the object serves: the client sends the
// header and encrypts with the client-to-server key.
enum class TSSHObfuscationRole { Client, Server };

class TKvSSHObfuscation {
 public:
  explicit TKvSSHObfuscation(TSSHObfuscationRole Role = TSSHObfuscationRole::Client,
                             const TKvCryptoProviderManager* Manager = nullptr);
  ~TKvSSHObfuscation();
  TKvSSHObfuscation(const TKvSSHObfuscation&) = delete;
  TKvSSHObfuscation& operator=(const TKvSSHObfuscation&) = delete;

  // SHA-1 of Input, then SSH_OBFUSCATION_HASH_ROUNDS more SHA-1 rounds; the
  // first 16 bytes.
  static ByteArray DeriveObfuscationKey(const ByteArray& Input);
  // The input of a direction's key: seed, the UTF-8 password bytes (when
  // not empty), then "client_to_server" or "server_to_client".
  static ByteArray KeyInput(const ByteArray& Seed, const std::string& Password, bool ClientToServer);

  // Client: makes a new seed and both streams and returns the header to
  // send first: the seed in clear, then the magic, the padding length and
  // the padding through the send stream. PaddingLength below 0 picks it at
  // random below SSH_OBFUSCATION_MAX_PADDING; a value at or above that
  // raises. Raises EKvSSHObfuscationError when the random source or the
  // cipher fails.
  ByteArray BuildHeader(const std::string& Password, int PaddingLength = -1);

  // Server: reads the client's header from the start of the connection.
  // Consumed tells how many of the bytes given were header bytes; the
  // bytes behind them are the client's obfuscated stream. Failed (bad magic,
  // padding length out of range) means the connection is to be closed, and
  // stays so. Raises EKvSSHObfuscationError when the streams cannot be made.
  enum class THeaderResult { NeedMore, Done, Failed };
  THeaderResult ParseHeader(const uint8_t* Data, size_t Size, size_t& Consumed, const std::string& Password);

  TSSHObfuscationRole Role() const { return FRole; }
  const ByteArray& Seed() const { return FSeed; }
  // The padding length of the header built or read.
  uint32_t PaddingLength() const { return FPadding; }
  bool SendActive() const { return FSend != nullptr; }
  bool ReceiveActive() const { return FReceive != nullptr; }
  bool Active() const { return SendActive() || ReceiveActive(); }

  // In place; nothing happens once the direction has stopped.
  void Obfuscate(uint8_t* Data, size_t Size);
  void Deobfuscate(uint8_t* Data, size_t Size);
  void StopSending();
  void StopReceiving();
  // Both directions.
  void StopObfuscation();

 private:
  void MakeStreams(const std::string& Password);
  std::unique_ptr<TKvSymmetricCrypto> MakeStream(const ByteArray& Key, bool Encrypt);

  TSSHObfuscationRole FRole;
  const TKvCryptoProviderManager* FManager;
  ByteArray FSeed;
  uint32_t FPadding = 0;
  std::unique_ptr<TKvSymmetricCrypto> FSend, FReceive;
  // Server side header reading.
  enum class THeaderStep { Seed, Fields, Padding, Done, Failed };
  THeaderStep FHeaderStep = THeaderStep::Seed;
  uint8_t FHeaderBytes[SSH_OBFUSCATION_HEADER_LENGTH] = {};
  size_t FHeaderCount = 0;
  uint32_t FPaddingLeft = 0;
};

// Follows the clear bytes of one direction of a connection (identification
// lines, then packets of the protocol the client chose) to find the end of
// the packet that ends obfuscation there. Holds a few bytes of state only.
class TSSHHandshakeTracker {
 public:
  // Outgoing: the client's own stream (its first line is its
  // identification, which tells the protocol); otherwise the server's.
  explicit TSSHHandshakeTracker(bool Outgoing) : FOutgoing(Outgoing) {}
  // Bytes of Clear[0 .. Size) that may be taken before a place where the
  // stop may fall (at least 1 while Size > 0 and not Stopped()). The
  // caller transforms them, then passes them to Advance.
  size_t Run(size_t Size) const;
  void Advance(const uint8_t* Clear, size_t Size);
  bool Stopped() const { return FPhase == TPhase::Stopped; }
  void Stop() { FPhase = TPhase::Stopped; }
  // 1 or 2 once the own identification line has been seen, else 0.
  int Protocol() const { return FProtocol; }
  void SetProtocol(int Protocol) { FProtocol = Protocol; }

 private:
  enum class TPhase { Lines, Packets, Stopped };
  void AdvanceLine(uint8_t Byte);
  void PacketDone();
  bool FOutgoing;
  TPhase FPhase = TPhase::Lines;
  int FProtocol = 0;
  // Lines: how much of "SSH-" the line has matched, and the line's first
  // bytes (the version of the own line).
  int FMatch = 0;
  bool FLineHasSSH = false;
  size_t FLinePos = 0;
  uint8_t FLineStart[8] = {};
  // Packets: the length bytes, the position in the packet, its total size
  // and its message number.
  uint8_t FLength[4] = {};
  uint64_t FPos = 0;
  uint64_t FTotal = 0;
  uint64_t FTypeOffset = 0;
  int FType = -1;
};

class TKvSSHObfuscatedStream {
 public:
  explicit TKvSSHObfuscatedStream(const TKvCryptoProviderManager* Manager = nullptr);
  // The header to send before anything else (TKvSSHObfuscation::BuildHeader).
  ByteArray Start(const std::string& Password, int PaddingLength = -1);
  // Clear bytes the client is about to send become wire bytes, in place.
  void Outgoing(uint8_t* Data, size_t Size);
  // Wire bytes received become clear bytes, in place; bytes behind the stop
  // of this direction are left as they came.
  void Incoming(uint8_t* Data, size_t Size);
  bool OutgoingActive() const { return FObfuscation.SendActive(); }
  bool IncomingActive() const { return FObfuscation.ReceiveActive(); }
  const TKvSSHObfuscation& Obfuscation() const { return FObfuscation; }

 private:
  // After outgoing bytes: the stop of the own stream, and with SSH-1 the
  // server's stream stops with it.
  void FollowOutgoingStop();
  void Pass(TSSHHandshakeTracker& Tracker, uint8_t* Data, size_t Size);
  TKvSSHObfuscation FObfuscation;
  TSSHHandshakeTracker FOut{true}, FIn{false};
};

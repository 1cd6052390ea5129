#pragma once
// A scripted SSH server for the transport tests: it holds the bytes the
// "server" sends, serves them to the client through OnReceive (in reads of
// at most ReadSize bytes), and records what the client sends. It also
// builds and parses unprotected SSH-2 packets.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/ssh_client/AllAvailable.h"

inline ByteArray Bytes(const std::string& s) { return BytesOf(s); }

inline uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// An unprotected packet with the smallest valid padding for an 8-byte block.
inline ByteArray Packet(const ByteArray& Payload, size_t Block = 8) {
  size_t padding = Block - ((Payload.size() + 5) % Block);
  if (padding < 4) padding += Block;
  ByteArray p;
  AppendUINT32(p, uint32_t(Payload.size() + padding + 1));
  p.push_back(uint8_t(padding));
  p.insert(p.end(), Payload.begin(), Payload.end());
  p.insert(p.end(), padding, 0);
  return p;
}

inline ByteArray Concat(std::initializer_list<ByteArray> Parts) {
  ByteArray r;
  for (const auto& p : Parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// A server KEXINIT with the given eight name-lists.
inline ByteArray KexInitPayload(const std::vector<std::string>& Lists) {
  TKvSSHWriter w(SSH_MSG_KEXINIT);
  for (int i = 0; i < 16; ++i) w.Byte(uint8_t(i));
  for (size_t i = 0; i < 10; ++i) w.String(i < Lists.size() ? Lists[i] : std::string());
  w.Boolean(false).UInt32(0);
  return w.Take();
}

// What an OpenSSH 9 server typically offers.
inline std::vector<std::string> TypicalServerLists() {
  return {"curve25519-sha256,diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256",
          "rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256,ssh-ed25519",
          "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com",
          "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com",
          "umac-64-etm@openssh.com,hmac-sha2-256,hmac-sha1",
          "umac-64-etm@openssh.com,hmac-sha2-256,hmac-sha1",
          "none,zlib@openssh.com",
          "none,zlib@openssh.com"};
}

struct TScriptedServer {
  ByteArray In;        // what the server sends, not yet read
  size_t Pos = 0;
  size_t ReadSize = 1u << 20;
  ByteArray Out;       // what the client sent
  std::vector<int> Errors;
  int Closed = 0;
  int Receives = 0;

  void Attach(TKvSSHClient& C) {
    C.OnReceive = [this](TKvSSHClass*, uint8_t* Buffer, int MaxSize, int& Written) {
      ++Receives;
      size_t n = std::min({size_t(std::max(MaxSize, 0)), In.size() - Pos, ReadSize});
      if (n) std::memcpy(Buffer, In.data() + Pos, n);
      Pos += n;
      Written = int(n);
    };
    C.OnSend = [this](TKvSSHClass*, const uint8_t* Buffer, int Size) { Out.insert(Out.end(), Buffer, Buffer + Size); };
    C.OnError = [this](TKvSSHClass*, int Code) { Errors.push_back(Code); };
    C.OnCloseConnection = [this](TKvSSHClass*) { ++Closed; };
  }
  void Send(const ByteArray& Bytes) { In.insert(In.end(), Bytes.begin(), Bytes.end()); }
  void Send(const std::string& Text) { Send(BytesOf(Text)); }
  void SendPacket(const ByteArray& Payload) { Send(Packet(Payload)); }

  // Calls DataAvailable while the server has bytes and the client takes
  // them; returns the number of calls (bounded, so a spinning client fails).
  int Pump(TKvSSHClient& C, int Limit = 1000000) {
    int calls = 0;
    while (Pos < In.size() && calls < Limit) {
      size_t before = Pos;
      int receivesBefore = Receives;
      C.DataAvailable();
      ++calls;
      if (Pos == before && Receives == receivesBefore) break;  // the client asked for nothing
    }
    return calls;
  }

  // The client's identification line (without terminator) and the
  // unprotected packets that follow it, as payloads.
  std::string ClientLine() const {
    auto lf = std::find(Out.begin(), Out.end(), uint8_t('\n'));
    std::string line(Out.begin(), lf);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::vector<ByteArray> ClientPayloads(size_t MacLength = 0) const {
    std::vector<ByteArray> r;
    auto lf = std::find(Out.begin(), Out.end(), uint8_t('\n'));
    size_t pos = lf == Out.end() ? Out.size() : size_t(lf - Out.begin()) + 1;
    while (pos + 5 <= Out.size()) {
      uint32_t length = BE32(Out.data() + pos);
      uint8_t padding = Out[pos + 4];
      if (pos + 4 + length + MacLength > Out.size() || padding + 1u > length) break;
      r.emplace_back(Out.begin() + ptrdiff_t(pos + 5), Out.begin() + ptrdiff_t(pos + 4 + length - padding));
      pos += 4 + length + MacLength;
    }
    return r;
  }
  std::vector<uint8_t> ClientMessageNumbers() const {
    std::vector<uint8_t> r;
    for (const auto& p : ClientPayloads()) r.push_back(p.empty() ? 0 : p[0]);
    return r;
  }
};

// The bytes of mpint(V) without its length: a zero byte in front when the
// top bit is set (a server's value as it would write it).
inline ByteArray MPIntBytes(const ByteArray& V) {
  ByteArray m = WriteMPInt(V);
  return ByteArray(m.begin() + 4, m.end());
}

// V - 1 for a big-endian magnitude above 0.
inline ByteArray Minus1(ByteArray V) {
  for (size_t i = V.size(); i-- > 0;)
    if (V[i]-- != 0) break;
  return V;
}

// The reason and text of a DISCONNECT payload.
inline std::pair<uint32_t, std::string> ReadDisconnect(const ByteArray& Payload) {
  TKvSSHReader r(Payload.data() + 1, Payload.size() - 1);
  uint32_t reason = r.UInt32();
  return {reason, r.Text()};
}

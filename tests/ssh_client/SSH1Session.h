#pragma once
// An SSH-1 session built from the library's SSH-1 units (packet layer,
// message readers and writers) over a real socket, for the tests against
// the scripted server. The steps a client takes are the test's own, one call
// each; every wait is on the socket with a time-out.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/KvCrypto.h"
#include "platform/net/KvSocket.h"
#include "ssh_client/KvSSH1Messages.h"
#include "ssh_client/KvSSH1Packet.h"

struct TSSH1Message {
  int Type = -1;  // -1: nothing came (time-out or the end of the stream)
  ByteArray Data;
};

class TSSH1Session {
 public:
  TKvSocket Socket;
  TKvSSH1PacketLayer Layer;
  TSSH1PublicKeyMessage Keys;
  ByteArray SessionId;
  std::string ServerLine;
  bool Ended = false;  // the server ended the stream
  int ReadError = 0;   // a packet the reader refused

  TSSH1Session() : FReader(Layer) {}

  bool Connect(int Port) {
    Socket.SetAddress("127.0.0.1");
    Socket.SetPort(Port);
    return Socket.Connect(5000) == 0;
  }

  // The server's line, then ours.
  bool Identify() {
    char c = 0;
    while (ServerLine.size() < 255) {
      size_t got = 0;
      if (Socket.ReceiveAll(&c, 1, got, 10000) != 0 || got != 1) return false;
      if (c == '\n') break;
      ServerLine += c;
    }
    std::string own = "SSH-1.5-KovraTest\n";
    return Socket.SendAll(own.data(), own.size(), 5000) == 0;
  }

  void Send(const ByteArray& Payload) {
    ByteArray wire = Layer.BuildPacket(Payload);
    ASSERT_EQ(Socket.SendAll(wire, 10000), 0);
  }

  // The next packet, or Type -1 after TimeoutMs without one.
  TSSH1Message Receive(int TimeoutMs = 10000) {
    TSSH1Message m;
    while (true) {
      const uint8_t* p = FPending.data() + FPos;
      size_t left = FPending.size() - FPos;
      TSSH1Packet packet;
      auto r = FReader.Read(p, left, packet);
      FPos = FPending.size() - left;
      if (r == TKvSSH1PacketReader::TResult::Packet) {
        m.Type = packet.Type;
        m.Data.assign(packet.Data, packet.Data + packet.Size);
        return m;
      }
      if (r == TKvSSH1PacketReader::TResult::Error) {
        ReadError = FReader.ErrorCode();
        return m;
      }
      if (Ended || !Socket.CanReceive(TimeoutMs)) return m;
      FPending.resize(65536);
      FPos = 0;
      size_t got = 0;
      int rc = Socket.Receive(FPending.data(), FPending.size(), got);
      FPending.resize(rc == 0 ? got : 0);
      if (rc != 0 || got == 0) Ended = true;
    }
  }

  // Expects a message of Type and returns its data.
  ByteArray Expect(int Type, int TimeoutMs = 10000) {
    TSSH1Message m = Receive(TimeoutMs);
    EXPECT_EQ(m.Type, Type) << "read error " << ReadError;
    return m.Data;
  }

  // PUBLIC_KEY, the session key (Cipher -1: the client's own choice among
  // everything the table enables) and the server's SUCCESS. Returns the
  // cipher used.
  int KeyExchange(int Cipher = -1) {
    ByteArray data = Expect(SSH1_SMSG_PUBLIC_KEY);
    if (data.empty()) return -1;
    Keys = ReadSSH1PublicKey(data.data(), data.size());
    SessionId = SSH1SessionIdentifier(Keys.HostModulus, Keys.ServerModulus, Keys.Cookie);
    if (Cipher < 0) Cipher = SSH1ChooseCipher(Keys.SupportedCiphers, [](int) { return true; });
    ByteArray key = KvRandomBytes(SSH1_SESSION_KEY_LENGTH);
    Send(WriteSSH1SessionKey(Cipher, Keys, key, SessionId));
    EXPECT_TRUE(Layer.StartEncryption(Cipher, key));
    Expect(SSH1_SMSG_SUCCESS);
    return Cipher;
  }

  // USER; true when the server asks for no authentication.
  bool User(const std::string& Name) {
    Send(WriteSSH1User(Name));
    TSSH1Message m = Receive();
    EXPECT_TRUE(m.Type == SSH1_SMSG_SUCCESS || m.Type == SSH1_SMSG_FAILURE) << m.Type;
    return m.Type == SSH1_SMSG_SUCCESS;
  }

  // One request whose answer is SUCCESS or FAILURE.
  bool Request(const ByteArray& Payload) {
    Send(Payload);
    TSSH1Message m = Receive();
    EXPECT_TRUE(m.Type == SSH1_SMSG_SUCCESS || m.Type == SSH1_SMSG_FAILURE) << m.Type;
    return m.Type == SSH1_SMSG_SUCCESS;
  }

 private:
  TKvSSH1PacketReader FReader;
  ByteArray FPending;
  size_t FPos = 0;
};

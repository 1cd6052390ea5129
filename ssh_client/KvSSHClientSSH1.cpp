// The SSH-1 branch's framing: a 4-byte length, 1 to 8 bytes of padding, the
// packet and its CRC cut the stream into packets, which the branch
// (TKvSSH1Session) opens and carries out; and what the branch asks of the
// client (its context).
#include "ssh_client/KvSSH1Packet.h"
#include "ssh_client/KvSSH1Session.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHHandshakeFilter.h"

namespace {

class TKvSSH1Framing final : public TKvSSHFraming {
 public:
  TKvSSH1Framing(std::function<void(uint32_t, uint8_t*, size_t)> OnPacket,
                 std::function<void(int, const std::string&)> OnFailure)
      : FOnPacket(std::move(OnPacket)), FOnFailure(std::move(OnFailure)) {}

  size_t FirstPieceSize() const override { return 4; }
  void PieceComplete(uint8_t* Buffer, TKvSSHReceiveCursor& Cursor) override {
    if (!FInPacket) {
      FLength = LoadBE32(Buffer);
      size_t wanted = 0;
      if (!TKvSSH1PacketLayer::BodySize(FLength, wanted) || wanted >= SSH_RECEIVE_BUFFER_SIZE) {
        FOnFailure(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
        return;
      }
      FInPacket = true;
      Cursor = TKvSSHReceiveCursor{0, wanted};
      return;
    }
    const size_t size = Cursor.Received;
    FInPacket = false;
    Cursor = TKvSSHReceiveCursor{0, 4};
    FOnPacket(FLength, Buffer, size);
  }

 private:
  std::function<void(uint32_t, uint8_t*, size_t)> FOnPacket;
  std::function<void(int, const std::string&)> FOnFailure;
  bool FInPacket = false;
  uint32_t FLength = 0;
};

}  // namespace

std::unique_ptr<TKvSSHFraming> SSHCreateSSH1Framing(std::function<void(uint32_t, uint8_t*, size_t)> OnPacket,
                                                    std::function<void(int, const std::string&)> OnFailure) {
  return std::make_unique<TKvSSH1Framing>(std::move(OnPacket), std::move(OnFailure));
}

void TKvSSHClient::SSH1ProcessPacket(uint32_t Length, uint8_t* Packet, size_t Size) {
  FSSH1->ProcessPacket(Length, Packet, Size);
}

void TKvSSHClient::SSH1SendDisconnect(const std::string& Text) {
  if (FSSH1) FSSH1->SendDisconnect(Text);
}

// ---- The branch's context ----

void TKvSSHClient::SSH1PacketOut(uint8_t* Packet, size_t Size) {
  // The length field included, as the server's side reads it.
  if (FHandshakeFilter) FHandshakeFilter->Outgoing(Packet, Size);
  DoSend(Packet, int(Size));
}

void TKvSSHClient::SSH1EncryptionStarted(int CipherIndex) {
  TKvSSHNegotiated& n = FState.Negotiated;
  n.CipherC2S = n.CipherS2C = CipherIndex;
  n.MacC2S = n.MacS2C = SSH_MA_NONE;
  FState.EncryptionActive = true;
  // The server answers under the session key: both directions end here.
  if (FHandshakeFilter) {
    FHandshakeFilter->StopSending();
    FHandshakeFilter->StopReceiving();
  }
}

void TKvSSHClient::SSH1Authenticated() {
  FState.Authenticated = true;
  DoAuthenticationSuccess();
}

// The SSH-1 branch: its framing (a 4-byte length, 1 to 8 bytes of padding,
// the packet and its CRC) cuts the stream into packets. The client carries
// out no SSH-1 session (the protocol's building blocks are the units
// KvSSH1Packet and KvSSH1Messages): a server that speaks only SSH-1 gets
// error 108 at its first packet.
#include "ssh_client/KvSSHClient.h"

namespace {

class TKvSSH1Framing final : public TKvSSHFraming {
 public:
  TKvSSH1Framing(std::function<void(const uint8_t*, size_t)> OnPacket,
                 std::function<void(int, const std::string&)> OnFailure)
      : FOnPacket(std::move(OnPacket)), FOnFailure(std::move(OnFailure)) {}

  size_t FirstPieceSize() const override { return 4; }
  void PieceComplete(uint8_t* Buffer, TKvSSHReceiveCursor& Cursor) override {
    if (!FInPacket) {
      FInPacket = true;
      const uint64_t length = LoadBE32(Buffer);
      const uint64_t wanted = length + (8 - length % 8);
      if (wanted >= SSH_RECEIVE_BUFFER_SIZE) {
        FOnFailure(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
        return;
      }
      Cursor = TKvSSHReceiveCursor{0, size_t(wanted)};
      return;
    }
    const size_t size = Cursor.Received;
    FInPacket = false;
    Cursor = TKvSSHReceiveCursor{0, 4};
    FOnPacket(Buffer, size);
  }

 private:
  std::function<void(const uint8_t*, size_t)> FOnPacket;
  std::function<void(int, const std::string&)> FOnFailure;
  bool FInPacket = false;
};

}  // namespace

std::unique_ptr<TKvSSHFraming> SSHCreateSSH1Framing(std::function<void(const uint8_t*, size_t)> OnPacket,
                                                    std::function<void(int, const std::string&)> OnFailure) {
  return std::make_unique<TKvSSH1Framing>(std::move(OnPacket), std::move(OnFailure));
}

void TKvSSHClient::SSH1ProcessPacket(const uint8_t*, size_t) {
  Fail(SSH_ERROR_PROTOCOL_VERSION_NOT_SUPPORTED, SSHErrorText::ProtocolVersionNotSupported);
}

// Nothing to send without SSH-1 packets.
void TKvSSHClient::SSH1SendDisconnect(const std::string&) {}

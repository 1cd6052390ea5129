// The SSH-1 branch's framing: a 4-byte length, 1 to 8 bytes of padding, the
// packet and its CRC cut the stream into packets, which the branch
// (TKvSSH1Session) opens and carries out; and what the branch asks of the
// client (its context).
#include <algorithm>
#include <cstring>

#include "ssh_client/KvSSH1Packet.h"
#include "ssh_client/KvSSH1Session.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHHandshakeFilter.h"

namespace {

class TKvSSH1Framing final : public TKvSSHFraming {
 public:
  TKvSSH1Framing(TKvSSH1FramingHooks Hooks, ByteArray& ReceiveBuffer)
      : FHooks(std::move(Hooks)), FReceiveBuffer(ReceiveBuffer) {}

  void Feed(const uint8_t* Data, size_t Size) override {
    while (Size > 0 && FHooks.Running()) {
      // The length field is kept apart: the packet starts behind it.
      const bool inLength = !FInPacket;
      uint8_t* at = inLength ? FLengthField + FReceived : FReceiveBuffer.data() + FReceived;
      const size_t n = std::min(Size, FWanted - FReceived);
      std::memcpy(at, Data, n);
      FHooks.ClearIn(at, n);
      FReceived += n;
      Data += n;
      Size -= n;
      if (FReceived < FWanted) return;
      FReceived = 0;
      if (inLength) {
        FLength = LoadBE32(FLengthField);
        size_t wanted = 0;
        if (!TKvSSH1PacketLayer::BodySize(FLength, wanted) || wanted >= SSH_RECEIVE_BUFFER_SIZE) {
          FHooks.OnFailure(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
          return;
        }
        if (FReceiveBuffer.size() < wanted) FReceiveBuffer.resize(wanted);
        FInPacket = true;
        FWanted = wanted;
        continue;
      }
      const size_t size = FWanted;
      FInPacket = false;
      FWanted = sizeof FLengthField;
      FHooks.OnPacket(FLength, FReceiveBuffer.data(), size);
    }
  }

 private:
  TKvSSH1FramingHooks FHooks;
  ByteArray& FReceiveBuffer;
  uint8_t FLengthField[4] = {};
  bool FInPacket = false;
  uint32_t FLength = 0;
  // Of the length field or of the packet behind it.
  size_t FReceived = 0, FWanted = sizeof FLengthField;
};

}  // namespace

std::unique_ptr<TKvSSHFraming> SSHCreateSSH1Framing(TKvSSH1FramingHooks Hooks, ByteArray& ReceiveBuffer) {
  return std::make_unique<TKvSSH1Framing>(std::move(Hooks), ReceiveBuffer);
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

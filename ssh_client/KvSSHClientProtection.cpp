// Packet encryption, MAC and compression on the packet path: each call goes
// to the protection object in force for its direction, with the sequence
// number framing keeps. With no object in force (no keys yet, or after the
// connection ended) every check fails and nothing leaves unprotected.
#include "ssh_client/KvSSHClient.h"

bool TKvSSHClient::DecryptPacket(uint8_t* Block, size_t Size) {
  return FReceiveProtection && FReceiveProtection->DecryptFirstBlock(Block, Size, FReceive.Sequence);
}

bool TKvSSHClient::DecryptAndVerifyPacket(uint8_t* Packet, size_t Size) {
  return FReceiveProtection && FReceiveProtection->DecryptAndVerifyPacket(Packet, Size, FReceive.Sequence);
}

size_t TKvSSHClient::EncryptPacket(uint8_t* Packet, size_t Size, uint8_t* Mac) {
  if (!FSendProtection) throw EKvSSHError("Packet encryption is not available");
  return FSendProtection->EncryptPacket(Packet, Size, FSend.Sequence, Mac);
}

size_t TKvSSHClient::CompressPayload(uint8_t* Payload, size_t Size, size_t Capacity) {
  if (!FSendProtection) throw EKvSSHError("Compression is not available");
  return FSendProtection->CompressPayload(Payload, Size, Capacity);
}

const ByteArray& TKvSSHClient::DecompressPayload(const uint8_t* Data, size_t Size) {
  if (!FReceiveProtection) throw EKvSSHError("Decompression is not available");
  return FReceiveProtection->DecompressPayload(Data, Size);
}

// Packet encryption, MAC and compression. STUB until that code lands: with
// no keys in force framing never calls these; if it did, every check
// fails and nothing leaves unprotected.
#include "ssh_client/KvSSHClient.h"

bool TKvSSHClient::DecryptPacket(uint8_t*, size_t) { return false; }

bool TKvSSHClient::VerifyMAC(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*) { return false; }

ByteArray TKvSSHClient::EncryptPacket(uint8_t*, size_t) {
  throw EKvSSHError("Packet encryption is not available");
}

ByteArray TKvSSHClient::CompressPayload(const uint8_t*, size_t) { throw EKvSSHError("Compression is not available"); }

ByteArray TKvSSHClient::DecompressPayload(const uint8_t*, size_t, size_t) {
  throw EKvSSHError("Decompression is not available");
}

#pragma once
// Reads what an SSH server offers before any key exchange: its
// identification line and the name-lists of its first KEXINIT. Ground truth
// for checking a fixture's configuration and the client's negotiation.
#include <string>
#include <vector>

struct TKvServerOffer {
  std::string Identification;  // without the line end
  std::vector<std::string> Kex, HostKey;
  std::vector<std::string> CiphersCS, CiphersSC, MacsCS, MacsSC, CompressionCS, CompressionSC;
  bool FirstKexPacketFollows = false;
};

// Sends ClientIdentification, reads the server's line and first packet.
// Throws std::runtime_error on a failure.
TKvServerOffer KvProbeServer(const std::string& Host, int Port, int TimeoutMs = 10000,
                             const std::string& ClientIdentification = "SSH-2.0-KvProbe_1.0");

std::string KvJoin(const std::vector<std::string>& Items, const std::string& Separator = ",");
bool KvContains(const std::vector<std::string>& Items, const std::string& Item);

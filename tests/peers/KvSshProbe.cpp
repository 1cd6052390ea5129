/*
 * Connects to an SSH server, sends a client identification line, and reads back the server's
 * identification and the name-lists of its first binary packet, which must be KEXINIT. All socket
 * reads go through one local helper that buffers bytes until a requested count is present. Line
 * parsing and packet parsing therefore share one buffer, and whatever follows the identification
 * line stays buffered as the start of the packet. KvJoin and KvContains are small helpers for
 * checking the returned lists.
 */
#include "tests/peers/KvSshProbe.h"

#include <algorithm>
#include <stdexcept>

#include "platform/net/KvSocket.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

// Splits a comma-separated name-list. Empty text gives no names, and "a,,b" gives "a", "" and "b".
std::vector<std::string> SplitNames(const std::string& Text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= Text.size() && !Text.empty()) {
    size_t comma = Text.find(',', start);
    out.push_back(Text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string KvJoin(const std::vector<std::string>& Items, const std::string& Separator) {
  std::string out;
  for (size_t i = 0; i < Items.size(); ++i) out += (i ? Separator : "") + Items[i];
  return out;
}

bool KvContains(const std::vector<std::string>& Items, const std::string& Item) {
  return std::find(Items.begin(), Items.end(), Item) != Items.end();
}

TKvServerOffer KvProbeServer(const std::string& Host, int Port, int TimeoutMs, const std::string& ClientIdentification) {
  TKvSocket s;
  s.SetAddress(Host);
  s.SetPort(Port);
  int r = s.Connect(TimeoutMs);
  if (r != 0) throw std::runtime_error("probe: connect failed: " + KvSocketErrorText(r));
  r = s.SendAll(BytesOf(ClientIdentification + "\r\n"), TimeoutMs);
  if (r != 0) throw std::runtime_error("probe: send failed: " + KvSocketErrorText(r));

  // The deadline starts only after the send, so connecting, sending and reading each get up to
  // TimeoutMs.
  TKvDeadline deadline(TimeoutMs);
  ByteArray in;
  // Reads until the buffer holds Count bytes. Throws on timeout, on a receive error, on end of
  // stream, or when more than 200000 bytes are buffered.
  auto need = [&](size_t Count) {
    while (in.size() < Count) {
      uint8_t buf[4096];
      size_t n = 0;
      r = s.Receive(buf, sizeof buf, n);
      if (r == EAGAIN) {
        if (!s.CanReceive(deadline.RemainingMs())) throw std::runtime_error("probe: timed out");
        continue;
      }
      if (r != 0) throw std::runtime_error("probe: receive failed: " + KvSocketErrorText(r));
      if (n == 0) throw std::runtime_error("probe: the server closed the connection");
      in.insert(in.end(), buf, buf + n);
      if (in.size() > 200000) throw std::runtime_error("probe: too much data");
    }
  };

  TKvServerOffer offer;
  // Lines before the identification are allowed; each ends with LF.
  for (;;) {
    auto lf = std::find(in.begin(), in.end(), '\n');
    if (lf == in.end()) {
      // No complete line yet: asks for one byte more than is already buffered.
      need(in.size() + 1);
      continue;
    }
    std::string line(in.begin(), lf);
    in.erase(in.begin(), lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("SSH-", 0) == 0) {
      offer.Identification = line;
      break;
    }
  }
  need(5);
  // The length is big-endian and excludes these four bytes; byte 4 is the padding length. Example:
  // a length of 300 needs 304 bytes, and with a padding of 4 leaves a 295-byte payload after the
  // padding-length byte.
  uint32_t length = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
  if (length < 2 || length > 35000) throw std::runtime_error("probe: bad packet length " + std::to_string(length));
  need(4 + length);
  uint8_t padding = in[4];
  if (padding >= length) throw std::runtime_error("probe: bad padding length");
  TKvSSHReader p(in.data() + 5, length - 1 - padding);
  if (p.Byte() != 20) throw std::runtime_error("probe: the first packet is not KEXINIT");
  // Skips the 16-byte cookie that comes before the name-lists.
  p.Skip(16);
  std::vector<std::string>* lists[] = {&offer.Kex,     &offer.HostKey, &offer.CiphersCS,     &offer.CiphersSC,
                                       &offer.MacsCS,  &offer.MacsSC,  &offer.CompressionCS, &offer.CompressionSC};
  for (auto* l : lists) *l = SplitNames(p.Text());
  p.Text();  // languages
  p.Text();
  offer.FirstKexPacketFollows = p.Boolean();
  return offer;
}

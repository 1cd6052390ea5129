// Identification exchange: the server's line, the version choice, the
// server quirk flags, and the client's own line.
#include <algorithm>
#include <cstring>

#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHHandshakeFilter.h"

namespace {

// Pairs a pattern with a pointer to one bool member of TKvSSHServerQuirks, so a single loop can
// set whichever flag a row names through quirks.*row.Flag.
struct TQuirkRow {
  ByteArray Pattern;
  bool TKvSSHServerQuirks::*Flag;
};

// Searched anywhere in the server's software name, case-sensitively.
const std::vector<TQuirkRow>& QuirkTable() {
  // Built once, on the first call, as a function-local static. A pattern may appear in several
  // rows to set several flags. A row whose pattern contains another row's pattern also matches
  // that shorter row, so such a software name sets both flags.
  static const std::vector<TQuirkRow> table = [] {
    std::vector<TQuirkRow> t = {
        {BytesOf("SSH Secure Shell"), &TKvSSHServerQuirks::TectiaFamily},
        {BytesOf("SSH Tectia Server"), &TKvSSHServerQuirks::TectiaFamily},
        {BytesOf("SSH Tectia Server"), &TKvSSHServerQuirks::TectiaServer},
        {BytesOf("WeOnlyDo"), &TKvSSHServerQuirks::WeOnlyDo},
        {BytesOf("FreSSH"), &TKvSSHServerQuirks::FreSSH},
        {BytesOf("SSH Secure Shell Toolkit"), &TKvSSHServerQuirks::Toolkit},
        {BytesOf("OpenSSH"), &TKvSSHServerQuirks::OpenSSH},
        {BytesOf("GlobalScape"), &TKvSSHServerQuirks::GlobalScape},
        {BytesOf("Mikrotik_v2.9"), &TKvSSHServerQuirks::Mikrotik},
        {BytesOf("WS_FTP"), &TKvSSHServerQuirks::WSFTP},
        {BytesOf("mod_sftp/0.9"), &TKvSSHServerQuirks::ModSftp},
        {BytesOf("zFTPServer"), &TKvSSHServerQuirks::ZFTPServer},
        {BytesOf("f7u12"), &TKvSSHServerQuirks::F7u12},
    };
    return t;
  }();
  return table;
}

// The length check comes first because std::equal reads Text.size() bytes from Data; only an
// exact, case-sensitive byte match counts.
bool Equals(const uint8_t* Data, size_t Size, const ByteArray& Text) {
  return Size == Text.size() && std::equal(Text.begin(), Text.end(), Data);
}

}  // namespace

// Returns the offset of the first occurrence, or -1. An empty pattern matches at offset 0. A
// pattern longer than the data returns -1 without a search. Example: pattern "ab" in "xab" gives
// 1.
ptrdiff_t SSHFindPattern(const uint8_t* Data, size_t Size, const ByteArray& Pattern) {
  if (Pattern.empty() || Pattern.size() > Size) return Pattern.empty() ? 0 : -1;
  const uint8_t* end = Data + Size;
  const uint8_t* hit = std::search(Data, end, Pattern.begin(), Pattern.end());
  return hit == end ? -1 : hit - Data;
}

// Expects Line to begin with "SSH-", which is not checked here. On failure it sets the error code
// and returns false, leaving FState.Protocol and the quirk flags untouched.
bool TKvSSHClient::ParseServerVersion(const uint8_t* Line, size_t Size) {
  if (Size < 8) {
    SetErrorCode(SSH_ERROR_INVALID_IDENTIFICATION_STRING);
    return false;
  }
  // "SSH-" is at offset 0; the version runs up to the next "-".
  const uint8_t* dash = static_cast<const uint8_t*>(std::memchr(Line + 4, '-', Size - 4));
  // With no dash after "SSH-" there is no software part, and the line is rejected as an
  // identification string.
  if (!dash) {
    SetErrorCode(SSH_ERROR_INVALID_IDENTIFICATION_STRING);
    return false;
  }
  const uint8_t* version = Line + 4;
  // The version is the bytes between "SSH-" and that dash: "SSH-2.0-X" gives versionSize 3.
  size_t versionSize = size_t(dash - version);
  const bool ssh1 = FSettings.Versions.Contains(kvSSH1), ssh2 = FSettings.Versions.Contains(kvSSH2);
  // SSH-1.99 is a server that speaks both.
  bool known = true;
  TKvSSHProtocol chosen = TKvSSHProtocol::SSH2;
  // "1.99" picks SSH-2 when it is enabled and SSH-1 otherwise. "2.0" needs SSH-2 enabled and "1.5"
  // needs SSH-1. Any other version, or a version whose protocol is switched off (for example "1.5"
  // with only SSH-2 enabled), falls to known = false.
  if (Equals(version, versionSize, SSHStr::Version199) && (ssh1 || ssh2))
    chosen = ssh2 ? TKvSSHProtocol::SSH2 : TKvSSHProtocol::SSH1;
  else if (Equals(version, versionSize, SSHStr::Version20) && ssh2)
    chosen = TKvSSHProtocol::SSH2;
  else if (Equals(version, versionSize, SSHStr::Version15) && ssh1)
    chosen = TKvSSHProtocol::SSH1;
  else
    known = false;
  if (!known) {
    SetErrorCode(SSH_ERROR_INVALID_VERSION);
    return false;
  }
  FState.Protocol = chosen;

  // The software part runs from the first dash to the end of Line, so any further dashes stay
  // inside it.
  const uint8_t* software = dash + 1;
  FServerSoftwareName.assign(software, Line + Size);
  // Rebuilt from the prefix, the version with its dash and the software part, which gives the line
  // as received when the prefix matches its first four bytes.
  FServerIdentification = SSHStr::SSHPrefix;
  FServerIdentification.insert(FServerIdentification.end(), version, dash + 1);
  FServerIdentification.insert(FServerIdentification.end(), software, Line + Size);

  TKvSSHServerQuirks& quirks = FState.Quirks;
  // Reset first so flags from an earlier identification line cannot survive.
  quirks = TKvSSHServerQuirks();
  for (const auto& row : QuirkTable())
    if (SSHFindPattern(FServerSoftwareName.data(), FServerSoftwareName.size(), row.Pattern) >= 0)
      quirks.*row.Flag = true;

  // Two of the flags cap the server's packet size at 32768; otherwise the configured maximum
  // applies.
  FState.ServerMaxPacket = (quirks.TectiaFamily || quirks.WSFTP) ? 32768 : FSettings.MaxSSHPacketSize;
  if (quirks.WeOnlyDo) FChannels.SetCounter(1);
  // When both kinds of flag are set, this assignment runs last and its -1 wins.
  if (quirks.FreSSH || quirks.GlobalScape) FChannels.SetCounter(-1);
  // These clamps write into FSettings itself, so they stay in force after this call.
  if (quirks.Toolkit) FSettings.DefaultWindowSize = std::min(FSettings.DefaultWindowSize, 65536);
  if (quirks.ModSftp) FSettings.MinWindowSize = std::max(FSettings.MinWindowSize, 16384);
  return true;
}

void TKvSSHClient::SendClientVersion() {
  ByteArray name = BytesOf(FSettings.SoftwareName);
  // The name is cut at its first space and then at its first '-', because both characters would
  // break the fields of the identification line.
  name.erase(std::find(name.begin(), name.end(), uint8_t(' ')), name.end());
  name.erase(std::find(name.begin(), name.end(), uint8_t('-')), name.end());
  // The prefix follows FState.Protocol, so the version choice must already be made.
  ByteArray line = FState.IsSSH2() ? SSHStr::SSH20Prefix : SSHStr::SSH15Prefix;
  line.insert(line.end(), name.begin(), name.end());
  // With CR LF the line stays within the 255 bytes of RFC 4253, 4.2.
  if (line.size() > 253) line.resize(252);
  // Stored without a terminator. The terminator appended next is the server's own ending, which is
  // echoed back.
  FClientIdentification = line;
  line.insert(line.end(), FServerTerminator.begin(), FServerTerminator.end());
  FState.Identification = TKvSSHIdentification::Sent;
  // The filter changes the bytes in place, after the clear copy was stored in
  // FClientIdentification.
  if (FHandshakeFilter) FHandshakeFilter->Outgoing(line.data(), line.size());
  DoSend(line.data(), int(line.size()));
}

// Offers every name of each table, whatever the settings allow. The cipher, MAC and compression
// lists each appear twice, once per direction, giving eight lists.
void TKvSSHClient::OfferFirst() {
  auto join = [](const auto& Table) {
    std::string s;
    for (const auto& row : Table) {
      if (!s.empty()) s += ',';
      s += row.Name;
    }
    return s;
  };
  const std::string kex = join(SSHKexes), host = join(SSHHostKeys), cipher = join(SSHCiphers), mac = join(SSHMacs),
                    comp = join(SSHCompressions);
  FKexDriver.OfferFirst({kex, host, cipher, cipher, mac, mac, comp, comp});
}

// The client's lifecycle and receive pump: Open, DataAvailable, the cut of
// the received bytes into the server's identification line and then into
// packets, and the ways a connection ends.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "ssh_client/KvSSHClient.h"

namespace {

// The identification line (CR LF included) and any text line the server
// sends before it are at most this long.
constexpr size_t kMaxIdentificationLine = 255;
// Text lines a server may send before its identification line.
constexpr int kMaxPreIdentificationLines = 1024;

}  // namespace

void TKvSSHClient::Open() {
  TKvExclusiveLock lock(GetSharedResource());
  FPumpState = TPumpState::Running;
  FReceived = 0;
  FWanted = kMaxIdentificationLine;
  FIdentificationState = 0;
  FPacketState = 0;
  FPreIdentLines = 0;
  // Bytes left from an earlier connection belong to that connection.
  FPendingBytes.clear();
  FDisconnecting = false;
  FPaddingLength = 0;

  FLastError = 0;
  FServerSoftwareName.clear();
  FServerDisconnectText.clear();
  FServerIdentification.clear();
  FClientIdentification.clear();
  FClientCookie.clear();
  FServerCookie.clear();
  FClientKexInit.clear();
  FServerKexInit.clear();

  ReleasePacketProtection();
  FSend = TKvSSHPacketDirection();
  FReceive = TKvSSHPacketDirection();
  FEncryptionActive = false;
  FLastSentMessage = 0;
  FKexSendBlocked = false;
  FSendQueue.clear();
  FSendQueueBytes = 0;

  FKexInProgress = false;
  FOwnKexInitSent = false;
  FServerKexInitReceived = false;
  FOwnNewKeysSent = false;
  FRekeyRequested = false;
  FStrictKex = false;
  FResetReceiveSequence = false;
  FKexIndex = FHostKeyIndex = -1;
  FCipherC2S = FCipherS2C = FMacC2S = FMacS2C = FCompressionC2S = FCompressionS2C = -1;
  FExchangeHashAlgorithm = TKvHashAlgorithm::Unknown;
  FKexStep = TKexStep::None;
  ClearKeyAgreement();
  FSessionIdentifier.clear();

  FQuirks = TKvSSHServerQuirks();
  FAuthenticated = false;
  FCurrentAuthType = -1;
  FRemainingAuthTypes = -1;
  FUserAuthRequestOutstanding = false;
  FServiceRequestOutstanding = false;
  FServiceAccepted = false;
  FChannelNumberCounter = 0;
  DropChannels();
  FGSSErrorText.clear();

  FObfuscationHeaderSent = false;
  FObfuscationActive = FObfuscateHandshake;
  FServerKey->Clear();
  FTotalBytesSent = 0;
  FTotalBytesReceived = 0;
}

void TKvSSHClient::DataAvailable() {
  TKvExclusiveLock lock(GetSharedResource());
  if (FPumpState != TPumpState::Running) return;
  if (FObfuscateHandshake && !FObfuscationHeaderSent) {
    try {
      SendObfuscationHeader();
      FObfuscationHeaderSent = true;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception&) {
      Fail(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::CannotInitializeObfuscation);
    }
    return;
  }
  if (FWanted == 0) return;
  size_t need = FReceived + FWanted;
  if (FReceiveBuffer.size() < need) {
    if (need >= SSH_RECEIVE_BUFFER_LIMIT) {
      Fail(SSH_ERROR_MAC_ERROR, SSHErrorText::InvalidMAC);
      return;
    }
    FReceiveBuffer.resize(need);
  }
  int n = 0;
  DoReceive(FReceiveBuffer.data() + FReceived, int(std::min<size_t>(FWanted, INT32_MAX)), n);
  if (n <= 0) return;
  if (FObfuscationActive) DeobfuscateIncoming(FReceiveBuffer.data() + FReceived, size_t(n));
  FReceived += size_t(n);
  FWanted -= size_t(n);
  // Before the identification line every read is scanned at once.
  if (FIdentificationState == 0)
    ProcessIdentification();
  else if (FWanted == 0)
    ProcessReceivedData();
}

void TKvSSHClient::ProcessIdentification() {
  uint8_t* buf = FReceiveBuffer.data();
  for (;;) {
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(buf, '\n', FReceived));
    if (!lf) {
      if (FReceived >= kMaxIdentificationLine) {
        // A line that never ends: give up instead of waiting for ever.
        SetErrorCode(SSH_ERROR_INVALID_IDENTIFICATION_STRING);
        DoDisconnect(true, "");
        return;
      }
      FWanted = kMaxIdentificationLine - FReceived;
      return;
    }
    size_t lfPos = size_t(lf - buf);
    // RFC 4253, 4.2: the identification is the line that starts with
    // "SSH-"; "Welcome to SSH-gw" is one of the text lines before it.
    const ByteArray& prefix = SSHStr::SSHPrefix;
    if (lfPos < prefix.size() || !std::equal(prefix.begin(), prefix.end(), buf)) {
      // A text line before the identification: drop it.
      if (++FPreIdentLines > kMaxPreIdentificationLines) {
        SetErrorCode(SSH_ERROR_INVALID_IDENTIFICATION_STRING);
        DoDisconnect(true, "");
        return;
      }
      std::memmove(buf, buf + lfPos + 1, FReceived - lfPos - 1);
      FReceived -= lfPos + 1;
      continue;
    }
    if (lfPos > 0 && buf[lfPos - 1] == 13)
      FServerTerminator = {13, 10};
    else
      FServerTerminator = {10};
    size_t end = 0;
    while (end < lfPos && buf[end] != 13) ++end;
    if (!ParseServerVersion(buf, end)) {
      // Errors 1 and 2 are reported; nothing was sent, so close silently.
      DoDisconnect(true, "");
      return;
    }
    // What came behind the line is replayed as the first packet bytes.
    FPendingBytes.assign(buf + lfPos + 1, buf + FReceived);
    FReceived = 0;
    FWanted = FProtocolVersion == 1 ? 8 : 4;
    FPacketState = 0;
    SendClientVersion();
    if (!PumpRunning()) return;
    if (FProtocolVersion == 1 && FQuirks.ZFTPServer) {
      // This server waits for the client's KEXINIT: offer against a server
      // that would take anything.
      std::vector<std::string> all;
      auto join = [](auto names) {
        std::string s;
        for (const char* n : names) {
          if (!s.empty()) s += ',';
          s += n;
        }
        return s;
      };
      std::vector<const char*> kex, host, cipher, mac, comp;
      for (const auto& r : SSHKexes) kex.push_back(r.Name);
      for (const auto& r : SSHHostKeys) host.push_back(r.Name);
      for (const auto& r : SSHCiphers) cipher.push_back(r.Name);
      for (const auto& r : SSHMacs) mac.push_back(r.Name);
      for (const auto& r : SSHCompressions) comp.push_back(r.Name);
      all = {join(kex), join(host), join(cipher), join(cipher), join(mac), join(mac), join(comp), join(comp)};
      if (NegotiateAlgorithms(all)) {
        SSH2SendKexInit();
        FOwnKexInitSent = true;
      }
      if (!PumpRunning()) return;
    }
    ReplayPendingBytes();
    return;
  }
}

void TKvSSHClient::ReplayPendingBytes() {
  while (!FPendingBytes.empty() && PumpRunning()) {
    size_t before = FPendingBytes.size();
    DataAvailable();
    if (FPendingBytes.size() == before) break;
  }
}

void TKvSSHClient::ProcessReceivedData() {
  uint8_t* buf = FReceiveBuffer.data();
  if (FProtocolVersion == 1) {
    if (FPacketState == 0) {
      FPacketState = 1;
      SSH2ProcessFirstBlock(buf, FReceived);
    } else {
      SSH2ProcessRest();
    }
    return;
  }
  // SSH-1: a 4-byte length, then 1 to 8 bytes of padding, the packet and
  // its CRC.
  if (FPacketState == 0) {
    FPacketState = 1;
    uint64_t length = LoadBE32(buf);
    uint64_t wanted = length + (8 - length % 8);
    if (wanted >= SSH_RECEIVE_BUFFER_SIZE) {
      Fail(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
      return;
    }
    FReceived = 0;
    FWanted = size_t(wanted);
    return;
  }
  size_t size = FReceived;
  FReceived = 0;
  FPacketState = 0;
  FWanted = 4;
  SSH1ProcessPacket(buf, size);
}

void TKvSSHClient::Close(bool Silent) {
  TKvExclusiveLock lock(GetSharedResource());
  DoDisconnect(Silent, SSHErrorText::ConnectionClosed);
}

void TKvSSHClient::CloseWithError(const std::string& Text) { DoDisconnect(false, Text); }

void TKvSSHClient::Fail(int Code, const std::string& Text) {
  // A failure met after the connection ended (a handler that goes on after
  // closing) is not reported twice.
  if (FPumpState == TPumpState::Closed || FDisconnecting) return;
  SetErrorCode(Code);
  CloseWithError(Text);
}

void TKvSSHClient::DoDisconnect(bool Silent, const std::string& Text) {
  // Once: a second Close, or one from inside OnCloseConnection, does
  // nothing.
  if (FDisconnecting || (FPumpState != TPumpState::Running && !FActive)) return;
  FDisconnecting = true;
  CloseChannelsForDisconnect();
  ReleaseGSSAPIHandles();
  // A DISCONNECT only makes sense once the server has our identification.
  if (!Silent && FIdentificationState == 2 && FPumpState == TPumpState::Running) {
    if (FProtocolVersion == 1)
      SSH2SendDisconnect(SSH_DISCONNECT_BY_APPLICATION, BytesOf(Text));
    else
      SSH1SendDisconnect(Text);
  }
  FPumpState = TPumpState::Closed;
  FWanted = 0;
  FPendingBytes.clear();
  FSendQueue.clear();
  FSendQueueBytes = 0;
  DoCloseConnection();
  FIdentificationState = 0;
  FDisconnecting = false;
}

void TKvSSHClient::DoCloseConnection() {
  // However the connection ends, the pump reads nothing more until Open.
  if (FPumpState == TPumpState::Running) FPumpState = TPumpState::Closed;
  FWanted = 0;
  ReleaseGSSAPIHandles();
  TKvSSHClass::DoCloseConnection();
}

void TKvSSHClient::RenegotiateCiphers() {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FActive || !PumpRunning() || FProtocolVersion != 1) return;
  // One exchange at a time: a re-key asked for while one runs is already
  // served by it.
  if (FKexInProgress || FOwnKexInitSent || FKexSendBlocked || FServerKexInitReceived) return;
  FRekeyRequested = true;
  // Offer what the switches say now, not what the last negotiation cut.
  SortAlgorithms();
  SSH2SendKexInit();
  FOwnKexInitSent = true;
}

void TKvSSHClient::SendGlobalKeepAlive() {
  TKvExclusiveLock lock(GetSharedResource());
  if (FProtocolVersion != 1 || !FActive || !PumpRunning()) return;
  SSH2SendIgnore(ByteArray());
}

void TKvSSHClient::SendIgnoreData(const ByteArray& Data, size_t Start, size_t Count) {
  if (Start >= Data.size()) throw std::out_of_range("SendIgnoreData: start outside the data");
  Count = std::min(Count, Data.size() - Start);
  TKvExclusiveLock lock(GetSharedResource());
  if (FProtocolVersion != 1 || !FActive || !PumpRunning()) return;
  SSH2SendIgnore(ByteArray(Data.begin() + ptrdiff_t(Start), Data.begin() + ptrdiff_t(Start + Count)));
}

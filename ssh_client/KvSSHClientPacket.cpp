// SSH-2 binary packets: the receiving side (first block, rest, checks),
// the dispatch by message number and state, and the send path with its
// queue during a key exchange.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "ssh_client/KvSSHClient.h"

namespace {

constexpr const char* kProtocolError = "Protocol error";

bool IsZlib(int Compression) { return Compression == SSH_CA_ZLIB || Compression == SSH_CA_ZLIB_OPENSSH; }

// RFC 4253, 7.1: what may go out between the own KEXINIT and the own
// NEWKEYS: the generic transport messages but the service ones, and the
// exchange's own. KEXINIT itself is never sent twice.
bool AllowedDuringKex(uint8_t Msg) {
  if (Msg == SSH_MSG_SERVICE_REQUEST || Msg == SSH_MSG_SERVICE_ACCEPT || Msg == SSH_MSG_KEXINIT) return false;
  return Msg >= 1 && Msg <= 49;
}

// What the server may send during the first exchange of a strict key
// exchange: its DISCONNECT, KEXINIT, NEWKEYS and the exchange's messages.
bool StrictKexMessage(uint8_t Msg) {
  return Msg == SSH_MSG_DISCONNECT || Msg == SSH_MSG_KEXINIT || Msg == SSH_MSG_NEWKEYS || (Msg >= 30 && Msg <= 34) ||
         Msg == SSH_MSG_KEXGSS_GROUP;
}

}  // namespace

size_t TKvSSHClient::TKvSSHPacketDirection::MacLength() const {
  if (Mac < 0 || Mac >= SSH_MAC_COUNT) return 0;
  return size_t(SSHMacs[Mac].MacBytes);
}

size_t TKvSSHClient::SSH2FirstBlockSize() const {
  if (!FReceive.Encrypted) return 8;
  if (FReceive.AEAD()) return 4;
  return size_t(std::max(8, FReceive.BlockSize));
}

// ---- Receiving ----

// The packet is assembled in place: its first block stays at the start of
// the receive buffer and the rest (MAC or tag included) is read behind it,
// so that checking it is one pass over contiguous bytes and nothing moves.
void TKvSSHClient::SSH2ProcessFirstBlock(uint8_t* Block, size_t Size) {
  if (FReceive.Encrypted && !DecryptPacket(Block, Size)) {
    Fail(SSH_ERROR_MAC_ERROR, SSHErrorText::InvalidMAC);
    return;
  }
  const uint64_t packetLength = LoadBE32(Block);
  FReceived = Size;
  // The packet must hold its padding-length byte and what the first block
  // already brought, and stay within the buffer.
  if (packetLength < 1 || packetLength + 4 < Size) {
    Fail(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
    return;
  }
  uint64_t wanted = packetLength + 4 - Size;
  if (FReceive.Encrypted) wanted += FReceive.MacLength();
  if (wanted >= SSH_RECEIVE_BUFFER_SIZE) {
    Fail(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
    return;
  }
  // RFC 4253, 6: whole blocks of the cipher (at least 8 bytes), also in
  // the clear and with stream ciphers; an AEAD cipher leaves the length
  // field out of the count.
  const uint64_t block = uint64_t(std::max(8, FReceive.Encrypted ? FReceive.BlockSize : 0));
  if ((FReceive.Encrypted && FReceive.AEAD() ? packetLength : packetLength + 4) % block != 0) {
    Fail(SSH_ERROR_INVALID_PACKET_SIZE, SSHErrorText::InvalidPacketSize);
    return;
  }
  FWanted = size_t(wanted);
  // The whole packet came in the first block: no second read.
  if (FWanted == 0) SSH2ProcessRest();
}

void TKvSSHClient::SSH2ProcessRest() {
  uint8_t* buf = FReceiveBuffer.data();
  size_t clear = FReceived;  // length field, padding length, payload, padding
  if (FReceive.Encrypted) {
    const size_t mac = FReceive.MacLength();
    if (FReceived < mac + 5 || !DecryptAndVerifyPacket(buf, FReceived)) {
      Fail(SSH_ERROR_MAC_ERROR, SSHErrorText::InvalidMAC);
      return;
    }
    clear = FReceived - mac;
  }
  if (clear < 5) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  FPaddingLength = buf[4];
  // At least four bytes of padding (RFC 4253, 6).
  if (FPaddingLength < 4 || FPaddingLength + 5 > clear) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  SSH2ProcessPacket(buf + 5, ptrdiff_t(clear - 5 - FPaddingLength));
  if (!PumpRunning()) return;
  FReceived = 0;
  FPacketState = 0;
  FWanted = SSH2FirstBlockSize();
}

void TKvSSHClient::SSH2ProcessPacket(const uint8_t* Payload, ptrdiff_t Length) {
  if (Length < 0) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  const uint8_t* p = Payload;
  size_t n = size_t(Length);
  if (IsZlib(FReceive.Compression) && FReceive.Encrypted && FReceive.Compressing) {
    const ByteArray* inflated = nullptr;
    try {
      inflated = &DecompressPayload(p, n);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception& e) {
      Fail(SSH_ERROR_COMPRESSION_ERROR, e.what());
      return;
    }
    if (inflated->size() > SSH_RECEIVE_BUFFER_SIZE) {
      Fail(SSH_ERROR_COMPRESSION_ERROR, "Decompressed payload too large");
      return;
    }
    p = inflated->data();
    n = inflated->size();
  }
  if (n < 1) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
    return;
  }
  // Every handler reads through the bounded readers: a field that runs past
  // the message is "Invalid packet". Programming errors and exhausted memory
  // pass on to the caller.
  try {
    SSH2Dispatch(p, n);
  } catch (const EKvSSHSilentException&) {
  } catch (const EKvSSHError&) {
    Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::logic_error&) {
    throw;
  } catch (const std::exception&) {
    Fail(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
  }
  // A strict key exchange numbers the packets afresh after each NEWKEYS.
  if (FResetReceiveSequence) {
    FResetReceiveSequence = false;
    FReceive.Sequence = 0;
  } else {
    ++FReceive.Sequence;
  }
}

void TKvSSHClient::SSH2Dispatch(const uint8_t* Payload, size_t Length) {
  const uint8_t msg = Payload[0];
  auto protocolError = [this] { Fail(SSH_ERROR_PROTOCOL_ERROR, kProtocolError); };
  // Kex messages belong to the exchange that runs, and only until the
  // client's NEWKEYS.
  const bool kexRunning = FServerKexInitReceived && FOwnKexInitSent && !FOwnNewKeysSent;
  const int kex = FKexIndex;
  const bool gss = kex >= SSH_KEX_GSS_GEX_SHA1 && kex <= SSH_KEX_GSS_GROUP14_SHA1;
  const bool gex = kex == SSH_KEX_DH_GEX_SHA1 || kex == SSH_KEX_DH_GEX_SHA256;
  const bool rsa = kex == SSH_KEX_RSA1024_SHA1 || kex == SSH_KEX_RSA2048_SHA256;

  // The first exchange of a strict key exchange takes nothing but its own
  // messages: an IGNORE or DEBUG that a man in the middle slipped in to
  // shift the sequence numbers ends the session.
  if (FStrictKex && !FEncryptionActive && !StrictKexMessage(msg)) return protocolError();

  switch (msg) {
    case SSH_MSG_DISCONNECT:
      SSH2ParseDisconnect(Payload, Length);
      return;
    case SSH_MSG_IGNORE:
    case SSH_MSG_UNIMPLEMENTED:
      return;
    case SSH_MSG_DEBUG:
      SSH2ParseDebug(Payload, Length);
      return;
    case SSH_MSG_SERVICE_ACCEPT:
      // Only the answer to our own SERVICE_REQUEST counts.
      if (!FServiceRequestOutstanding) return;
      FServiceRequestOutstanding = false;
      FServiceAccepted = true;
      SSH2ParseServiceAccept(Payload, Length);
      return;
    case SSH_MSG_KEXINIT:
      SSH2ParseKexInit(Payload, Length);
      return;
    case SSH_MSG_NEWKEYS:
      // Only after this exchange produced keys and the client sent its own.
      if (!FServerKexInitReceived || !FOwnNewKeysSent) return protocolError();
      SSH2ParseNewKeys(Payload, Length);
      if (!PumpRunning()) return;
      FResetReceiveSequence = FStrictKex;
      FServerKexInitReceived = false;
      FOwnNewKeysSent = false;
      FKexInProgress = false;
      FRekeyRequested = false;
      return;
    default:
      break;
  }

  if (msg >= 30 && msg <= 49) {
    bool known = (msg >= 30 && msg <= 34) || msg == SSH_MSG_KEXGSS_GROUP;
    if (!known) return SSH2SendUnimplemented(FReceive.Sequence);
    if (!kexRunning) return protocolError();
    switch (msg) {
      case 30:
        if (rsa) return SSH2ParseKexRSAPubKey(Payload, Length);
        break;
      case 31:
        if (gss) return SSH2ParseKexGSSContinue(Payload, Length);
        if (kex == SSH_KEX_DH_GROUP1_SHA1 || kex == SSH_KEX_DH_GROUP14_SHA1) return SSH2ParseKexDHReply(Payload, Length);
        if (gex) return SSH2ParseKexDHGexGroup(Payload, Length);
        if (kex >= SSH_KEX_ECDH_FIRST && kex <= SSH_KEX_ECDH_LAST) return SSH2ParseKexECDHReply(Payload, Length);
        if (kex == SSH_KEX_CURVE25519_LIBSSH) return SSH2ParseKexCurve25519Reply(Payload, Length);
        break;
      case 32:
        if (gss) return SSH2ParseKexGSSComplete(Payload, Length);
        if (rsa) return SSH2ParseKexRSADone(Payload, Length);
        break;
      case 33:
        if (gss) return SSH2ParseKexGSSHostKey(Payload, Length);
        if (gex) return SSH2ParseKexDHGexReply(Payload, Length);
        break;
      case 34:
        if (gss) return SSH2ParseKexGSSError(Payload, Length);
        break;
      case SSH_MSG_KEXGSS_GROUP:
        if (kex == SSH_KEX_GSS_GEX_SHA1) return SSH2ParseKexGSSGroup(Payload, Length);
        break;
    }
    // A message of another exchange family, or one the client sends.
    return protocolError();
  }

  // RFC 4253, 7.1: before the first NEWKEYS only transport messages count;
  // an authentication or connection message there is no reply to queue.
  if (!FEncryptionActive && msg >= 50 && msg <= 127) return protocolError();

  if (msg >= 50 && msg <= 79) {
    // Once authenticated, late authentication messages are ignored.
    if (FAuthenticated) return;
    const bool outstanding = FEncryptionActive && FUserAuthRequestOutstanding;
    switch (msg) {
      case SSH_MSG_USERAUTH_FAILURE:
        if (!outstanding) return protocolError();
        FUserAuthRequestOutstanding = false;
        return SSH2ParseUserAuthFailure(Payload, Length);
      case SSH_MSG_USERAUTH_SUCCESS:
        if (!outstanding) return protocolError();
        FUserAuthRequestOutstanding = false;
        return SSH2ParseUserAuthSuccess(Payload, Length);
      case SSH_MSG_USERAUTH_BANNER:
        // RFC 4252, 5.4: any time after the service started.
        if (!outstanding && !(FEncryptionActive && FServiceAccepted)) return protocolError();
        return SSH2ParseUserAuthBanner(Payload, Length);
      case 60:
        if (!outstanding) return protocolError();
        switch (FCurrentAuthType) {
          case SSH_AUTH_PUBLICKEY:
          case SSH_AUTH_PUBLICKEY_AGENT:
            return SSH2ParseUserAuthPKOK(Payload, Length);
          case SSH_AUTH_KEYBOARD:
            return SSH2ParseKeyboardInfoRequest(Payload, Length);
          case SSH_AUTH_PASSWORD:
            return SSH2ParsePasswordChangeRequest(Payload, Length);
          case SSH_AUTH_GSSAPI_WITH_MIC:
            return SSH2ParseGSSAPIResponse(Payload, Length);
          default:
            return;
        }
      case SSH_MSG_USERAUTH_GSSAPI_TOKEN:
        if (!outstanding) return protocolError();
        return SSH2ParseGSSAPIToken(Payload, Length);
      case SSH_MSG_USERAUTH_GSSAPI_ERROR:
        if (!outstanding) return protocolError();
        return SSH2ParseGSSAPIError(Payload, Length);
      case SSH_MSG_USERAUTH_GSSAPI_ERRTOK:
        if (!outstanding) return protocolError();
        return SSH2ParseGSSAPIErrTok(Payload, Length);
      default:
        return;
    }
  }

  switch (msg) {
    case SSH_MSG_GLOBAL_REQUEST: return SSH2ParseGlobalRequest(Payload, Length);
    case SSH_MSG_REQUEST_SUCCESS: return SSH2ParseRequestSuccess(Payload, Length);
    case SSH_MSG_REQUEST_FAILURE: return SSH2ParseRequestFailure(Payload, Length);
    case SSH_MSG_CHANNEL_OPEN: return SSH2ParseChannelOpen(Payload, Length);
    case SSH_MSG_CHANNEL_OPEN_CONFIRMATION: return SSH2ParseChannelOpenConfirmation(Payload, Length);
    case SSH_MSG_CHANNEL_OPEN_FAILURE: return SSH2ParseChannelOpenFailure(Payload, Length);
    case SSH_MSG_CHANNEL_WINDOW_ADJUST: return SSH2ParseChannelWindowAdjust(Payload, Length);
    case SSH_MSG_CHANNEL_DATA: return SSH2ParseChannelData(Payload, Length);
    case SSH_MSG_CHANNEL_EXTENDED_DATA: return SSH2ParseChannelExtendedData(Payload, Length);
    case SSH_MSG_CHANNEL_EOF: return SSH2ParseChannelEOF(Payload, Length);
    case SSH_MSG_CHANNEL_CLOSE: return SSH2ParseChannelClose(Payload, Length);
    case SSH_MSG_CHANNEL_REQUEST: return SSH2ParseChannelRequest(Payload, Length);
    case SSH_MSG_CHANNEL_SUCCESS: return SSH2ParseChannelSuccess(Payload, Length);
    case SSH_MSG_CHANNEL_FAILURE: return SSH2ParseChannelFailure(Payload, Length);
    default: break;
  }
  if ((msg >= 83 && msg <= 89) || (msg >= 101 && msg <= 127)) return;  // connection-protocol numbers we do not use
  // RFC 4253, 11.4: anything else is unrecognised.
  SSH2SendUnimplemented(FReceive.Sequence);
}

void TKvSSHClient::SSH2ParseDisconnect(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  uint32_t reason = r.UInt32();
  ByteArray description = r.String();
  r.String();  // language tag
  try {
    FServerDisconnectText = WireToText(description);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A text the local charset cannot hold is kept as it came.
    FServerDisconnectText = StringOf(description);
  }
  NotifyChannelsDisconnected();
  SetErrorCode(DisconnectReasonToError(reason));
  // The server has gone: nothing is sent back.
  FPumpState = TPumpState::Closed;
  FPendingBytes.clear();
  FSendQueue.clear();
  FSendQueueBytes = 0;
  FIdentificationState = 0;
  DoCloseConnection();
}

void TKvSSHClient::SSH2ParseDebug(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  r.Boolean();  // always_display
  ByteArray message = r.LongString(uint32_t(Length));
  DoDebugData(message.data(), int(message.size()));
}

// ---- Sending ----

void TKvSSHClient::SSH2SendMessage(const ByteArray& Payload) {
  if (Payload.empty() || Payload.size() > MaxSendPayload) {
    Fail(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
    return;
  }
  std::memcpy(FSendBuffer.data() + 5, Payload.data(), Payload.size());
  SSH2SendPacket(Payload.size());
}

void TKvSSHClient::SSH2SendPacket(size_t Length) {
  // Nothing goes out on a connection that has ended (the DISCONNECT of
  // the closing itself excepted).
  if (FPumpState != TPumpState::Running) return;
  if (Length < 1 || Length > MaxSendPayload) {
    Fail(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
    return;
  }
  uint8_t* buf = FSendBuffer.data();
  const uint8_t msg = buf[5];
  if (FKexSendBlocked) {
    if (msg == SSH_MSG_KEXINIT) return;  // one KEXINIT per exchange
    if (!AllowedDuringKex(msg)) {
      // Sent after the NEWKEYS, in order, under the new keys. A server that
      // keeps asking during the exchange cannot grow it without end.
      if (FSendQueueBytes + Length > MaxSendQueueBytes || FSendQueue.size() >= MaxSendQueueEntries) {
        Fail(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
        return;
      }
      FSendQueue.emplace_back(buf + 5, buf + 5 + Length);
      FSendQueueBytes += Length;
      return;
    }
  }
  FLastSentMessage = msg;
  size_t length = Length;
  if (IsZlib(FSend.Compression) && FSend.Encrypted && FSend.Compressing) {
    size_t compressed = 0;
    try {
      // The packet is built in the send buffer: never past what it frames.
      compressed = CompressPayload(buf + 5, length, MaxSendPayload);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception& e) {
      Fail(SSH_ERROR_COMPRESSION_ERROR, e.what());
      return;
    }
    if (compressed == 0 || compressed > MaxSendPayload) {
      Fail(SSH_ERROR_COMPRESSION_ERROR, "Compressed payload too large");
      return;
    }
    length = compressed;
  }
  const size_t block = size_t(std::max(8, FSend.BlockSize));
  size_t padding = (FSend.Encrypted && FSend.AEAD()) ? block - ((length + 1) % block) : block - ((length + 5) % block);
  if (padding < 4) padding += block;
  const size_t total = 5 + length + padding;
  StoreBE32(buf, uint32_t(length + padding + 1));
  buf[4] = uint8_t(padding);
  if (FSend.Encrypted) {
    // Random padding from a pool drawn in large pieces: one generator call
    // per packet would cost more than framing itself.
    if (FPaddingPoolPos + padding > FPaddingPool.size()) {
      FPaddingPool.resize(kPaddingPoolSize);
      KvRandomBytes(FPaddingPool.data(), FPaddingPool.size());
      FPaddingPoolPos = 0;
    }
    std::memcpy(buf + 5 + length, FPaddingPool.data() + FPaddingPoolPos, padding);
    FPaddingPoolPos += padding;
  } else {
    std::memset(buf + 5 + length, 0, padding);
  }
  size_t sendSize = total;
  if (FSend.Encrypted) {
    // The MAC or tag goes right behind the packet (the buffer keeps room
    // for the largest).
    if (total + FSend.MacLength() > FSendBuffer.size()) {
      Fail(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
      return;
    }
    size_t mac = 0;
    try {
      mac = EncryptPacket(buf, total, buf + total);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception&) {
      // Nothing protected can go out any more, not even a DISCONNECT.
      SetErrorCode(SSH_ERROR_INTERNAL_ERROR);
      DoDisconnect(true, "");
      return;
    }
    sendSize += mac;
  } else if (FObfuscationActive) {
    ObfuscateOutgoing(buf, total);
  }
  ++FSend.Sequence;
  DoSend(buf, int(sendSize));

  switch (msg) {
    case SSH_MSG_KEXINIT:
      FKexSendBlocked = true;
      break;
    case SSH_MSG_NEWKEYS:
      if (!FKexSendBlocked) break;
      // RFC 4253, 7.3: the client's keys change right after its NEWKEYS.
      FOwnNewKeysSent = true;
      FOwnKexInitSent = false;
      if (FStrictKex) FSend.Sequence = 0;
      SwitchSendKeys();
      FKexSendBlocked = false;
      if (PumpRunning()) {
        std::vector<ByteArray> queue = std::move(FSendQueue);
        FSendQueue.clear();
        FSendQueueBytes = 0;
        for (const auto& payload : queue) {
          if (!PumpRunning()) break;
          SSH2SendMessage(payload);
        }
      }
      break;
    case SSH_MSG_SERVICE_REQUEST:
      FServiceRequestOutstanding = true;
      break;
    case SSH_MSG_USERAUTH_REQUEST:
      FUserAuthRequestOutstanding = true;
      break;
    default:
      break;
  }
}

void TKvSSHClient::SSH2SendDisconnect(uint32_t Reason, const ByteArray& Description) {
  TKvSSHWriter w(SSH_MSG_DISCONNECT);
  w.UInt32(Reason);
  // A long text is cut rather than the DISCONNECT lost.
  w.String(Description.data(), std::min<size_t>(Description.size(), 1024));
  w.String("");
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2SendIgnore(const ByteArray& Data) {
  TKvSSHWriter w(SSH_MSG_IGNORE);
  w.String(Data.data(), std::min<size_t>(Data.size(), MaxSendPayload - 5));
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2SendUnimplemented(uint32_t SequenceNumber) {
  TKvSSHWriter w(SSH_MSG_UNIMPLEMENTED);
  w.UInt32(SequenceNumber);
  SSH2SendMessage(w);
}

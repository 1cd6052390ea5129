// Requests on top of channels and on the connection: the session start of
// a shell tunnel ("pty-req", "env", "shell" and their replies), the requests
// the client sends on an open channel, the server's channel requests and
// global requests, and the channels the server asks to open.
#include <algorithm>

#include "ssh_client/KvSSH1Session.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHTunnels.h"

namespace {

constexpr uint32_t kOpenAdministrativelyProhibited = 1;  // RFC 4254, 5.1
constexpr uint32_t kSessionWindow = 32768;
const ByteArray kPingMocana = BytesOf("ping-mocana-com");

}  // namespace

// ---- Senders ----

void TKvSSHClient::SSH2SendChannelRequest(uint32_t RemoteChannel, const ByteArray& Type, bool WantReply,
                                          const ByteArray& Fields) {
  TKvSSHWriter w(SSH_MSG_CHANNEL_REQUEST);
  w.UInt32(RemoteChannel).String(Type).Boolean(WantReply).Raw(Fields);
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2SendChannelReply(uint8_t Message, uint32_t RemoteChannel) {
  TKvSSHWriter w(Message);
  w.UInt32(RemoteChannel);
  SSH2SendMessage(w);
}

void TKvSSHClient::SSH2SendPtyRequest(TKvSSHTunnelConnection* Channel) {
  auto* shell = dynamic_cast<TKvShellSSHTunnel*>(Channel->Tunnel());
  const TKvTerminalInfo* info = shell ? shell->TerminalInfo() : nullptr;
  TKvSSHWriter f;
  if (info) {
    f.String(info->TerminalType()).UInt32(uint32_t(info->Cols())).UInt32(uint32_t(info->Rows()));
    f.UInt32(uint32_t(info->Width())).UInt32(uint32_t(info->Height()));
  } else {
    f.String("vt100").UInt32(80).UInt32(24).UInt32(0).UInt32(0);
  }
  f.String(EncodeTerminalModes(info));
  SSH2SendChannelRequest(Channel->RemoteChannel(), SSHStr::PtyReq, true, f.Data());
}

void TKvSSHClient::SendEnvironment(uint32_t RemoteChannel, const std::vector<std::string>& Environment) {
  auto nameOf = [](const std::string& Line) { return Line.substr(0, Line.find('=')); };
  for (const std::string& line : Environment) {
    std::string name = nameOf(line);
    if (name.empty()) continue;
    // The value stored for that name: the first line that names it.
    std::string value;
    for (const std::string& l : Environment)
      if (nameOf(l) == name) {
        size_t eq = l.find('=');
        value = eq == std::string::npos ? std::string() : l.substr(eq + 1);
        break;
      }
    TKvSSHWriter f;
    try {
      f.String(TextToWire(name)).String(TextToWire(value));
    } catch (const EKvCharsetError&) {
      continue;  // not sent altered
    }
    SSH2SendChannelRequest(RemoteChannel, SSHStr::Env, false, f.Data());
    if (!PumpRunning()) return;
  }
}

// ---- Session start ----

void TKvSSHClient::StartShellSession(TKvSSHTunnelConnection* Channel) {
  auto* shell = dynamic_cast<TKvShellSSHTunnel*>(Channel->Tunnel());
  if (!shell) return;
  Channel->SetLocalWindow(int32_t(kSessionWindow));
  if (shell->RequestTerminal()) {
    Channel->SetRequestState(SSH_CHANNEL_REQUEST_PTY);
    SSH2SendPtyRequest(Channel);
    return;
  }
  SendEnvironment(Channel->RemoteChannel(), shell->Environment());
  if (!PumpRunning()) return;
  Channel->SetRequestState(SSH_CHANNEL_REQUEST_SHELL);
  SSH2SendChannelRequest(Channel->RemoteChannel(), SSHStr::Shell, true);
}

void TKvSSHClient::SSH2ParseChannelSuccess(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  if (TKvSSHTunnelConnection* c = OpenChannelOf(r)) ChannelRequestAnswered(c, true);
}

void TKvSSHClient::SSH2ParseChannelFailure(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  if (TKvSSHTunnelConnection* c = OpenChannelOf(r)) ChannelRequestAnswered(c, false);
}

void TKvSSHClient::ChannelRequestAnswered(TKvSSHTunnelConnection* Channel, bool Success) {
  // A channel closed meanwhile takes no further requests.
  if (Channel->CloseSent() || Channel->CloseReceived()) return;
  TKvSSHChannelUse use(Channel);
  const uint32_t remote = Channel->RemoteChannel();
  if (Channel->RequestState() == SSH_CHANNEL_REQUEST_PTY) {
    // Without a terminal the shell comes anyway, without the environment.
    if (Success)
      if (auto* shell = dynamic_cast<TKvShellSSHTunnel*>(Channel->Tunnel())) SendEnvironment(remote, shell->Environment());
    if (!PumpRunning() || use.Dropped()) return;
    Channel->SetRequestState(SSH_CHANNEL_REQUEST_SHELL);
    SSH2SendChannelRequest(remote, SSHStr::Shell, true);
    if (!Success && !PumpRunning()) return;
    OpenTunnelsFrom(FState.NextTunnelIndex + 1);
  } else if (Channel->RequestState() == SSH_CHANNEL_REQUEST_SHELL) {
    TKvCustomSSHTunnel* tunnel = Channel->Tunnel();
    if (Success) {
      if (tunnel) tunnel->DoOpen(Channel);
    } else {
      void* data = Channel->Data();
      Channel->CloseOut(false);
      if (!PumpRunning()) return;
      DoTunnelError(tunnel, SSH_TUNNEL_ERROR_SHELL_REFUSED, data);
      return;
    }
    if (!PumpRunning()) return;
    OpenTunnelsFrom(FState.NextTunnelIndex + 1);
  }
}

// ---- Requests the client sends on an open channel ----

void TKvSSHClient::SendWindowChange(uint32_t RemoteChannel, int Cols, int Rows, int Width, int Height) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FActive || !PumpRunning()) return;
  if (!FState.IsSSH2()) return FSSH1->SendWindowChange(Cols, Rows, Width, Height);
  TKvSSHTunnelConnection* c = FindChannelByRemote(RemoteChannel);
  if (!c || c->CloseSent() || c->CloseReceived()) return;
  TKvSSHWriter f;
  f.UInt32(uint32_t(Cols)).UInt32(uint32_t(Rows)).UInt32(uint32_t(Width)).UInt32(uint32_t(Height));
  SSH2SendChannelRequest(RemoteChannel, SSHStr::WindowChange, false, f.Data());
}

void TKvSSHClient::SendSignal(uint32_t RemoteChannel, const std::string& Signal) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FState.IsSSH2() || !FActive || !PumpRunning()) return;
  TKvSSHTunnelConnection* c = FindChannelByRemote(RemoteChannel);
  if (!c || c->CloseSent() || c->CloseReceived()) return;
  TKvSSHWriter f;
  f.String(Signal);
  SSH2SendChannelRequest(RemoteChannel, SSHStr::Signal, false, f.Data());
}

void TKvSSHClient::SendChannelKeepAlive(TKvSSHTunnelConnection* Channel) {
  TKvExclusiveLock lock(GetSharedResource());
  if (!FState.IsSSH2() || !FActive || !PumpRunning()) return;
  auto usable = [](const TKvSSHTunnelConnection* c) { return c->Confirmed() && !c->CloseSent() && !c->CloseReceived(); };
  TKvSSHTunnelConnection* c = nullptr;
  if (Channel) {
    if (std::find(FChannels.begin(), FChannels.end(), Channel) != FChannels.end() && usable(Channel)) c = Channel;
  } else {
    for (TKvSSHTunnelConnection* x : FChannels)
      if (usable(x)) {
        c = x;
        break;
      }
  }
  if (c) SSH2SendChannelRequest(c->RemoteChannel(), SSHStr::KeepAliveOpenSSH, false);
}

// ---- The server's requests ----

void TKvSSHClient::SSH2ParseChannelRequest(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  TKvSSHTunnelConnection* c = FindOpenChannel(r.UInt32());
  ByteArray type = r.String();
  bool wantReply = r.Boolean();
  // A request for a channel the client does not have, answered or not.
  if (!c) {
    Fail(SSH_ERROR_PROTOCOL_ERROR, SSHErrorText::InvalidPacket);
    return;
  }
  bool accepted = true;
  if (type == SSHStr::ExitStatus) {
    if (wantReply) {
      Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
      return;
    }
    uint32_t status = r.UInt32();
    c->SetExitStatus(int(status));
    c->SetCloseType(SSH_CLOSE_NORMAL);
  } else if (type == SSHStr::ExitSignal) {
    if (wantReply) {
      Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
      return;
    }
    ByteArray signal = r.String();
    r.Boolean();  // core dumped
    ByteArray message;
    try {
      message = r.String();
    } catch (const EKvSSHError&) {
      message.clear();  // taken as empty
    }
    std::string text;
    try {
      text = WireToText(message);
    } catch (const EKvCharsetError&) {
      text = StringOf(message);
    }
    c->SetExitStatus(0);
    c->SetExitSignal(StringOf(signal));
    c->SetExitMessage(text);
    c->SetCloseType(SSH_CLOSE_SIGNAL);
  } else {
    accepted = false;  // "keepalive@openssh.com" and anything else
  }
  if (!wantReply) return;
  SSH2SendChannelReply(accepted ? SSH_MSG_CHANNEL_SUCCESS : SSH_MSG_CHANNEL_FAILURE, c->RemoteChannel());
}

void TKvSSHClient::SSH2ParseGlobalRequest(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  ByteArray name = r.String();
  bool wantReply = r.Boolean();
  // What follows depends on the request; the client asks nothing of it,
  // so a shape it does not know is no error.
  if (!wantReply) return;
  SSH2SendMessage(TKvSSHWriter(name == kPingMocana ? SSH_MSG_REQUEST_SUCCESS : SSH_MSG_REQUEST_FAILURE));
}


void TKvSSHClient::SSH2ParseChannelOpen(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r(Payload + 1, Length - 1);
  ByteArray type = r.String();
  uint32_t sender = r.UInt32();
  r.UInt32();  // initial window
  r.UInt32();  // maximum packet
  if (type == SSHStr::ForwardedTcpip) {
    r.String();  // connected address
    r.UInt32();  // connected port
    r.String();  // originator address
  } else if (type == SSHStr::X11) {
    r.String();  // originator address
    r.UInt32();  // originator port
    // No X11 forwarding was ever asked for.
    Fail(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
    return;
  }
  // No tunnel of this client accepts channels the server opens.
  TKvSSHWriter w(SSH_MSG_CHANNEL_OPEN_FAILURE);
  w.UInt32(sender).UInt32(kOpenAdministrativelyProhibited).String(SSHErrorText::ChannelRefused).String("");
  SSH2SendMessage(w);
}

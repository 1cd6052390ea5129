// The channel table's SSH-2 requests: the session start of a shell tunnel
// ("pty-req", "env", "shell" and their replies), the requests the client
// sends on an open channel, the server's channel requests, and the channels
// the server asks to open.
#include "platform/KvCharset.h"
#include "ssh_client/KvSSHChannelTable.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHTunnels.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

constexpr uint32_t kOpenAdministrativelyProhibited = 1;  // RFC 4254, 5.1
constexpr uint32_t kSessionWindow = 32768;

bool Usable(const TKvSSHTunnelConnection* C) { return C->Confirmed() && !C->CloseSent() && !C->CloseReceived(); }

}  // namespace

// ---- Senders ----

void TKvSSHChannelTable::SendRequest(uint32_t RemoteChannel, const ByteArray& Type, bool WantReply,
                                     const ByteArray& Fields) {
  TKvSSHWriter w(SSH_MSG_CHANNEL_REQUEST);
  w.UInt32(RemoteChannel).String(Type).Boolean(WantReply).Raw(Fields);
  FContext.SendChannelMessage(w);
}

void TKvSSHChannelTable::SendPtyRequest(TKvSSHTunnelConnection* Channel) {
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
  SendRequest(Channel->RemoteChannel(), SSHStr::PtyReq, true, f.Data());
}

void TKvSSHChannelTable::SendEnvironment(uint32_t RemoteChannel, const std::vector<std::string>& Environment) {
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
      f.String(FContext.ChannelTextToWire(name)).String(FContext.ChannelTextToWire(value));
    } catch (const EKvCharsetError&) {
      continue;  // not sent altered
    }
    SendRequest(RemoteChannel, SSHStr::Env, false, f.Data());
    if (!Running()) return;
  }
}

// ---- Session start ----

void TKvSSHChannelTable::StartShellSession(TKvSSHTunnelConnection* Channel) {
  auto* shell = dynamic_cast<TKvShellSSHTunnel*>(Channel->Tunnel());
  if (!shell) return;
  Channel->SetLocalWindow(int32_t(kSessionWindow));
  if (shell->RequestTerminal()) {
    Channel->SetRequestState(SSH_CHANNEL_REQUEST_PTY);
    SendPtyRequest(Channel);
    return;
  }
  SendEnvironment(Channel->RemoteChannel(), shell->Environment());
  if (!Running()) return;
  Channel->SetRequestState(SSH_CHANNEL_REQUEST_SHELL);
  SendRequest(Channel->RemoteChannel(), SSHStr::Shell, true);
}

void TKvSSHChannelTable::OnRequestAnswer(TKvSSHReader& R, bool Success) {
  if (TKvSSHTunnelConnection* c = OpenChannelOf(R)) RequestAnswered(c, Success);
}

void TKvSSHChannelTable::RequestAnswered(TKvSSHTunnelConnection* Channel, bool Success) {
  // A channel closed meanwhile takes no further requests.
  if (Channel->CloseSent() || Channel->CloseReceived()) return;
  TKvSSHChannelUse use(Channel);
  const uint32_t remote = Channel->RemoteChannel();
  if (Channel->RequestState() == SSH_CHANNEL_REQUEST_PTY) {
    // Without a terminal the shell comes anyway, without the environment.
    if (Success)
      if (auto* shell = dynamic_cast<TKvShellSSHTunnel*>(Channel->Tunnel())) SendEnvironment(remote, shell->Environment());
    if (!Running() || use.Dropped()) return;
    Channel->SetRequestState(SSH_CHANNEL_REQUEST_SHELL);
    SendRequest(remote, SSHStr::Shell, true);
    if (!Success && !Running()) return;
    OpenTunnelsFrom(FNextTunnelIndex + 1);
  } else if (Channel->RequestState() == SSH_CHANNEL_REQUEST_SHELL) {
    TKvCustomSSHTunnel* tunnel = Channel->Tunnel();
    if (Success) {
      if (tunnel) tunnel->DoOpen(Channel);
    } else {
      void* data = Channel->Data();
      Channel->CloseOut(false);
      if (!Running()) return;
      FContext.ChannelTunnelError(tunnel, SSH_TUNNEL_ERROR_SHELL_REFUSED, data);
      return;
    }
    if (!Running()) return;
    OpenTunnelsFrom(FNextTunnelIndex + 1);
  }
}

// ---- Requests the client sends on an open channel ----

void TKvSSHChannelTable::SendWindowChange(uint32_t RemoteChannel, int Cols, int Rows, int Width, int Height) {
  TKvSSHTunnelConnection* c = FindByRemote(RemoteChannel);
  if (!c || c->CloseSent() || c->CloseReceived()) return;
  TKvSSHWriter f;
  f.UInt32(uint32_t(Cols)).UInt32(uint32_t(Rows)).UInt32(uint32_t(Width)).UInt32(uint32_t(Height));
  SendRequest(RemoteChannel, SSHStr::WindowChange, false, f.Data());
}

void TKvSSHChannelTable::SendSignal(uint32_t RemoteChannel, const std::string& Signal) {
  TKvSSHTunnelConnection* c = FindByRemote(RemoteChannel);
  if (!c || c->CloseSent() || c->CloseReceived()) return;
  TKvSSHWriter f;
  f.String(Signal);
  SendRequest(RemoteChannel, SSHStr::Signal, false, f.Data());
}

void TKvSSHChannelTable::SendKeepAlive(TKvSSHTunnelConnection* Channel) {
  TKvSSHTunnelConnection* c = nullptr;
  if (Channel) {
    // The caller's pointer may name a channel gone already: known by
    // address before it is read.
    if (Listed(Channel) && Usable(Channel)) c = Channel;
  } else {
    for (TKvSSHTunnelConnection* x : FList)
      if (Usable(x)) {
        c = x;
        break;
      }
  }
  if (c) SendRequest(c->RemoteChannel(), SSHStr::KeepAliveOpenSSH, false);
}

// ---- The server's requests ----

void TKvSSHChannelTable::OnRequest(TKvSSHReader& R) {
  TKvSSHTunnelConnection* c = FindOpen(R.UInt32());
  ByteArray type = R.String();
  bool wantReply = R.Boolean();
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
    uint32_t status = R.UInt32();
    c->SetExitStatus(int(status));
    c->SetCloseType(SSH_CLOSE_NORMAL);
  } else if (type == SSHStr::ExitSignal) {
    if (wantReply) {
      Fail(SSH_ERROR_INVALID_PACKET, SSHErrorText::InvalidPacket);
      return;
    }
    ByteArray signal = R.String();
    R.Boolean();  // core dumped
    ByteArray message;
    try {
      message = R.String();
    } catch (const EKvSSHError&) {
      message.clear();  // taken as empty
    }
    std::string text;
    try {
      text = FContext.ChannelWireToText(message);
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
  FContext.SendChannelMessage(
      TKvSSHWriter(accepted ? SSH_MSG_CHANNEL_SUCCESS : SSH_MSG_CHANNEL_FAILURE).UInt32(c->RemoteChannel()));
}

void TKvSSHChannelTable::OnServerOpen(TKvSSHReader& R) {
  ByteArray type = R.String();
  uint32_t sender = R.UInt32();
  R.UInt32();  // initial window
  R.UInt32();  // maximum packet
  if (type == SSHStr::ForwardedTcpip) {
    R.String();  // connected address
    R.UInt32();  // connected port
    R.String();  // originator address
  } else if (type == SSHStr::X11) {
    R.String();  // originator address
    R.UInt32();  // originator port
    // No X11 forwarding was ever asked for.
    Fail(SSH_ERROR_INTERNAL_ERROR, SSHErrorText::InternalError);
    return;
  }
  // No tunnel of this client accepts channels the server opens.
  TKvSSHWriter w(SSH_MSG_CHANNEL_OPEN_FAILURE);
  w.UInt32(sender).UInt32(kOpenAdministrativelyProhibited).String(SSHErrorText::ChannelRefused).String("");
  FContext.SendChannelMessage(w);
}

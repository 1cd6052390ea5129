// Tunnels and the tunnel list: membership, removal notices, the open
// request with its checks, and the shell tunnel's terminal.
#include "ssh_client/KvSSHTunnels.h"

#include <algorithm>

#include "ssh_client/KvSSHClient.h"

// ---- TKvCustomSSHTunnel ----

TKvCustomSSHTunnel::TKvCustomSSHTunnel(TKvComponent* AOwner) : TKvComponent(AOwner) {}

TKvCustomSSHTunnel::~TKvCustomSSHTunnel() {
  // Leaving the list first means the list no longer points at this tunnel while its channels
  // close.
  SetTunnelList(nullptr);
  // The client owns the channels and the server may still send to them:
  // close each one properly and leave it to the client, which frees it at
  // the server's CLOSE.
  while (!FConnections.empty()) {
    TKvSSHTunnelConnection* channel = FConnections.front();
    if (TKvSSHClient* client = channel->Client()) {
      TKvExclusiveLock lock(client->GetSharedResource());
      {
        // ForgetTunnel runs only when the use guard does not report the channel dropped, so the
        // channel is not told about a tunnel it no longer holds.
        TKvSSHChannelUse use(channel);
        channel->Close(false);
        if (!use.Dropped()) channel->ForgetTunnel();
      }
      RemoveConnection(channel);
    } else {
      RemoveConnection(channel);
      // Without a client nobody else owns the channel, so it is unlinked and deleted here.
      channel->ForgetTunnel();
      delete channel;
    }
  }
}

void TKvCustomSSHTunnel::SetTunnelList(TKvSSHTunnelList* Value) {
  // FTunnelList is not assigned here; Add and Remove set and clear it.
  if (Value == FTunnelList) return;
  if (FTunnelList) FTunnelList->Remove(this);
  if (Value) Value->Add(this);
}

void TKvCustomSSHTunnel::Notification(TKvComponent* AComponent, TOperation Operation) {
  TKvComponent::Notification(AComponent, Operation);
  // The list's removal notice clears the pointer so this tunnel never touches a list that is being
  // freed.
  if (Operation == TOperation::opRemove && AComponent && AComponent == FTunnelList) FTunnelList = nullptr;
}

void TKvCustomSSHTunnel::Open(void* Data) { OpenWith(Data, nullptr); }

void TKvCustomSSHTunnel::OpenWith(void* Data, TKvCustomSSHTunnelParams* Params) {
  TKvSSHClient* client = FTunnelList ? FTunnelList->Client() : nullptr;
  if (!client) {
    DoError(SSH_TUNNEL_ERROR_NO_CLIENT, Data);
    return;
  }
  // The lock is taken before Active is read, so the state check and the channel request happen
  // under the same lock.
  TKvExclusiveLock lock(client->GetSharedResource());
  if (!client->Active()) {
    DoError(SSH_TUNNEL_ERROR_NOT_CONNECTED, Data);
    return;
  }
  RequestConnection(Data, Params);
}

void TKvCustomSSHTunnel::RequestConnection(void* Data, TKvCustomSSHTunnelParams* Params) {
  // This repeats the client check, so it does nothing if the list or client is gone.
  if (FTunnelList && FTunnelList->Client()) FTunnelList->Client()->OpenTunnelChannel(this, Data, Params);
}

void TKvCustomSSHTunnel::DoOpen(TKvSSHTunnelConnection* Connection) {
  if (OnOpen) OnOpen(this, Connection);
}

void TKvCustomSSHTunnel::DoClose(TKvSSHTunnelConnection* Connection) {
  if (OnClose) OnClose(this, Connection);
}

void TKvCustomSSHTunnel::DoError(int Error, void* Data) {
  if (OnError) OnError(this, Error, Data);
}

void TKvCustomSSHTunnel::AddConnection(TKvSSHTunnelConnection* Connection) {
  // Null and duplicate connections are ignored.
  if (Connection && std::find(FConnections.begin(), FConnections.end(), Connection) == FConnections.end())
    FConnections.push_back(Connection);
}

void TKvCustomSSHTunnel::RemoveConnection(TKvSSHTunnelConnection* Connection) {
  // Every occurrence of the connection is removed; an absent one changes nothing.
  FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), Connection), FConnections.end());
}

TKvSSHTunnelConnection* TKvCustomSSHTunnel::Connections(int Index) const {
  // An index out of range gives nullptr instead of throwing.
  if (Index < 0 || Index >= int(FConnections.size())) return nullptr;
  return FConnections[size_t(Index)];
}

// ---- TKvSSHTunnelList ----

TKvSSHTunnelList::TKvSSHTunnelList(TKvComponent* AOwner) : TKvComponent(AOwner) {}

TKvSSHTunnelList::~TKvSSHTunnelList() {
  for (TKvCustomSSHTunnel* t : FTunnels) {
    // Back pointers are cleared so no tunnel calls Remove on this freed list later.
    t->FTunnelList = nullptr;
    RemoveFreeNotification(t);
  }
  FTunnels.clear();
  // The client hears of this through its removal notice.
}

TKvCustomSSHTunnel* TKvSSHTunnelList::Tunnels(int Index) const {
  if (Index < 0 || Index >= int(FTunnels.size())) return nullptr;
  return FTunnels[size_t(Index)];
}

int TKvSSHTunnelList::Add(TKvCustomSSHTunnel* Tunnel) {
  // Returns -1 for null or an existing member; otherwise it returns the new index.
  if (!Tunnel || std::find(FTunnels.begin(), FTunnels.end(), Tunnel) != FTunnels.end()) return -1;
  // A tunnel moving from another list is first removed there, so it belongs to one list at a time.
  if (Tunnel->FTunnelList && Tunnel->FTunnelList != this) Tunnel->FTunnelList->Remove(Tunnel);
  Tunnel->FTunnelList = this;
  // This asks the component framework to notify this list if the tunnel is freed first (see
  // Notification).
  FreeNotification(Tunnel);
  FTunnels.push_back(Tunnel);
  return int(FTunnels.size()) - 1;
}

void TKvSSHTunnelList::Remove(TKvCustomSSHTunnel* Tunnel) {
  auto it = std::find(FTunnels.begin(), FTunnels.end(), Tunnel);
  if (it == FTunnels.end()) return;
  FTunnels.erase(it);
  if (Tunnel->FTunnelList == this) Tunnel->FTunnelList = nullptr;
  // When the tunnel is being destroyed, its free notification is left untouched.
  if (!Tunnel->Destroying()) RemoveFreeNotification(Tunnel);
}

void TKvSSHTunnelList::Notification(TKvComponent* AComponent, TOperation Operation) {
  TKvComponent::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove || !AComponent) return;
  // If the client goes away, later opens report that there is no client.
  if (FClient && AComponent == static_cast<TKvComponent*>(FClient)) FClient = nullptr;
  // A freed tunnel is dropped from the list; its own pointer needs no clearing.
  for (auto it = FTunnels.begin(); it != FTunnels.end(); ++it)
    if (static_cast<TKvComponent*>(*it) == AComponent) {
      FTunnels.erase(it);
      break;
    }
}

// ---- TKvLocalPortForwardSSHTunnel ----

void TKvLocalPortForwardSSHTunnel::OpenWithOriginator(void* Data, const std::string& OriginatorAddress,
                                                      int OriginatorPort) {
  // params is a local that lives only for this call, and its address is handed to OpenWith.
  TKvLocalPortForwardSSHTunnelParams params;
  params.OriginatorAddress = OriginatorAddress;
  params.OriginatorPort = OriginatorPort;
  OpenWith(Data, &params);
}

// ---- TKvShellSSHTunnel ----

TKvShellSSHTunnel::~TKvShellSSHTunnel() { SetTerminalInfo(nullptr); }

void TKvShellSSHTunnel::SetTerminalInfo(TKvTerminalInfo* Value) {
  if (Value == FTerminalInfo) return;
  // The handler of the old terminal is unregistered before the pointer moves, so it stops calling
  // this tunnel.
  if (FTerminalInfo) {
    FTerminalInfo->RemoveChangeHandler(this);
    if (!FTerminalInfo->Destroying()) RemoveFreeNotification(FTerminalInfo);
  }
  FTerminalInfo = Value;
  if (Value) {
    FreeNotification(Value);
    // The handler is keyed by this tunnel, which is the key the removal above uses.
    Value->AddChangeHandler(this, [this](TKvTerminalInfo* Info) { TerminalChanged(Info); });
  }
}

void TKvShellSSHTunnel::Notification(TKvComponent* AComponent, TOperation Operation) {
  TKvCustomSSHTunnel::Notification(AComponent, Operation);
  // A freed terminal is only forgotten here; its handler went away with it.
  if (Operation == TOperation::opRemove && AComponent && AComponent == FTerminalInfo) FTerminalInfo = nullptr;
}

void TKvShellSSHTunnel::TerminalChanged(TKvTerminalInfo*) {
  TKvSSHClient* client = TunnelList() ? TunnelList()->Client() : nullptr;
  if (!client || !FTerminalInfo) return;
  TKvExclusiveLock lock(client->GetSharedResource());
  // A copy: a send failure may end the connection and drop channels.
  std::vector<TKvSSHTunnelConnection*> channels = FConnections;
  for (TKvSSHTunnelConnection* c : channels) {
    // Unconfirmed channels have no remote number to address, so they are skipped.
    if (std::find(FConnections.begin(), FConnections.end(), c) == FConnections.end() || !c->Confirmed()) continue;
    client->SendWindowChange(c->RemoteChannel(), FTerminalInfo->Cols(), FTerminalInfo->Rows(),
                             FTerminalInfo->Width(), FTerminalInfo->Height());
  }
}

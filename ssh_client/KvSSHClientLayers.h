#pragma once
// The client's layers, for the tools and tests that drive one of them
// through its own interface: a probe that stops after the handshake, a
// benchmark of the packet path, a test that puts keys in force without an
// exchange or scripts the key exchange. An application uses TKvSSHClient
// alone.
#include "ssh_client/KvSSHAuthMethod.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHKex.h"
#include "ssh_client/KvSSHKexDriver.h"
#include "ssh_client/KvSSHNegotiation.h"
#include "ssh_client/KvSSHPacketLayer.h"
#include "ssh_client/KvSSHPacketProtection.h"

struct TKvSSHClientLayers {
  // The connection's state: what the dispatch table decides by.
  TKvSSHTransportState& State;
  // The channels, their numbers and the routes of messages 90-100.
  TKvSSHChannelTable& Channels;
  // SSH-2 packets, both directions, with the protection in force.
  TKvSSHPacketLayer& Packets;
  // The framing that cuts the stream once the identification has ended
  // (none before; a test that starts past it sets the packet layer).
  TKvSSHFraming*& Framing;
  // The receive and send buffers.
  ByteArray& ReceiveBuffer;
  ByteArray& SendBuffer;
  // The key exchange: its driver, and where it stands (a test may arrange
  // a phase there without running an exchange).
  TKvSSHKexDriver& Kex;
  TKvSSHKexState& KexState;
  // The payload of the client's last KEXINIT.
  const ByteArray& ClientKexInit;
  TKvSSHNegotiator& Negotiation;
  // Makes the family object of each key exchange.
  TKvSSHKexFactory& KexFactory;
  TKvSSHAuthState& Auth;
  // Takes a message over before its handler runs (see KvSSHDispatch.h).
  TKvSSHDispatchHook& DispatchHook;
};

TKvSSHClientLayers KvSSHClientLayersOf(TKvSSHClient& Client);

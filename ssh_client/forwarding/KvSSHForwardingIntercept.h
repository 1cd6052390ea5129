#pragma once
// Hooks that the connection and listening threads call: an application
// component may look at or change what passes (not owned by the component).
#include <cstdint>

#include "platform/KvComponent.h"

class TKvSSHForwardedConnection;
class TKvSocket;

class TKvSSHForwardingIntercept : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;
  virtual void InterceptAccept(TKvSocket* Socket, bool& Reject) { Reject = false; }
  virtual void InterceptChannelOpen(TKvSSHForwardedConnection* Conn) {}
  virtual void InterceptChannelData(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size) {
    PassToSocket(Conn, Buffer, Size);
  }
  virtual void InterceptChannelClose(TKvSSHForwardedConnection* Conn) {}
  virtual void InterceptSocketData(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size) {
    PassToChannel(Conn, Buffer, Size);
  }
  virtual void InterceptSocketConnect(TKvSSHForwardedConnection* Conn) {}
  virtual void InterceptConnectionChange(TKvSSHForwardedConnection* Conn) {}

  void PassToSocket(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size);
  void PassToChannel(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size);
};

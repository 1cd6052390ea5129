/*
 * Queues data that a hook lets through on its connection, bound for the local socket or the SSH
 * channel.
 */
#include "ssh_client/forwarding/KvSSHForwardingIntercept.h"

#include "ssh_client/forwarding/KvSSHForwardedConnection.h"

void TKvSSHForwardingIntercept::PassToSocket(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size) {
  // A size of zero or less is dropped before the cast to size_t.
  if (Conn && Size > 0) Conn->QueueForSocket(Buffer, size_t(Size));
}

void TKvSSHForwardingIntercept::PassToChannel(TKvSSHForwardedConnection* Conn, const uint8_t* Buffer, int Size) {
  if (Conn && Size > 0) Conn->QueueForChannel(Buffer, size_t(Size));
}

#pragma once
// A stream connection to a Unix-domain socket named by a path: how local
// agents are reached. Results are 0 or an errno value; nothing raises SIGPIPE.
#include <cstddef>
#include <string>

class TKvUnixStreamSocket {
 public:
  TKvUnixStreamSocket() = default;
  ~TKvUnixStreamSocket();  // closes
  TKvUnixStreamSocket(const TKvUnixStreamSocket&) = delete;
  TKvUnixStreamSocket& operator=(const TKvUnixStreamSocket&) = delete;

  // Connects within TimeoutMs. ENAMETOOLONG for a path that a socket address
  // cannot hold.
  int Connect(const std::string& Path, int TimeoutMs);
  // Sends everything; ETIMEDOUT when it did not go within TimeoutMs.
  int SendAll(const void* Data, size_t Size, int TimeoutMs);
  // Receives until Size bytes, the end of stream (0 with Received < Size),
  // an error or TimeoutMs (ETIMEDOUT).
  int ReceiveAll(void* Data, size_t Size, size_t& Received, int TimeoutMs);
  void Close();
  bool Connected() const { return FFd >= 0; }

 private:
  int FFd = -1;
};

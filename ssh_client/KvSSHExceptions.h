#pragma once
// Exceptions of the SSH client.
#include <stdexcept>
#include <string>

// Raised by the wire readers ("Invalid size") and by key validation.
class EKvSSHError : public std::runtime_error {
 public:
  explicit EKvSSHError(const std::string& Message) : std::runtime_error(Message) {}
};

// Raised inside the client to abandon an operation; caught by its own caller.
class EKvSSHSilentException : public std::runtime_error {
 public:
  explicit EKvSSHSilentException(const std::string& Message = "Internally used and handled exception. Please ignore.")
      : std::runtime_error(Message) {}
};

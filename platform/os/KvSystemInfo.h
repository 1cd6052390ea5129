#pragma once
// The logged-on user and the computer, as the system names them.
#include <string>

// The user name of this session (at most 252 characters).
std::string KvUserName();
// The computer's name: the first label of the host name (Proc's
// sys/kernel/hostname, the name of this process's host), cut to 15
// characters as a NetBIOS name is. Empty when there is none.
std::string KvComputerName(const std::string& Proc = "/proc");

#pragma once
// The logged-on user and the computer, as the system names them.
#include <string>

// The user name of this session (at most 252 characters).
std::string KvUserName();
// The computer's host name (at most 15 characters, as a NetBIOS name is).
std::string KvComputerName();

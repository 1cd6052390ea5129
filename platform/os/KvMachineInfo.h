#pragma once
// What the workstation report reads of the machine: its network adapters'
// hardware addresses and the time it last booted. Each reader takes the
// folder it reads from, so that a made-up tree can stand in for the system's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The hardware addresses of the machine's network adapters as
// "00-1A-2B-3C-4D-5E" (upper case), in interface-index order. Skipped: the
// loopback interface, interfaces without a device behind them (bridges,
// bonds, VLANs, veth and tap pairs, tunnels, dummies: their addresses are
// made up and change), addresses that are not six bytes, the all-zero
// address and an address already listed. An interface is listed whether its
// link is up or not. Raises EKvFileError when SysClassNet cannot be listed.
std::vector<std::string> KvAdapterAddresses(const std::string& SysClassNet = "/sys/class/net");

// The last boot as seconds since 1970 (UTC), from the "btime" line of
// Proc/stat; none when the file has no such line. Raises EKvFileError when
// the file cannot be read or its "btime" value is not a number.
std::optional<int64_t> KvBootTime(const std::string& Proc = "/proc");

#pragma once
// One instance per workstation: a start without arguments that finds a
// top-level window titled "Tavoro-Veltra" leaves the signal file in the
// program folder and ends; the running instance's start timer consumes it
// and shows its windows again.
#include <string>
#include <vector>

#include "platform/os/KvProgramFolder.h"
#include "platform/os/KvWindowFinder.h"

inline constexpr const char* kVeltraTitle = "Tavoro-Veltra";
inline constexpr const char* kVeltraSignalFile = "StartLumo.go";

// True when this start must end (a running instance was found and the empty
// signal file written). Only a start without arguments looks.
bool VeltraSignalRunningInstance(const std::vector<std::string>& Args, TKvWindowFinder& Finder,
                                 const TKvProgramFolder& Folder);

// The start timer's check: true when the signal file was there (it is
// deleted; a failed delete is not reported and the file is seen again).
bool VeltraConsumeSignal(const TKvProgramFolder& Folder);

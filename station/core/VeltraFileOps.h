#pragma once
// The few file operations that downloads and program swaps need beyond the
// file-system interface: dates with their seconds, a whole-file write with a
// given mode and date, and a move that never replaces.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/os/KvClock.h"

// Last-write time of a file, in local time, to the second; none when the
// file is missing.
std::optional<TKvDateTime> VeltraFileDate(const std::string& Path);
// Sets a file's last-write time (local time, to the second).
bool VeltraSetFileDate(const std::string& Path, const TKvDateTime& Date);

// Writes the bytes as Path through a temporary file in Path's folder that
// gets Mode (less the umask) and Date before it is renamed into place, so
// Path is either untouched or the whole new file. Replace false: fails when
// Path exists. Raises EKvFileError.
void VeltraWriteWholeFile(const std::string& Path, const uint8_t* Data, size_t Size, mode_t Mode,
                          const TKvDateTime* Date = nullptr, bool Replace = true);

// Renames From to To, failing when To exists.
bool VeltraMoveNoReplace(const std::string& From, const std::string& To);

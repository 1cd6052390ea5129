#pragma once
// Values of the settings whose defaults are this program's own choice: the
// provider's hosts (the support host included), the bare domain an older
// settings file may hold as the update host, and the default folders.
namespace VeltraDefaults {
// Entry 0 (the provider's) and entry 1 (inside the health network) of the
// SSH server list and of the update-host list.
inline constexpr const char* SshServer = "ssh.tavoro.example";
inline constexpr const char* SshServerInternal = "ssh.rtss.tavoro.example";
inline constexpr const char* UpdateHost = "maj.tavoro.example";
inline constexpr const char* UpdateHostInternal = "maj.rtss.tavoro.example";
// The support tool's host, when the credentials file names none.
inline constexpr const char* SupportHost = "support.tavoro.example";
// An update host stored as this bare domain loads as UpdateHost.
inline constexpr const char* UpdateBareDomain = "tavoro.example";
// The Remote Desktop host behind the tunnel.
inline constexpr const char* RemoteDesktopHost = "lumo.tavoro.example";
inline constexpr const char* BaseDir = "/srv/scans";
inline constexpr const char* InstallDir = "/opt/Tavoro";
}  // namespace VeltraDefaults

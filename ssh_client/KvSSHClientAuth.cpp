// User authentication (and the GSS-API handles). STUB until that code
// lands: a client without authentication methods ends where the first
// method would start, with error 114; no answer is ever taken as success.
#include "ssh_client/KvSSHClient.h"

#define NoAuthentication() Fail(SSH_ERROR_NO_MORE_AUTH_METHODS_AVAILABLE, SSHErrorText::NoMoreAuthMethods)

void TKvSSHClient::SSH2ParseServiceAccept(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParseUserAuthFailure(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParseUserAuthSuccess(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParseUserAuthBanner(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParseUserAuthPKOK(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParseKeyboardInfoRequest(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParsePasswordChangeRequest(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParseGSSAPIResponse(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParseGSSAPIToken(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParseGSSAPIError(const uint8_t*, size_t) { NoAuthentication(); }
void TKvSSHClient::SSH2ParseGSSAPIErrTok(const uint8_t*, size_t) { NoAuthentication(); }

// No GSS-API mechanism, so no handle to release.
void TKvSSHClient::ReleaseGSSAPIHandles() {}

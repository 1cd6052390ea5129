#pragma once
// The dispatch table: what the client does with a message of the server,
// by its number and the state of the connection. Every rule on when a
// message may come lives here, the key exchange's asked of its driver; the
// client only carries out the route.
#include <cstdint>
#include <functional>

#include "ssh_client/KvSSHTransportState.h"

// The steps of the key-exchange families: each family declares which of
// the server's message numbers is which of its steps (KvSSHKex.h; the same
// number is another step in another family).
enum class TKvSSHKexStep : uint8_t {
  DHReply,          // fixed groups
  GexGroup,         // group exchange
  GexReply,         // group exchange
  ECDHReply,        // ecdh-sha2-*
  Curve25519Reply,  // curve25519-sha256@libssh.org
  RSAPubKey,        // RSA
  RSADone,          // RSA
  GSSContinue,      // GSS-API
  GSSComplete,      // GSS-API
  GSSHostKey,       // GSS-API
  GSSGroup,         // GSS-API group exchange
  // KEXRSA_PUBKEY while another family runs: the RSA exchange's transient
  // key, whose host key is checked before the message is refused.
  ForeignRSAPubKey,
};

// The steps of the authentication methods: message 60 is read by the
// method whose request is outstanding, 61-65 by GSS-API.
enum class TKvSSHAuthStep : uint8_t {
  PKOK,             // 60, publickey (key storage or agent)
  InfoRequest,      // 60, keyboard-interactive
  PasswordChange,   // 60, password
  GSSAPIResponse,   // 60, gssapi-with-mic
  GSSAPIToken,      // 61
  GSSAPIError,      // 64
  GSSAPIErrTok,     // 65
};

enum class TKvSSHHandler : uint8_t {
  None,
  Disconnect,
  Debug,
  ServiceAccept,
  KexInit,
  NewKeys,
  KexStep,
  // KEXGSS_ERROR (34), whenever it comes: only recorded.
  KexGSSError,
  UserAuthFailure,
  UserAuthSuccess,
  UserAuthBanner,
  AuthStep,
  GlobalRequest,
  RequestSuccess,
  RequestFailure,
  ChannelOpen,
  ChannelOpenConfirmation,
  ChannelOpenFailure,
  ChannelWindowAdjust,
  ChannelData,
  ChannelExtendedData,
  ChannelEOF,
  ChannelClose,
  ChannelRequest,
  ChannelSuccess,
  ChannelFailure,
};

enum class TKvSSHVerdict : uint8_t {
  Handle,         // the handler runs
  Ignore,         // taken, nothing done
  Unimplemented,  // answered with UNIMPLEMENTED (RFC 4253, 11.4)
  ProtocolError,  // error 102, the connection ends
};

struct TKvSSHRoute {
  TKvSSHVerdict Verdict = TKvSSHVerdict::Ignore;
  TKvSSHHandler Handler = TKvSSHHandler::None;
  TKvSSHKexStep KexStep = TKvSSHKexStep::DHReply;     // Handler KexStep
  TKvSSHAuthStep AuthStep = TKvSSHAuthStep::PKOK;     // Handler AuthStep
  // What taking the message changes, before its handler runs.
  bool AnswersServiceRequest = false;  // our SERVICE_REQUEST is answered, the service accepted
  bool AnswersAuthRequest = false;     // our USERAUTH_REQUEST is answered
  // After the handler (while the connection runs): the exchange has ended.
  bool EndsKeyExchange = false;
};

class TKvSSHKexDriver;
TKvSSHRoute SSHRoute(uint8_t Msg, const TKvSSHTransportState& State, const TKvSSHKexDriver& Kex);

// Lets a tool or a test take a message over before its handler runs: true
// when the hook handled it (the route's bookkeeping has been done).
using TKvSSHDispatchHook = std::function<bool(const TKvSSHRoute& Route, const uint8_t* Payload, size_t Length)>;

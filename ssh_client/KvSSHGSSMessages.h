#pragma once
// Messages of the GSS-API key exchange and of the "gssapi-with-mic" and
// "gssapi-keyex" user authentication (RFC 4462), with the key-exchange names
// that carry a mechanism's hashed name.
//
// Readers take the whole payload (message number first) and read through
// the bounded reader: a field that runs past the payload, or a message of
// another number, raises EKvSSHError("Invalid size") (error 6). Writers
// return the whole payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KvTypes.h"

class TKvGSSBaseMechanism;

// Longest GSS-API token a reader takes. A Kerberos ticket with a large
// authorisation part runs to tens of kilobytes; the packet bounds it too.
constexpr uint32_t SSH_MAX_GSS_TOKEN = 262144;

// ---- Names ----

// Prefix (such as "gss-group14-sha1-") followed by the Base64 text of the
// MD5 digest of EncodeOID(OID); empty when the OID cannot be encoded.
std::string SSHGSSKexName(std::string_view Prefix, const ByteArray& OID);
// The server's name is Prefix followed by the Base64 of one of the
// mechanism's hashed names: the position of that OID, else -1.
int SSHMatchGSSKexName(std::string_view ServerName, std::string_view Prefix, TKvGSSBaseMechanism& Mechanism);

// ---- Key exchange ----

ByteArray SSHWriteKexGSSInit(const ByteArray& Token, const ByteArray& E);
ByteArray SSHWriteKexGSSContinue(const ByteArray& Token);
ByteArray SSHWriteKexGSSGroupReq(uint32_t Min, uint32_t Preferred, uint32_t Max);

// KEXGSS_CONTINUE: the token.
ByteArray SSHReadKexGSSContinue(const uint8_t* Payload, size_t Length);

struct TKvKexGSSComplete {
  ByteArray F;          // canonical magnitude (leading zero bytes dropped)
  bool FNegative = false;  // the sign bit was set: never a valid f
  ByteArray MIC;
  bool HasToken = false;
  ByteArray Token;
};
TKvKexGSSComplete SSHReadKexGSSComplete(const uint8_t* Payload, size_t Length);

// KEXGSS_HOSTKEY: K_S. It is not covered by any signature: it proves
// nothing about the server and is not to be stored or trusted.
ByteArray SSHReadKexGSSHostKey(const uint8_t* Payload, size_t Length);

struct TKvKexGSSGroup {
  ByteArray P, G;  // canonical magnitudes
};
TKvKexGSSGroup SSHReadKexGSSGroup(const uint8_t* Payload, size_t Length);

// KEXGSS_ERROR and USERAUTH GSSAPI_ERROR share their fields.
struct TKvGSSErrorMessage {
  uint32_t MajorStatus = 0;
  uint32_t MinorStatus = 0;
  ByteArray Message;   // wire text; the client converts it to local text
  ByteArray Language;
};
TKvGSSErrorMessage SSHReadKexGSSError(const uint8_t* Payload, size_t Length);
TKvGSSErrorMessage SSHReadGSSAPIError(const uint8_t* Payload, size_t Length);
// The last GSS error text: Message + " (" + major + ", " + minor + ")".
std::string SSHGSSErrorText(const std::string& LocalMessage, uint32_t MajorStatus, uint32_t MinorStatus);

// ---- User authentication ----

// The OIDs a request can carry: the mechanism's, in list order, without
// those EncodeOID refuses. The server's answer is matched against these.
std::vector<ByteArray> SSHGSSOfferedOIDs(const TKvGSSBaseMechanism& Mechanism);

// USERAUTH_REQUEST "gssapi-with-mic": uint32 n and n DER OIDs.
ByteArray SSHWriteUserAuthGSSAPIWithMic(const ByteArray& UserName, const std::vector<ByteArray>& OIDs);
// GSSAPI_RESPONSE: the OID the server chose when it is, byte for byte, one
// of Offered; empty otherwise (then the method fails). A digest, an OID of
// another form or one never offered does not match.
ByteArray SSHReadGSSAPIResponse(const uint8_t* Payload, size_t Length, const std::vector<ByteArray>& Offered);

ByteArray SSHWriteGSSAPIToken(const ByteArray& Token);
ByteArray SSHReadGSSAPIToken(const uint8_t* Payload, size_t Length);
ByteArray SSHReadGSSAPIErrTok(const uint8_t* Payload, size_t Length);
ByteArray SSHWriteGSSAPIExchangeComplete();
ByteArray SSHWriteGSSAPIMIC(const ByteArray& MIC);

// What the MIC of both methods covers: string session identifier, byte 50,
// string user name, string "ssh-connection", string method name.
ByteArray SSHGSSMICData(const ByteArray& SessionIdentifier, const ByteArray& UserName, std::string_view MethodName);

// USERAUTH_REQUEST "gssapi-keyex" with the MIC made by the key-exchange context.
ByteArray SSHWriteUserAuthGSSKeyex(const ByteArray& UserName, const ByteArray& MIC);

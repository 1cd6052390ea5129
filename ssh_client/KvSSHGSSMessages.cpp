/*
 * Builds and parses the SSH payloads of the GSS-API key exchange and user authentication, and
 * forms key-exchange names from a digest of a mechanism's OID. Each writer starts a TKvSSHWriter
 * with the message number, chains the fields in wire order and hands the bytes back with Take.
 * Each reader opens the payload with SSHOpenMessage for the one number it expects, then pulls
 * fields in the same order. Tokens are read with LongString capped at SSH_MAX_GSS_TOKEN. OIDs go
 * on the wire DER-encoded through EncodeOID and come back through DecodeOID.
 */
#include "ssh_client/KvSSHGSSMessages.h"

#include "platform/crypto/KvBase64.h"
#include "ssh_client/KvGSSAPIBase.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHMessageReader.h"
#include "ssh_client/KvSSHUtils.h"

namespace {

constexpr std::string_view kConnectionService = "ssh-connection";

// Both GSS error messages carry these four fields in this order: major status, minor status,
// message, language tag.
TKvGSSErrorMessage ReadErrorFields(TKvSSHReader& R) {
  TKvGSSErrorMessage e;
  e.MajorStatus = R.UInt32();
  e.MinorStatus = R.UInt32();
  e.Message = R.String();
  e.Language = R.String();
  return e;
}

// Shared by the requests and by SSHGSSMICData, so the MIC covers exactly the user name, service
// and method that the request head carries.
void WriteUserAuthHead(TKvSSHWriter& W, const ByteArray& UserName, std::string_view Method) {
  W.String(UserName).String(kConnectionService).String(Method);
}

}  // namespace

// ---- Names ----

std::string SSHGSSKexName(std::string_view Prefix, const ByteArray& OID) {
  // An OID that EncodeOID refuses yields an empty name, and no key exchange is offered under it.
  ByteArray der = EncodeOID(OID);
  if (der.empty()) return std::string();
  return std::string(Prefix) + KvBase64Encode(KvHash(TKvHashAlgorithm::MD5, der));
}

// Returns the index of the first hashed name whose Base64 text equals the rest of ServerName after
// Prefix. Empty entries are skipped, since their Base64 text is empty and would match a server
// name that is the bare prefix.
int SSHMatchGSSKexName(std::string_view ServerName, std::string_view Prefix, TKvGSSBaseMechanism& Mechanism) {
  if (!ServerName.starts_with(Prefix)) return -1;
  std::string_view suffix = ServerName.substr(Prefix.size());
  const std::vector<ByteArray>& names = Mechanism.HashedNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty() && suffix == KvBase64Encode(names[i])) return int(i);
  return -1;
}

// ---- Key exchange ----

ByteArray SSHWriteKexGSSInit(const ByteArray& Token, const ByteArray& E) {
  return TKvSSHWriter(SSH_MSG_KEXGSS_INIT).String(Token).MPInt(E).Take();
}

ByteArray SSHWriteKexGSSContinue(const ByteArray& Token) {
  return TKvSSHWriter(SSH_MSG_KEXGSS_CONTINUE).String(Token).Take();
}

ByteArray SSHWriteKexGSSGroupReq(uint32_t Min, uint32_t Preferred, uint32_t Max) {
  return TKvSSHWriter(SSH_MSG_KEXGSS_GROUPREQ).UInt32(Min).UInt32(Preferred).UInt32(Max).Take();
}

ByteArray SSHReadKexGSSContinue(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_KEXGSS_CONTINUE);
  return r.LongString(SSH_MAX_GSS_TOKEN);
}

TKvKexGSSComplete SSHReadKexGSSComplete(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_KEXGSS_COMPLETE);
  TKvKexGSSComplete c;
  // SSHReadUnsignedMPInt reports false for a value with the sign bit set; the flag keeps that so
  // the key agreement can reject f.
  c.FNegative = !SSHReadUnsignedMPInt(r, c.F);
  c.MIC = r.LongString(SSH_MAX_GSS_TOKEN);
  // The token is optional: it is read only when the boolean before it is true, otherwise Token
  // stays empty.
  c.HasToken = r.Boolean();
  if (c.HasToken) c.Token = r.LongString(SSH_MAX_GSS_TOKEN);
  return c;
}

ByteArray SSHReadKexGSSHostKey(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_KEXGSS_HOSTKEY);
  return r.String();
}

TKvKexGSSGroup SSHReadKexGSSGroup(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_KEXGSS_GROUP);
  TKvKexGSSGroup g;
  // Group values are hashed in canonical form; their checks belong to the
  // key agreement that takes them.
  SSHReadUnsignedMPInt(r, g.P);
  SSHReadUnsignedMPInt(r, g.G);
  return g;
}

TKvGSSErrorMessage SSHReadKexGSSError(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_KEXGSS_ERROR);
  return ReadErrorFields(r);
}

TKvGSSErrorMessage SSHReadGSSAPIError(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_USERAUTH_GSSAPI_ERROR);
  return ReadErrorFields(r);
}

std::string SSHGSSErrorText(const std::string& LocalMessage, uint32_t MajorStatus, uint32_t MinorStatus) {
  return LocalMessage + " (" + std::to_string(MajorStatus) + ", " + std::to_string(MinorStatus) + ")";
}

// ---- User authentication ----

std::vector<ByteArray> SSHGSSOfferedOIDs(const TKvGSSBaseMechanism& Mechanism) {
  // The raw OIDs are kept, not their DER, because the response is compared after DecodeOID.
  // Positions here can differ from the mechanism's when an OID is dropped.
  std::vector<ByteArray> out;
  for (int i = 0; i < Mechanism.OIDCount(); ++i) {
    ByteArray oid = Mechanism.GetOID(i);
    if (!EncodeOID(oid).empty()) out.push_back(oid);
  }
  return out;
}

ByteArray SSHWriteUserAuthGSSAPIWithMic(const ByteArray& UserName, const std::vector<ByteArray>& OIDs) {
  TKvSSHWriter w(SSH_MSG_USERAUTH_REQUEST);
  WriteUserAuthHead(w, UserName, "gssapi-with-mic");
  std::vector<ByteArray> ders;
  for (const ByteArray& oid : OIDs)
    if (ByteArray der = EncodeOID(oid); !der.empty()) ders.push_back(der);
  w.UInt32(uint32_t(ders.size()));
  for (const ByteArray& der : ders) w.String(der);
  return w.Take();
}

ByteArray SSHReadGSSAPIResponse(const uint8_t* Payload, size_t Length, const std::vector<ByteArray>& Offered) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_USERAUTH_GSSAPI_RESPONSE);
  // An OID string that fails to decode, or decodes to nothing, is treated as a refusal before any
  // comparison is made.
  ByteArray oid = DecodeOID(r.String());
  if (oid.empty()) return {};
  for (const ByteArray& o : Offered)
    if (o == oid) return oid;
  return {};
}

ByteArray SSHWriteGSSAPIToken(const ByteArray& Token) {
  return TKvSSHWriter(SSH_MSG_USERAUTH_GSSAPI_TOKEN).String(Token).Take();
}

ByteArray SSHReadGSSAPIToken(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_USERAUTH_GSSAPI_TOKEN);
  return r.LongString(SSH_MAX_GSS_TOKEN);
}

ByteArray SSHReadGSSAPIErrTok(const uint8_t* Payload, size_t Length) {
  TKvSSHReader r = SSHOpenMessage(Payload, Length, SSH_MSG_USERAUTH_GSSAPI_ERRTOK);
  return r.LongString(SSH_MAX_GSS_TOKEN);
}

ByteArray SSHWriteGSSAPIExchangeComplete() {
  return TKvSSHWriter(SSH_MSG_USERAUTH_GSSAPI_EXCHANGE_COMPLETE).Take();
}

ByteArray SSHWriteGSSAPIMIC(const ByteArray& MIC) {
  return TKvSSHWriter(SSH_MSG_USERAUTH_GSSAPI_MIC).String(MIC).Take();
}

ByteArray SSHGSSMICData(const ByteArray& SessionIdentifier, const ByteArray& UserName, std::string_view MethodName) {
  // No message number is written here: the MIC data starts with the session identifier string.
  TKvSSHWriter w;
  w.String(SessionIdentifier).Byte(SSH_MSG_USERAUTH_REQUEST);
  WriteUserAuthHead(w, UserName, MethodName);
  return w.Take();
}

ByteArray SSHWriteUserAuthGSSKeyex(const ByteArray& UserName, const ByteArray& MIC) {
  TKvSSHWriter w(SSH_MSG_USERAUTH_REQUEST);
  WriteUserAuthHead(w, UserName, "gssapi-keyex");
  w.String(MIC);
  return w.Take();
}

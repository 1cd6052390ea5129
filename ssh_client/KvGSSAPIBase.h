#pragma once
// The GSS-API mechanism interface of the SSH client (RFC 4462): an
// application derives a mechanism from TKvGSSBaseMechanism, lists the OIDs
// it serves and assigns it to the client (GSSMechanism). The client builds
// the "gssapi-with-mic" and "gssapi-keyex" methods and the GSS-API key
// exchanges on the operations below and nothing else.
//
// Statuses: 0 complete, 1 (InitSecContext, AcceptSecContext) the peer must
// send another token, any other value a failure. Contexts and names are
// objects of the mechanism that made them, owned through their handles:
// releasing or dropping a handle frees what the library holds for it.
//
//   std::unique_ptr<TKvGSSName> name;  std::unique_ptr<TKvGSSContext> ctx;
//   if (m.ImportName(oid, host, name) == 0 && m.CreateContext(oid, ctx) == 0) {
//     ByteArray out;
//     int s = m.InitSecContext(ctx.get(), name.get(), out, {}, false);   // 0, 1 or failure
//     ...
//   }
//   m.ReleaseContext(ctx);  m.ReleaseName(name);
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/KvTypes.h"

// A security context of a mechanism. ContextFlags holds the GSS-API flag
// values the context has reached (2 mutual authentication, 32 integrity).
class TKvGSSContext {
 public:
  virtual ~TKvGSSContext() = default;
  uint32_t ContextFlags = 0;
};

// A target name imported by a mechanism.
class TKvGSSName {
 public:
  virtual ~TKvGSSName() = default;
};

// The DER of an OID from its content bytes: 06, one length byte, the bytes.
// An empty OID, or one longer than 127 bytes (beyond the one-byte length),
// gives an empty array.
ByteArray EncodeOID(const ByteArray& OID);
// The content bytes of a DER OID: at least two bytes, tag 06, a one-byte
// length (below 128) that the bytes after the header can hold; else empty.
ByteArray DecodeOID(const ByteArray& DER);

// The host name that goes into the target name "host@<name>": GSSHostName
// when set, else the server address the client connects to, as it was
// given (the GSS-API library canonicalises it by its own configuration).
std::string GSSTargetHostName(const std::string& GSSHostName, const std::string& ServerHost);

class TKvGSSBaseMechanism {
 public:
  // Sender, the operation that failed, its major and minor status and the
  // library's text for them.
  using TErrorEvent = std::function<void(TKvGSSBaseMechanism* Sender, const std::string& Operation,
                                         uint32_t MajorStatus, uint32_t MinorStatus, const std::string& Text)>;

  TKvGSSBaseMechanism() = default;
  virtual ~TKvGSSBaseMechanism() = default;
  TKvGSSBaseMechanism(const TKvGSSBaseMechanism&) = delete;
  TKvGSSBaseMechanism& operator=(const TKvGSSBaseMechanism&) = delete;

  virtual int OIDCount() const;
  // A copy of OID Index (content bytes); empty when Index is out of range.
  virtual ByteArray GetOID(int Index) const;
  virtual void DoError(const std::string& Operation, uint32_t MajorStatus, uint32_t MinorStatus,
                       const std::string& Text);

  // The mechanism can be used now (the client asks before it offers it).
  virtual bool Initialize() = 0;
  // A new context for OID with the initiator's credentials.
  virtual int CreateContext(const ByteArray& OID, std::unique_ptr<TKvGSSContext>& Context) = 0;
  // One acceptor step (the server's side; the client never calls it): an
  // empty Context gets a new acceptor context made for it.
  virtual int AcceptSecContext(std::unique_ptr<TKvGSSContext>& Context, const ByteArray& InToken,
                               ByteArray& OutToken) = 0;
  // One initiator step towards Name; InToken empty on the first call.
  virtual int InitSecContext(TKvGSSContext* Context, TKvGSSName* Name, ByteArray& OutToken, const ByteArray& InToken,
                             bool Delegate) = 0;
  virtual void ReleaseContext(std::unique_ptr<TKvGSSContext>& Context) = 0;
  // The target name of the host-based service "host" on HostName.
  virtual int ImportName(const ByteArray& OID, const std::string& HostName, std::unique_ptr<TKvGSSName>& Name) = 0;
  virtual void ReleaseName(std::unique_ptr<TKvGSSName>& Name) = 0;
  virtual int GetMIC(TKvGSSContext* Context, const ByteArray& Data, ByteArray& MIC) = 0;
  virtual int VerifyMIC(TKvGSSContext* Context, const ByteArray& Data, const ByteArray& MIC) = 0;
  // X is one of the OIDs or the digest (hashed name) of one. For names only:
  // a server's chosen mechanism is matched against the raw OIDs offered
  // (SSHReadGSSAPIResponse), never against digests.
  virtual bool IsMechanismSupported(const ByteArray& OIDOrHash);
  virtual bool IsIntegrityAvailable(const TKvGSSContext* Context) const;
  virtual bool IsMutualAuthenticated(const TKvGSSContext* Context) const;

  // Non-zero while the context last stepped still expects a token.
  int ContinueNeeded() const { return FContinueNeeded; }

  const std::vector<ByteArray>& OIDs() const { return FOIDs; }
  // MD5 of EncodeOID of each OID, 16 bytes each, in the order of the OIDs.
  const std::vector<ByteArray>& HashedNames();
  void RebuildHashedNames();
  // Position of an OID compared byte for byte (never with the digests); -1
  // when it is not listed.
  int IndexOfOID(const ByteArray& OID) const;
  // Position of the OID whose digest this is; -1 when none.
  int IndexOfHashedName(const ByteArray& Hash);

  TErrorEvent OnError;

 protected:
  // Adds an OID to the list; an OID that EncodeOID refuses is not taken.
  bool AddOID(const ByteArray& OID);
  void ClearOIDs();
  void SetContinueNeeded(int Value) { FContinueNeeded = Value; }

 private:
  std::vector<ByteArray> FOIDs;
  std::vector<ByteArray> FHashedNames;
  int FContinueNeeded = 0;
};

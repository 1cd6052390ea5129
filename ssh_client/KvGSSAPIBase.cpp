/*
 * Keeps a mechanism's list of OIDs and a list of their MD5 digests, built on demand, and matches a
 * peer's mechanism against either form. AddOID takes only OIDs that EncodeOID can encode and
 * empties the digest list, so HashedNames rebuilds it on its next call. IndexOfHashedName goes
 * through HashedNames and so may rebuild it. The flag checks read bits of ContextFlags that a
 * mechanism sets on its own contexts. DoError passes failures to OnError only when a handler is
 * assigned.
 */
#include "ssh_client/KvGSSAPIBase.h"

#include "platform/crypto/KvCrypto.h"

namespace {

constexpr uint8_t kOIDTag = 0x06;
constexpr size_t kMaxShortLength = 127;
constexpr uint32_t kIntegrityFlag = 32;
constexpr uint32_t kMutualFlag = 2;

}  // namespace

ByteArray EncodeOID(const ByteArray& OID) {
  // The content length must fit the single length byte: a 9-byte OID becomes 11 bytes, 06 09 and
  // then the nine bytes.
  if (OID.empty() || OID.size() > kMaxShortLength) return {};
  ByteArray der{kOIDTag, uint8_t(OID.size())};
  der.insert(der.end(), OID.begin(), OID.end());
  return der;
}

ByteArray DecodeOID(const ByteArray& DER) {
  if (DER.size() < 2 || DER[0] != kOIDTag) return {};
  size_t len = DER[1];
  // A length byte of 128 or more is the long form, which EncodeOID never writes.
  if (len > kMaxShortLength || len > DER.size() - 2) return {};
  // len is at most DER.size() - 2 here, so the slice stays inside DER; any bytes after the content
  // are ignored.
  return ByteArray(DER.begin() + 2, DER.begin() + 2 + ptrdiff_t(len));
}

std::string GSSTargetHostName(const std::string& GSSHostName, const std::string& ServerHost) {
  return GSSHostName.empty() ? ServerHost : GSSHostName;
}

int TKvGSSBaseMechanism::OIDCount() const { return int(FOIDs.size()); }

ByteArray TKvGSSBaseMechanism::GetOID(int Index) const {
  if (Index < 0 || Index >= int(FOIDs.size())) return {};
  return FOIDs[size_t(Index)];
}

void TKvGSSBaseMechanism::DoError(const std::string& Operation, uint32_t MajorStatus, uint32_t MinorStatus,
                                  const std::string& Text) {
  if (OnError) OnError(this, Operation, MajorStatus, MinorStatus, Text);
}

bool TKvGSSBaseMechanism::AddOID(const ByteArray& OID) {
  if (EncodeOID(OID).empty()) return false;
  FOIDs.push_back(OID);
  FHashedNames.clear();
  return true;
}

void TKvGSSBaseMechanism::ClearOIDs() {
  FOIDs.clear();
  FHashedNames.clear();
}

void TKvGSSBaseMechanism::RebuildHashedNames() {
  FHashedNames.clear();
  for (const ByteArray& oid : FOIDs) FHashedNames.push_back(KvHash(TKvHashAlgorithm::MD5, EncodeOID(oid)));
}

const std::vector<ByteArray>& TKvGSSBaseMechanism::HashedNames() {
  // A size mismatch is the only check that the digests are stale: AddOID and ClearOIDs empty them,
  // so any change to the list forces a rebuild.
  if (FHashedNames.size() != FOIDs.size()) RebuildHashedNames();
  return FHashedNames;
}

int TKvGSSBaseMechanism::IndexOfOID(const ByteArray& OID) const {
  if (OID.empty()) return -1;
  for (size_t i = 0; i < FOIDs.size(); ++i)
    if (FOIDs[i] == OID) return int(i);
  return -1;
}

int TKvGSSBaseMechanism::IndexOfHashedName(const ByteArray& Hash) {
  if (Hash.empty()) return -1;
  const std::vector<ByteArray>& names = HashedNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == Hash) return int(i);
  return -1;
}

bool TKvGSSBaseMechanism::IsMechanismSupported(const ByteArray& OIDOrHash) {
  return IndexOfOID(OIDOrHash) >= 0 || IndexOfHashedName(OIDOrHash) >= 0;
}

bool TKvGSSBaseMechanism::IsIntegrityAvailable(const TKvGSSContext* Context) const {
  return Context && (Context->ContextFlags & kIntegrityFlag);
}

bool TKvGSSBaseMechanism::IsMutualAuthenticated(const TKvGSSContext* Context) const {
  return Context && (Context->ContextFlags & kMutualFlag);
}

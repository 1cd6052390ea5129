#pragma once
// The key methods of user authentication: "publickey" with the keys of the
// key storage (KvSSHAuthPublicKey.cpp) or of an authentication agent
// (KvSSHAuthAgentKey.cpp), and "hostbased" with the keys of the key storage
// (KvSSHAuthHostBased.cpp).
//
// Each walks its list of keys one offer at a time; a refused offer is
// followed by the next; once every pass is over the method reports its
// failure and is dropped. The passes:
//   first        every key in its own form (RSA as "rsa-sha2-512")
//   RSA forms    the RSA keys again as "rsa-sha2-256", then as "ssh-rsa":
//                the client cannot learn which forms the server takes, and
//                servers take one or the other
//   certificates (publickey with the key storage, against Tectia and
//                OpenSSH servers) the X.509 certificates sent bare
// A key that cannot be offered, signed or unlocked is passed over; no
// request ever goes out without its signature.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/KvTypes.h"
#include "ssh_client/KvSSHAuthAgent.h"
#include "ssh_client/KvSSHAuthMethod.h"

class TKvSSHKey;

// The signature forms of an RSA key, in the order the passes try them.
inline constexpr const char* SSH_RSA_SIGNATURE_FORMS[] = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
inline constexpr int SSH_RSA_FORM_COUNT = 3;

// Passes of a key walk: 0 the first, 1 .. SSH_RSA_FORM_COUNT - 1 the RSA
// forms, then the certificate pass.
inline constexpr int SSH_KEY_PASS_CERTIFICATES = SSH_RSA_FORM_COUNT;

// One offer of a key method: the key's place in its list, the algorithm
// name and the key blob of the request (the signed request repeats them).
struct TKvSSHKeyOffer {
  int Index = -1;
  int Pass = 0;
  std::string Name;
  ByteArray Blob;
};

// What tells a key of a walk apart from the others: the key object, when
// the list holds objects, and what the key is (its public blob, and a
// certificate's DER). An empty blob: a key that can never be offered.
struct TKvSSHWalkKey {
  const void* Object = nullptr;
  ByteArray Blob;
};

// Where a key walk stands: the pass and the keys it has visited in it. The
// list may change between two offers (a handler takes a key out, puts one
// in, or loads another key into the one it was given): a key is known by
// its object and by what it is, not by its place, so every key the list
// holds while a pass runs is visited once in that pass, and a key visited
// is not visited again in it under another place or object. Next visits
// the keys in a loop, so a long list of keys that cannot be offered costs no
// depth.
class TKvSSHKeyWalk {
 public:
  using TIdentity = std::function<TKvSSHWalkKey(int Index)>;
  // Build(Index, Pass, Offer): whether key Index can be offered in Pass.
  using TBuild = std::function<bool(int Index, int Pass, TKvSSHKeyOffer& Offer)>;
  void Restart() {
    FPass = 0;
    ForgetVisited();
  }
  // The next offer; false once the passes up to LastPass are over. Count is
  // asked again before each key.
  bool Next(const std::function<int()>& Count, int LastPass, const TIdentity& Identity, const TBuild& Build,
            TKvSSHKeyOffer& Offer);
  int Pass() const { return FPass; }

 private:
  void ForgetVisited() {
    FVisitedObjects.clear();
    FVisitedBlobs.clear();
  }
  int FPass = 0;
  std::set<const void*> FVisitedObjects;
  std::set<ByteArray> FVisitedBlobs;
};

// A key of the key storage in a walk.
TKvSSHWalkKey SSHStorageWalkKey(const TKvSSHKey* Key);

// The name and blob of a key of the key storage in Pass; false when it has
// none there. Certificates: with camRawPublicKey their own key in the forms
// of an ordinary key; otherwise "x509v3-sign-rsa" / "x509v3-sign-dss" with
// the name and the DER in the first pass and the bare DER in the
// certificate pass, unless NoCertificates.
bool SSHStorageKeyOffer(const TKvSSHKey& Key, int Pass, bool RawCertificates, bool NoCertificates,
                        TKvSSHKeyOffer& Offer);
// The signature blob of a key of the key storage over Data in the form
// Name; a certificate key signs with the certificate's private key. Empty
// when the key cannot sign.
ByteArray SSHSignWithClientKey(const TKvSSHKey& Key, const std::string& Name, const ByteArray& Data);
// The bytes a signature covers: string session identifier, then the
// request (message number first) as sent up to the signature.
ByteArray SSHSignedData(const ByteArray& SessionId, const ByteArray& Request);

// The walk of a key method is over: its failure is reported. False while
// the connection runs (the driver drops the method and chooses again).
bool SSHKeyWalkEnded(TKvSSHAuthContext& C, int Type);

// "publickey": each offer is a query; PK_OK is answered with the signed
// request, or, when the key cannot sign, with the next offer.
class TKvSSHAuthKeyQuery : public TKvSSHAuthMethod {
 public:
  bool Start(TKvSSHAuthContext& C, bool Fresh) override;
  void Failed(TKvSSHAuthContext&, bool) override { FQueryOutstanding = false; }
  void Handle(TKvSSHAuthStep Step, const uint8_t* Payload, size_t Length, TKvSSHAuthContext& C) override;
  void Release() override;

 protected:
  // Chosen afresh: the walk starts again.
  virtual void Restart(TKvSSHAuthContext&) { FWalk.Restart(); }
  // The next offer into FOffer; Key: the key storage's key offered, if any.
  virtual bool NextOffer(TKvSSHAuthContext& C, TKvSSHKey*& Key) = 0;
  // The signature blob of the signed request over Data; empty when the key
  // cannot sign (it is passed over).
  virtual ByteArray Sign(TKvSSHAuthContext& C, const ByteArray& Data) = 0;

  TKvSSHKeyWalk FWalk;
  TKvSSHKeyOffer FOffer;

 private:
  // Offers the next key; false when none is left.
  bool OfferNext(TKvSSHAuthContext& C);
  TKvSSHWriter Request(TKvSSHAuthContext& C, bool Signed) const;
  void SSH2ParsePublicKeyOK(TKvSSHAuthContext& C);
  bool FQueryOutstanding = false;
};

// The method objects.
std::unique_ptr<TKvSSHAuthMethod> SSHCreatePublicKeyMethod();
// Agent: the one of this system (Pageant's window, else SSH_AUTH_SOCK)
// unless Factory gives another.
std::unique_ptr<TKvSSHAuthMethod> SSHCreateAgentKeyMethod(TKvSSHAgentFactory Factory = nullptr);
std::unique_ptr<TKvSSHAuthMethod> SSHCreateHostBasedMethod();

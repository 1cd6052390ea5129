#pragma once
// The server host-key check that ends every key exchange: the key K_S is
// turned into a TKvSSHKey, accepted by the client's trusted keys or its
// OnKeyValidate handler (never by default), and only then used to verify the
// server's signature over the exchange hash H.
//
// The check returns the SSH error code and text; the caller reports them:
//
//   TKvSSHHostKeyCheck r = SSHCheckServerHostKey(*this, FHostKeyIndex, Name, KS, Cert, Sig, H, Hash);
//   if (!r) { SetErrorCode(r.ErrorCode); CloseWithError(r.ErrorText); return false; }
#include <string>

#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"

class TKvSSHClass;
class TKvSSHKey;

// Host-key kinds of the built-in check. A registered host-key handler may
// answer kinds of its own for names it knows.
enum : int {
  SSH_HOSTKEY_KIND_NONE = -1,
  SSH_HOSTKEY_KIND_RSA = 0,
  SSH_HOSTKEY_KIND_DSS = 1,
  SSH_HOSTKEY_KIND_X509_RSA = 2,
  SSH_HOSTKEY_KIND_X509_DSS = 3,
  SSH_HOSTKEY_KIND_ECDSA = 4,
};

// The kind of a host key from the name in K_S and the negotiated host-key
// index: "ssh-rsa", "ssh-dss", "x509v3-sign-rsa" and "x509v3-sign-dss" only
// under the algorithm of the same name, an "ecdsa-sha2-" name only under one
// of the ecdsa-sha2-* entries. SSH_HOSTKEY_KIND_NONE for anything else.
int SSHHostKeyKind(const ByteArray& AlgorithmName, int NegotiatedHostKey);

// Splits K_S as a reply carries it: the name is its first string; for the
// X.509 algorithms the certificate is the rest, or the whole K_S with the
// negotiated name when no first string can be read (a bare certificate).
// False when neither applies (the caller reports 6 "Invalid packet").
bool SSHSplitHostKeyBlob(int NegotiatedHostKey, const ByteArray& KeyBlob, ByteArray& AlgorithmName,
                         ByteArray& Certificate);

// Hash of an ECDSA host-key signature on a curve of the curve table (RFC
// 5656): SHA-256 up to 256 bits, SHA-384 up to 384 bits, SHA-512 above.
TKvHashAlgorithm SSHECDSAHashAlgorithm(int CurveIndex);

// The signature checks of the three key families. Values are big-endian
// magnitudes; H is the exchange hash. False when the key cannot be built or
// the signature does not verify.
bool SSHVerifyDSSSignature(const ByteArray& H, const ByteArray& P, const ByteArray& Q, const ByteArray& G,
                           const ByteArray& Y, const ByteArray& R, const ByteArray& S,
                           const TKvCryptoProviderManager* Manager = nullptr);
bool SSHVerifyECDSASignature(const ByteArray& H, const ByteArray& X, const ByteArray& Y, int CurveIndex,
                             const ByteArray& R, const ByteArray& S,
                             const TKvCryptoProviderManager* Manager = nullptr);

struct TKvSSHHostKeyCheck {
  int ErrorCode = 0;      // 0, 6, 103, 109 or a host-key handler's code
  std::string ErrorText;  // the DISCONNECT text that goes with the code
  explicit operator bool() const { return ErrorCode == 0; }
};

// The whole check. Client gives DoKeyValidate (trusted keys, OnKeyValidate),
// its host-key handlers and its crypto provider manager; NegotiatedHostKey is
// the negotiated host-key index; AlgorithmName, KeyBlob and Certificate come
// from SSHSplitHostKeyBlob; Signature is the reply's signature blob; H the
// exchange hash and HashAlgorithm its algorithm (given to the handlers).
//
//   103 "Key exchange failed"      kind refused; a signature that names
//                                  another algorithm than the negotiated one
//   6   "Invalid packet"           key or signature blob unreadable, unknown
//                                  curve, bad point or certificate, DSS
//                                  signature of no known layout
//   109 "Host key not verifiable"  the key was not accepted (also when the
//                                  client has neither trusted keys nor
//                                  handler), or its signature does not verify
//
// A rejected key is never used to verify anything, and the handler sees the
// key before its signature is checked.
TKvSSHHostKeyCheck SSHCheckServerHostKey(TKvSSHClass& Client, int NegotiatedHostKey, const ByteArray& AlgorithmName,
                                         const ByteArray& KeyBlob, const ByteArray& Certificate,
                                         const ByteArray& Signature, const ByteArray& ExchangeHash,
                                         TKvHashAlgorithm HashAlgorithm);

// The two halves of the check for an exchange that takes them apart (RSA:
// the key is checked before the secret goes to the server, its signature
// once the server has signed). K_S under the negotiated host-key algorithm
// as a key; with Validate, the trusted keys or OnKeyValidate decide: 103 for
// a kind refused, 6 for a blob that gives no key, 109 for a key not
// accepted. Kind: the host-key kind. Under the "null" host key (GSS-API) the
// key is read under the algorithm its blob names.
TKvSSHHostKeyCheck SSHLoadServerHostKey(TKvSSHClass& Client, int NegotiatedHostKey, const ByteArray& KeyBlob,
                                        bool Validate, TKvSSHKey& Key, int& Kind);
// The signature of a loaded key over H: 103 for one that names another
// algorithm, 6 for one that cannot be read, 109 for one that does not verify.
TKvSSHHostKeyCheck SSHVerifyHostKeySignature(int Kind, int NegotiatedHostKey, const TKvSSHKey& Key,
                                             const ByteArray& Signature, const ByteArray& H);

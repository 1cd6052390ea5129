// Bad input from a server's key-exchange reply: the host key K_S and the
// signature blob go through the host-key check, the server's public value
// through the key agreement of each family. Input: byte 0 picks the
// negotiated host-key entry and the family, bytes 1-2 the length of K_S,
// then K_S, then the rest (signature blob and public value).
#include <cstddef>
#include <cstdint>

#include "platform/crypto/KvBigInt.h"
#include "platform/crypto/KvKeyAgreement.h"
#include "ssh_client/KvSSHClient.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHHostKeyVerify.h"

static void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3 || Size > 65536) return 0;
  int negotiated = Data[0] % SSH_HOSTKEY_COUNT;
  int family = Data[0] / SSH_HOSTKEY_COUNT % 4;
  size_t ksLen = size_t(Data[1]) << 8 | Data[2];
  if (ksLen > Size - 3) ksLen = Size - 3;
  ByteArray ks(Data + 3, Data + 3 + ksLen), rest(Data + 3 + ksLen, Data + Size);

  static TKvSSHClient* client = [] {
    auto* c = new TKvSSHClient;
    c->OnKeyValidate = [](TKvSSHClass*, const TKvSSHKey&, bool& Validate) { Validate = true; };
    return c;
  }();
  ByteArray name, cert;
  if (SSHSplitHostKeyBlob(negotiated, ks, name, cert)) {
    ByteArray h(20, 0x42);
    TKvSSHHostKeyCheck r = SSHCheckServerHostKey(*client, negotiated, name, ks, cert, rest, h, TKvHashAlgorithm::SHA1);
    Check(r.ErrorCode == 0 || r.ErrorCode == SSH_ERROR_INVALID_PACKET || r.ErrorCode == SSH_ERROR_KEY_EXCHANGE_FAILED ||
          r.ErrorCode == SSH_ERROR_HOST_KEY_NOT_VERIFIABLE);
    Check(r.ErrorCode == 0 || !r.ErrorText.empty());
  }

  TKvSecretBytes k;
  switch (family) {
    case 0: {
      static TKvDHKeyAgreement* dh = [] {
        auto* d = new TKvDHKeyAgreement;
        d->SetFixedGroup(1);
        d->GenerateKey(320);
        return d;
      }();
      if (dh->ComputeSharedSecret(rest, k)) {
        TKvBigInt f = TKvBigInt::FromBytes(rest), p = TKvBigInt::FromBytes(KvDHGroup1Prime());
        Check(f.Compare(TKvBigInt(1)) > 0 && f.Compare(p.Sub(TKvBigInt(1))) < 0);
      }
      break;
    }
    case 1:
    case 2: {
      static TKvECDHKeyAgreement* ec[2] = {};
      int i = family - 1;
      if (!ec[i]) {
        ec[i] = new TKvECDHKeyAgreement;
        ec[i]->SetCurve(i == 0 ? TKvCurve::NistP256 : TKvCurve::NistK163);
        ec[i]->GenerateKey();
      }
      if (ec[i]->ComputeSharedSecret(rest, k)) Check(int(k.size()) == ec[i]->FieldBytes());
      break;
    }
    default: {
      static TKvX25519KeyAgreement* x = [] {
        auto* a = new TKvX25519KeyAgreement;
        a->GenerateKey();
        return a;
      }();
      if (x->ComputeSharedSecret(rest, k)) Check(rest.size() == 32 && k.size() == 32);
      break;
    }
  }
  return 0;
}

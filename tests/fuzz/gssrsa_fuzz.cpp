// Bad input from a server into the readers of the GSS-API and RSA key
// exchanges and of GSS-API authentication. Byte 0 picks the reader; the
// rest is the message payload, its number set to the reader's own (so the
// fuzzer works on the fields), or the raw field for the field readers.
// Every reader either raises the read error or returns values that keep
// their promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/crypto/KvPublicKey.h"
#include "ssh_client/KvGSSAPIBase.h"
#include "ssh_client/KvSSHConstants.h"
#include "ssh_client/KvSSHExceptions.h"
#include "ssh_client/KvSSHGSSMessages.h"
#include "ssh_client/KvSSHRSAKexMessages.h"
#include "ssh_client/KvSSHUtils.h"
#include "tests/TestGSSMechanism.h"

namespace {

void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

const ByteArray kKrb5{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};

bool Canonical(const ByteArray& Magnitude) { return Magnitude.empty() || Magnitude[0] != 0; }

void ReadOne(uint8_t Selector, ByteArray& P) {
  static TKvListedGSSMechanism mech({kKrb5, {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02}});
  static const std::vector<ByteArray> offered = SSHGSSOfferedOIDs(mech);
  auto message = [&P](uint8_t Number) {
    if (P.empty()) P.push_back(Number);
    P[0] = Number;
    return P.data();
  };
  switch (Selector % 16) {
    case 0: {
      TKvKexGSSComplete c = SSHReadKexGSSComplete(message(SSH_MSG_KEXGSS_COMPLETE), P.size());
      Check(Canonical(c.F) && (!c.FNegative || c.F.empty()) && (c.HasToken || c.Token.empty()));
      Check(c.MIC.size() + c.Token.size() + c.F.size() <= P.size());
      break;
    }
    case 1: Check(SSHReadKexGSSContinue(message(SSH_MSG_KEXGSS_CONTINUE), P.size()).size() < P.size()); break;
    case 2: Check(SSHReadKexGSSHostKey(message(SSH_MSG_KEXGSS_HOSTKEY), P.size()).size() <= SSH_MAX_READ_STRING); break;
    case 3: {
      TKvKexGSSGroup g = SSHReadKexGSSGroup(message(SSH_MSG_KEXGSS_GROUP), P.size());
      Check(Canonical(g.P) && Canonical(g.G));
      break;
    }
    case 4: SSHReadKexGSSError(message(SSH_MSG_KEXGSS_ERROR), P.size()); break;
    case 5: SSHReadGSSAPIError(message(SSH_MSG_USERAUTH_GSSAPI_ERROR), P.size()); break;
    case 6: {
      ByteArray oid = SSHReadGSSAPIResponse(message(SSH_MSG_USERAUTH_GSSAPI_RESPONSE), P.size(), offered);
      Check(oid.empty() || mech.IndexOfOID(oid) >= 0);
      break;
    }
    case 7: SSHReadGSSAPIToken(message(SSH_MSG_USERAUTH_GSSAPI_TOKEN), P.size()); break;
    case 8: SSHReadGSSAPIErrTok(message(SSH_MSG_USERAUTH_GSSAPI_ERRTOK), P.size()); break;
    case 9: {
      TKvKexRSAPubKey m = SSHReadKexRSAPubKey(message(SSH_MSG_KEXRSA_PUBKEY), P.size());
      Check(m.HostKey.size() + m.TransientKey.size() + 9 <= P.size());
      break;
    }
    case 10: {
      ByteArray sig = SSHReadKexRSADone(message(SSH_MSG_KEXRSA_DONE), P.size());
      ByteArray name, bytes, r, s;
      SSHReadSignatureBlob(sig, name, bytes);
      SSHSplitDSSSignature(bytes, r, s);
      Check(r.size() == 20 && s.size() == 20);
      break;
    }
    case 11: {
      TKvRSAKeyMaterial key;
      if (SSHLoadTransientRSAKey(P, 1024, key)) Check(key.Valid() && key.Bits() >= 1024);
      break;
    }
    case 12: {
      ByteArray oid = DecodeOID(P);
      if (!oid.empty()) {
        ByteArray der = EncodeOID(oid);
        Check(der.size() <= P.size() && std::equal(der.begin(), der.end(), P.begin()));
      }
      break;
    }
    default: {
      std::string name(P.begin(), P.end());
      int i = SSHMatchGSSKexName(name, "gss-group14-sha1-", mech);
      Check(i < 0 || name == SSHGSSKexName("gss-group14-sha1-", mech.GetOID(i)));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 65536) return 0;
  ByteArray payload(Data + 1, Data + Size);
  try {
    ReadOne(Data[0], payload);
  } catch (const EKvSSHError&) {
    // The read error: error 6 in the client.
  }
  return 0;
}

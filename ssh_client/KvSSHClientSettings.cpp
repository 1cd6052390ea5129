/*
 * Fills in the defaults and priority profiles of the algorithm switches and the slot lookup for
 * authentication-method priorities, and wipes both passwords when a settings value is destroyed.
 * Ranked priorities come from the rank column of each algorithm table; an authentication bit is
 * mapped to one of five priority entries.
 */
#include "ssh_client/KvSSHClientSettings.h"

#include "platform/crypto/KvSecret.h"

namespace {

template <class TSwitches, class TRow, size_t N>
void RankPriorities(TSwitches& Switches, const TRow (&Table)[N]) {
  // A lower rank gives a higher priority: in a table of 5 rows, rank 1 gives 10 + 5 - 1 = 14.
  for (size_t i = 0; i < N; ++i) Switches.SetPriority(int(i), 10 + int(N) - Table[i].Rank);
}

template <class TSwitches>
void ZeroPriorities(TSwitches& Switches) {
  for (int i = 0; i < TSwitches::Count; ++i) Switches.SetPriority(i, 0);
}

// Entry of an authentication bit in the priority table, -1 when it has none.
int AuthTypeSlot(int AuthType) {
  int slot = 0;
  // The slot is floor(log2(AuthType)), found by counting right shifts: 16 gives 4; 32 gives 5,
  // which has no entry.
  for (unsigned v = AuthType < 2 ? 1u : unsigned(AuthType); v > 1; v >>= 1) ++slot;
  return slot < 5 ? slot : -1;
}

}  // namespace

TKvSSHAlgorithmSettings::TKvSSHAlgorithmSettings() {
  Ciphers.SetAll(true);
  Ciphers.SetEnabled(SSH_EA_NONE, false);
  Compressions.SetAll(true);
  Macs.SetAll(true);
  Macs.SetEnabled(SSH_MA_NONE, false);
  HostKeys.SetAll(true);
  // Key exchanges outside this index range keep the false they were initialised with.
  for (int i = SSH_KEX_DH_GEX_SHA1; i <= SSH_KEX_DH_GEX_SHA256; ++i) Kexes.SetEnabled(i, true);
}

void TKvSSHAlgorithmSettings::ApplyPriorityProfile(int Profile) {
  if (Profile == 0 || Profile == 1) {
    RankPriorities(Ciphers, SSHCiphers);
    RankPriorities(Compressions, SSHCompressions);
    RankPriorities(Macs, SSHMacs);
    RankPriorities(Kexes, SSHKexes);
    RankPriorities(HostKeys, SSHHostKeys);
  } else if (Profile == 2) {
    ZeroPriorities(Ciphers);
    ZeroPriorities(Compressions);
    ZeroPriorities(Macs);
    ZeroPriorities(Kexes);
    ZeroPriorities(HostKeys);
  }
}

int TKvSSHClientSettings::AuthTypePriority(int AuthType) const {
  int s = AuthTypeSlot(AuthType);
  return s >= 0 ? AuthTypePriorities[size_t(s)] : 0;
}

void TKvSSHClientSettings::SetAuthTypePriority(int AuthType, int Value) {
  int s = AuthTypeSlot(AuthType);
  if (s >= 0) AuthTypePriorities[size_t(s)] = Value;
}

TKvSSHClientSettings::~TKvSSHClientSettings() {
  KvSecureWipe(Password);
  KvSecureWipe(ObfuscationPassword);
}

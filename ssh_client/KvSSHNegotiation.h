#pragma once
// Algorithm negotiation (RFC 4253, 7.1): the offering order of each kind
// from the client's switches, the name-lists of the client's KEXINIT, the
// choice against the server's lists and the adjustment of the switches to
// old server software. It sees the connection through its context and
// writes what it chose into the connection's state.
#include <string>
#include <vector>

#include "ssh_client/KvSSHTransportState.h"

struct TKvSSHAlgorithmSettings;
struct TKvSSHClientSettings;

// What the negotiation sees of the connection: the client's settings (the
// switches, ForceCompression, AutoAdjustCiphers, AuthenticationTypes, the
// crypto provider), the server's software name, and the way it fails.
class TKvSSHNegotiationContext {
 public:
  virtual ~TKvSSHNegotiationContext() = default;
  virtual const TKvSSHClientSettings& NegotiationSettings() const = 0;
  // The switches as adjusted to the server's software: they stay for the
  // client object.
  virtual void SetAdjustedAlgorithms(const TKvSSHAlgorithmSettings& Value) = 0;
  virtual std::string NegotiationServerSoftware() const = 0;
  // Ends the connection with the code and text.
  virtual void FailNegotiation(int Code, const std::string& Text) = 0;
};

// The GSS-API names of the key exchange, which depend on a mechanism: the
// suffix of a GSS-API exchange's name in the client's list ("" when not
// offered), whether the "null" host key is offered with them, and the
// exchange a server name that is not in the table names.
class TKvSSHGSSKexNames {
 public:
  virtual ~TKvSSHGSSKexNames() = default;
  virtual std::string KexNameSuffix(int KexIndex) const = 0;
  virtual bool HasMechanismHash() const = 0;
  virtual bool MatchKexName(const std::string& ServerName, int& KexIndex) const = 0;
};

class TKvSSHNegotiator {
 public:
  TKvSSHNegotiator(TKvSSHNegotiationContext& Context, TKvSSHTransportState& State)
      : FContext(Context), FState(State) {}
  TKvSSHNegotiator(const TKvSSHNegotiator&) = delete;
  TKvSSHNegotiator& operator=(const TKvSSHNegotiator&) = delete;

  // The offering order of each kind from the switches, among what the
  // libraries can compute.
  void SortAlgorithms();
  // The name-list texts the client offers, in KEXINIT order (eight lists).
  std::vector<std::string> BuildKexInitLists() const;
  // ServerLists: the eight name-lists of a KEXINIT. Writes the choice into
  // the state; false after error 7.
  bool NegotiateAlgorithms(const std::vector<std::string>& ServerLists);
  // Switches off (or on) what the server's software name says it cannot
  // take (or needs).
  void AdjustCiphersForServer();
  // Without names, no GSS-API exchange and no "null" host key are offered
  // and no server GSS-API name matches.
  void SetGSSKexNames(const TKvSSHGSSKexNames* Names) { FGSSNames = Names; }

  const std::vector<int>& KexOrder() const { return FKexOrder; }
  const std::vector<int>& HostKeyOrder() const { return FHostKeyOrder; }
  const std::vector<int>& CipherOrderC2S() const { return FCipherOrderC2S; }
  const std::vector<int>& CipherOrderS2C() const { return FCipherOrderS2C; }
  const std::vector<int>& MacOrderC2S() const { return FMacOrderC2S; }
  const std::vector<int>& MacOrderS2C() const { return FMacOrderS2C; }

 private:
  TKvSSHNegotiationContext& FContext;
  TKvSSHTransportState& FState;
  const TKvSSHGSSKexNames* FGSSNames = nullptr;
  std::vector<int> FKexOrder, FHostKeyOrder, FCipherOrderC2S, FCipherOrderS2C, FMacOrderC2S, FMacOrderS2C;
};

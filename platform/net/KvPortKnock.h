#pragma once
// Port knocking: a sequence of connection attempts (TCP) or datagrams (UDP)
// to given ports of the server, made before the real connect so that a
// knock daemon opens the door, and optionally a second sequence after the
// disconnect to close it again. What a knock's attempt results in does not
// matter; only that it was made, in order.
#include <string>
#include <vector>

#include "platform/KvComponent.h"
#include "platform/KvTypes.h"
#include "platform/sync/KvEvent.h"

enum class TKvKnockProtocol { kpTCP, kpUDP };

struct TKvPortKnockStep {
  int Port = 0;
  TKvKnockProtocol Protocol = TKvKnockProtocol::kpTCP;
  int DelayMs = 0;   // pause after this knock
  ByteArray Data;    // payload of a UDP knock (may be empty)
};

class TKvPortKnock : public TKvComponent {
 public:
  explicit TKvPortKnock(TKvComponent* AOwner = nullptr) : TKvComponent(AOwner) {}

  std::vector<TKvPortKnockStep>& Knocks() { return FKnocks; }
  const std::vector<TKvPortKnockStep>& Knocks() const { return FKnocks; }
  std::vector<TKvPortKnockStep>& AfterDisconnectKnocks() { return FAfter; }
  const std::vector<TKvPortKnockStep>& AfterDisconnectKnocks() const { return FAfter; }
  void AddKnock(int Port, TKvKnockProtocol Protocol = TKvKnockProtocol::kpTCP, int DelayMs = 0);

  // How long a TCP knock waits for its connection attempt to be answered
  // (a filtered port never answers).
  int KnockTimeout() const { return FKnockTimeout; }
  void SetKnockTimeout(int Value) { FKnockTimeout = Value; }
  bool UseIPv6() const { return FUseIPv6; }
  void SetUseIPv6(bool Value) { FUseIPv6 = Value; }

  // Runs the sequence (the after-disconnect one when AfterDisconnect) for
  // Address. Returns 0, or the lookup error (nothing was sent), or
  // ECANCELED when Abort was signalled. Bounded by the steps' delays plus
  // KnockTimeout per TCP knock.
  int Knock(const std::string& Address, bool AfterDisconnect = false, TKvEvent* Abort = nullptr);

 private:
  std::vector<TKvPortKnockStep> FKnocks, FAfter;
  int FKnockTimeout = 250;
  bool FUseIPv6 = false;
};

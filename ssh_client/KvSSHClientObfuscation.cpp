// The client's filter of the obfuscated handshake: the header, then both
// directions through the streams of TKvSSHObfuscation until each stops at
// its own NEWKEYS (SSH-1: both at the session key message).
#include "ssh_client/KvSSHErrors.h"
#include "ssh_client/KvSSHExceptions.h"
#include "ssh_client/KvSSHHandshakeFilter.h"
#include "ssh_client/KvSSHObfuscation.h"

namespace {

class TKvSSHObfuscationFilter final : public TKvSSHHandshakeFilter {
 public:
  TKvSSHObfuscationFilter(const std::string& Password, const TKvCryptoProviderManager* Manager)
      : FObfuscation(TSSHObfuscationRole::Client, Manager), FPassword(Password) {}

  ByteArray Header() override {
    try {
      return FObfuscation.BuildHeader(FPassword);
    } catch (const EKvSSHObfuscationError&) {
      throw EKvSSHError(SSHErrorText::CannotInitializeObfuscation);
    }
  }
  void Outgoing(uint8_t* Data, size_t Size) override { FObfuscation.Obfuscate(Data, Size); }
  void Incoming(uint8_t* Data, size_t Size) override { FObfuscation.Deobfuscate(Data, Size); }
  void StopSending() override { FObfuscation.StopSending(); }
  void StopReceiving() override { FObfuscation.StopReceiving(); }

 private:
  TKvSSHObfuscation FObfuscation;
  std::string FPassword;
};

}  // namespace

std::unique_ptr<TKvSSHHandshakeFilter> SSHCreateHandshakeFilter(const std::string& Password,
                                                                const TKvCryptoProviderManager* Manager) {
  return std::make_unique<TKvSSHObfuscationFilter>(Password, Manager);
}

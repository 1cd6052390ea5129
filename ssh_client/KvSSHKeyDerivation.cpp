/*
 * Turns the shared secret K and exchange hash H of an SSH-2 key exchange into six strings: the
 * IVs, cipher keys and MAC keys of both directions. It then builds the two directions' packet
 * protection objects from them. CipherBlockBytes, CipherKeyBytes and MacKeyBytes turn negotiated
 * table indexes into lengths and throw for an index outside the tables. DeriveSessionKeys calls
 * DeriveKey once for each letter A to F with those lengths. CreateSessionProtection builds both
 * TKvSSHPacketProtection objects from the result, and only then starts their compression.
 */
#include "ssh_client/KvSSHKeyDerivation.h"

#include "platform/crypto/KvHashFunction.h"
#include "platform/crypto/KvSymmetric.h"
#include "ssh_client/KvSSHConstants.h"

namespace {

size_t CipherBlockBytes(int Cipher) {
  if (Cipher < 0 || Cipher >= SSH_CIPHER_COUNT) throw EKvSSHProtectionError("Unknown cipher index");
  return static_cast<size_t>(SSHCiphers[Cipher].BlockBytes);
}

size_t CipherKeyBytes(int Cipher) {
  if (Cipher < 0 || Cipher >= SSH_CIPHER_COUNT) throw EKvSSHProtectionError("Unknown cipher index");
  return static_cast<size_t>(SSHCiphers[Cipher].KeyBytes);
}

size_t MacKeyBytes(int Mac) {
  if (Mac < 0 || Mac >= SSH_MAC_COUNT) throw EKvSSHProtectionError("Unknown MAC index");
  return static_cast<size_t>(SSHMacs[Mac].KeyBytes);
}

}  // namespace

TKvSecretBytes DeriveKey(TKvHashAlgorithm Hash, std::span<const uint8_t> K, const ByteArray& H, char Letter,
                         const ByteArray& SessionID, size_t Needed, const TKvCryptoProviderManager* Manager) {
  // Returns before any hash object is made, so an algorithm with a zero length needs no working
  // hash.
  if (Needed == 0) return {};
  auto hash = KvCreateHashFunction(Manager, Hash);
  if (!hash || hash->IsKeyed()) throw EKvSSHProtectionError("Cannot create the exchange hash for key derivation");
  const size_t step = hash->HashSize();
  TKvSecretBytes out;
  // Reserves Needed rounded up to whole hash outputs, so the buffer never reallocates while it
  // grows. For example, Needed 40 with a 32-byte hash reserves 64.
  out.reserve((Needed + step - 1) / step * step);
  out.resize(step);
  const uint8_t letter = static_cast<uint8_t>(Letter);
  hash->Update(K.data(), K.size());
  hash->Update(H);
  hash->Update(&letter, 1);
  hash->Update(SessionID);
  hash->Finish(out.data());
  // Each extra block hashes K, H and every byte produced so far, without the letter or session ID.
  // With Needed 40 and a 32-byte hash the loop runs once, giving 64 bytes before the cut.
  while (out.size() < Needed) {
    const size_t have = out.size();
    hash->Update(K.data(), K.size());
    hash->Update(H);
    hash->Update(out.data(), have);
    out.resize(have + step);
    hash->Finish(out.data() + have);
  }
  // Cut without leaving key bytes behind in the spare capacity.
  if (out.size() > Needed) KvSecureZero(out.data() + Needed, out.size() - Needed);
  out.resize(Needed);
  return out;
}

TSSHSessionKeys DeriveSessionKeys(TKvHashAlgorithm Hash, std::span<const uint8_t> K, const ByteArray& H,
                                  const ByteArray& SessionID, const TSSHDirectionAlgorithms& ClientToServer,
                                  const TSSHDirectionAlgorithms& ServerToClient,
                                  const TKvCryptoProviderManager* Manager) {
  TSSHSessionKeys keys;
  keys.IVClientToServer = DeriveKey(Hash, K, H, 'A', SessionID, CipherBlockBytes(ClientToServer.Cipher), Manager);
  keys.IVServerToClient = DeriveKey(Hash, K, H, 'B', SessionID, CipherBlockBytes(ServerToClient.Cipher), Manager);
  keys.KeyClientToServer = DeriveKey(Hash, K, H, 'C', SessionID, CipherKeyBytes(ClientToServer.Cipher), Manager);
  keys.KeyServerToClient = DeriveKey(Hash, K, H, 'D', SessionID, CipherKeyBytes(ServerToClient.Cipher), Manager);
  keys.MacClientToServer = DeriveKey(Hash, K, H, 'E', SessionID, MacKeyBytes(ClientToServer.Mac), Manager);
  keys.MacServerToClient = DeriveKey(Hash, K, H, 'F', SessionID, MacKeyBytes(ServerToClient.Mac), Manager);
  return keys;
}

TSSHNewKeys CreateSessionProtection(TKvHashAlgorithm Hash, std::span<const uint8_t> K, const ByteArray& H,
                                    const ByteArray& SessionID, const TSSHDirectionAlgorithms& ClientToServer,
                                    const TSSHDirectionAlgorithms& ServerToClient, int CompressionLevel,
                                    bool Authenticated, const TKvCryptoProviderManager* Manager) {
  TSSHSessionKeys keys = DeriveSessionKeys(Hash, K, H, SessionID, ClientToServer, ServerToClient, Manager);
  TSSHNewKeys result;
  result.ClientToServer = TKvSSHPacketProtection::Create(
      TSSHDirection::ClientToServer, ClientToServer.Cipher, ClientToServer.Mac, ClientToServer.Compression,
      keys.KeyClientToServer, keys.IVClientToServer, keys.MacClientToServer, Manager);
  result.ServerToClient = TKvSSHPacketProtection::Create(
      TSSHDirection::ServerToClient, ServerToClient.Cipher, ServerToClient.Mac, ServerToClient.Compression,
      keys.KeyServerToClient, keys.IVServerToClient, keys.MacServerToClient, Manager);
  // Compression starts only after both Create calls have returned, so a failure in either one
  // raises before any compression stream is started.
  result.ClientToServer->StartCompressionIfDue(CompressionLevel, Authenticated);
  result.ServerToClient->StartCompressionIfDue(CompressionLevel, Authenticated);
  return result;
}

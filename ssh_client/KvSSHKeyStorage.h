#pragma once
// SSH keys and key storage.
// (Interface outline; the key formats and the storage come with the key work.)
#include <memory>
#include <string>
#include <vector>

#include "platform/KvComponent.h"
#include "platform/KvTypes.h"
#include "platform/crypto/KvCrypto.h"
#include "platform/sync/KvSharedResource.h"

// Values of TKvSSHKey::Algorithm.
enum : int {
  SSH_KEY_RSA = 0,
  SSH_KEY_DSA = 1,
  SSH_KEY_EC = 2,
  SSH_KEY_NONE = 65535,
};

class TKvSSHKey {
 public:
  TKvSSHKey() = default;
  virtual ~TKvSSHKey() = default;

  int Algorithm() const { return FAlgorithm; }
  virtual void SetAlgorithm(int Value) { FAlgorithm = Value; }
  bool IsPrivate() const { return FIsPrivate; }
  virtual void SetIsPrivate(bool Value) { FIsPrivate = Value; }

  // Creates Dest when it is null.
  virtual void CopyTo(std::unique_ptr<TKvSSHKey>& Dest) const;
  virtual void Clear();
  virtual std::unique_ptr<TKvSSHKey> Clone() const;
  virtual std::unique_ptr<TKvSSHKey> CreateInstance() const { return std::make_unique<TKvSSHKey>(); }

 protected:
  int FAlgorithm = SSH_KEY_NONE;
  bool FIsPrivate = false;
};

// Abstract list of keys, with its own reader/writer lock.
class TKvSSHCustomKeyStorage : public TKvComponent {
 public:
  using TKvComponent::TKvComponent;
  int Count() { return GetCount(); }
  TKvSSHKey* Keys(int Index) { return GetKeys(Index); }

  virtual int GetCount() = 0;
  virtual TKvSSHKey* GetKeys(int Index) = 0;
  virtual void Add(const TKvSSHKey* Key) = 0;
  virtual void Remove(int Index) = 0;
  virtual void Clear() = 0;
  // Index of the first key with the same public part, -1 when none.
  virtual int IndexOf(const TKvSSHKey& Key) = 0;

 protected:
  TKvSharedResource FLock;
};

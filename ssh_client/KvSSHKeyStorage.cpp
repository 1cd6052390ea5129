// TKvSSHMemoryKeyStorage: an in-memory list of keys, loaded from and saved to
// files of public key lines.
#include "ssh_client/KvSSHKeyStorage.h"

#include <cstdio>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "platform/os/KvFileSystem.h"

// Only negative indexes raise; an index past the end gives nullptr in GetKeys and does nothing in
// Remove.
static void IndexError(int Index) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
}

// ---- TKvSSHCustomKeyStorage ----

void TKvSSHCustomKeyStorage::SetCryptoProviderManager(const TKvCryptoProviderManager* Value) {
  // Setting the same manager again leaves the notice registrations as they are.
  if (Value == FCryptoProviderManager) return;
  TKvComponent* old = FCryptoProviderComponent;
  FCryptoProviderManager = Value;
  // The notice list is not part of the manager's state.
  FCryptoProviderComponent = const_cast<TKvComponent*>(dynamic_cast<const TKvComponent*>(Value));
  if (FCryptoProviderComponent) FreeNotification(FCryptoProviderComponent);
  // The old component is dropped only after the new one is registered, and not when it is the same
  // component.
  if (old && old != FCryptoProviderComponent) RemoveFreeNotification(old);
}

void TKvSSHCustomKeyStorage::Notification(TKvComponent* AComponent, TOperation Operation) {
  TKvComponent::Notification(AComponent, Operation);
  // Only the removal of the component that is being followed counts.
  if (Operation != TOperation::opRemove || !AComponent || AComponent != FCryptoProviderComponent) return;
  const TKvCryptoProviderManager* gone = FCryptoProviderManager;
  // Both fields are cleared before the hook runs, so the storage has already fallen back to the
  // default; the old pointer is used only to compare.
  FCryptoProviderManager = nullptr;
  FCryptoProviderComponent = nullptr;
  CryptoProviderManagerRemoved(gone);
}

// ---- TKvSSHMemoryKeyStorage ----

TKvSSHMemoryKeyStorage::~TKvSSHMemoryKeyStorage() { Clear(); }

void TKvSSHMemoryKeyStorage::CryptoProviderManagerRemoved(const TKvCryptoProviderManager* Manager) {
  TKvExclusiveLock lock(FLock);
  // Keys that were set to some other manager keep it.
  for (auto& k : FKeys)
    if (k->CryptoProviderManager() == Manager) k->SetCryptoProviderManager(nullptr);
}

int TKvSSHMemoryKeyStorage::GetCount() {
  TKvSharedLock lock(FLock);
  return int(FKeys.size());
}

TKvSSHKey* TKvSSHMemoryKeyStorage::GetKeys(int Index) {
  if (Index < 0) IndexError(Index);
  TKvSharedLock lock(FLock);
  // The returned pointer stays valid after the lock is released, until Remove or Clear takes the
  // key.
  if (size_t(Index) >= FKeys.size()) return nullptr;
  return FKeys[size_t(Index)].get();
}

void TKvSSHMemoryKeyStorage::Add(const TKvSSHKey* Key) {
  if (!Key) return;
  // The copy is built outside the lock, and it takes the storage's manager in place of the source
  // key's manager.
  std::unique_ptr<TKvSSHKey> copy = Key->CreateInstance();
  Key->CopyTo(copy);
  copy->SetCryptoProviderManager(FCryptoProviderManager);
  TKvExclusiveLock lock(FLock);
  FKeys.push_back(std::move(copy));
}

void TKvSSHMemoryKeyStorage::Remove(int Index) {
  if (Index < 0) IndexError(Index);
  std::unique_ptr<TKvSSHKey> gone;
  {
    TKvExclusiveLock lock(FLock);
    if (size_t(Index) >= FKeys.size()) return;
    // The key is moved out, so it is destroyed when the function returns, after the exclusive lock
    // is released.
    gone = std::move(FKeys[size_t(Index)]);
    FKeys.erase(FKeys.begin() + Index);
  }
}

void TKvSSHMemoryKeyStorage::Clear() {
  std::vector<std::unique_ptr<TKvSSHKey>> gone;
  {
    TKvExclusiveLock lock(FLock);
    // The keys are destroyed when gone leaves scope, outside the lock; the destructor uses this
    // path too.
    gone.swap(FKeys);
  }
}

int TKvSSHMemoryKeyStorage::IndexOf(const TKvSSHKey& Key) {
  ByteArray md5 = Key.PublicKeyDigestMD5();
  ByteArray sha1 = Key.PublicKeyDigestSHA1();
  // A key with no public key returns -1 without a scan; a match needs both digests to be equal.
  if (md5.empty() || sha1.empty()) return -1;
  // Each stored key is compared under the shared lock, so a Remove from
  // another thread cannot free it in the middle; the lock is not held across
  // the whole scan.
  for (size_t i = 0;; ++i) {
    TKvSharedLock lock(FLock);
    // The size is checked again on each step, because the list can change between steps.
    if (i >= FKeys.size()) return -1;
    const TKvSSHKey& k = *FKeys[i];
    if (k.PublicKeyDigestMD5() == md5 && k.PublicKeyDigestSHA1() == sha1) return int(i);
  }
}

int TKvSSHMemoryKeyStorage::LoadFromStream(std::istream& Stream, size_t Count) {
  std::string data;
  if (Count == 0) {
    data.assign(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
  } else {
    data.resize(Count);
    Stream.read(data.data(), std::streamsize(Count));
    // A short read is trimmed to the bytes actually read.
    data.resize(size_t(Stream.gcount()));
  }
  int result = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) ++pos;
    size_t start = pos;
    while (pos < data.size() && data[pos] != '\r' && data[pos] != '\n') ++pos;
    // This is reached only when the data has ended after line breaks; the loop then exits.
    if (pos == start) continue;
    TKvSSHKey key;
    key.SetCryptoProviderManager(FCryptoProviderManager);
    int r = key.ImportPublicKey(reinterpret_cast<const uint8_t*>(data.data() + start), pos - start);
    // A failed line is skipped and result keeps the last failure: lines good, bad (3329), good add
    // two keys and return 3329.
    if (r == 0)
      Add(&key);
    else
      result = r;
  }
  return result;
}

int TKvSSHMemoryKeyStorage::LoadFromFile(const std::string& FileName) {
  std::ifstream f(FileName, std::ios::binary);
  if (!f) throw std::ios_base::failure("Cannot open file \"" + FileName + "\"");
  return LoadFromStream(f, 0);
}

int TKvSSHMemoryKeyStorage::SaveToStream(std::ostream& Stream) {
  int result = 0;
  for (int i = 0;; ++i) {
    std::unique_ptr<TKvSSHKey> clone;
    {
      TKvSharedLock lock(FLock);
      if (size_t(i) >= FKeys.size()) break;
      // The key is cloned under the lock and exported outside it; the OpenSSH format is set on the
      // clone, so the stored key keeps its own format.
      clone = FKeys[size_t(i)]->Clone();
    }
    clone->SetKeyFormat(kffOpenSSH);
    ByteArray line;
    int r = clone->ExportPublicKey(line, SSH_LINE_END_LF);
    if (r != 0) {
      result = r;
      continue;
    }
    Stream.write(reinterpret_cast<const char*>(line.data()), std::streamsize(line.size()));
  }
  // A failed stream overrides any key code.
  if (!Stream) return SSH_KEY_ERROR_ENCODING;
  return result;
}

int TKvSSHMemoryKeyStorage::SaveToFile(const std::string& FileName) {
  // The file takes the new contents only when every key was written, and
  // then at once (the platform's atomic replace).
  std::ostringstream text;
  const int result = SaveToStream(text);
  // If any key failed, nothing is written and the existing file is untouched.
  if (result != 0) return result;
  try {
    TKvLocalFileSystem().WriteFileAtomic(FileName, text.str());
  } catch (const EKvFileError&) {
    throw std::ios_base::failure("Cannot create file \"" + FileName + "\"");
  }
  return 0;
}

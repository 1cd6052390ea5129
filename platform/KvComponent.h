#pragma once
// Base of the library's components: a name, an owner reference and removal
// notices. A component that links to another registers with FreeNotification
// and is told through Notification(…, opRemove) when the other one goes away,
// so that it can drop its reference. Owners do not delete: C++ ownership is
// explicit (members, unique_ptr).
#include <string>
#include <vector>

enum class TOperation { opInsert, opRemove };

class TKvComponent {
 public:
  explicit TKvComponent(TKvComponent* AOwner = nullptr) : FOwner(AOwner) {}
  TKvComponent(const TKvComponent&) = delete;
  TKvComponent& operator=(const TKvComponent&) = delete;
  virtual ~TKvComponent();

  TKvComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }
  // True while the destructor runs (the removal notices are being sent).
  bool Destroying() const { return FDestroying; }

  // AComponent is told when this component is destroyed (and vice versa).
  void FreeNotification(TKvComponent* AComponent);
  void RemoveFreeNotification(TKvComponent* AComponent);

 protected:
  virtual void Notification(TKvComponent* AComponent, TOperation Operation) {}

  // One component may serve several links of this one (a key storage used
  // both for keys and as trusted keys): true while C is still referenced.
  virtual bool StillLinked(const TKvComponent* C) const { return false; }
  // Drops the removal notice of C unless another link still needs it.
  void ReleaseLink(TKvComponent* C) {
    if (C && !StillLinked(C)) RemoveFreeNotification(C);
  }
  // Points a link at Value, with its removal notice.
  template <class T>
  void SetLink(T*& Field, T* Value) {
    if (Value == Field) return;
    TKvComponent* old = Field;
    Field = Value;
    if (Value) FreeNotification(Value);
    ReleaseLink(old);
  }

 private:
  void Link(TKvComponent* Other);
  void Unlink(TKvComponent* Other);
  TKvComponent* FOwner;
  std::string FName;
  bool FDestroying = false;
  std::vector<TKvComponent*> FNotified;
};

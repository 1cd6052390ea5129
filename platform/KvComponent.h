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

 private:
  void Link(TKvComponent* Other);
  void Unlink(TKvComponent* Other);
  TKvComponent* FOwner;
  std::string FName;
  bool FDestroying = false;
  std::vector<TKvComponent*> FNotified;
};

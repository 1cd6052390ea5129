/*
 * Keeps two-way removal links between components: FreeNotification records each side in the
 * other's list, and the destructor tells every linked peer through Notification.
 */
#include "platform/KvComponent.h"

#include <algorithm>

TKvComponent::~TKvComponent() {
  FDestroying = true;
  // Each peer drops its reference to us, then forgets us.
  auto peers = FNotified;
  FNotified.clear();
  for (TKvComponent* p : peers) {
    p->Unlink(this);
    p->Notification(this, TOperation::opRemove);
  }
}

void TKvComponent::Link(TKvComponent* Other) {
  if (std::find(FNotified.begin(), FNotified.end(), Other) == FNotified.end()) FNotified.push_back(Other);
}

void TKvComponent::Unlink(TKvComponent* Other) {
  FNotified.erase(std::remove(FNotified.begin(), FNotified.end(), Other), FNotified.end());
}

void TKvComponent::FreeNotification(TKvComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  Link(AComponent);
  AComponent->Link(this);
}

void TKvComponent::RemoveFreeNotification(TKvComponent* AComponent) {
  if (!AComponent) return;
  Unlink(AComponent);
  AComponent->Unlink(this);
}

#include "zest/driver/card_record.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace tyvo::zest {
namespace {

// The cards in service. Few cards are ever open, so a vector serves.
struct HandleRegistry {
  std::mutex mutex;
  std::vector<ZestCard*> live;
};

HandleRegistry& registry() {
  static HandleRegistry* instance = new HandleRegistry;  // never destroyed: handles may outlive static destruction
  return *instance;
}

}  // namespace

ZestHandle register_card(std::unique_ptr<ZestCard> card) noexcept {
  HandleRegistry& handles = registry();
  std::lock_guard lock(handles.mutex);
  try {
    handles.live.push_back(card.get());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return card.release();
}

CardUse::CardUse(ZestHandle handle) noexcept {
  if (handle == nullptr) return;
  HandleRegistry& handles = registry();
  std::lock_guard lock(handles.mutex);
  // Membership first: an unknown pointer is never read.
  if (std::find(handles.live.begin(), handles.live.end(), handle) == handles.live.end()) return;
  if (handle->magic != kCardMagic) return;
  ++handle->users;
  card_ = handle;
}

CardUse::~CardUse() {
  if (card_ == nullptr) return;
  bool release = false;
  {
    HandleRegistry& handles = registry();
    std::lock_guard lock(handles.mutex);
    release = --card_->users == 0 && card_->retired;
  }
  // Closing the device may wait for the system: done outside the lock.
  if (release) delete card_;
}

void CardUse::retire() noexcept {
  if (card_ == nullptr) return;
  {
    HandleRegistry& handles = registry();
    std::lock_guard lock(handles.mutex);
    if (card_->retired) return;
    std::erase(handles.live, card_);
    card_->magic = 0;
    card_->retired = true;
  }
  // This use keeps the record alive while the device is told to end its transfers.
  card_->device->cancel_all();
}

}  // namespace tyvo::zest

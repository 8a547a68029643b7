#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "zest/driver/transport.h"
#include "zest/driver/zest_driver.h"

namespace tyvo::zest {

inline constexpr uint32_t kCardMagic = 0xFEEDFAC0;
inline constexpr uint32_t kOpeningTimeoutMs = 10'000;

inline constexpr uint8_t kDataInPipe = 0x82;
inline constexpr uint8_t kOutPipe2 = 0x02;
inline constexpr uint8_t kInPipe3 = 0x83;
inline constexpr uint8_t kConfigurationOutPipe = 0x03;

// The record behind a handle.
struct ZestCard {
  explicit ZestCard(std::unique_ptr<UsbDevice> opened) : device(std::move(opened)) {}

  uint32_t magic = kCardMagic;  // guarded by the handle registry's lock
  std::unique_ptr<UsbDevice> device;
  std::atomic<uint32_t> timeout_ms{kOpeningTimeoutMs};

  // Guarded by the handle registry's lock.
  int users = 0;         // entry points running with this handle
  bool retired = false;  // closed: released by the last user to leave
};

// Puts an opened card into service. Null when the registry cannot grow (the
// card is then closed).
ZestHandle register_card(std::unique_ptr<ZestCard> card) noexcept;

// Holds a handle for the length of one entry point. A handle counts as valid
// only while it is registered and carries the magic, so a handle that was
// closed, or was never a card, is refused without being read. The record
// stays in memory while any use of it lasts: a close from another thread
// during a read retires the handle, and the read's use, when it ends, is the
// one that releases the record.
class CardUse {
 public:
  explicit CardUse(ZestHandle handle) noexcept;
  ~CardUse();
  CardUse(const CardUse&) = delete;
  CardUse& operator=(const CardUse&) = delete;

  explicit operator bool() const { return card_ != nullptr; }
  ZestCard& operator*() const { return *card_; }
  ZestCard* operator->() const { return card_; }

  // Withdraws the handle: entry points called with it from now on find it
  // invalid, and transfers in flight on its device are ended.
  void retire() noexcept;

 private:
  ZestCard* card_ = nullptr;
};

}  // namespace tyvo::zest

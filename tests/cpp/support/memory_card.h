#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zest/acquisition_card.h"

namespace tyvo::testing {

struct CardFaults {
  bool no_card = false;
  bool configure_fails = false;
  bool close_fails = false;
  bool read_fails = false;  // every read fails at once, as when the card is gone
};

// A card held in memory: it delivers its stream word by word into the buffer
// of a read, as a card's transfers land, and then holds the read open like a
// card with nothing more to send, until close() ends it with an error.
class MemoryCard : public AcquisitionCard {
 public:
  using Faults = CardFaults;

  explicit MemoryCard(std::vector<uint32_t> stream, Faults faults = {}) : stream_(std::move(stream)), faults_(faults) {}

  Status<ZestError> open() override {
    ++opens;
    if (faults_.no_card) return Err(ZestError::card_not_found());
    return ok_status();
  }

  Status<ZestError> configure(const std::string& firmware_path, uint32_t timeout_ms) override {
    configured_with = firmware_path;
    configured_timeout_ms = timeout_ms;
    if (faults_.configure_fails) return Err(ZestError::failed({ZestStatus::kIllegalFile}));
    return ok_status();
  }

  Status<ZestError> read(uint32_t* buffer, uint64_t length_bytes) override {
    ++reads;
    if (faults_.read_fails) return Err(ZestError::failed({ZestStatus::kTimeout}));
    const uint64_t words = length_bytes / sizeof(uint32_t);
    for (uint64_t i = 0; i < words; ++i) {
      if (closed_.load()) return Err(ZestError::failed({ZestStatus::kIllegalHandle}));
      const uint64_t at = position_.fetch_add(1);
      if (at >= stream_.size()) {
        std::unique_lock lock(mutex_);
        closed_signal_.wait(lock, [&] { return closed_.load(); });
        return Err(ZestError::failed({ZestStatus::kIllegalHandle}));
      }
      std::atomic_ref<uint32_t>(buffer[i]).store(stream_[at], std::memory_order_release);
    }
    return ok_status();
  }

  Status<ZestError> close() override {
    ++closes;
    {
      std::lock_guard lock(mutex_);
      closed_.store(true);
    }
    closed_signal_.notify_all();
    if (faults_.close_fails) return Err(ZestError::failed({ZestStatus::kInternalError}));
    return ok_status();
  }

  std::atomic<int> opens{0};
  std::atomic<int> reads{0};
  std::atomic<int> closes{0};
  std::string configured_with;
  uint32_t configured_timeout_ms = 0;

 private:
  std::vector<uint32_t> stream_;
  Faults faults_;
  std::atomic<uint64_t> position_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable closed_signal_;
};

}  // namespace tyvo::testing

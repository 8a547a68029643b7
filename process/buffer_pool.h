#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/poisonable_mutex.h"

namespace tyvo {

// One card read's worth of words, zero-filled by the system so untouched
// pages cost nothing. A word still 0 has not been delivered yet.
class PoolBuffer {
 public:
  // Empty when the system cannot provide the memory.
  static std::shared_ptr<PoolBuffer> create(uint64_t words);

  uint32_t* data() { return words_.get(); }
  const uint32_t* data() const { return words_.get(); }
  uint64_t size() const { return size_; }
  uint64_t sequence() const { return sequence_; }

  // Observes the card's writes as they land.
  uint32_t delivered_word(uint64_t index) const {
    return std::atomic_ref<uint32_t>(words_.get()[index]).load(std::memory_order_acquire);
  }

 private:
  struct Free {
    void operator()(uint32_t* words) const { std::free(words); }
  };
  friend class BufferPool;
  PoolBuffer(uint32_t* words, uint64_t size) : words_(words), size_(size) {}
  std::unique_ptr<uint32_t[], Free> words_;
  uint64_t size_;
  uint64_t sequence_ = 0;  // order of insertion into the pool
};

inline constexpr size_t kPoolSlots = 30;

using PoolSlots = std::array<std::shared_ptr<PoolBuffer>, kPoolSlots>;

// The slots between the writer, which puts each new buffer into the lowest
// empty slot, and the reader, which takes the oldest buffer present and frees
// exactly the slot of the buffer it finished. Taking the oldest rather than
// the lowest-numbered slot keeps the stream in order when the reader falls
// more than one buffer behind and the writer reuses a lower slot.
class BufferPool {
 public:
  // False when all slots are taken (or the pool lock is broken).
  bool insert(std::shared_ptr<PoolBuffer> buffer);
  // The buffer inserted first among those present; empty when there is none.
  std::shared_ptr<PoolBuffer> oldest();
  enum class Release { Released, NotFound, Poisoned };
  Release release(const PoolBuffer* buffer);
  void clear();
  size_t occupied();

 private:
  PoisonableMutex<PoolSlots> slots_;
  uint64_t next_sequence_ = 0;  // guarded by the pool lock
};

}  // namespace tyvo

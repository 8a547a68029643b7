#include "process/buffer_pool.h"

namespace tyvo {

std::shared_ptr<PoolBuffer> PoolBuffer::create(uint64_t words) {
  void* memory = std::calloc(words == 0 ? 1 : words, sizeof(uint32_t));
  if (memory == nullptr) return nullptr;
  return std::shared_ptr<PoolBuffer>(new PoolBuffer(static_cast<uint32_t*>(memory), words));
}

bool BufferPool::insert(std::shared_ptr<PoolBuffer> buffer) {
  auto slots = slots_.lock();
  if (!slots) return false;
  for (auto& slot : *slots.value()) {
    if (!slot) {
      buffer->sequence_ = next_sequence_++;
      slot = std::move(buffer);
      return true;
    }
  }
  return false;
}

std::shared_ptr<PoolBuffer> BufferPool::oldest() {
  auto slots = slots_.lock();
  if (!slots) return nullptr;
  std::shared_ptr<PoolBuffer> oldest;
  for (const auto& slot : *slots.value()) {
    if (slot && (!oldest || slot->sequence_ < oldest->sequence_)) oldest = slot;
  }
  return oldest;
}

BufferPool::Release BufferPool::release(const PoolBuffer* buffer) {
  auto slots = slots_.lock();
  if (!slots) return Release::Poisoned;
  for (auto& slot : *slots.value()) {
    if (slot && slot.get() == buffer) {
      slot.reset();
      return Release::Released;
    }
  }
  return Release::NotFound;
}

void BufferPool::clear() {
  if (auto slots = slots_.lock()) {
    for (auto& slot : *slots.value()) slot.reset();
  }
}

size_t BufferPool::occupied() {
  size_t count = 0;
  if (auto slots = slots_.lock()) {
    for (const auto& slot : *slots.value()) count += slot ? 1 : 0;
  }
  return count;
}

}  // namespace tyvo

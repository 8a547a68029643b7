#include "process/recording_read_ahead.h"

#include <exception>
#include <system_error>
#include <utility>

namespace tyvo {

RecordingReadAhead::RecordingReadAhead(InputFile stream, uint64_t block_bytes, std::function<bool()> stop)
    : stream_(std::move(stream)), block_bytes_(block_bytes), stop_(std::move(stop)) {
  for (Slot& slot : slots_) slot.words.resize((block_bytes_ + 3) / 4);
  try {
    thread_ = std::thread([this] { read_ahead(); });
  } catch (const std::system_error&) {
    // Reading on demand serves as well, only without the overlap.
  }
}

RecordingReadAhead::~RecordingReadAhead() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<size_t, std::string> RecordingReadAhead::read_into(Slot& slot) {
  try {
    return stream_.read_full(slot.words.data(), block_bytes_, [this] {
      if (stop_()) return true;
      std::lock_guard lock(mutex_);
      return ending_;
    });
  } catch (const std::exception& error) {
    return Err(std::string(error.what()));
  }
}

void RecordingReadAhead::read_ahead() noexcept {
  for (size_t index = 0;; index ^= 1) {
    Slot& slot = slots_[index];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return ending_ || !slot.filled; });
      if (ending_) return;
    }
    auto read = read_into(slot);
    const bool last = !read || read.value() == 0;
    {
      std::lock_guard lock(mutex_);
      slot.read = std::move(read);
      slot.filled = true;
      done_ = last;
    }
    changed_.notify_all();
    if (last) return;
  }
}

Result<RecordingReadAhead::Block, std::string> RecordingReadAhead::next() {
  Slot& slot = slots_[next_slot_];
  if (!thread_.joinable()) {
    auto read = read_into(slot);
    if (!read) return Err(std::move(read).error());
    return Block{slot.words.data(), read.value()};
  }
  std::unique_lock lock(mutex_);
  // The block handed out last may be read into again.
  if (handed_out_) {
    slots_[*handed_out_].filled = false;
    handed_out_.reset();
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return slot.filled || done_; });
  // Past the end of the stream every block is empty.
  if (!slot.filled) return Block{slot.words.data(), 0};
  handed_out_ = next_slot_;
  next_slot_ ^= 1;
  if (!slot.read) return Err(slot.read.error());
  return Block{slot.words.data(), slot.read.value()};
}

}  // namespace tyvo

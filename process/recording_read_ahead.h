#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/input_file.h"
#include "common/result.h"

namespace tyvo {

// Reads a recorded stream block by block on a thread of its own, one block
// ahead of its consumer, so reading the next block overlaps processing this
// one. Blocks come in file order, each filled whole except at the end.
class RecordingReadAhead {
 public:
  // `stop` is asked between the slices of a wait on a pipe with nothing to read.
  RecordingReadAhead(InputFile stream, uint64_t block_bytes, std::function<bool()> stop);
  ~RecordingReadAhead();
  RecordingReadAhead(const RecordingReadAhead&) = delete;
  RecordingReadAhead& operator=(const RecordingReadAhead&) = delete;

  struct Block {
    const uint32_t* words;
    size_t bytes;  // 0 at the end of the stream
  };
  // The next block, valid until the next call; the error of a failed read.
  Result<Block, std::string> next();

 private:
  struct Slot {
    std::vector<uint32_t> words;
    bool filled = false;
    Result<size_t, std::string> read = size_t{0};
  };
  void read_ahead() noexcept;
  Result<size_t, std::string> read_into(Slot& slot);

  InputFile stream_;
  uint64_t block_bytes_;
  std::function<bool()> stop_;
  Slot slots_[2];
  size_t next_slot_ = 0;              // the slot the consumer takes next
  std::optional<size_t> handed_out_;  // the slot the consumer holds
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;    // the reading thread has read its last block
  bool ending_ = false;  // the consumer has let go: the reading thread ends
  std::thread thread_;   // none when the system gave no thread: blocks are then read on demand
};

}  // namespace tyvo

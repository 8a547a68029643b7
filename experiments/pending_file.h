#pragma once

#include <optional>
#include <string>

#include "common/output_file.h"
#include "experiments/utils.h"

namespace tyvo {

// An output file of an experiment: records are packed into a pending buffer
// and written out in blocks once more than `flush_threshold` bytes wait.
// After a failed write the file takes no more output and `failure()` tells
// why, so an acquisition can report it once and end in order.
class PendingFile {
 public:
  static constexpr size_t kFlushThreshold = 1'048'576;

  static Result<PendingFile, std::string> create(const std::string& path);

  ByteBuffer& pending() { return pending_; }
  // Writes the pending bytes out once more than the threshold wait.
  void flush_if_full() {
    if (pending_.size() > kFlushThreshold) flush();
  }
  void flush();
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  explicit PendingFile(OutputFile file) : file_(std::move(file)) {}
  OutputFile file_;
  ByteBuffer pending_;
  std::optional<std::string> failure_;
};

}  // namespace tyvo

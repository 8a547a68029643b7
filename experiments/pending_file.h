#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/output_file.h"
#include "experiments/utils.h"

namespace tyvo {

// An output file of an experiment: records are packed into a pending buffer
// and written out in blocks once more than the file's threshold of bytes wait.
// The buffer grows as records come rather than being reserved up front, so a
// short acquisition commits little memory whatever the threshold.
// After a failed write the file takes no more output and `failure()` tells
// why, so an acquisition can report it once and end in order.
class PendingFile {
 public:
  static constexpr size_t kDefaultFlushThreshold = 1'048'576;

  static Result<PendingFile, std::string> create(const std::string& path,
                                                 size_t flush_threshold = kDefaultFlushThreshold);

  ByteBuffer& pending() { return pending_; }
  // The file's magic and JSON header, written to disk at once: a file that
  // cannot take even them fails before any record, and a file left by an
  // interrupted acquisition is readable.
  void write_header(std::string_view magic, std::string_view json_header) {
    append_file_header(pending_, magic, json_header);
    flush();
  }
  // Writes the pending bytes out once more than the threshold wait.
  void flush_if_full() {
    if (pending_.size() > flush_threshold_) flush();
  }
  void flush();
  // Closes the file; pending bytes not flushed are dropped.
  void close();
  const std::optional<std::string>& failure() const { return failure_; }
  // Closes the file and deletes it, if this file created it as a new regular
  // file; a device or a file that was there before is left in place.
  void close_and_remove_if_created(const std::string& path);

 private:
  PendingFile(OutputFile file, size_t flush_threshold) : file_(std::move(file)), flush_threshold_(flush_threshold) {}
  OutputFile file_;
  size_t flush_threshold_;
  ByteBuffer pending_;
  std::optional<std::string> failure_;
};

}  // namespace tyvo

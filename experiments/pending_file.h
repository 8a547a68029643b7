#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/output_file.h"
#include "experiments/utils.h"

namespace tyvo {

// An output file of an experiment: records are packed into a pending buffer
// and written out in blocks once more than the file's threshold of bytes wait.
// The buffer grows as records come rather than being reserved up front, so a
// short acquisition commits little memory whatever the threshold.
// A file written in the background hands each full block to a thread of its
// own and goes on filling a second buffer, so writing overlaps with
// processing; one block is in flight at most.
// After a failed write the file takes no more output and `failure()` tells
// why, so an acquisition can report it once and end in order.
class PendingFile {
 public:
  static constexpr size_t kDefaultFlushThreshold = 1'048'576;
  enum class Writing { InPlace, InBackground };

  static Result<PendingFile, std::string> create(const std::string& path,
                                                 size_t flush_threshold = kDefaultFlushThreshold,
                                                 Writing writing = Writing::InPlace);

  PendingFile(PendingFile&&) noexcept;
  PendingFile& operator=(PendingFile&&) noexcept;
  ~PendingFile();

  ByteBuffer& pending() { return pending_; }
  // The file's magic and JSON header, written to disk at once: a file that
  // cannot take even them fails before any record, and a file left by an
  // interrupted acquisition is readable.
  void write_header(std::string_view magic, std::string_view json_header) {
    append_file_header(pending_, magic, json_header);
    flush();
  }
  void append(const uint8_t* bytes, size_t count) { pending_.insert(pending_.end(), bytes, bytes + count); }
  // Writes the pending bytes out once more than the threshold wait.
  void flush_if_full() {
    if (pending_.size() > flush_threshold_) flush_block();
  }
  // Writes out every pending byte and waits until it is written.
  void flush();
  // Closes the file; pending bytes not flushed are dropped.
  void close();
  // Includes the failure of a write still in flight once it has ended.
  const std::optional<std::string>& failure();
  // Closes the file and deletes it, if this file created it as a new regular
  // file; a device or a file that was there before is left in place.
  void close_and_remove_if_created(const std::string& path);

 private:
  struct Background;
  PendingFile(OutputFile file, size_t flush_threshold, Writing writing);
  void flush_block();
  void write_now(const ByteBuffer& bytes);
  // Waits for the write in flight and takes over its outcome.
  void wait_for_background();

  std::unique_ptr<OutputFile> file_;  // where the writing thread finds it whatever moves this object
  size_t flush_threshold_;
  ByteBuffer pending_;
  std::optional<std::string> failure_;
  std::unique_ptr<Background> background_;
};

}  // namespace tyvo

#include "experiments/pending_file.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/utf8_path.h"

namespace tyvo {

// The writing thread and the one block it may hold. The thread is started at
// the first block handed over and ends when the file closes.
struct PendingFile::Background {
  std::mutex mutex;
  std::condition_variable changed;
  ByteBuffer block;
  bool busy = false;
  bool closing = false;
  std::optional<std::string> failure;
  std::thread thread;

  void run(OutputFile& file) noexcept {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [this] { return busy || closing; });
      if (!busy) return;
      lock.unlock();
      std::optional<std::string> outcome;
      try {
        if (auto written = file.write(block.data(), block.size()); !written) outcome = written.error();
      } catch (const std::exception& error) {
        outcome = error.what();
      }
      block.clear();
      lock.lock();
      if (outcome && !failure) failure = std::move(outcome);
      busy = false;
      changed.notify_all();
    }
  }

  void end() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Result<PendingFile, std::string> PendingFile::create(const std::string& path, size_t flush_threshold, Writing writing) {
  auto file = OutputFile::create(path);
  if (!file) return Err(std::move(file).error());
  PendingFile pending(std::move(file).value(), flush_threshold, writing);
  // Small thresholds are reserved whole, so the per-word path never reallocates.
  if (flush_threshold <= kDefaultFlushThreshold) pending.pending_.reserve(flush_threshold + 64 * 1024);
  return pending;
}

PendingFile::PendingFile(OutputFile file, size_t flush_threshold, Writing writing)
    : file_(std::make_unique<OutputFile>(std::move(file))), flush_threshold_(flush_threshold) {
  if (writing == Writing::InBackground) background_ = std::make_unique<Background>();
}

PendingFile::PendingFile(PendingFile&&) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&&) noexcept = default;

PendingFile::~PendingFile() {
  if (background_) background_->end();
}

void PendingFile::wait_for_background() {
  if (!background_) return;
  std::unique_lock lock(background_->mutex);
  background_->changed.wait(lock, [this] { return !background_->busy; });
  if (background_->failure && !failure_) failure_ = background_->failure;
}

const std::optional<std::string>& PendingFile::failure() {
  if (background_ && !failure_) {
    std::lock_guard lock(background_->mutex);
    if (background_->failure) failure_ = background_->failure;
  }
  return failure_;
}

void PendingFile::write_now(const ByteBuffer& bytes) {
  if (failure_ || bytes.empty()) return;
  if (auto written = file_->write(bytes.data(), bytes.size()); !written) failure_ = written.error();
}

void PendingFile::flush_block() {
  if (!background_) {
    write_now(pending_);
    pending_.clear();
    return;
  }
  wait_for_background();
  if (failure_) {
    pending_.clear();
    return;
  }
  if (!background_->thread.joinable()) {
    try {
      background_->thread =
          std::thread([background = background_.get(), file = file_.get()] { background->run(*file); });
    } catch (const std::system_error&) {
      // No thread to be had: this file is written in place from now on.
      background_.reset();
      flush_block();
      return;
    }
  }
  {
    std::lock_guard lock(background_->mutex);
    // The emptied block of the last write becomes the buffer to fill, so
    // both keep their capacity.
    std::swap(pending_, background_->block);
    background_->busy = true;
  }
  background_->changed.notify_all();
  if (flush_threshold_ <= kDefaultFlushThreshold) pending_.reserve(flush_threshold_ + 64 * 1024);
}

void PendingFile::flush() {
  wait_for_background();
  write_now(pending_);
  pending_.clear();
}

void PendingFile::close() {
  if (background_) {
    wait_for_background();
    background_->end();
  }
  pending_.clear();
  if (auto closed = file_->close(); !closed && !failure_) failure_ = closed.error();
}

void PendingFile::close_and_remove_if_created(const std::string& path) {
  const bool created_new = file_->created_new();
  close();
  if (!created_new) return;
  const auto native = path_from_utf8(path);
  std::error_code ignored;
  if (native && std::filesystem::is_regular_file(std::filesystem::symlink_status(*native, ignored))) {
    std::filesystem::remove(*native, ignored);
  }
}

}  // namespace tyvo

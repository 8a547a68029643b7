#include "process/card_source.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/console.h"
#include "common/log.h"
#include "common/utf8_path.h"
#include "process/failure_report.h"

namespace tyvo {
namespace {

void log_info(std::string_view message) { log_record(LogLevel::Info, kCardProcessTarget, message); }
void log_error(std::string_view message) { log_record(LogLevel::Error, kCardProcessTarget, message); }

// Reads the card into fresh pool buffers until the acquisition ends or the
// card fails.
void run_writer(std::shared_ptr<std::atomic<bool>> active, uint64_t buffer_words, std::shared_ptr<AcquisitionCard> card,
                std::shared_ptr<BufferPool> pool) {
  while (active->load()) {
    // Only this thread inserts, so a pool seen full stays full until the reader frees a slot.
    if (pool->occupied() == kPoolSlots) {
      print_line("No buffer available, stopping..");
      return;
    }
    auto buffer = PoolBuffer::create(buffer_words);
    if (!buffer) {
      print_error_line("Cannot allocate an acquisition buffer, stopping..");
      return;
    }
    if (!pool->insert(buffer)) {
      print_line("No buffer available, stopping..");
      return;
    }
    // A failed read (the reader closed the card, or the card failed) ends
    // this thread; the driver's handler has reported it.
    if (!card->read(buffer->data(), buffer_words * sizeof(uint32_t))) return;
  }
}

// The raw recording's name is claimed by the start (an empty file of its
// own), so opening it replaces nothing of anyone else's.
Result<OutputFile, std::string> create_raw_file(const std::string& path) { return OutputFile::create(path); }

}  // namespace

CardSource::CardSource(CardFactory card_factory, std::string firmware_path, std::optional<std::string> raw_data_path,
                       EngineTiming timing, std::shared_ptr<BufferPool> pool, AcquisitionFlags flags)
    : card_factory_(std::move(card_factory)),
      firmware_path_(std::move(firmware_path)),
      raw_data_path_(std::move(raw_data_path)),
      timing_(timing),
      pool_(std::move(pool)),
      flags_(std::move(flags)) {}

Status<ProcessError> CardSource::open() {
  card_ = card_factory_ ? card_factory_() : nullptr;
  if (!card_) return Err(ProcessError::zest(ZestError::card_not_found()));
  if (auto opened = card_->open(); !opened) return Err(ProcessError::zest(opened.error()));
  if (auto configured = card_->configure(firmware_path_, timing_.card_transfer_timeout_ms); !configured) {
    (void)card_->close();
    return Err(ProcessError::zest(configured.error()));
  }
  // Created before any thread runs, so a recording that cannot be kept fails
  // the start cleanly instead of leaving threads behind.
  if (raw_data_path_) {
    auto created = create_raw_file(*raw_data_path_);
    if (!created) {
      (void)card_->close();
      print_error_line("Error creating raw data file: " + created.error());
      return Err(ProcessError::init("RAW_FILE_CREATION_ERROR"));
    }
    raw_file_.emplace(std::move(created).value());
  }
  log_info("Locking experiment");
  return ok_status();
}

WorkerThread CardSource::start_filling() {
  pool_->clear();
  std::this_thread::sleep_for(timing_.thread_start_pause);
  WorkerThread writer = WorkerThread::start([active = flags_.active, buffer_words = buffer_words_, card = card_,
                                             pool = pool_] { run_writer(active, buffer_words, card, pool); });
  std::this_thread::sleep_for(timing_.thread_start_pause);
  return writer;
}

void CardSource::reader_starting() { log_info("Starting reader thread"); }

void CardSource::lock_broken(ResultQueue& queue) {
  pool_->clear();
  close(queue);
}

bool CardSource::begin_reading(Experiment&) {
  last_data_ = Clock::now();
  return true;
}

bool CardSource::no_data_for_too_long() const {
  return (Clock::now() - last_data_) / timing_.no_data_unit > timing_.no_data_limit_units;
}

// Normally the buffer is there at once: the writer inserts it before reading
// into it. A long wait means the writer has ended, so the wait gives way to
// a stop request and to the no-data limit instead of lasting for ever.
std::shared_ptr<PoolBuffer> CardSource::wait_for_buffer() {
  while (true) {
    if (auto buffer = pool_->oldest()) return buffer;
    if (flags_.stop_requested->load()) return nullptr;
    if (no_data_for_too_long()) {
      print_error_line("No data for 60 seconds, breaking..");
      return nullptr;
    }
    std::this_thread::sleep_for(timing_.poll_interval);
  }
}

bool CardSource::release_buffer() {
  const auto released = pool_->release(buffer_.get());
  buffer_.reset();
  switch (released) {
    case BufferPool::Release::Released: return true;
    case BufferPool::Release::Poisoned: print_line("Error locking pool"); return false;
    case BufferPool::Release::NotFound: print_line("Error finding buffer in pool"); return false;
  }
  return false;
}

std::optional<AcquisitionSource::Run> CardSource::next_run(Experiment& experiment) {
  // Each buffer is taken in runs of the experiment's chunk size, the last
  // run ending at the buffer's end.
  while (!buffer_ || position_ == buffer_->size()) {
    if (buffer_ && !release_buffer()) return std::nullopt;
    buffer_ = wait_for_buffer();
    if (!buffer_) return std::nullopt;
    chunk_ = std::max<uint64_t>(experiment.chunk_size(), 1);
    position_ = 0;
  }
  const uint64_t end = std::min(position_ + chunk_, buffer_->size());
  while (buffer_->delivered_word(end - 1) == 0) {
    std::this_thread::sleep_for(timing_.poll_interval);
    if (no_data_for_too_long()) {
      print_error_line("No data for 60 seconds, breaking..");
      return std::nullopt;
    }
  }
  last_data_ = Clock::now();
  const Run run{buffer_->data() + position_, end - position_};
  position_ = end;
  return run;
}

// A recording that cannot be written is reported once and abandoned; the
// acquisition itself goes on.
void CardSource::processed(const Run& run, ResultQueue& queue) {
  if (!raw_file_) return;
  if (auto written = raw_file_->write(run.words, run.count * sizeof(uint32_t)); !written) {
    report_failure("Error writing raw data file: " + written.error(), queue);
    raw_file_.reset();
  }
}

void CardSource::stopping() { log_info("Stop requested, breaking"); }

void CardSource::close(ResultQueue& queue) {
  log_info("Done reading, card closing");
  if (auto closed = card_->close(); !closed) log_error("Error closing card: " + closed.error().debug_text());
  // The recording is closed first, so a failure to complete it comes before the End.
  if (raw_file_) {
    if (auto closed = raw_file_->close(); !closed) {
      report_failure("Error writing raw data file: " + closed.error(), queue);
    }
    raw_file_.reset();
  }
}

}  // namespace tyvo

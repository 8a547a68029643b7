#include "process/card_process.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/console.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/output_file.h"
#include "common/utf8.h"
#include "common/utf8_path.h"
#include "process/failure_report.h"

namespace tyvo {
namespace {

using Clock = std::chrono::steady_clock;

void log_info(std::string_view message) { log_record(LogLevel::Info, kCardProcessTarget, message); }
void log_error(std::string_view message) { log_record(LogLevel::Error, kCardProcessTarget, message); }

void log_poisoned_experiment() { log_error(std::string("Error locking experiment: ") + std::string(kPoisonErrorText)); }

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

// Feeds the experiment run by run as the card fills the pool's buffers, keeps
// the raw recording, and winds the acquisition up whatever ends it.
class Reader {
 public:
  Reader(std::optional<OutputFile> raw_file, SharedExperiment experiment, std::shared_ptr<ResultQueue> queue,
         CardProcess::Flags flags, std::shared_ptr<AcquisitionCard> card, std::shared_ptr<BufferPool> pool,
         EngineTiming timing)
      : raw_file_(std::move(raw_file)),
        experiment_(std::move(experiment)),
        queue_(std::move(queue)),
        flags_(std::move(flags)),
        card_(std::move(card)),
        pool_(std::move(pool)),
        timing_(timing) {}

  void run() {
    log_info("Starting reader thread");
    auto guard = experiment_->lock();
    if (!guard) {
      log_poisoned_experiment();
      wind_up(nullptr);
      return;
    }
    Experiment& experiment = **guard.value();
    last_data_ = Clock::now();
    try {
      feed(experiment);
    } catch (const std::exception& error) {
      // An experiment that failed still gets its wind-up: files flushed, End pushed.
      print_error_line(std::string("Error processing data: ") + error.what());
    }
    wind_up(&experiment);
  }

 private:
  bool no_data_for_too_long() const {
    return (Clock::now() - last_data_) / timing_.no_data_unit > timing_.no_data_limit_units;
  }

  void feed(Experiment& experiment) {
    while (true) {
      auto buffer = wait_for_buffer();
      if (!buffer) return;
      const uint64_t chunk = std::max<uint64_t>(experiment.chunk_size(), 1);
      const uint64_t size = buffer->size();
      for (uint64_t start = 0; start < size;) {
        const uint64_t end = std::min(start + chunk, size);
        while (buffer->delivered_word(end - 1) == 0) {
          std::this_thread::sleep_for(timing_.poll_interval);
          if (no_data_for_too_long()) {
            print_error_line("No data for 60 seconds, breaking..");
            return;
          }
        }
        last_data_ = Clock::now();
        const uint32_t* words = buffer->data() + start;
        const bool complete = experiment.process_chunk(words, end - start, *queue_);
        record_raw(words, end - start);
        if (complete || flags_.stop_requested->load()) {
          log_info("Stop requested, breaking");
          return;
        }
        start = end;
      }
      switch (pool_->release(buffer.get())) {
        case BufferPool::Release::Released: break;
        case BufferPool::Release::Poisoned: print_line("Error locking pool"); return;
        case BufferPool::Release::NotFound: print_line("Error finding buffer in pool"); return;
      }
    }
  }

  // Normally the buffer is there at once: the writer inserts it before reading
  // into it. A long wait means the writer has ended, so the wait gives way to
  // a stop request and to the no-data limit instead of lasting for ever.
  std::shared_ptr<PoolBuffer> wait_for_buffer() {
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

  // A recording that cannot be written is reported once and abandoned; the
  // acquisition itself goes on.
  void record_raw(const uint32_t* words, uint64_t count) {
    if (!raw_file_) return;
    if (auto written = raw_file_->write(words, count * sizeof(uint32_t)); !written) {
      report_failure("Error writing raw data file: " + written.error(), *queue_);
      raw_file_.reset();
    }
  }

  void wind_up(Experiment* experiment) {
    pool_->clear();
    flags_.active->store(false);
    log_info("Done reading, card closing");
    if (auto closed = card_->close(); !closed) {
      log_error("Error closing card: " + closed.error().debug_text());
    }
    // The recording is closed first, so a failure to complete it comes before the End.
    if (raw_file_) {
      if (auto closed = raw_file_->close(); !closed) {
        report_failure("Error writing raw data file: " + closed.error(), *queue_);
      }
    }
    if (experiment != nullptr) stop_experiment(*experiment, *queue_);
  }

  std::optional<OutputFile> raw_file_;
  SharedExperiment experiment_;
  std::shared_ptr<ResultQueue> queue_;
  CardProcess::Flags flags_;
  std::shared_ptr<AcquisitionCard> card_;
  std::shared_ptr<BufferPool> pool_;
  EngineTiming timing_;
  Clock::time_point last_data_;
};

// The simulation switch is read at every start; a value that is not text does not count.
std::optional<std::string> simulation_switch() {
  auto fake = environment_variable("TYVO_FAKE");
  if (fake && is_valid_utf8(*fake)) return fake;
  return std::nullopt;
}

// The raw recording replaces any file of that name.
Result<OutputFile, std::string> create_raw_file(const std::string& path) {
  std::error_code ignored;
  if (auto native = path_from_utf8(path)) std::filesystem::remove(*native, ignored);
  return OutputFile::create(path);
}

}  // namespace

CardProcess::CardProcess(CardFactory card_factory, EngineTiming timing)
    : card_factory_(std::move(card_factory)), timing_(timing) {}

CardProcess::~CardProcess() { stop_process(); }

Status<ProcessError> CardProcess::start_process(const std::string& firmware_path, SharedExperiment experiment,
                                                std::optional<std::string> raw_data_path) {
  try {
    if (auto refused = refuse_if_running(); !refused) return refused;
    if (auto fake = simulation_switch()) return start_simulation(*fake, std::move(experiment));
    return start_with_card(firmware_path, std::move(experiment), raw_data_path);
  } catch (const std::exception& error) {
    abandon_start(error.what());
  } catch (...) {
    abandon_start("unknown failure");
  }
  return Err(ProcessError(ProcessError::Kind::InternalError));
}

// A start that threw (out of memory, a thread the system refused) may have
// begun an acquisition: whatever runs of it is stopped and waited for, so the
// engine is idle and startable again.
void CardProcess::abandon_start(const std::string& reason) {
  log_error("Error starting process: " + reason);
  stop_requested_->store(true);
  active_->store(false);
  join_finished_threads();
}

Status<ProcessError> CardProcess::refuse_if_running() {
  if (!active_->load()) return ok_status();
  if (auto fake = simulation_switch()) {
    if (auto opened = open_simulation(*fake); !opened) return Err(std::move(opened).error());
    print_line("[FAKE] Already running");
  }
  return Err(ProcessError(ProcessError::Kind::ProcessAlreadyRunning));
}

Status<ProcessError> CardProcess::start_with_card(const std::string& firmware_path, SharedExperiment experiment,
                                                  const std::optional<std::string>& raw_data_path) {
  join_finished_threads();

  std::shared_ptr<AcquisitionCard> card = card_factory_ ? card_factory_() : nullptr;
  if (!card) return Err(ProcessError::zest(ZestError::card_not_found()));
  if (auto opened = card->open(); !opened) return Err(ProcessError::zest(opened.error()));
  if (auto configured = card->configure(firmware_path, timing_.card_transfer_timeout_ms); !configured) {
    (void)card->close();
    return Err(ProcessError::zest(configured.error()));
  }
  // Created before any thread runs, so a recording that cannot be kept fails
  // the start cleanly instead of leaving threads behind.
  std::optional<OutputFile> raw_file;
  if (raw_data_path) {
    auto created = create_raw_file(*raw_data_path);
    if (!created) {
      (void)card->close();
      print_error_line("Error creating raw data file: " + created.error());
      return Err(ProcessError::init("RAW_FILE_CREATION_ERROR"));
    }
    raw_file.emplace(std::move(created).value());
  }

  log_info("Locking experiment");
  uint64_t buffer_words = 0;
  {
    auto guard = experiment->lock();
    if (!guard) {
      log_poisoned_experiment();
      (void)card->close();
      return Err(ProcessError(ProcessError::Kind::InternalError));
    }
    buffer_words = (*guard.value())->buffer_size();
  }
  stop_requested_->store(false);
  active_->store(true);
  {
    auto guard = experiment->lock();
    if (!guard) {
      log_poisoned_experiment();
      active_->store(false);
      (void)card->close();
      return Err(ProcessError(ProcessError::Kind::InternalError));
    }
    (*guard.value())->start_event(*queue_);
  }
  pool_->clear();

  std::this_thread::sleep_for(timing_.thread_start_pause);
  writer_thread_ = WorkerThread::start(
      [active = active_, buffer_words, card, pool = pool_] { run_writer(active, buffer_words, card, pool); });
  std::this_thread::sleep_for(timing_.thread_start_pause);
  reader_thread_ = WorkerThread::start(
      [reader = std::make_shared<Reader>(std::move(raw_file), std::move(experiment), queue_,
                                         Flags{stop_requested_, active_}, card, pool_, timing_)] { reader->run(); });
  // `active` is not set again here: a reader that already wound up (an
  // experiment complete within its first run) has cleared it for good.
  return ok_status();
}

void CardProcess::stop_process() {
  stop_requested_->store(true);
  if (auto failure = writer_thread_.join()) log_error("Error joining writer thread: " + *failure);
  if (auto failure = reader_thread_.join()) log_error("Error joining reader thread: " + *failure);
}

void CardProcess::join_finished_threads() {
  if (auto failure = writer_thread_.join()) log_error("Error joining writer thread: " + *failure);
  if (auto failure = reader_thread_.join()) log_error("Error joining reader thread: " + *failure);
}

}  // namespace tyvo

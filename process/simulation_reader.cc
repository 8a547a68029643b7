// Simulation mode: a recorded stream file stands in for the card. One thread
// feeds the experiment block by block, back to back, while the next block is
// read ahead; no card, no firmware, no pool and no raw recording.

#include <string>
#include <vector>

#include "common/console.h"
#include "common/input_file.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/utf8_path.h"
#include "process/card_process.h"
#include "process/recording_read_ahead.h"
#include "process/simulation_config.h"

namespace tyvo {
namespace {

void feed_blocks(RecordingReadAhead& stream, Experiment& experiment, ResultQueue& queue,
                 const CardProcess::Flags& flags) {
  while (true) {
    const auto read = stream.next();
    if (!read) return;
    const size_t got = read.value().bytes;
    if (got == 0) {
      print_line("[FAKE] Bytes read is 0, breaking");
      return;
    }
    const bool complete = experiment.process_chunk(read.value().words, static_cast<uint64_t>(got) / 4, queue);
    if (flags.stop_requested->load() || complete) {
      print_line("[FAKE] Stop requested, breaking..");
      return;
    }
  }
}

void run_fake_reader(std::string stream_path, SharedExperiment shared_experiment, std::shared_ptr<ResultQueue> queue,
                     CardProcess::Flags flags) {
  print_line("[FAKE] Starting reader thread");
  auto guard = shared_experiment->lock();
  if (!guard) {
    // Nothing can be fed or stopped; the process is left startable.
    log_record(LogLevel::Error, kCardProcessTarget,
               std::string("Error locking experiment: ") + std::string(kPoisonErrorText));
    print_line("[FAKE] Error locking experiment, setting active to false");
    flags.active->store(false);
    return;
  }
  Experiment& experiment = **guard.value();
  print_line("[FAKE] Experiment locked");

  auto opened = InputFile::open_stream_utf8(stream_path);
  if (opened) {
    print_line("[FAKE] File opened");
    const uint64_t chunk = experiment.chunk_size();
    print_line("[FAKE] Chunk size: " + std::to_string(chunk));
    const uint64_t block_bytes = chunk / 4 * 4;
    print_line("[FAKE] Block size: " + std::to_string(block_bytes) + " bytes");
    try {
      RecordingReadAhead stream(std::move(opened).value(), block_bytes,
                                [stop = flags.stop_requested] { return stop->load(); });
      feed_blocks(stream, experiment, *queue, flags);
    } catch (const std::exception& error) {
      print_error_line(std::string("Error processing data: ") + error.what());
    }
  } else {
    // The acquisition still ends in order, End included, so consumers waiting for it return.
    print_line("[FAKE] Error opening file: " + opened.error());
  }
  print_line("[FAKE] Done reading, setting active to false");
  flags.active->store(false);
  print_line("[FAKE] Calling experiment stop event");
  stop_experiment(experiment, *queue);
  print_line("[FAKE] End of reader thread");
}

}  // namespace

Result<std::string, ProcessError> CardProcess::open_simulation(const std::string& fake_config_path) {
  print_line("[FAKE] Starting fake process");
  auto content = read_simulation_config(fake_config_path);
  if (!content) {
    print_line("[FAKE] Error reading fake file: " + content.error());
    return Err(ProcessError(ProcessError::Kind::InternalError));
  }
  print_line("Fake content: " + content.value());
  return std::move(content).value();
}

Status<ProcessError> CardProcess::start_simulation(const std::string& fake_config_path, SharedExperiment experiment) {
  auto opened = open_simulation(fake_config_path);
  if (!opened) return Err(std::move(opened).error());
  const std::string stream_path = std::move(opened).value();
  join_finished_threads();
  stop_requested_->store(false);
  active_->store(true);
  {
    auto guard = experiment->lock();
    if (!guard) {
      log_record(LogLevel::Error, kCardProcessTarget,
                 std::string("Error locking experiment: ") + std::string(kPoisonErrorText));
      active_->store(false);
      return Err(ProcessError(ProcessError::Kind::InternalError));
    }
    (*guard.value())->start_event(*queue_);
  }
  reader_thread_ = WorkerThread::start(
      [stream_path, running = std::move(experiment), queue = queue_, flags = Flags{stop_requested_, active_}] {
        run_fake_reader(stream_path, running, queue, flags);
      });
  print_line("[FAKE] Reader thread spawned");
  return ok_status();
}

}  // namespace tyvo

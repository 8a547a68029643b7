#include "process/card_process.h"

#include <exception>

#include "common/console.h"
#include "common/environment.h"
#include "common/log.h"
#include "common/utf8.h"
#include "process/card_source.h"
#include "process/failure_report.h"
#include "process/replay_source.h"

namespace tyvo {
namespace {

void log_error(std::string_view message) { log_record(LogLevel::Error, kCardProcessTarget, message); }

void log_poisoned_experiment() { log_error(std::string("Error locking experiment: ") + std::string(kPoisonErrorText)); }

// The reader thread: feeds the experiment run by run as the source delivers,
// and winds the acquisition up whatever ends it.
void run_reader(const std::shared_ptr<AcquisitionSource>& source, const SharedExperiment& shared_experiment,
                ResultQueue& queue, const AcquisitionFlags& flags) {
  source->reader_starting();
  auto guard = shared_experiment->lock();
  if (!guard) {
    log_poisoned_experiment();
    source->lock_broken(queue);
    flags.active->store(false);
    return;
  }
  Experiment& experiment = **guard.value();
  try {
    if (source->begin_reading(experiment)) {
      while (auto run = source->next_run(experiment)) {
        const bool complete = experiment.process_chunk(run->words, run->count, queue);
        source->processed(*run, queue);
        if (complete || flags.stop_requested->load()) {
          source->stopping();
          break;
        }
      }
    }
  } catch (const std::exception& error) {
    // An experiment that failed still gets its wind-up (files flushed, End
    // pushed), and the caller meets the failure before the End.
    report_failure_noexcept("Error processing data: ", error.what(), queue);
  } catch (...) {
    report_failure_noexcept("Error processing data: ", "unknown failure", queue);
  }
  source->finish_reading();
  flags.active->store(false);
  source->close(queue);
  stop_experiment(experiment, queue);
  source->reader_ending();
}

}  // namespace

std::optional<std::string> environment_simulation_switch() {
  auto fake = environment_variable("TYVO_FAKE");
  if (fake && is_valid_utf8(*fake)) return fake;
  return std::nullopt;
}

CardProcess::CardProcess(CardFactory card_factory, EngineTiming timing, SimulationSwitch simulation_switch)
    : card_factory_(std::move(card_factory)), timing_(timing), simulation_switch_(std::move(simulation_switch)) {}

CardProcess::~CardProcess() { stop_process(); }

Status<ProcessError> CardProcess::start_process(const std::string& firmware_path, SharedExperiment experiment,
                                                std::optional<std::string> raw_data_path) {
  try {
    if (auto refused = refuse_if_running(); !refused) return refused;
    join_finished_threads();
    std::shared_ptr<AcquisitionSource> source;
    // The firmware and the raw recording are the card's: a replay ignores them.
    if (auto fake = simulation_switch_()) {
      source = std::make_shared<ReplaySource>(*fake, flags_);
    } else {
      source =
          std::make_shared<CardSource>(card_factory_, firmware_path, std::move(raw_data_path), timing_, pool_, flags_);
    }
    if (auto opened = source->open(); !opened) return opened;
    return start(std::move(source), std::move(experiment));
  } catch (const std::exception& error) {
    abandon_start(error.what());
  } catch (...) {
    abandon_start("unknown failure");
  }
  return Err(ProcessError(ProcessError::Kind::InternalError));
}

Status<ProcessError> CardProcess::start(std::shared_ptr<AcquisitionSource> source, SharedExperiment experiment) {
  {
    auto guard = experiment->lock();
    if (!guard) {
      log_poisoned_experiment();
      source->abandon();
      return Err(ProcessError(ProcessError::Kind::InternalError));
    }
    source->prepare(**guard.value());
  }
  flags_.stop_requested->store(false);
  flags_.active->store(true);
  {
    auto guard = experiment->lock();
    if (!guard) {
      log_poisoned_experiment();
      flags_.active->store(false);
      source->abandon();
      return Err(ProcessError(ProcessError::Kind::InternalError));
    }
    (*guard.value())->start_event(*queue_);
  }
  if (WorkerThread filling = source->start_filling(); filling.joinable()) writer_thread_ = std::move(filling);
  reader_thread_ = WorkerThread::start([source, running = std::move(experiment), queue = queue_, flags = flags_] {
    run_reader(source, running, *queue, flags);
  });
  // `active` is not set again here: a reader that already wound up (an
  // experiment complete within its first run) has cleared it for good.
  source->reader_started();
  return ok_status();
}

// A start that threw (out of memory, a thread the system refused) may have
// begun an acquisition: whatever runs of it is stopped and waited for, so the
// engine is idle and startable again.
void CardProcess::abandon_start(const std::string& reason) {
  log_error("Error starting process: " + reason);
  flags_.stop_requested->store(true);
  flags_.active->store(false);
  join_finished_threads();
}

Status<ProcessError> CardProcess::refuse_if_running() {
  if (!flags_.active->load()) return ok_status();
  if (auto fake = simulation_switch_()) {
    if (auto read = ReplaySource::read_configuration(*fake); !read) return Err(std::move(read).error());
    print_line("[FAKE] Already running");
  }
  return Err(ProcessError(ProcessError::Kind::ProcessAlreadyRunning));
}

void CardProcess::stop_process() {
  flags_.stop_requested->store(true);
  join_finished_threads();
}

void CardProcess::join_finished_threads() {
  if (auto failure = writer_thread_.join()) log_error("Error joining writer thread: " + *failure);
  if (auto failure = reader_thread_.join()) log_error("Error joining reader thread: " + *failure);
}

}  // namespace tyvo

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/result.h"
#include "common/worker_thread.h"
#include "process/acquisition_source.h"
#include "process/buffer_pool.h"
#include "process/engine_timing.h"
#include "process/experiment.h"
#include "process/result_queue.h"
#include "zest/acquisition_card.h"

namespace tyvo {

// The simulation switch as a start reads it: the path of a replay's
// configuration file, or none to use the card.
using SimulationSwitch = std::function<std::optional<std::string>()>;

// The switch of the process environment (TYVO_FAKE), read at every start; a
// value that is not text does not count.
std::optional<std::string> environment_simulation_switch();

// The acquisition engine: one acquisition at a time, from the card or, when
// the simulation switch is on, from a recorded stream. Every acquisition
// goes through one lifecycle whatever its source: start (source opened,
// start_event, the source's filling started, the reader thread started),
// running (the reader feeding the experiment run by run until the stream
// ends, a stop is requested or the experiment is complete), winding up
// (source closed, active cleared, stop_event with its End).
// Callers serialise start_process and stop_process (the module's process lock).
class CardProcess {
 public:
  explicit CardProcess(CardFactory card_factory, EngineTiming timing = {},
                       SimulationSwitch simulation_switch = environment_simulation_switch);
  ~CardProcess();
  CardProcess(const CardProcess&) = delete;
  CardProcess& operator=(const CardProcess&) = delete;

  // Starts an acquisition and returns at once. The experiment is handed over;
  // on failure it is released without stop_event.
  Status<ProcessError> start_process(const std::string& firmware_path, SharedExperiment experiment,
                                     std::optional<std::string> raw_data_path);
  // The refusal a start would meet because an acquisition runs, reported as
  // that start reports it, or ok. Asked before a start creates its files:
  // creating them could replace the running acquisition's files.
  Status<ProcessError> refuse_if_running();
  // Requests the end and waits until the acquisition's threads have ended.
  void stop_process();
  bool is_running() const { return flags_.active->load(); }
  size_t buffers_in_pool() const { return pool_->occupied(); }
  std::shared_ptr<ResultQueue> queue() const { return queue_; }

 private:
  // Runs once refuse_if_running has found no acquisition running.
  Status<ProcessError> start(std::shared_ptr<AcquisitionSource> source, SharedExperiment experiment);
  void abandon_start(const std::string& reason);
  // Threads of an earlier acquisition may still be finishing their wind-up:
  // they are waited for so their last messages precede the next acquisition's.
  void join_finished_threads();

  CardFactory card_factory_;
  EngineTiming timing_;
  SimulationSwitch simulation_switch_;
  AcquisitionFlags flags_{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  std::shared_ptr<ResultQueue> queue_ = std::make_shared<ResultQueue>();
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
  // A replay fills nothing of its own: the slot keeps what an earlier card acquisition left.
  WorkerThread writer_thread_;
  WorkerThread reader_thread_;
};

}  // namespace tyvo

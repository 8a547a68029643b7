#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/result.h"
#include "common/worker_thread.h"
#include "zest/acquisition_card.h"
#include "process/buffer_pool.h"
#include "process/engine_timing.h"
#include "process/experiment.h"
#include "process/result_queue.h"

namespace tyvo {

// The acquisition engine: one acquisition at a time, with the card (a writer
// thread reading it into pool buffers, a reader thread feeding the experiment
// run by run) or, when TYVO_FAKE is set, from a recorded stream.
// Callers serialise start_process and stop_process (the module's process lock).
class CardProcess {
 public:
  explicit CardProcess(CardFactory card_factory, EngineTiming timing = {});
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
  bool is_running() const { return active_->load(); }
  size_t buffers_in_pool() const { return pool_->occupied(); }
  std::shared_ptr<ResultQueue> queue() const { return queue_; }

  struct Flags {
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<std::atomic<bool>> active;
  };

 private:
  // Both run once refuse_if_running has found no acquisition running.
  Status<ProcessError> start_with_card(const std::string& firmware_path, SharedExperiment experiment,
                                       const std::optional<std::string>& raw_data_path);
  Status<ProcessError> start_simulation(const std::string& fake_config_path, SharedExperiment experiment);
  // Announces a replay and reads its configuration: the recording's path.
  Result<std::string, ProcessError> open_simulation(const std::string& fake_config_path);
  void abandon_start(const std::string& reason);
  // Threads of an earlier acquisition may still be finishing their wind-up:
  // they are waited for so their last messages precede the next acquisition's.
  void join_finished_threads();

  CardFactory card_factory_;
  EngineTiming timing_;
  std::shared_ptr<std::atomic<bool>> stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ResultQueue> queue_ = std::make_shared<ResultQueue>();
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
  WorkerThread writer_thread_;
  WorkerThread reader_thread_;
};

}  // namespace tyvo

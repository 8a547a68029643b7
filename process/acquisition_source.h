#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/errors.h"
#include "common/result.h"
#include "common/worker_thread.h"
#include "process/experiment.h"
#include "process/result_queue.h"

namespace tyvo {

// The flags an acquisition shares between the caller and its threads.
struct AcquisitionFlags {
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<std::atomic<bool>> active;
};

// Where an acquisition's words come from: the card, which a writer thread
// reads into the buffer pool, or a recorded stream replayed in simulation.
// The engine runs one lifecycle for every source (start, the reader thread
// feeding the experiment, winding up); a source supplies its words and its
// own steps and messages at the points the lifecycle names.
class AcquisitionSource {
 public:
  virtual ~AcquisitionSource() = default;

  // --- Caller thread, in this order. ---
  // Reaches the source (opens and configures the card; reads the replay's
  // configuration). Nothing is left open on failure.
  virtual Status<ProcessError> open() = 0;
  // With the experiment locked, before its start_event.
  virtual void prepare(Experiment&) {}
  // Lets go of what open() reached, when the start fails after it.
  virtual void abandon() {}
  // After start_event: starts whatever fills the source (the card's writer
  // thread), before the reader thread starts.
  virtual WorkerThread start_filling() { return {}; }
  // The reader thread runs.
  virtual void reader_started() {}

  // --- Reader thread, in this order. ---
  virtual void reader_starting() = 0;
  // The experiment lock was found broken: nothing is fed or stopped, and the
  // source closes without the steps of a normal end.
  virtual void lock_broken(ResultQueue& queue) = 0;
  // The experiment is locked; false when the source cannot be read at all
  // (the acquisition then ends in order all the same).
  virtual bool begin_reading(Experiment& experiment) = 0;
  struct Run {
    const uint32_t* words;
    uint64_t count;
  };
  // The next run of words for process_chunk, in stream order; none when the
  // stream has ended or must end (the source has said why).
  virtual std::optional<Run> next_run(Experiment& experiment) = 0;
  // After process_chunk has had the run (the card keeps its raw recording here).
  virtual void processed(const Run&, ResultQueue&) {}
  // The acquisition ends at a stop request or the experiment's completion.
  virtual void stopping() = 0;
  // Reading is over; the active flag is cleared right after.
  virtual void finish_reading() = 0;
  // Closes the source before the experiment's stop_event, reporting what
  // it could not complete.
  virtual void close(ResultQueue& queue) = 0;
  // After the stop_event: the last step of the reader thread.
  virtual void reader_ending() {}
};

}  // namespace tyvo

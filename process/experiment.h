#pragma once

#include <cstdint>
#include <memory>

#include "common/poisonable_mutex.h"
#include "process/result_queue.h"

namespace tyvo {

// What the engine drives: it moves the card's words into an experiment and
// never looks at what the experiment computes. Every call happens with the
// experiment lock held by the calling thread.
class Experiment {
 public:
  virtual ~Experiment() = default;

  // Words in one pool buffer, that is in one card read.
  virtual uint64_t buffer_size() const = 0;
  // Words per process_chunk call: the most words of one run. (A replay reads
  // its recording in blocks of this many bytes, rounded down to whole words.)
  virtual uint64_t chunk_size() const = 0;
  virtual void start_event(ResultQueue& queue) = 0;
  // Consecutive words of the stream, valid during the call only. True when the
  // experiment has what it needs and the acquisition is to end.
  virtual bool process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) = 0;
  // Once per started acquisition, after the card is closed; pushes End last.
  virtual void stop_event(ResultQueue& queue) = 0;
};

// An experiment with its own lock, shared between the starting caller and the
// acquisition's reader thread.
using LockedExperiment = PoisonableMutex<std::unique_ptr<Experiment>>;
using SharedExperiment = std::shared_ptr<LockedExperiment>;

inline SharedExperiment share_experiment(std::unique_ptr<Experiment> experiment) {
  return std::make_shared<LockedExperiment>(std::move(experiment));
}

// Calls the experiment's stop_event. Whatever it throws (out of memory while
// writing its last results), consumers waiting for End still get one: the
// failure is printed and End pushed in its place.
void stop_experiment(Experiment& experiment, ResultQueue& queue) noexcept;

}  // namespace tyvo

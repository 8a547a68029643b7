#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "process/experiment.h"

namespace tyvo::testing {

// What an experiment saw, kept beyond the experiment's life (the reader
// thread destroys it at the end).
struct Observed {
  std::mutex mutex;
  std::vector<uint32_t> words;
  std::vector<uint64_t> run_lengths;
  int start_events = 0;
  int stop_events = 0;
  std::atomic<bool> destroyed{false};

  std::vector<uint32_t> words_copy() {
    std::lock_guard lock(mutex);
    return words;
  }
};

// Records every word it is handed and reports completion after a number of words.
class RecordingExperiment : public Experiment {
 public:
  RecordingExperiment(std::shared_ptr<Observed> observed, uint64_t buffer_words, uint64_t chunk,
                      uint64_t complete_after_words = UINT64_MAX)
      : observed_(std::move(observed)),
        buffer_words_(buffer_words),
        chunk_(chunk),
        complete_after_(complete_after_words) {}
  ~RecordingExperiment() override { observed_->destroyed.store(true); }

  uint64_t buffer_size() const override { return buffer_words_; }
  uint64_t chunk_size() const override { return chunk_; }
  void start_event(ResultQueue&) override {
    std::lock_guard lock(observed_->mutex);
    ++observed_->start_events;
  }
  bool process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) override {
    std::lock_guard lock(observed_->mutex);
    observed_->words.insert(observed_->words.end(), words, words + count);
    observed_->run_lengths.push_back(count);
    queue.push(IntensityTracingData{{static_cast<uint32_t>(count)}, 0.0});
    return observed_->words.size() >= complete_after_;
  }
  void stop_event(ResultQueue& queue) override {
    {
      std::lock_guard lock(observed_->mutex);
      ++observed_->stop_events;
    }
    queue.push(End{});
  }

 private:
  std::shared_ptr<Observed> observed_;
  uint64_t buffer_words_;
  uint64_t chunk_;
  uint64_t complete_after_;
};

// Throws from stop_event before pushing End, as an experiment out of memory
// while writing its last results would.
class FailingStopExperiment : public RecordingExperiment {
 public:
  using RecordingExperiment::RecordingExperiment;
  void stop_event(ResultQueue&) override { throw std::bad_alloc(); }
};

// Throws from process_chunk, as an experiment out of memory while counting
// would.
class FailingProcessExperiment : public RecordingExperiment {
 public:
  using RecordingExperiment::RecordingExperiment;
  bool process_chunk(const uint32_t*, uint64_t, ResultQueue&) override { throw std::bad_alloc(); }
};

// Throws from start_event, as an experiment out of memory while writing its
// headers would: the start has set the acquisition going by then.
class FailingStartExperiment : public RecordingExperiment {
 public:
  using RecordingExperiment::RecordingExperiment;
  void start_event(ResultQueue&) override { throw std::bad_alloc(); }
};

}  // namespace tyvo::testing

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "experiments/detection_wait.h"
#include "process/experiment.h"

namespace tyvo {

// Collects the frequency-meter firmware's words and, at the end, reports the
// laser's period and frequency averaged over the settled words.
class FrequencyMeterExperiment final : public Experiment {
 public:
  static constexpr uint64_t kBufferSize = 30;
  static constexpr uint64_t kChunkSize = 10;
  static constexpr uint64_t kCompleteWords = 30;

  uint64_t buffer_size() const override { return kBufferSize; }
  uint64_t chunk_size() const override { return kChunkSize; }
  void start_event(ResultQueue&) override {}
  bool process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) override;
  void stop_event(ResultQueue& queue) override;

 private:
  std::vector<uint32_t> collected_;
};

// Period (ns) and frequency (MHz) from the words after the first 10. With
// exactly 10 words both are NaN; with fewer the frequency is 0 and the period
// infinite (the word count wraps around).
LaserFrequency measure_laser_frequency(std::span<const uint32_t> collected);

// What detect_laser_frequency waits for after its start: the frequency (MHz)
// of the last LaserFrequency before End, 0.0 without one. Every measurement
// is printed as it comes, with the milliseconds since the wait began.
Result<double, DetectionFailure> await_laser_frequency(ResultQueue& queue, const WaitClock& clock);

}  // namespace tyvo

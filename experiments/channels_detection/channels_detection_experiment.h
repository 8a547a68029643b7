#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "experiments/detection_wait.h"
#include "process/experiment.h"

namespace tyvo {

// Collects the channels-detection firmware's words and, at the end, tells
// which card inputs carried signals.
class ChannelsDetectionExperiment final : public Experiment {
 public:
  static constexpr uint64_t kBufferSize = 1'000'000;
  static constexpr uint64_t kChunkSize = 32;
  static constexpr uint64_t kCompleteWords = 1'000'000;

  uint64_t buffer_size() const override { return kBufferSize; }
  uint64_t chunk_size() const override { return kChunkSize; }
  void start_event(ResultQueue&) override {}
  bool process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) override;
  void stop_event(ResultQueue& queue) override;

 private:
  std::vector<uint32_t> collected_;
};

// Words at the end of a collection that the analysis looks at: the first half
// of a complete collection is left out.
inline constexpr size_t kAnalysedWords = 500'000;

// The record for the last kAnalysedWords of `collected` (all of them when fewer).
DetectedConnections analyse_connections(std::span<const uint32_t> collected);

// The eleven "Detected ..." lines of a record.
void print_detected_connections(const DetectedConnections& record);

// What detect_channels_connections waits for after its start: the last
// DetectedConnections record before End. Every record is printed as it comes.
Result<DetectedConnections, DetectionFailure> await_detected_connections(ResultQueue& queue, const WaitClock& clock);

}  // namespace tyvo

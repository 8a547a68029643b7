#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files_in_writing.h"
#include "common/result.h"
#include "experiments/frequency_bits.h"
#include "experiments/pending_file.h"
#include "experiments/time_binned/distinct_channels.h"
#include "experiments/time_binned/time_binned_experiment.h"

namespace tyvo {

struct IntensityTracingConfig {
  std::vector<uint32_t> enabled_channels;  // caller's order, duplicates kept
  uint32_t bin_width_micros = 0;
  std::optional<uint32_t> acquisition_time_millis;
  std::optional<std::string> data_file_path;
  std::optional<std::string> time_tagger_file_path;
};

// Counts photons per channel in card time: live counts to the queue at an
// interval set by the number of channels, optional bin records ("IT02") and
// per-photon records ("ITT1"), and completion at the acquisition time.
class IntensityTracingExperiment final : public TimeBinnedExperiment {
 public:
  static constexpr uint64_t kBufferSize = 524'288'000;
  static constexpr uint64_t kChunkSize = 1'048'576;
  static constexpr double kLaserPeriodNs = 25.0;

  static Result<std::unique_ptr<IntensityTracingExperiment>, ProcessError> create(IntensityTracingConfig config);

  uint64_t buffer_size() const override { return kBufferSize; }
  uint64_t chunk_size() const override { return kChunkSize; }
  void start_event(ResultQueue& queue) override;
  bool process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) override;
  void stop_event(ResultQueue& queue) override;

 private:
  IntensityTracingExperiment(IntensityTracingConfig config, std::optional<PendingFile> data_file,
                             std::optional<PendingFile> time_tagger_file);

  template <size_t N>
  struct Counter;
  template <size_t N, bool Tagged>
  bool process_words(const uint32_t* words, uint64_t count, ResultQueue& queue);
  using RunFunction = bool (IntensityTracingExperiment::*)(const uint32_t*, uint64_t, ResultQueue&);
  static RunFunction select_run(size_t distinct_channels, bool tagged);

  void write_bin(double bin_end_ns) override;
  void emit(double time_ns, ResultQueue& queue) override;

  IntensityTracingConfig config_;
  // Until the stop, so the FCS takes the data file only once it is complete.
  std::optional<FileInWriting> data_file_in_writing_;
  DistinctChannels distinct_;

  // Photon counts since the start, per channel; they wrap like 32-bit counters,
  // so differences against the snapshots give the live and bin counts exactly.
  std::array<uint32_t, kMaxChannels> totals_{};
  std::array<uint32_t, kMaxChannels> totals_at_emission_{};
  std::array<uint32_t, kMaxChannels> totals_at_bin_{};
  RunFunction run_;
};

}  // namespace tyvo

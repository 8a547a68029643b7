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
#include "experiments/time_tagger/time_tagger_records.h"
#include "process/experiment.h"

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
class IntensityTracingExperiment final : public Experiment {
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

  // A channel of the list with how often it is listed: it counts that much per photon.
  struct CountedChannel {
    uint32_t channel;
    uint32_t mask;
    uint32_t multiplicity;
  };

  template <size_t N, bool TimeTagger>
  bool process_words(const uint32_t* words, uint64_t count, ResultQueue& queue);
  using RunFunction = bool (IntensityTracingExperiment::*)(const uint32_t*, uint64_t, ResultQueue&);
  static RunFunction select_run(size_t distinct_channels, bool time_tagger);

  // The exact per-word steps that only matter at a bin end, an emission or
  // the acquisition time. True when the acquisition is complete.
  bool handle_time_events(uint64_t word_count, ResultQueue& queue);
  void close_bins(double time_ns);
  void append_time_tagger_records(uint32_t word, double time_ns);
  void update_next_event(uint64_t from);
  bool report_write_failure(ResultQueue& queue);

  IntensityTracingConfig config_;
  FrequencyBits bits_;
  double bin_width_ns_;
  double emission_interval_ns_;
  std::optional<double> acquisition_end_ns_;
  std::optional<PendingFile> data_file_;
  std::optional<PendingFile> time_tagger_file_;
  // Until the stop, so the FCS takes the data file only once it is complete.
  std::optional<FileInWriting> data_file_in_writing_;

  TimeTaggerRecords records_;
  std::vector<CountedChannel> counted_;  // distinct enabled channels, first appearance first

  // Photon counts since the start, per channel; they wrap like 32-bit counters,
  // so differences against the snapshots give the live and bin counts exactly.
  std::array<uint32_t, kMaxChannels> totals_{};
  std::array<uint32_t, kMaxChannels> totals_at_emission_{};
  std::array<uint32_t, kMaxChannels> totals_at_bin_{};
  double last_bin_time_ns_ = 0.0;
  double last_emission_time_ns_ = 0.0;
  MacroTimeTracker tracker_;
  uint64_t next_event_count_ = 0;  // no time event can happen below this count
  RunFunction run_;
  bool write_failure_reported_ = false;
};

}  // namespace tyvo

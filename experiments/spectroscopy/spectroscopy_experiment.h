#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/result.h"
#include "experiments/frequency_bits.h"
#include "experiments/pending_file.h"
#include "experiments/spectroscopy/phasors.h"
#include "experiments/time_tagger/time_tagger_records.h"
#include "process/experiment.h"

namespace tyvo {

struct SpectroscopyConfig {
  std::optional<double> tau_ns;
  std::vector<uint32_t> enabled_channels;  // caller's order, duplicates kept
  std::string data_file_path;
  std::string phasors_file_path;
  std::optional<std::string> time_tagger_file_path;
  std::optional<std::string> reference_file;
  std::optional<uint32_t> acquisition_time_millis;
  double frequency_mhz = 80.0;
  uint32_t bin_width_micros = 0;
  uint32_t harmonics = 1;
};

// Photon-arrival histograms per channel entry: live histograms to the queue,
// bin records ("SP01"), optional per-photon records ("STT1"), and phasors:
// a calibration against a reference lifetime, or calibrated phasors per bin
// ("SPF1") from an earlier calibration.
class SpectroscopyExperiment final : public Experiment {
 public:
  static constexpr uint64_t kBufferSize = 524'288'000;
  static constexpr uint64_t kChunkSize = 1'048'576;
  static constexpr size_t kRecordFlushThreshold = 1'048'576'000;
  static constexpr uint32_t kMaxHarmonics = 128;  // 256 bins resolve no more
  static constexpr double kMinFrequencyMhz = 1.0;
  static constexpr double kMaxFrequencyMhz = 1000.0;

  static Result<std::unique_ptr<SpectroscopyExperiment>, ProcessError> create(SpectroscopyConfig config);

  uint64_t buffer_size() const override { return kBufferSize; }
  uint64_t chunk_size() const override { return kChunkSize; }
  void start_event(ResultQueue& queue) override;
  bool process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) override;
  void stop_event(ResultQueue& queue) override;

 private:
  SpectroscopyExperiment(SpectroscopyConfig config, bool dual, PendingFile data_file, PendingFile phasors_file,
                         std::optional<PendingFile> time_tagger_file);

  using Histogram = std::array<uint32_t, kHistogramBins>;

  // A distinct channel of the list: entries listing the same channel share its counts.
  struct CountedChannel {
    uint32_t channel;
    uint32_t mask;
    bool second_bin;  // counted in bin_b (dual layouts, channels other than 0)
  };

  template <size_t N, bool Dual, bool TimeTagger>
  bool process_words(const uint32_t* words, uint64_t count, ResultQueue& queue);
  using RunFunction = bool (SpectroscopyExperiment::*)(const uint32_t*, uint64_t, ResultQueue&);
  static RunFunction select_run(size_t distinct_channels, bool dual, bool time_tagger);

  bool handle_time_events(uint64_t word_count, ResultQueue& queue);
  void close_bins(double time_ns);
  void emit(double time_ns, ResultQueue& queue);
  void append_time_tagger_records(uint32_t word, MicroBins bins, double time_ns);
  void update_next_event(uint64_t from);
  bool report_write_failure(ResultQueue& queue);
  std::string header(const char* file_type, bool with_phasors_path) const;
  // Histogram of entry `entry` since `snapshot` was taken.
  Histogram since(size_t entry, const std::vector<Histogram>& snapshot) const;

  SpectroscopyConfig config_;
  bool dual_;
  FrequencyBits bits_;
  double laser_period_ns_;
  double bin_width_ns_;
  double emission_interval_ns_;
  std::optional<double> acquisition_end_ns_;
  PendingFile data_file_;
  PendingFile phasors_file_;
  std::optional<PendingFile> time_tagger_file_;

  std::vector<CountedChannel> counted_;
  std::vector<size_t> entry_counted_;  // for each entry of the list, its distinct channel
  TimeTaggerRecords records_;

  // Counts since the start per distinct channel; they wrap like 32-bit
  // counters, so differences against the snapshots are the bin and live
  // histograms exactly, and the totals are the whole acquisition's.
  std::vector<Histogram> totals_;
  std::vector<Histogram> totals_at_bin_;
  std::vector<Histogram> totals_at_emission_;
  double last_bin_time_ns_ = 0.0;
  double last_emission_time_ns_ = 0.0;
  MacroTimeTracker tracker_;
  uint64_t next_event_count_ = 0;
  RunFunction run_;

  // Phasors: calibration against tau_ns, or calibrated points from a reference file.
  std::vector<HarmonicTable> harmonic_tables_;
  std::vector<ReferencePhasor> reference_;
  Calibration calibration_in_progress_;
  Calibration loaded_calibration_;
  std::vector<std::vector<std::vector<std::pair<double, double>>>> phasor_lists_;  // [entry][harmonic] of (s, g)
  bool write_failure_reported_ = false;
};

}  // namespace tyvo

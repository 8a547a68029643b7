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
#include "experiments/time_binned/distinct_channels.h"
#include "experiments/time_binned/time_binned_experiment.h"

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
class SpectroscopyExperiment final : public TimeBinnedExperiment {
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

  // Counters per bin row: one per distinct channel, rounded up to whole
  // vectors of four when there is more than one.
  static constexpr size_t row_width(size_t distinct) { return distinct <= 1 ? distinct : (distinct + 3) / 4 * 4; }

  template <size_t N, bool Dual>
  struct Counter;
  template <size_t N, bool Dual, bool Tagged>
  bool process_words(const uint32_t* words, uint64_t count, ResultQueue& queue);
  using RunFunction = bool (SpectroscopyExperiment::*)(const uint32_t*, uint64_t, ResultQueue&);
  static RunFunction select_run(size_t distinct_channels, bool dual, bool tagged);

  void write_bin(double bin_end_ns) override;
  void emit(double time_ns, ResultQueue& queue) override;
  void on_filler(double time_ns) override;
  std::string header(const char* file_type, bool with_phasors_path) const;
  // Histogram of entry `entry` in `counts` less `snapshot`.
  Histogram since(size_t entry, const std::vector<uint32_t>& counts, const std::vector<uint32_t>& snapshot) const;

  SpectroscopyConfig config_;
  double laser_period_ns_;
  PendingFile phasors_file_;
  DistinctChannels distinct_;

  // Counts since the start, bin by bin with the distinct channels side by
  // side, so one word's counts sit together. They wrap like 32-bit counters,
  // so differences against the snapshots are the bin and live histograms
  // exactly, and the totals are the whole acquisition's.
  std::vector<uint32_t> totals_;
  std::vector<uint32_t> odd_word_totals_;
  std::vector<uint32_t> totals_at_bin_;
  std::vector<uint32_t> totals_at_emission_;
  RunFunction run_;

  // Phasors: calibration against tau_ns, or calibrated points from a reference file.
  std::vector<HarmonicTable> harmonic_tables_;
  std::vector<ReferencePhasor> reference_;
  Calibration calibration_in_progress_;
  Calibration loaded_calibration_;
  std::vector<std::vector<std::vector<std::pair<double, double>>>> phasor_lists_;  // [entry][harmonic] of (s, g)
};

}  // namespace tyvo

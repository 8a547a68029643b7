#include "experiments/spectroscopy/spectroscopy_experiment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/console.h"
#include "common/json_writer.h"
#include "common/number_text.h"
#include "common/sse2.h"
#include "process/failure_report.h"

namespace tyvo {
namespace {

// Live histograms go out every 50 ms of card time per channel entry (200 ms at
// most); with phasors, less often, as each message then carries points too.
double emission_interval_ns(size_t entries, bool with_reference) {
  static constexpr double kPlain[] = {0.0, 50'000'000.0, 100'000'000.0, 150'000'000.0, 200'000'000.0};
  static constexpr double kWithPhasors[] = {0.0, 600'000'000.0, 800'000'000.0, 900'000'000.0, 1'000'000'000.0};
  const size_t row = std::min<size_t>(entries, 4);
  return with_reference ? kWithPhasors[row] : kPlain[row];
}

// s and g of a calibrated point: a NaN in either becomes 0.0 on its own.
double or_zero(double value) { return std::isnan(value) ? 0.0 : value; }

}  // namespace

Result<std::unique_ptr<SpectroscopyExperiment>, ProcessError> SpectroscopyExperiment::create(
    SpectroscopyConfig config) {
  if (auto refused = check_acquisition_arguments(config.bin_width_micros, config.acquisition_time_millis,
                                                 config.enabled_channels)) {
    return Err(std::move(*refused));
  }
  // The decoder's layouts serve 10 to 80 MHz lasers. Far below, one word's
  // time step spans so many bins that their empty fillers never end (a
  // 1e-9 MHz period is 1000 s); far above, the period is below the card's
  // resolution. 1 to 1000 MHz keeps every use of a layout and bounds one
  // word's fillers to about 8,200 bins of 1 µs.
  if (!std::isfinite(config.frequency_mhz) || !(config.frequency_mhz >= kMinFrequencyMhz) ||
      !(config.frequency_mhz <= kMaxFrequencyMhz)) {
    return Err(ProcessError::init("FREQUENCY_OUT_OF_RANGE"));
  }
  // Calibrated points are sent for harmonic 1 at every emission, so a
  // reference run needs it.
  if ((config.reference_file && config.harmonics == 0) || config.harmonics > kMaxHarmonics) {
    return Err(ProcessError::init("HARMONICS_OUT_OF_RANGE"));
  }

  auto data_file = PendingFile::create(config.data_file_path, kRecordFlushThreshold);
  if (!data_file) return creation_failed("data", data_file.error(), "DATA_FILE_CREATION_ERROR");
  auto phasors_file = PendingFile::create(config.phasors_file_path, kRecordFlushThreshold);
  if (!phasors_file) return creation_failed("phasors", phasors_file.error(), "PHASORS_FILE_CREATION_ERROR");
  const bool dual = uses_dual_layout(config.enabled_channels, config.frequency_mhz, FrequencyMatch::Nearest);
  std::optional<PendingFile> time_tagger_file;
  if (config.time_tagger_file_path) {
    auto created = PendingFile::create(*config.time_tagger_file_path, PendingFile::kDefaultFlushThreshold,
                                       PendingFile::Writing::InBackground);
    if (!created) return creation_failed("time tagger", created.error(), "TIME_TAGGER_FILE_CREATION_ERROR");
    time_tagger_file.emplace(std::move(created).value());
  }

  Calibration loaded;
  if (config.reference_file) {
    auto calibration = load_reference_file(*config.reference_file, config.harmonics, config.enabled_channels.size());
    if (!calibration) return Err(calibration.error());
    loaded = std::move(calibration).value();
    // Calibrations are applied by position in the channel list; other
    // detectors than the reference's are accepted, but not without a word.
    const auto taken_on = reference_file_channels(*config.reference_file);
    if (taken_on && *taken_on != config.enabled_channels) {
      print_line("Warning: the reference file was taken on channels " + list_text(*taken_on) +
                 ", this acquisition uses " + list_text(config.enabled_channels) +
                 ": its calibrations are applied by position in the channel list");
    }
  }
  auto experiment = std::unique_ptr<SpectroscopyExperiment>(
      new SpectroscopyExperiment(std::move(config), dual, std::move(data_file).value(), std::move(phasors_file).value(),
                                 std::move(time_tagger_file)));
  experiment->loaded_calibration_ = std::move(loaded);
  return experiment;
}

SpectroscopyExperiment::SpectroscopyExperiment(SpectroscopyConfig config, bool dual, PendingFile data_file,
                                               PendingFile phasors_file, std::optional<PendingFile> time_tagger_file)
    : TimeBinnedExperiment(
          FrequencyBits::create(config.frequency_mhz, dual),
          TimeBinning{(1.0 / config.frequency_mhz) * 1000.0, static_cast<double>(config.bin_width_micros) * 1000.0,
                      emission_interval_ns(config.enabled_channels.size(), config.reference_file.has_value()),
                      acquisition_end_ns(config.acquisition_time_millis),
                      4 * kHistogramBins * config.enabled_channels.size()},
          std::move(data_file), std::move(time_tagger_file), config.enabled_channels),
      config_(std::move(config)),
      laser_period_ns_((1.0 / config_.frequency_mhz) * 1000.0),
      phasors_file_(std::move(phasors_file)),
      distinct_(distinct_channels(config_.enabled_channels, bits())),
      run_(select_run(distinct_.channels.size(), dual, tagged())) {
  add_file(phasors_file_, "phasors");
  totals_.assign(kHistogramBins * row_width(distinct_.channels.size()), 0);
  totals_at_bin_ = totals_;
  totals_at_emission_ = totals_;
  odd_word_totals_ = totals_;

  const size_t entries = config_.enabled_channels.size();
  const bool phasors = config_.tau_ns || config_.reference_file;
  for (uint32_t k = 1; phasors && k <= config_.harmonics; ++k) harmonic_tables_.push_back(harmonic_table(k));
  if (config_.tau_ns) {
    reference_ = reference_phasors(*config_.tau_ns, laser_period_ns_, config_.harmonics);
    calibration_in_progress_.assign(entries, std::vector<CalibrationPair>(config_.harmonics));
  }
  if (config_.reference_file) {
    phasor_lists_.assign(entries, std::vector<std::vector<std::pair<double, double>>>(config_.harmonics));
  }
}

std::string SpectroscopyExperiment::header(const char* file_type, bool with_phasors_path) const {
  JsonWriter json;
  json.begin_object().key("file_type").value(file_type).key("phasors_file");
  if (with_phasors_path) {
    json.value(config_.phasors_file_path);
  } else {
    json.null();
  }
  json.key("data_file")
      .value(config_.data_file_path)
      .key("channels")
      .value(config_.enabled_channels)
      .key("bin_width_micros")
      .value(config_.bin_width_micros)
      .key("acquisition_time_millis")
      .value(config_.acquisition_time_millis)
      .key("laser_period_ns")
      .value(laser_period_ns_)
      .key("tau_ns")
      .value(config_.tau_ns)
      .key("harmonics")
      .value(config_.harmonics)
      .end_object();
  return json.take();
}

void SpectroscopyExperiment::start_event(ResultQueue&) {
  const bool with_reference = config_.reference_file.has_value();
  data_file()->write_header("SP01", header("spectroscopy", with_reference));
  if (with_reference) phasors_file_.write_header("SPF1", header("phasors", true));
  if (time_tagger_file()) {
    JsonWriter json;
    json.begin_object()
        .key("file_type")
        .value("time_tagger_spectroscopy")
        .key("channels")
        .value(config_.enabled_channels)
        .key("laser_period_ns")
        .value(laser_period_ns_)
        .end_object();
    time_tagger_file()->write_header("STT1", json.str());
  }
}

bool SpectroscopyExperiment::process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) {
  return (this->*run_)(words, count, queue);
}

// One count per distinct flagged channel into the totals, without a branch on
// the flags, which vary from word to word (visiting only the set flags
// mispredicts and is slower). In the standard layouts every channel reads
// bin_a, so a word's counts form one row, added to with vector code where the
// processor has it.
template <size_t N, bool Dual>
struct SpectroscopyExperiment::Counter {
  static constexpr size_t kWidth = row_width(N);
  uint32_t* totals;
  uint32_t* odd_words;
  FrequencyBits bits;
  std::array<uint32_t, kWidth> masks{};  // lanes past N stay 0 and never count
  std::array<bool, N> second_bin{};
#if TYVO_SSE2
  static constexpr bool kVector = !Dual && N >= 2;
  __m128i mask_lanes[kWidth / 4 + 1]{};  // one spare: an array cannot be empty
#else
  static constexpr bool kVector = false;
#endif

  explicit Counter(SpectroscopyExperiment& owner)
      : totals(owner.totals_.data()), odd_words(owner.odd_word_totals_.data()), bits(owner.bits()) {
    for (size_t k = 0; k < N; ++k) {
      masks[k] = owner.distinct_.channels[k].mask;
      second_bin[k] = owner.distinct_.channels[k].second_bin;
    }
#if TYVO_SSE2
    for (size_t v = 0; v < kWidth / 4; ++v) {
      mask_lanes[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks.data() + 4 * v));
    }
#endif
  }
  void count(uint32_t word, MicroBins bins) const {
    if constexpr (Dual) {
      for (size_t k = 0; k < N; ++k) {
        totals[(second_bin[k] ? bins.bin_b : bins.bin_a) * kWidth + k] += (word & masks[k]) != 0 ? 1u : 0u;
      }
    } else if constexpr (kVector) {
#if TYVO_SSE2
      uint32_t* row = totals + bins.bin_a * kWidth;
      const __m128i broadcast = _mm_set1_epi32(static_cast<int>(word));
      const __m128i one = _mm_set1_epi32(1);
      for (size_t v = 0; v < kWidth / 4; ++v) {
        auto* lanes = reinterpret_cast<__m128i*>(row + 4 * v);
        const __m128i unflagged = _mm_cmpeq_epi32(_mm_and_si128(broadcast, mask_lanes[v]), _mm_setzero_si128());
        _mm_storeu_si128(lanes, _mm_add_epi32(_mm_loadu_si128(lanes), _mm_andnot_si128(unflagged, one)));
      }
#endif
    } else {
      uint32_t* row = totals + bins.bin_a * kWidth;
      for (size_t k = 0; k < N; ++k) row[k] += (word & masks[k]) != 0 ? 1u : 0u;
    }
  }
  void count_block(const uint32_t* words, uint64_t n) const {
    // A copy whose address never escapes: the stores into the totals cannot
    // alias its fields, so the layout and masks stay in registers.
    const Counter local = *this;
    if constexpr (Dual) {
      // The two dual layouts with their fields as constants: no variable shifts.
      if (local.bits.coarse_shift == 14 && local.bits.coarse_shift_second == 20 && local.bits.coarse_mask == 31 &&
          local.bits.step == 8) {
        return local.count_dual<14, 20, 31, 8>(words, n);
      }
      if (local.bits.coarse_shift == 14 && local.bits.coarse_shift_second == 21 && local.bits.coarse_mask == 63 &&
          local.bits.step == 4) {
        return local.count_dual<14, 21, 63, 4>(words, n);
      }
    }
    for (uint64_t i = 0; i < n; ++i) local.count(words[i], micro_bins_of<Dual>(local.bits, words[i]));
  }
  template <uint32_t Shift, uint32_t SecondShift, uint32_t CoarseMask, uint32_t Step>
  void count_dual(const uint32_t* words, uint64_t n) const {
    uint64_t i = 0;
#if TYVO_SSE2
    if constexpr (N > 0) i = count_dual_groups<Shift, SecondShift, CoarseMask, Step>(words, n);
#endif
    for (; i < n; ++i) {
      const uint32_t word = words[i];
      count(word, {micro_bin(word, Shift, CoarseMask, Step), micro_bin(word, SecondShift, CoarseMask, Step)});
    }
  }
#if TYVO_SSE2
  // The bins of four words at a time in vector code, into a group's cell
  // offsets and 0/1 flags per channel; then one add per channel and word. The
  // bins' arithmetic, not the adds, bounded the word-by-word loop. Gives the
  // number of words counted, a multiple of four.
  template <uint32_t Shift, uint32_t SecondShift, uint32_t CoarseMask, uint32_t Step>
  uint64_t count_dual_groups(const uint32_t* words, uint64_t n) const {
    static_assert(std::has_single_bit(Step) && std::has_single_bit(kWidth));
    constexpr int kStepShift = std::countr_zero(Step);
    constexpr int kWidthShift = std::countr_zero(kWidth);
    constexpr uint64_t kGroupWords = 64;
    // 255 - ((fine + (CoarseMask - coarse) * Step) mod 256) is, with ~word's
    // fields, (~fine - ~coarse * Step) mod 256: no multiply, no subtraction from 255.
    const __m128i all_ones = _mm_set1_epi32(-1);
    const __m128i low_byte = _mm_set1_epi32(0xFF);
    const __m128i coarse_steps = _mm_set1_epi32(static_cast<int>(CoarseMask * Step));
    const __m128i one = _mm_set1_epi32(1);
    __m128i masks_v[N];
    __m128i columns[N];
    for (size_t k = 0; k < N; ++k) {
      masks_v[k] = _mm_set1_epi32(static_cast<int>(masks[k]));
      columns[k] = _mm_set1_epi32(static_cast<int>(k));
    }
    alignas(16) uint32_t cells[N][kGroupWords];
    alignas(16) uint32_t flagged[N][kGroupWords];
    uint64_t i = 0;
    while (n - i >= 4) {
      const uint64_t group = std::min<uint64_t>(kGroupWords, (n - i) / 4 * 4);
      for (uint64_t j = 0; j < group; j += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i + j));
        const __m128i inverted = _mm_xor_si128(four, all_ones);
        const __m128i fine = _mm_and_si128(inverted, low_byte);
        const __m128i bin_a = _mm_and_si128(
            _mm_sub_epi32(fine, _mm_and_si128(_mm_srli_epi32(inverted, Shift - kStepShift), coarse_steps)), low_byte);
        const __m128i bin_b = _mm_and_si128(
            _mm_sub_epi32(fine, _mm_and_si128(_mm_srli_epi32(inverted, SecondShift - kStepShift), coarse_steps)),
            low_byte);
        for (size_t k = 0; k < N; ++k) {
          const __m128i cell = _mm_add_epi32(_mm_slli_epi32(second_bin[k] ? bin_b : bin_a, kWidthShift), columns[k]);
          const __m128i unflagged = _mm_cmpeq_epi32(_mm_and_si128(four, masks_v[k]), _mm_setzero_si128());
          _mm_store_si128(reinterpret_cast<__m128i*>(cells[k] + j), cell);
          _mm_store_si128(reinterpret_cast<__m128i*>(flagged[k] + j), _mm_andnot_si128(unflagged, one));
        }
      }
      for (uint64_t j = 0; j < group; j += 2) {
        for (size_t k = 0; k < N; ++k) {
          totals[cells[k][j]] += flagged[k][j];
          odd_words[cells[k][j + 1]] += flagged[k][j + 1];
        }
      }
      i += group;
    }
    return i;
  }
#endif
  void store() {
    if constexpr (Dual && N > 0) {
      for (size_t cell = 0; cell < kHistogramBins * kWidth; ++cell) {
        totals[cell] += odd_words[cell];
        odd_words[cell] = 0;
      }
    }
  }
};

template <size_t N, bool Dual, bool Tagged>
bool SpectroscopyExperiment::process_words(const uint32_t* words, uint64_t count, ResultQueue& queue) {
  Counter<N, Dual> counter(*this);
  return feed<Dual, Tagged, TimeTaggerRecords::Form::MicroAndMacro>(words, count, queue, counter);
}

SpectroscopyExperiment::RunFunction SpectroscopyExperiment::select_run(size_t distinct_channels, bool dual,
                                                                       bool tagged) {
  using E = SpectroscopyExperiment;
  // Dual layouts serve at most two distinct channels.
  const auto standard = [&]<size_t... N>(std::index_sequence<N...>) {
    static constexpr RunFunction kPlain[] = {&E::process_words<N, false, false>...};
    static constexpr RunFunction kTagged[] = {&E::process_words<N, false, true>...};
    return tagged ? kTagged[distinct_channels] : kPlain[distinct_channels];
  };
  const auto dual_layout = [&]<size_t... N>(std::index_sequence<N...>) {
    static constexpr RunFunction kPlain[] = {&E::process_words<N, true, false>...};
    static constexpr RunFunction kTagged[] = {&E::process_words<N, true, true>...};
    return tagged ? kTagged[distinct_channels] : kPlain[distinct_channels];
  };
  return dual ? dual_layout(std::make_index_sequence<3>()) : standard(std::make_index_sequence<kMaxChannels + 1>());
}

SpectroscopyExperiment::Histogram SpectroscopyExperiment::since(size_t entry, const std::vector<uint32_t>& counts,
                                                                const std::vector<uint32_t>& snapshot) const {
  const size_t k = distinct_.of_entry[entry];
  const size_t stride = row_width(distinct_.channels.size());
  Histogram histogram;
  for (size_t bin = 0; bin < kHistogramBins; ++bin) {
    histogram[bin] = counts[bin * stride + k] - snapshot[bin * stride + k];
  }
  return histogram;
}

void SpectroscopyExperiment::on_filler(double time_ns) { print_line("Normalized time: " + plain_decimal(time_ns)); }

void SpectroscopyExperiment::write_bin(double bin_end_ns) {
  ByteBuffer& out = data_file()->pending();
  const size_t entries = config_.enabled_channels.size();
  std::vector<Histogram> bin_histograms(entries);
  for (size_t entry = 0; entry < entries; ++entry) bin_histograms[entry] = since(entry, totals_, totals_at_bin_);
  append_le(out, bin_end_ns);
  for (const Histogram& histogram : bin_histograms) {
    const size_t at = out.size();
    out.resize(at + sizeof histogram);
    std::memcpy(out.data() + at, histogram.data(), sizeof histogram);
  }

  if (config_.tau_ns) {
    for (uint32_t k = 0; k < config_.harmonics; ++k) {
      for (size_t entry = 0; entry < entries; ++entry) {
        const PolarPhasor raw = raw_phasor(bin_histograms[entry].data(), harmonic_tables_[k]);
        calibration_in_progress_[entry][k] = {raw.phase - reference_[k].phase,
                                              raw.modulation / reference_[k].modulation};
      }
    }
  }
  if (config_.reference_file) {
    ByteBuffer& phasors = phasors_file_.pending();
    for (uint32_t k = 0; k < config_.harmonics; ++k) {
      for (size_t entry = 0; entry < entries; ++entry) {
        const PolarPhasor raw = raw_phasor(bin_histograms[entry].data(), harmonic_tables_[k]);
        const CalibrationPair& pair = loaded_calibration_[entry][k];
        const double phase = raw.phase - pair.phase_offset;
        const double modulation = raw.modulation / pair.modulation_factor;
        const double s = or_zero(modulation * std::sin(phase));
        const double g = or_zero(modulation * std::cos(phase));
        append_le(phasors, bin_end_ns);
        append_le(phasors, config_.enabled_channels[entry]);
        append_le(phasors, k + 1);
        append_le(phasors, g);
        append_le(phasors, s);
        phasor_lists_[entry][k].emplace_back(s, g);
      }
    }
  }
  totals_at_bin_ = totals_;
}

void SpectroscopyExperiment::emit(double time_ns, ResultQueue& queue) {
  for (size_t entry = 0; entry < config_.enabled_channels.size(); ++entry) {
    const Histogram live = since(entry, totals_, totals_at_emission_);
    queue.push(SpectroscopyData{config_.enabled_channels[entry], time_ns, {live.begin(), live.end()}});
    if (config_.reference_file) {
      auto& points = phasor_lists_[entry][0];
      queue.push(Phasors{config_.enabled_channels[entry], 1, std::move(points)});
      points.clear();
    }
  }
  totals_at_emission_ = totals_;
}

void SpectroscopyExperiment::stop_event(ResultQueue& queue) {
  flush_files(queue);

  if (config_.tau_ns) {
    CalibrationRecord record{config_.bin_width_micros,
                             &calibration_in_progress_,
                             &config_.enabled_channels,
                             {},
                             config_.harmonics,
                             laser_period_ns_,
                             *config_.tau_ns};
    for (size_t entry = 0; entry < config_.enabled_channels.size(); ++entry) {
      const Histogram total = since(entry, totals_, std::vector<uint32_t>(totals_.size(), 0));
      record.curves.emplace_back(total.begin(), total.end());
    }
    if (auto written = write_calibration_file(config_.data_file_path, record); !written) {
      report_failure("Error writing calibration file: " + written.error(), queue);
    }
  }
  if (config_.reference_file) {
    for (size_t entry = 0; entry < config_.enabled_channels.size(); ++entry) {
      for (uint32_t k = 0; k < config_.harmonics; ++k) {
        auto& points = phasor_lists_[entry][k];
        if (!points.empty()) queue.push(Phasors{config_.enabled_channels[entry], k + 1, points});
      }
    }
  } else {
    // Without a reference the phasors file never receives anything.
    phasors_file_.close_and_remove_if_created(config_.phasors_file_path);
  }
  queue.push(End{});
}

}  // namespace tyvo

#include "experiments/spectroscopy/spectroscopy_experiment.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/console.h"
#include "common/json_writer.h"
#include "common/number_text.h"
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

// The dual layouts serve exactly these channel lists at 80 and 40 MHz.
bool uses_dual_layout(const std::vector<uint32_t>& channels, double frequency_mhz) {
  const double nearest = nearest_frequency(frequency_mhz);
  const bool dual_channels = channels == std::vector<uint32_t>{0} || channels == std::vector<uint32_t>{1} ||
                             channels == std::vector<uint32_t>{0, 1};
  return dual_channels && (nearest == 80.0 || nearest == 40.0);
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
  if (!data_file) return Err(ProcessError::init("DATA_FILE_CREATION_ERROR"));
  auto phasors_file = PendingFile::create(config.phasors_file_path, kRecordFlushThreshold);
  if (!phasors_file) return Err(ProcessError::init("PHASORS_FILE_CREATION_ERROR"));
  const bool dual = uses_dual_layout(config.enabled_channels, config.frequency_mhz);
  std::optional<PendingFile> time_tagger_file;
  if (config.time_tagger_file_path) {
    auto created = PendingFile::create(*config.time_tagger_file_path);
    if (!created) return Err(ProcessError::init("TIME_TAGGER_FILE_CREATION_ERROR"));
    time_tagger_file.emplace(std::move(created).value());
  }

  Calibration loaded;
  if (config.reference_file) {
    auto calibration = load_reference_file(*config.reference_file, config.harmonics, config.enabled_channels.size());
    if (!calibration) return Err(calibration.error());
    loaded = std::move(calibration).value();
  }
  auto experiment = std::unique_ptr<SpectroscopyExperiment>(
      new SpectroscopyExperiment(std::move(config), dual, std::move(data_file).value(), std::move(phasors_file).value(),
                                 std::move(time_tagger_file)));
  experiment->loaded_calibration_ = std::move(loaded);
  return experiment;
}

SpectroscopyExperiment::SpectroscopyExperiment(SpectroscopyConfig config, bool dual, PendingFile data_file,
                                               PendingFile phasors_file, std::optional<PendingFile> time_tagger_file)
    : config_(std::move(config)),
      dual_(dual),
      bits_(FrequencyBits::create(config_.frequency_mhz, dual)),
      laser_period_ns_((1.0 / config_.frequency_mhz) * 1000.0),
      bin_width_ns_(static_cast<double>(config_.bin_width_micros) * 1000.0),
      emission_interval_ns_(emission_interval_ns(config_.enabled_channels.size(), config_.reference_file.has_value())),
      acquisition_end_ns_(acquisition_end_ns(config_.acquisition_time_millis)),
      data_file_(std::move(data_file)),
      phasors_file_(std::move(phasors_file)),
      time_tagger_file_(std::move(time_tagger_file)),
      records_(bits_, config_.enabled_channels) {
  for (uint32_t channel : config_.enabled_channels) {
    auto listed = std::find_if(counted_.begin(), counted_.end(),
                               [&](const CountedChannel& counted) { return counted.channel == channel; });
    if (listed == counted_.end()) {
      counted_.push_back({channel, bits_.channel_masks[channel], dual_ && channel != 0});
      listed = counted_.end() - 1;
    }
    entry_counted_.push_back(static_cast<size_t>(listed - counted_.begin()));
  }
  totals_.assign(counted_.size(), Histogram{});
  totals_at_bin_ = totals_;
  totals_at_emission_ = totals_;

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
  run_ = select_run(counted_.size(), dual_, time_tagger_file_.has_value());
  update_next_event(0);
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
  data_file_.write_header("SP01", header("spectroscopy", with_reference));
  if (with_reference) phasors_file_.write_header("SPF1", header("phasors", true));
  if (time_tagger_file_) {
    JsonWriter json;
    json.begin_object()
        .key("file_type")
        .value("time_tagger_spectroscopy")
        .key("channels")
        .value(config_.enabled_channels)
        .key("laser_period_ns")
        .value(laser_period_ns_)
        .end_object();
    time_tagger_file_->write_header("STT1", json.str());
  }
}

bool SpectroscopyExperiment::process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) {
  return (this->*run_)(words, count, queue);
}

// Every word: its bins, one count per distinct flagged channel, and the
// per-photon records. Bin ends, emissions and the acquisition time are
// checked against one precomputed count, since macro time grows with it.
template <size_t N, bool Dual, bool TimeTagger>
bool SpectroscopyExperiment::process_words(const uint32_t* words, uint64_t count, ResultQueue& queue) {
  std::array<uint32_t, N> masks{};
  std::array<uint32_t*, N> histograms{};
  std::array<bool, N> second_bin{};
  for (size_t k = 0; k < N; ++k) {
    masks[k] = counted_[k].mask;
    histograms[k] = totals_[k].data();
    second_bin[k] = counted_[k].second_bin;
  }
  MacroTimeTracker tracker = tracker_;
  uint64_t next_event = next_event_count_;

  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t word = words[i];
    const MicroBins bins = micro_bins_of<Dual>(bits_, word);
    const uint64_t word_count = tracker.advance(word);
    // A count per channel without a branch on the flags, which vary from
    // word to word (visiting only the set flags mispredicts and is slower).
    for (size_t k = 0; k < N; ++k) {
      const uint32_t bin = Dual && second_bin[k] ? bins.bin_b : bins.bin_a;
      histograms[k][bin] += (word & masks[k]) != 0 ? 1u : 0u;
    }
    if constexpr (TimeTagger) {
      if ((word & records_.flag_mask()) != 0) {
        append_time_tagger_records(word, bins, MacroTimeTracker::time_of_count(word_count, laser_period_ns_));
      }
    }
    if (word_count >= next_event) [[unlikely]] {
      tracker_ = tracker;
      if (handle_time_events(word_count, queue)) return true;
      next_event = next_event_count_;
    }
  }
  tracker_ = tracker;
  return report_write_failure(queue);
}

SpectroscopyExperiment::RunFunction SpectroscopyExperiment::select_run(size_t distinct_channels, bool dual,
                                                                       bool time_tagger) {
  using E = SpectroscopyExperiment;
  // Dual layouts serve at most two distinct channels.
  static constexpr RunFunction kStandard[2][9] = {
      {&E::process_words<0, false, false>, &E::process_words<1, false, false>, &E::process_words<2, false, false>,
       &E::process_words<3, false, false>, &E::process_words<4, false, false>, &E::process_words<5, false, false>,
       &E::process_words<6, false, false>, &E::process_words<7, false, false>, &E::process_words<8, false, false>},
      {&E::process_words<0, false, true>, &E::process_words<1, false, true>, &E::process_words<2, false, true>,
       &E::process_words<3, false, true>, &E::process_words<4, false, true>, &E::process_words<5, false, true>,
       &E::process_words<6, false, true>, &E::process_words<7, false, true>, &E::process_words<8, false, true>},
  };
  static constexpr RunFunction kDual[2][3] = {
      {&E::process_words<0, true, false>, &E::process_words<1, true, false>, &E::process_words<2, true, false>},
      {&E::process_words<0, true, true>, &E::process_words<1, true, true>, &E::process_words<2, true, true>},
  };
  return dual ? kDual[time_tagger][distinct_channels] : kStandard[time_tagger][distinct_channels];
}

bool SpectroscopyExperiment::handle_time_events(uint64_t word_count, ResultQueue& queue) {
  const double time_ns = MacroTimeTracker::time_of_count(word_count, laser_period_ns_);
  const bool last = acquisition_end_ns_ && time_ns >= *acquisition_end_ns_;
  if (time_ns - last_bin_time_ns_ > bin_width_ns_ || last) close_bins(time_ns);
  data_file_.flush_if_full();
  phasors_file_.flush_if_full();
  if (time_ns - last_emission_time_ns_ >= emission_interval_ns_ || last) emit(time_ns, queue);
  if (last) return true;
  if (report_write_failure(queue)) return true;
  update_next_event(word_count);
  return false;
}

SpectroscopyExperiment::Histogram SpectroscopyExperiment::since(size_t entry,
                                                                const std::vector<Histogram>& snapshot) const {
  const size_t k = entry_counted_[entry];
  Histogram histogram;
  for (size_t bin = 0; bin < kHistogramBins; ++bin) histogram[bin] = totals_[k][bin] - snapshot[k][bin];
  return histogram;
}

void SpectroscopyExperiment::close_bins(double time_ns) {
  ByteBuffer& out = data_file_.pending();
  const size_t entries = config_.enabled_channels.size();
  const double bin_end_ns = std::floor(time_ns / bin_width_ns_) * bin_width_ns_;
  const uint32_t bins = saturating_u32((bin_end_ns - last_bin_time_ns_) / bin_width_ns_);
  if (bins >= 2) {
    double filler_time_ns = last_bin_time_ns_;
    for (uint32_t filler = 1; filler < bins; ++filler) {
      filler_time_ns += bin_width_ns_;
      print_line("Normalized time: " + plain_decimal(filler_time_ns));
      append_le(out, filler_time_ns);
      const size_t at = out.size();
      out.resize(at + 4 * kHistogramBins * entries);
      std::memset(out.data() + at, 0, 4 * kHistogramBins * entries);
      // A long gap can mean a great many fillers: written out as they pile up,
      // and no more of them once the file takes nothing.
      data_file_.flush_if_full();
      if (data_file_.failure()) return;
    }
  }

  std::vector<Histogram> bin_histograms(entries);
  for (size_t entry = 0; entry < entries; ++entry) bin_histograms[entry] = since(entry, totals_at_bin_);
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
  last_bin_time_ns_ = bin_end_ns;
}

void SpectroscopyExperiment::emit(double time_ns, ResultQueue& queue) {
  for (size_t entry = 0; entry < config_.enabled_channels.size(); ++entry) {
    const Histogram live = since(entry, totals_at_emission_);
    queue.push(SpectroscopyData{config_.enabled_channels[entry], time_ns, {live.begin(), live.end()}});
    if (config_.reference_file) {
      auto& points = phasor_lists_[entry][0];
      queue.push(Phasors{config_.enabled_channels[entry], 1, std::move(points)});
      points.clear();
    }
  }
  totals_at_emission_ = totals_;
  last_emission_time_ns_ = time_ns;
}

void SpectroscopyExperiment::append_time_tagger_records(uint32_t word, MicroBins bins, double time_ns) {
  records_.append<TimeTaggerRecords::Form::MicroAndMacro>(time_tagger_file_->pending(), word, bins, time_ns,
                                                          laser_period_ns_);
  time_tagger_file_->flush_if_full();
}

void SpectroscopyExperiment::update_next_event(uint64_t from) {
  uint64_t next = first_count_reaching(from, laser_period_ns_, [&](double time_ns) {
    return time_ns - last_emission_time_ns_ >= emission_interval_ns_;
  });
  next = std::min(next, first_count_reaching(from, laser_period_ns_, [&](double time_ns) {
                    return time_ns - last_bin_time_ns_ > bin_width_ns_;
                  }));
  if (acquisition_end_ns_) {
    const double end_ns = *acquisition_end_ns_;
    next =
        std::min(next, first_count_reaching(from, laser_period_ns_, [&](double time_ns) { return time_ns >= end_ns; }));
  }
  next_event_count_ = next;
}

// A file that can no longer be written ends the acquisition: what follows
// could not be stored. Reported once.
bool SpectroscopyExperiment::report_write_failure(ResultQueue& queue) {
  bool failed = false;
  for (auto [file, name] : {std::pair{&data_file_, "data"}, {&phasors_file_, "phasors"}}) {
    if (file->failure()) {
      failed = true;
      if (!write_failure_reported_)
        report_failure(std::string("Error writing ") + name + " file: " + *file->failure(), queue);
    }
  }
  if (time_tagger_file_ && time_tagger_file_->failure()) {
    failed = true;
    if (!write_failure_reported_)
      report_failure("Error writing time tagger file: " + *time_tagger_file_->failure(), queue);
  }
  if (failed) write_failure_reported_ = true;
  return failed;
}

void SpectroscopyExperiment::stop_event(ResultQueue& queue) {
  data_file_.flush();
  phasors_file_.flush();
  if (time_tagger_file_) time_tagger_file_->flush();
  report_write_failure(queue);

  if (config_.tau_ns) {
    CalibrationRecord record{config_.bin_width_micros,
                             &calibration_in_progress_,
                             &config_.enabled_channels,
                             {},
                             config_.harmonics,
                             laser_period_ns_,
                             *config_.tau_ns};
    for (size_t entry = 0; entry < config_.enabled_channels.size(); ++entry) {
      const Histogram& total = totals_[entry_counted_[entry]];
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

#include "experiments/intensity_tracing/intensity_tracing_experiment.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/console.h"
#include "common/json_writer.h"
#include "common/utf8_path.h"
#include "process/failure_report.h"

namespace tyvo {
namespace {

// Live counts go out every 50 ms of card time per enabled channel, 200 ms at most.
double emission_interval_ns(size_t entries) { return static_cast<double>(std::min<size_t>(entries, 4)) * 50'000'000.0; }

std::string data_header(const IntensityTracingConfig& config) {
  JsonWriter json;
  json.begin_object()
      .key("channels")
      .value(config.enabled_channels)
      .key("bin_width_micros")
      .value(config.bin_width_micros)
      .key("acquisition_time_millis")
      .value(config.acquisition_time_millis)
      .key("laser_period_ns")
      .value(IntensityTracingExperiment::kLaserPeriodNs)
      .end_object();
  return json.take();
}

std::string time_tagger_header(const IntensityTracingConfig& config) {
  JsonWriter json;
  json.begin_object()
      .key("file_type")
      .value("time_tagger_intensity")
      .key("channels")
      .value(config.enabled_channels)
      .key("laser_period_ns")
      .value(IntensityTracingExperiment::kLaserPeriodNs)
      .end_object();
  return json.take();
}

}  // namespace

Result<std::unique_ptr<IntensityTracingExperiment>, ProcessError> IntensityTracingExperiment::create(
    IntensityTracingConfig config) {
  if (auto refused = check_acquisition_arguments(config.bin_width_micros, config.acquisition_time_millis,
                                                 config.enabled_channels)) {
    return Err(std::move(*refused));
  }
  std::optional<PendingFile> data_file;
  if (config.data_file_path) {
    auto created = PendingFile::create(*config.data_file_path);
    if (!created) return Err(ProcessError::init("DATA_FILE_CREATION_ERROR"));
    data_file.emplace(std::move(created).value());
  }
  std::optional<PendingFile> time_tagger_file;
  if (config.time_tagger_file_path) {
    auto created = PendingFile::create(*config.time_tagger_file_path);
    if (!created) return Err(ProcessError::init("TIME_TAGGER_FILE_CREATION_ERROR"));
    time_tagger_file.emplace(std::move(created).value());
  }
  return std::unique_ptr<IntensityTracingExperiment>(
      new IntensityTracingExperiment(std::move(config), std::move(data_file), std::move(time_tagger_file)));
}

IntensityTracingExperiment::IntensityTracingExperiment(IntensityTracingConfig config,
                                                       std::optional<PendingFile> data_file,
                                                       std::optional<PendingFile> time_tagger_file)
    : config_(std::move(config)),
      bits_(FrequencyBits::create(40.0, false)),
      bin_width_ns_(static_cast<double>(config_.bin_width_micros) * 1000.0),
      emission_interval_ns_(emission_interval_ns(config_.enabled_channels.size())),
      acquisition_end_ns_(acquisition_end_ns(config_.acquisition_time_millis)),
      data_file_(std::move(data_file)),
      time_tagger_file_(std::move(time_tagger_file)),
      records_(bits_, config_.enabled_channels) {
  if (config_.data_file_path) {
    if (auto native = path_from_utf8(*config_.data_file_path)) data_file_in_writing_.emplace(*native);
  }
  for (uint32_t channel : config_.enabled_channels) {
    auto listed = std::find_if(counted_.begin(), counted_.end(),
                               [&](const CountedChannel& counted) { return counted.channel == channel; });
    if (listed != counted_.end()) {
      ++listed->multiplicity;
    } else {
      counted_.push_back({channel, bits_.channel_masks[channel], 1});
    }
  }

  run_ = select_run(counted_.size(), time_tagger_file_.has_value());
  update_next_event(0);
}

void IntensityTracingExperiment::start_event(ResultQueue&) {
  if (data_file_) data_file_->write_header("IT02", data_header(config_));
  if (time_tagger_file_) time_tagger_file_->write_header("ITT1", time_tagger_header(config_));
}

bool IntensityTracingExperiment::process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) {
  return (this->*run_)(words, count, queue);
}

// The loop every word goes through. Counting and the per-photon records need
// nothing but the word; bin ends, emissions and the acquisition time are
// checked against one precomputed count, since macro time grows with it.
template <size_t N, bool TimeTagger>
bool IntensityTracingExperiment::process_words(const uint32_t* words, uint64_t count, ResultQueue& queue) {
  std::array<uint32_t, N> masks{};
  std::array<uint32_t, N> multiplicity{};
  std::array<uint32_t, N> totals{};
  for (size_t k = 0; k < N; ++k) {
    masks[k] = counted_[k].mask;
    multiplicity[k] = counted_[k].multiplicity;
    totals[k] = totals_[counted_[k].channel];
  }
  auto store_totals = [&] {
    for (size_t k = 0; k < N; ++k) totals_[counted_[k].channel] = totals[k];
  };
  MacroTimeTracker tracker = tracker_;
  uint64_t next_event = next_event_count_;

  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t word = words[i];
    const uint64_t word_count = tracker.advance(word);
    for (size_t k = 0; k < N; ++k) totals[k] += (word & masks[k]) != 0 ? multiplicity[k] : 0;
    if constexpr (TimeTagger) {
      if ((word & records_.flag_mask()) != 0) {
        append_time_tagger_records(word, MacroTimeTracker::time_of_count(word_count, kLaserPeriodNs));
      }
    }
    if (word_count >= next_event) [[unlikely]] {
      store_totals();
      tracker_ = tracker;
      if (handle_time_events(word_count, queue)) return true;
      next_event = next_event_count_;
    }
  }
  store_totals();
  tracker_ = tracker;
  return report_write_failure(queue);
}

IntensityTracingExperiment::RunFunction IntensityTracingExperiment::select_run(size_t distinct_channels,
                                                                               bool time_tagger) {
  using E = IntensityTracingExperiment;
  static constexpr RunFunction kPlain[] = {
      &E::process_words<0, false>, &E::process_words<1, false>, &E::process_words<2, false>,
      &E::process_words<3, false>, &E::process_words<4, false>, &E::process_words<5, false>,
      &E::process_words<6, false>, &E::process_words<7, false>, &E::process_words<8, false>,
  };
  static constexpr RunFunction kTagged[] = {
      &E::process_words<0, true>, &E::process_words<1, true>, &E::process_words<2, true>,
      &E::process_words<3, true>, &E::process_words<4, true>, &E::process_words<5, true>,
      &E::process_words<6, true>, &E::process_words<7, true>, &E::process_words<8, true>,
  };
  return time_tagger ? kTagged[distinct_channels] : kPlain[distinct_channels];
}

bool IntensityTracingExperiment::handle_time_events(uint64_t word_count, ResultQueue& queue) {
  const double time_ns = MacroTimeTracker::time_of_count(word_count, kLaserPeriodNs);
  const bool last = acquisition_end_ns_ && time_ns >= *acquisition_end_ns_;
  if (data_file_ && (time_ns - last_bin_time_ns_ > bin_width_ns_ || last)) close_bins(time_ns);
  if (time_ns - last_emission_time_ns_ >= emission_interval_ns_ || last) {
    IntensityTracingData message;
    message.counts.resize(kMaxChannels);
    for (int channel = 0; channel < kMaxChannels; ++channel) {
      message.counts[channel] = totals_[channel] - totals_at_emission_[channel];
    }
    message.time_ns = std::floor(time_ns);
    queue.push(std::move(message));
    totals_at_emission_ = totals_;
    last_emission_time_ns_ = time_ns;
  }
  if (last) return true;
  if (report_write_failure(queue)) return true;
  update_next_event(word_count);
  return false;
}

void IntensityTracingExperiment::close_bins(double time_ns) {
  ByteBuffer& out = data_file_->pending();
  const double bin_end_ns = std::floor(time_ns / bin_width_ns_) * bin_width_ns_;
  const uint32_t bins = saturating_u32((bin_end_ns - last_bin_time_ns_) / bin_width_ns_);
  const size_t entries = config_.enabled_channels.size();
  if (bins >= 2) {
    double filler_time_ns = last_bin_time_ns_;
    for (uint32_t filler = 1; filler < bins; ++filler) {
      filler_time_ns += bin_width_ns_;
      append_le(out, filler_time_ns);
      out.resize(out.size() + 4 * entries, 0);
      // A long gap can mean billions of fillers: write them out as they pile up.
      data_file_->flush_if_full();
    }
  }
  append_le(out, bin_end_ns);
  for (uint32_t channel : config_.enabled_channels) append_le(out, totals_[channel] - totals_at_bin_[channel]);
  totals_at_bin_ = totals_;
  last_bin_time_ns_ = bin_end_ns;
  data_file_->flush_if_full();
}

void IntensityTracingExperiment::append_time_tagger_records(uint32_t word, double time_ns) {
  records_.append<TimeTaggerRecords::Form::EventTime>(time_tagger_file_->pending(), word,
                                                      micro_bins_of<false>(bits_, word), time_ns, kLaserPeriodNs);
  time_tagger_file_->flush_if_full();
}

void IntensityTracingExperiment::update_next_event(uint64_t from) {
  uint64_t next = first_count_reaching(
      from, kLaserPeriodNs, [&](double time_ns) { return time_ns - last_emission_time_ns_ >= emission_interval_ns_; });
  if (acquisition_end_ns_) {
    const double end_ns = *acquisition_end_ns_;
    next =
        std::min(next, first_count_reaching(from, kLaserPeriodNs, [&](double time_ns) { return time_ns >= end_ns; }));
  }
  if (data_file_) {
    next = std::min(next, first_count_reaching(from, kLaserPeriodNs, [&](double time_ns) {
                      return time_ns - last_bin_time_ns_ > bin_width_ns_;
                    }));
  }
  next_event_count_ = next;
}

// A file that can no longer be written ends the acquisition: what follows
// could not be stored. Reported once.
bool IntensityTracingExperiment::report_write_failure(ResultQueue& queue) {
  bool failed = false;
  for (auto [file, name] : {std::pair{&data_file_, "data"}, {&time_tagger_file_, "time tagger"}}) {
    if (*file && (*file)->failure()) {
      failed = true;
      if (!write_failure_reported_)
        report_failure(std::string("Error writing ") + name + " file: " + *(*file)->failure(), queue);
    }
  }
  if (failed) write_failure_reported_ = true;
  return failed;
}

void IntensityTracingExperiment::stop_event(ResultQueue& queue) {
  if (data_file_) data_file_->flush();
  if (time_tagger_file_) time_tagger_file_->flush();
  data_file_in_writing_.reset();
  report_write_failure(queue);
  queue.push(End{});
}

}  // namespace tyvo

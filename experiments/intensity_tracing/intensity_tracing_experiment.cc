#include "experiments/intensity_tracing/intensity_tracing_experiment.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/json_writer.h"
#include "common/utf8_path.h"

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
    auto created = PendingFile::create(*config.time_tagger_file_path, PendingFile::kDefaultFlushThreshold,
                                       PendingFile::Writing::InBackground);
    if (!created) return Err(ProcessError::init("TIME_TAGGER_FILE_CREATION_ERROR"));
    time_tagger_file.emplace(std::move(created).value());
  }
  return std::unique_ptr<IntensityTracingExperiment>(
      new IntensityTracingExperiment(std::move(config), std::move(data_file), std::move(time_tagger_file)));
}

IntensityTracingExperiment::IntensityTracingExperiment(IntensityTracingConfig config,
                                                       std::optional<PendingFile> data_file,
                                                       std::optional<PendingFile> time_tagger_file)
    : TimeBinnedExperiment(
          FrequencyBits::create(40.0, false),
          TimeBinning{kLaserPeriodNs, static_cast<double>(config.bin_width_micros) * 1000.0,
                      emission_interval_ns(config.enabled_channels.size()),
                      acquisition_end_ns(config.acquisition_time_millis), 4 * config.enabled_channels.size()},
          std::move(data_file), std::move(time_tagger_file), config.enabled_channels),
      config_(std::move(config)),
      distinct_(distinct_channels(config_.enabled_channels, FrequencyBits::create(40.0, false))),
      run_(select_run(distinct_.channels.size(), tagged())) {
  if (config_.data_file_path) {
    if (auto native = path_from_utf8(*config_.data_file_path)) data_file_in_writing_.emplace(*native);
  }
}

void IntensityTracingExperiment::start_event(ResultQueue&) {
  if (data_file()) data_file()->write_header("IT02", data_header(config_));
  if (time_tagger_file()) time_tagger_file()->write_header("ITT1", time_tagger_header(config_));
}

bool IntensityTracingExperiment::process_chunk(const uint32_t* words, uint64_t count, ResultQueue& queue) {
  return (this->*run_)(words, count, queue);
}

// Photons per distinct channel of one run of words, kept in registers; a
// channel the list names k times counts k per photon when they are stored.
template <size_t N>
struct IntensityTracingExperiment::Counter {
  IntensityTracingExperiment& experiment;
  std::array<uint32_t, N> masks{};
  std::array<uint32_t, N> counts{};

  explicit Counter(IntensityTracingExperiment& owner) : experiment(owner) {
    for (size_t k = 0; k < N; ++k) masks[k] = owner.distinct_.channels[k].mask;
  }
  void count(uint32_t word, MicroBins) {
    for (size_t k = 0; k < N; ++k) counts[k] += (word & masks[k]) != 0 ? 1u : 0u;
  }
  // Channel by channel over the words, which the compiler turns into vector code.
  void count_block(const uint32_t* words, uint64_t n) {
    for (size_t k = 0; k < N; ++k) {
      uint32_t photons = 0;
      for (uint64_t i = 0; i < n; ++i) photons += (words[i] & masks[k]) != 0 ? 1u : 0u;
      counts[k] += photons;
    }
  }
  void store() {
    for (size_t k = 0; k < N; ++k) {
      const DistinctChannel& distinct = experiment.distinct_.channels[k];
      experiment.totals_[distinct.channel] += counts[k] * distinct.entries;
      counts[k] = 0;
    }
  }
};

template <size_t N, bool Tagged>
bool IntensityTracingExperiment::process_words(const uint32_t* words, uint64_t count, ResultQueue& queue) {
  Counter<N> counter(*this);
  return feed<false, Tagged, TimeTaggerRecords::Form::EventTime>(words, count, queue, counter);
}

IntensityTracingExperiment::RunFunction IntensityTracingExperiment::select_run(size_t distinct_channels, bool tagged) {
  return [&]<size_t... N>(std::index_sequence<N...>) {
    static constexpr RunFunction kPlain[] = {&IntensityTracingExperiment::process_words<N, false>...};
    static constexpr RunFunction kTagged[] = {&IntensityTracingExperiment::process_words<N, true>...};
    return tagged ? kTagged[distinct_channels] : kPlain[distinct_channels];
  }
  (std::make_index_sequence<kMaxChannels + 1>());
}

void IntensityTracingExperiment::write_bin(double bin_end_ns) {
  ByteBuffer& out = data_file()->pending();
  append_le(out, bin_end_ns);
  for (uint32_t channel : config_.enabled_channels) append_le(out, totals_[channel] - totals_at_bin_[channel]);
  totals_at_bin_ = totals_;
}

void IntensityTracingExperiment::emit(double time_ns, ResultQueue& queue) {
  IntensityTracingData message;
  message.counts.resize(kMaxChannels);
  for (int channel = 0; channel < kMaxChannels; ++channel) {
    message.counts[channel] = totals_[channel] - totals_at_emission_[channel];
  }
  message.time_ns = std::floor(time_ns);
  queue.push(std::move(message));
  totals_at_emission_ = totals_;
}

void IntensityTracingExperiment::stop_event(ResultQueue& queue) {
  flush_files(queue);
  data_file_in_writing_.reset();
  queue.push(End{});
}

}  // namespace tyvo

#include "experiments/intensity_tracing/intensity_tracing_experiment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "common/json_writer.h"
#include "common/sse2.h"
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
    if (!created) return creation_failed("data", created.error(), "DATA_FILE_CREATION_ERROR");
    data_file.emplace(std::move(created).value());
  }
  std::optional<PendingFile> time_tagger_file;
  if (config.time_tagger_file_path) {
    auto created = PendingFile::create(*config.time_tagger_file_path, PendingFile::kDefaultFlushThreshold,
                                       PendingFile::Writing::InBackground);
    if (!created) return creation_failed("time tagger", created.error(), "TIME_TAGGER_FILE_CREATION_ERROR");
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
      distinct_(distinct_channels(config_.enabled_channels, bits())),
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
  void count_block(const uint32_t* words, uint64_t n) {
#if TYVO_SSE2
    if constexpr (N >= 4) {
      count_bit_positions(words, n);
      return;
    }
#endif
    // Channel by channel over the words, which the compiler turns into vector code.
    for (size_t k = 0; k < N; ++k) {
      uint32_t photons = 0;
      for (uint64_t i = 0; i < n; ++i) photons += (words[i] & masks[k]) != 0 ? 1u : 0u;
      counts[k] += photons;
    }
  }
#if TYVO_SSE2
  // Many channels: every bit position of four words at a time is counted at
  // once, four positions to a 4-bit counter in each of four accumulators, and
  // the channels' flag positions are read out after 15 words per lane, before
  // a counter could overflow. The cost no longer grows with the channels.
  void count_bit_positions(const uint32_t* words, uint64_t n) {
    constexpr uint64_t kGroupWords = 60;  // 15 per lane
    const __m128i every_fourth_bit = _mm_set1_epi32(0x11111111);
    uint64_t i = 0;
    while (n - i >= 4) {
      const uint64_t group_end = i + std::min<uint64_t>(kGroupWords, (n - i) / 4 * 4);
      __m128i sums[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
      for (; i < group_end; i += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i));
        sums[0] = _mm_add_epi32(sums[0], _mm_and_si128(four, every_fourth_bit));
        sums[1] = _mm_add_epi32(sums[1], _mm_and_si128(_mm_srli_epi32(four, 1), every_fourth_bit));
        sums[2] = _mm_add_epi32(sums[2], _mm_and_si128(_mm_srli_epi32(four, 2), every_fourth_bit));
        sums[3] = _mm_add_epi32(sums[3], _mm_and_si128(_mm_srli_epi32(four, 3), every_fourth_bit));
      }
      alignas(16) uint32_t lanes[4][4];
      for (int j = 0; j < 4; ++j) _mm_store_si128(reinterpret_cast<__m128i*>(lanes[j]), sums[j]);
      for (size_t k = 0; k < N; ++k) {
        if (masks[k] == 0) continue;
        const int bit = std::countr_zero(masks[k]);
        const uint32_t* lane = lanes[bit & 3];
        const int shift = 4 * (bit >> 2);
        counts[k] += ((lane[0] >> shift) & 0xF) + ((lane[1] >> shift) & 0xF) + ((lane[2] >> shift) & 0xF) +
                     ((lane[3] >> shift) & 0xF);
      }
    }
    for (; i < n; ++i) count(words[i], {});
  }
#endif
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

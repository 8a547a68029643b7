// Event-word decoding throughput beside a baseline that only sums the same
// words, both over 2^24 words per iteration in the same run.
// bench/decode_ratio.py prints the figures and their ratio.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "experiments/frequency_bits.h"

namespace {

constexpr size_t kWords = size_t{1} << 24;

// A stream like the card's: stamps advancing a few counts per word, random
// coarse fields and channel flags.
const std::vector<uint32_t>& words() {
  static const std::vector<uint32_t> stream = [] {
    std::vector<uint32_t> out(kWords);
    std::mt19937 random(42);
    uint32_t stamp = 0;
    for (auto& word : out) {
      stamp = (stamp + random() % 8) & 0x1FFF;
      word = stamp | (random() & 0xFFFFE000u);
    }
    return out;
  }();
  return stream;
}

void BM_SumWords(benchmark::State& state) {
  const auto& stream = words();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t word : stream) sum += word;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
}

// Decodes every word the way the experiments do: both bins, the macro time
// compared with the end of the current time bin, two channel flags counted
// into per-bin histograms, and the marker flags.
template <bool Dual>
void BM_DecodeWords(benchmark::State& state) {
  const auto& stream = words();
  const auto bits = tyvo::FrequencyBits::create(80.0, Dual);
  const double period_ns = (1.0 / 80.0) * 1000.0;
  std::vector<uint32_t> histograms(2 * tyvo::kMicroBins);
  for (auto _ : state) {
    tyvo::MacroTimeTracker tracker;
    uint64_t markers = 0;
    uint64_t bins_closed = 0;
    double bin_end_ns = 1000.0;
    for (uint32_t word : stream) {
      const auto bins = tyvo::micro_bins_of<Dual>(bits, word);
      const double time_ns = tracker.macro_time_ns(word, period_ns);
      if (time_ns >= bin_end_ns) {
        bin_end_ns += 1000.0;
        ++bins_closed;
      }
      histograms[bins.bin_a] += tyvo::channel_flag(bits, word, 0);
      histograms[tyvo::kMicroBins + tyvo::channel_bin_of<Dual>(bins, 1)] += tyvo::channel_flag(bits, word, 1);
      const auto flags = tyvo::marker_flags(bits, word);
      markers += flags.p + flags.l + flags.f;
    }
    benchmark::DoNotOptimize(histograms.data());
    benchmark::DoNotOptimize(markers);
    benchmark::DoNotOptimize(bins_closed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
}

BENCHMARK(BM_SumWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWords<false>)->Name("BM_DecodeWords/standard")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWords<true>)->Name("BM_DecodeWords/dual")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

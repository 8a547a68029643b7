// Spectroscopy's process_chunk on 2^20-word runs beside a baseline that only
// reads the same words, and the cost of one closed bin with calibrated
// phasors (a reference file with 4 harmonics on 8 channels). Output goes to
// files in a scratch folder, as an acquisition's would.
// bench/ratio.py prints the figures and their ratios.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench/chunk_benchmark.h"
#include "bench/scratch_folder.h"
#include "experiments/spectroscopy/spectroscopy_experiment.h"

namespace {

constexpr size_t kRunWords = size_t{1} << 20;

// Words at 80 MHz: stamps a few counts apart, photons on the enabled
// channels with arrival bins of a decay (a lifetime of 60 bins, as a 3 ns
// lifetime spreads over 256 bins of 12.5 ns), now and then a marker.
std::vector<uint32_t> make_run(const std::vector<uint32_t>& channels, bool dual) {
  const auto bits = tyvo::FrequencyBits::create(80.0, dual);
  std::vector<uint32_t> run(kRunWords);
  std::mt19937 random(42);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  uint32_t stamp = 0;
  for (auto& word : run) {
    stamp = (stamp + 1 + random() % 6) & 0x1FFF;
    const uint32_t channel = channels[random() % channels.size()];
    uint32_t flags = bits.channel_masks[channel];
    if (random() % 1000 == 0) flags |= bits.marker_l_mask;
    // Coarse fields drawn at random (the fine field is the stamp's low byte),
    // kept with the probability of the bin they give the channel.
    while (true) {
      word = stamp | flags | (random() & (0x3FFu << 14) & ~(bits.channel_masks[0] | bits.channel_masks[1]));
      const uint32_t bin = tyvo::channel_bin(bits, tyvo::micro_bins(bits, word), channel);
      if (uniform(random) < std::exp(-static_cast<double>(bin) / 60.0)) break;
    }
    if (word == 0) word = 1;
  }
  return run;
}

std::vector<uint32_t> first_channels(int count) {
  std::vector<uint32_t> channels;
  for (int channel = 0; channel < count; ++channel) channels.push_back(static_cast<uint32_t>(channel));
  return channels;
}

void BM_ReadWords(benchmark::State& state) { tyvo::bench::read_words(state, make_run({0, 1}, true)); }

void BM_Spectroscopy(benchmark::State& state) {
  const auto channels = first_channels(static_cast<int>(state.range(0)));
  const bool dual = channels.size() <= 2;  // [0] and [0, 1] at 80 MHz use the dual layouts
  const auto run = make_run(channels, dual);
  const tyvo::bench::ScratchFolder scratch("tyvo-bench-spectroscopy");
  tyvo::SpectroscopyConfig config;
  config.enabled_channels = channels;
  config.data_file_path = scratch.file("data.bin");
  config.phasors_file_path = scratch.file("phasors.bin");
  if (state.range(1) != 0) config.time_tagger_file_path = scratch.file("time_tagger.bin");
  config.frequency_mhz = 80.0;
  config.bin_width_micros = 1000;
  tyvo::bench::process_runs(state, tyvo::SpectroscopyExperiment::create(config), run);
}

// Every word lands in the next 1 us bin, so every word closes one bin: the
// time per item is the cost of a closed bin with its phasor step.
void BM_ClosedBinWithPhasors(benchmark::State& state) {
  constexpr uint32_t kHarmonics = 4;
  const auto channels = first_channels(8);
  const tyvo::bench::ScratchFolder scratch("tyvo-bench-closed-bin");
  const auto reference = scratch.path() / "reference.json";
  {
    std::ofstream out(reference);
    out << "{\"harmonics\": " << kHarmonics << ", \"calibrations\": [";
    for (size_t entry = 0; entry < channels.size(); ++entry) {
      out << (entry ? "," : "") << "[";
      for (uint32_t k = 0; k < kHarmonics; ++k) out << (k ? "," : "") << "[0.1, 0.9]";
      out << "]";
    }
    out << "]}";
  }
  const auto bits = tyvo::FrequencyBits::create(80.0, false);
  const double stamp_ns = 12.5 * 0.99609375;
  std::vector<uint32_t> run(1 << 16);
  std::mt19937 random(7);
  for (size_t j = 0; j < run.size(); ++j) {
    // One count past the bin start, so rounding never leaves a word in the bin before.
    const auto count = static_cast<uint64_t>(std::ceil(static_cast<double>(j + 1) * 1000.0 / stamp_ns)) + 1;
    run[j] = static_cast<uint32_t>(count & 0x1FFF) | bits.channel_masks[random() % 8] | ((random() % 8) << 14);
  }
  tyvo::SpectroscopyConfig config;
  config.enabled_channels = channels;
  config.data_file_path = scratch.file("data.bin");
  config.phasors_file_path = scratch.file("phasors.bin");
  config.reference_file = reference.string();
  config.frequency_mhz = 80.0;
  config.bin_width_micros = 1;
  config.harmonics = kHarmonics;
  tyvo::ResultQueue queue;
  for (auto _ : state) {
    state.PauseTiming();
    auto experiment = tyvo::SpectroscopyExperiment::create(config);
    if (!experiment) {
      state.SkipWithError("cannot create the experiment");
      return;
    }
    experiment.value()->start_event(queue);
    state.ResumeTiming();
    benchmark::DoNotOptimize(experiment.value()->process_chunk(run.data(), run.size(), queue));
    state.PauseTiming();
    while (queue.pop()) {
    }
    experiment.value().reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * run.size()));
}

BENCHMARK(BM_ReadWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spectroscopy)
    ->ArgsProduct({{1, 2, 8}, {0, 1}})
    ->ArgNames({"channels", "time_tagger"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosedBinWithPhasors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

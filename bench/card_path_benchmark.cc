// The whole real-card path (driver, pool, reader, experiment) fed by the
// software model of the card as fast as it can stream, beside the model's own
// rate of making the same words, in the same run. Prints words per second.
//
//   build with -DTYVO_BUILD_TESTS=ON -DTYVO_BUILD_BENCHMARKS=ON, then
//   build/cpp/bench/card_path_benchmark

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_folder.h"
#include "experiments/intensity_tracing/intensity_tracing_experiment.h"
#include "experiments/spectroscopy/spectroscopy_experiment.h"
#include "process/card_process.h"
#include "support/zest_bitstream_files.h"
#include "zest/card_factory.h"
#include "zest/driver/card_model.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t kCountsPerWord = 3;

// Stamps 3 counts apart, photons on channels 0 and 1 in scattered bins.
uint32_t streamed_word(uint64_t index) {
  const auto stamp = static_cast<uint32_t>((index * kCountsPerWord) & 0x1FFF);
  const auto hash = static_cast<uint32_t>(index * 2654435761u);
  const uint32_t word = stamp | (hash & 0x0007C000u) | ((hash >> 31) != 0 ? 1u << 19 : 1u << 25);
  return word == 0 ? 1u << 14 : word;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// How fast the model makes the words by itself, the way it hands them over
// (one call of its word function and one atomic store per word, into fresh
// zero-filled memory as the pool's buffers are): the ceiling of any run fed by it.
double model_rate(uint64_t words) {
  const std::function<uint32_t(uint64_t)> word_at = streamed_word;
  constexpr uint64_t kBufferWords = uint64_t{1} << 24;
  const auto start = Clock::now();
  for (uint64_t done = 0; done < words; done += kBufferWords) {
    std::unique_ptr<uint32_t[], decltype(&std::free)> buffer(
        static_cast<uint32_t*>(std::calloc(kBufferWords, sizeof(uint32_t))), &std::free);
    for (uint64_t i = 0; i < kBufferWords; ++i) {
      std::atomic_ref<uint32_t>(buffer[i]).store(word_at(done + i), std::memory_order_release);
    }
  }
  return static_cast<double>(words) / seconds_since(start);
}

// One acquisition on the card model until it completes at its acquisition time.
double acquisition_rate(const fs::path& firmware, uint64_t words, double laser_period_ns,
                        const std::function<tyvo::SharedExperiment(uint32_t millis)>& create) {
  tyvo::zest::CardModel model;
  tyvo::zest::ScopedUsbBackend installed(model);
  tyvo::zest::ModelCardSettings settings;
  settings.card_id = 1;
  settings.serial_number = 2;
  settings.stream_words = words + (words / 50);  // a little past the acquisition time
  settings.word_at = streamed_word;
  model.plug(settings);

  const double card_ns = static_cast<double>(words * kCountsPerWord) * laser_period_ns * 0.99609375;
  const auto millis = static_cast<uint32_t>(card_ns / 1e6);
  // The card, whatever the environment's simulation switch says.
  tyvo::CardProcess process(tyvo::system_card_factory(), {}, [] { return std::optional<std::string>(); });
  const auto start = Clock::now();
  auto started = process.start_process(firmware.string(), create(millis), std::nullopt);
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().debug_text().c_str());
    return 0;
  }
  while (process.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = seconds_since(start);
  process.stop_process();
  const double done_words = static_cast<double>(millis) * 1e6 / (laser_period_ns * 0.99609375 * kCountsPerWord);
  return done_words / seconds;
}

}  // namespace

int main() {
  const tyvo::bench::ScratchFolder scratch("tyvo-card-path");
  const fs::path& folder = scratch.path();
  const fs::path firmware = folder / "firmware.bit";
  tyvo::testing::write_bytes(firmware, tyvo::testing::bit_file(tyvo::testing::bitstream_bytes(5000)));

  constexpr uint64_t kWords = uint64_t{1} << 27;
  const double model = model_rate(kWords);
  const double intensity = acquisition_rate(firmware, kWords, 25.0, [&folder](uint32_t millis) {
    auto experiment = tyvo::IntensityTracingExperiment::create(
        {{0, 1}, 1000, millis, (folder / "intensity.bin").string(), std::nullopt});
    return tyvo::share_experiment(std::move(experiment).value());
  });
  const double spectroscopy = acquisition_rate(firmware, kWords, 12.5, [&folder](uint32_t millis) {
    tyvo::SpectroscopyConfig config;
    config.enabled_channels = {0, 1};
    config.data_file_path = (folder / "spectroscopy.bin").string();
    config.phasors_file_path = (folder / "phasors.bin").string();
    config.frequency_mhz = 80.0;
    config.bin_width_micros = 1000;
    config.acquisition_time_millis = millis;
    auto experiment = tyvo::SpectroscopyExperiment::create(config);
    return tyvo::share_experiment(std::move(experiment).value());
  });

  std::printf("%-44s %10s %12s\n", "2^27 words from the card model", "Mwords/s", "vs model");
  std::printf("%-44s %10.1f %12.3f\n", "model making the words alone", model / 1e6, 1.0);
  std::printf("%-44s %10.1f %12.3f\n", "card path, intensity tracing [0, 1]", intensity / 1e6, intensity / model);
  std::printf("%-44s %10.1f %12.3f\n", "card path, spectroscopy [0, 1] at 80 MHz", spectroscopy / 1e6,
              spectroscopy / model);
  return 0;
}

// The live experiments cut the stream at event boundaries, in blocks and in
// stagings of time-tagger records: however the words arrive, one at a time or
// all at once, every file byte and every queue message must be the same.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf8_path.h"
#include "experiments/intensity_tracing/intensity_tracing_experiment.h"
#include "experiments/spectroscopy/spectroscopy_experiment.h"
#include "support/test_folder.h"

namespace tyvo {
namespace {

namespace fs = std::filesystem;

// Stamps a few counts apart with now and then a jump of whole bins, photons
// on channels 0-7 in random bins, and markers.
std::vector<uint32_t> make_words(size_t count) {
  const auto bits = FrequencyBits::create(40.0, false);
  std::mt19937 random(7);
  std::vector<uint32_t> words(count);
  uint32_t stamp = 0;
  for (auto& word : words) {
    stamp = (stamp + 1 + random() % (random() % 500 == 0 ? 8000 : 400)) & 0x1FFF;
    uint32_t flags = 0;
    for (int channel = 0; channel < kMaxChannels; ++channel) {
      if (random() % 3 == 0) flags |= bits.channel_masks[channel];
    }
    if (random() % 50 == 0) flags |= bits.marker_l_mask | bits.marker_f_mask;
    word = stamp | flags | (random() & (0x7u << 14));
    if (word == 0) word = 1;
  }
  return words;
}

std::string file_bytes(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string describe(const QueueMessage& message) {
  std::ostringstream text;
  text.precision(17);
  if (const auto* counts = std::get_if<IntensityTracingData>(&message)) {
    text << "intensity " << counts->time_ns;
    for (uint32_t count : counts->counts) text << ' ' << count;
  } else if (const auto* histogram = std::get_if<SpectroscopyData>(&message)) {
    text << "spectroscopy " << histogram->channel << ' ' << histogram->time_ns;
    for (uint32_t count : histogram->histogram) text << ' ' << count;
  } else if (std::holds_alternative<End>(message)) {
    text << "end";
  } else {
    text << "other " << message.index();
  }
  return text.str();
}

struct Outcome {
  std::vector<std::string> files;
  std::vector<std::string> messages;
};

// Feeds the words in runs of the given sizes, cycled, until done or complete.
template <class Experiment, class Config>
Outcome run(Config config, const std::vector<fs::path>& files, const std::vector<uint32_t>& words,
            const std::vector<size_t>& run_sizes) {
  auto created = Experiment::create(config);
  EXPECT_TRUE(created.ok());
  if (!created) return {};
  Experiment& experiment = *created.value();
  ResultQueue queue;
  experiment.start_event(queue);
  for (size_t at = 0, next = 0; at < words.size(); ++next) {
    const size_t size = std::min(run_sizes[next % run_sizes.size()], words.size() - at);
    const bool complete = experiment.process_chunk(words.data() + at, size, queue);
    at += size;
    if (complete) break;
  }
  experiment.stop_event(queue);
  Outcome outcome;
  while (auto message = queue.pop()) outcome.messages.push_back(describe(*message));
  created.value().reset();  // closes the files
  for (const auto& path : files) outcome.files.push_back(file_bytes(path));
  return outcome;
}

const std::vector<std::vector<size_t>> kRunSizes = {{400'000}, {1, 2, 5}, {3, 511, 513, 1024, 77}};

TEST(TimeBinnedTest, IntensityTracingIsTheSameHoweverTheWordsArrive) {
  const auto words = make_words(300'000);
  const fs::path folder = testing::make_test_folder("tyvo-time-binned");
  for (const std::vector<uint32_t>& channels : {std::vector<uint32_t>{0, 1}, {7, 0, 3, 0, 1, 2, 4, 5, 6}}) {
    IntensityTracingConfig config;
    config.enabled_channels = channels;
    config.bin_width_micros = 3;
    config.acquisition_time_millis = 1200;
    config.data_file_path = utf8_text(folder / "data.bin");
    config.time_tagger_file_path = utf8_text(folder / "time_tagger.bin");
    const std::vector<fs::path> files = {folder / "data.bin", folder / "time_tagger.bin"};
    const Outcome whole = run<IntensityTracingExperiment>(config, files, words, kRunSizes[0]);
    ASSERT_GT(whole.messages.size(), 2u);
    ASSERT_GT(whole.files[1].size(), 1'000'000u);
    for (const auto& sizes : kRunSizes) {
      const Outcome pieces = run<IntensityTracingExperiment>(config, files, words, sizes);
      EXPECT_EQ(pieces.files, whole.files) << channels.size() << " channels, first run " << sizes[0];
      EXPECT_EQ(pieces.messages, whole.messages) << channels.size() << " channels, first run " << sizes[0];
    }
  }
  fs::remove_all(folder);
}

TEST(TimeBinnedTest, SpectroscopyIsTheSameHoweverTheWordsArrive) {
  const auto words = make_words(300'000);
  const fs::path folder = testing::make_test_folder("tyvo-time-binned");
  // Standard layouts of one to eight channels, and a dual one.
  for (const std::vector<uint32_t>& channels :
       {std::vector<uint32_t>{0, 1}, {1}, {2, 5, 2}, {0, 1, 2, 3, 4, 5, 6, 7}}) {
    SpectroscopyConfig config;
    config.enabled_channels = channels;
    config.bin_width_micros = 200;
    config.frequency_mhz = 40.0;
    config.data_file_path = utf8_text(folder / "data.bin");
    config.phasors_file_path = utf8_text(folder / "phasors.bin");
    config.time_tagger_file_path = utf8_text(folder / "time_tagger.bin");
    const std::vector<fs::path> files = {folder / "data.bin", folder / "time_tagger.bin"};
    const Outcome whole = run<SpectroscopyExperiment>(config, files, words, kRunSizes[0]);
    ASSERT_GT(whole.messages.size(), 2u);
    for (const auto& sizes : kRunSizes) {
      const Outcome pieces = run<SpectroscopyExperiment>(config, files, words, sizes);
      EXPECT_EQ(pieces.files, whole.files) << channels.size() << " channels, first run " << sizes[0];
      EXPECT_EQ(pieces.messages, whole.messages) << channels.size() << " channels, first run " << sizes[0];
    }
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tyvo

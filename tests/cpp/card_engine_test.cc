// The engine on its real-card path: Card over the driver over the software
// model of the card, with the experiments users start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/utf8_path.h"
#include "experiments/channels_detection/channels_detection_experiment.h"
#include "experiments/frequency_meter/frequency_meter_experiment.h"
#include "experiments/intensity_tracing/intensity_tracing_experiment.h"
#include "experiments/spectroscopy/spectroscopy_experiment.h"
#include "process/card_process.h"
#include "support/engine_test_helpers.h"
#include "support/recording_experiment.h"
#include "support/test_folder.h"
#include "support/zest_bitstream_files.h"
#include "zest/card_factory.h"
#include "zest/driver/card_model.h"

namespace tyvo {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::eventually;
using testing::fast_timing;
using testing::Observed;
using testing::RecordingExperiment;
using zest::CardModel;
using zest::ModelCardSettings;
namespace fs = std::filesystem;

// A recording: time stamps advancing 3 counts a word, the coarse field
// scattered, channel flags on about one word in eight, never a 0 word.
uint32_t recorded_word(uint64_t index) {
  const auto stamp = static_cast<uint32_t>((index * 3) & 0x1FFF);
  const auto hash = static_cast<uint32_t>(index * 2654435761u);
  uint32_t word = stamp | (hash & 0x0003C000u);
  if (hash >> 29 == 0) word |= hash & 0x0F3C0000u;
  return word == 0 ? 1u << 14 : word;
}

std::vector<uint32_t> recording(uint64_t words) {
  std::vector<uint32_t> stream(words);
  for (uint64_t i = 0; i < words; ++i) stream[i] = recorded_word(i);
  return stream;
}

ModelCardSettings card_streaming(uint64_t words, double words_per_second = 0) {
  ModelCardSettings settings;
  settings.card_id = 0x5A;
  settings.serial_number = 0xC0FFEE;
  settings.stream_words = words;
  settings.word_at = recorded_word;
  settings.words_per_second = words_per_second;
  return settings;
}

std::string contents(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

class CardEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::make_test_folder("tyvo-card-engine");
    firmware_ = folder_ / "firmware.bit";
    testing::write_bytes(firmware_, testing::bit_file(testing::bitstream_bytes(5000)));
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::unique_ptr<CardProcess> engine(EngineTiming timing = fast_timing()) {
    return std::make_unique<CardProcess>(system_card_factory(), timing, testing::card_only());
  }

  SharedExperiment recording_experiment(std::shared_ptr<Observed> observed, uint64_t complete_after = UINT64_MAX) {
    return share_experiment(std::make_unique<RecordingExperiment>(std::move(observed), 1 << 14, 1000, complete_after));
  }

  // Runs one acquisition until it winds up by itself, with its console lines held back.
  void run_to_end(CardProcess& process, SharedExperiment experiment, std::optional<std::string> raw_path) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto started = process.start_process(utf8_text(firmware_), std::move(experiment), std::move(raw_path));
    EXPECT_TRUE(started.ok()) << started.error().debug_text();
    EXPECT_TRUE(eventually([&] { return !process.is_running(); }));
    process.stop_process();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
  }

  CardModel model_;
  zest::ScopedUsbBackend installed_{model_};
  fs::path folder_;
  fs::path firmware_;
};

TEST_F(CardEngineTest, LiveAcquisitionWritesWhatTheReplayOfItsRecordingWrites) {
  struct Acquisition {
    const char* name;
    size_t files;  // that the acquisition leaves in its folder
    std::function<SharedExperiment(const fs::path& folder)> create;
  };
  const Acquisition acquisitions[] = {
      // Complete at 50 ms of card time, inside the first run of 2^20 words (78 ms).
      {"intensity tracing", 2,
       [](const fs::path& folder) {
         auto created = IntensityTracingExperiment::create(
             {{0, 1, 4, 1}, 1000, 50u, utf8_text(folder / "intensity.bin"), utf8_text(folder / "intensity-tt.bin")});
         EXPECT_TRUE(created.ok());
         return share_experiment(std::move(created).value());
       }},
      // Complete at 30 ms of card time (the run lasts 39 ms at 80 MHz).
      {"spectroscopy",
       2,  // without a reference, no phasors are written
       [](const fs::path& folder) {
         SpectroscopyConfig config;
         config.enabled_channels = {0, 2, 5};
         config.bin_width_micros = 10000;
         config.frequency_mhz = 80.0;
         config.acquisition_time_millis = 30;
         config.data_file_path = utf8_text(folder / "spectroscopy.bin");
         config.phasors_file_path = utf8_text(folder / "spectroscopy-phasors.bin");
         config.time_tagger_file_path = utf8_text(folder / "spectroscopy-tt.bin");
         auto created = SpectroscopyExperiment::create(std::move(config));
         EXPECT_TRUE(created.ok());
         return share_experiment(std::move(created).value());
       }},
  };
  constexpr uint64_t kRunWords = 1 << 20;
  const std::vector<uint32_t> stream = recording(kRunWords);
  const fs::path stream_file = folder_ / "recording.raw";
  std::ofstream(stream_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size() * 4));

  for (const auto& acquisition : acquisitions) {
    SCOPED_TRACE(acquisition.name);
    CardModel model;
    zest::ScopedUsbBackend installed(model);
    const size_t card = model.plug(card_streaming(stream.size()));
    const fs::path out = folder_ / "out";
    const fs::path live = folder_ / "live";
    fs::create_directories(out);
    fs::create_directories(live);

    // The experiments' buffers are 2 GB: under a sanitizer on a loaded
    // machine their allocation alone has outlasted 5 s, and the live run then
    // ended before the card's first word. Both acquisitions complete by
    // themselves, so the limit is never waited for.
    EngineTiming timing = fast_timing();
    timing.no_data_limit_units = 60'000;
    auto live_engine = engine(timing);
    run_to_end(*live_engine, acquisition.create(out), utf8_text(out / "raw.bin"));
    EXPECT_FALSE(model.is_open(card));
    EXPECT_EQ(model.configuration_received(card).size(), 6144u);
    EXPECT_TRUE(std::holds_alternative<End>(drain(*live_engine->queue()).back()));
    // The raw recording holds the run handed to the experiment.
    EXPECT_TRUE(contents(out / "raw.bin") == contents(stream_file));
    fs::remove(out / "raw.bin");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(out)) files.push_back(entry.path().filename());
    EXPECT_EQ(files.size(), acquisition.files);
    for (const auto& name : files) fs::rename(out / name, live / name);

    // The same recording replayed into the same paths.
    std::ofstream(folder_ / "fake.txt", std::ios::binary) << utf8_text(stream_file);
    CardProcess replay_engine([] { return nullptr; }, fast_timing(),
                              testing::replay_configured_in(folder_ / "fake.txt"));
    run_to_end(replay_engine, acquisition.create(out), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<End>(drain(*replay_engine.queue()).back()));

    for (const auto& name : files) {
      const std::string live_bytes = contents(live / name);
      EXPECT_GT(live_bytes.size(), 100u) << name;
      EXPECT_TRUE(live_bytes == contents(out / name)) << name << " differs between live and replay";
    }
    fs::remove_all(out);
    fs::remove_all(live);
  }
}

TEST_F(CardEngineTest, ACardThatStopsSendingEndsAtTheNoDataLimitAndAStopStillReturns) {
  const size_t card = model_.plug(card_streaming(2500));
  auto observed = std::make_shared<Observed>();
  auto process = engine();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(process->start_process(utf8_text(firmware_), recording_experiment(observed), std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return observed->words_copy().size() == 2000; }));
  // A stop while the card is silent returns once the reader reaches the limit.
  process->stop_process();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(errors.find("No data for 60 seconds, breaking..\n"), std::string::npos);
  EXPECT_EQ(observed->words_copy(), recording(2000)) << "two whole runs; the third never completed";
  EXPECT_EQ(observed->stop_events, 1);
  EXPECT_TRUE(std::holds_alternative<End>(drain(*process->queue()).back()));
  EXPECT_FALSE(model_.is_open(card)) << "the close ended the read that waited for more";
}

TEST_F(CardEngineTest, AnUnpluggedCardWindsUpWithEverythingFlushedAndTheNextStartWorks) {
  const size_t card = model_.plug(card_streaming(zest::kEndlessStream, 2e6));
  auto observed = std::make_shared<Observed>();
  auto process = engine();
  const fs::path raw = folder_ / "raw.bin";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(process->start_process(utf8_text(firmware_), recording_experiment(observed), utf8_text(raw)).ok());
  ASSERT_TRUE(eventually([&] { return observed->words_copy().size() >= 20000; }));
  model_.unplug(card);
  ASSERT_TRUE(eventually([&] { return !process->is_running(); }));
  process->stop_process();
  ::testing::internal::GetCapturedStderr();

  const auto words = observed->words_copy();
  EXPECT_EQ(words, recording(words.size()));
  EXPECT_TRUE(contents(raw) == std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4));
  EXPECT_EQ(observed->stop_events, 1);
  EXPECT_TRUE(std::holds_alternative<End>(drain(*process->queue()).back()));

  // A card plugged in afterwards serves the next acquisition.
  model_.plug(card_streaming(100000));
  auto next = std::make_shared<Observed>();
  run_to_end(*process, recording_experiment(next, 5000), std::nullopt);
  EXPECT_EQ(next->words_copy(), recording(5000));
  EXPECT_EQ(next->stop_events, 1);
}

TEST_F(CardEngineTest, StopReturnsWhileDataFlowsAndTheCardServesAgain) {
  const size_t card = model_.plug(card_streaming(zest::kEndlessStream, 1e6));
  auto process = engine();
  for (int acquisition = 0; acquisition < 3; ++acquisition) {
    auto observed = std::make_shared<Observed>();
    ASSERT_TRUE(process->start_process(utf8_text(firmware_), recording_experiment(observed), std::nullopt).ok());
    ASSERT_TRUE(eventually([&] { return observed->words_copy().size() >= 3000; }));
    process->stop_process();
    EXPECT_FALSE(process->is_running());
    EXPECT_EQ(observed->stop_events, 1);
    EXPECT_FALSE(model_.is_open(card)) << "acquisition " << acquisition;
    EXPECT_TRUE(std::holds_alternative<End>(drain(*process->queue()).back()));
  }
}

TEST_F(CardEngineTest, StartsTheCardCannotServeAreRefused) {
  const fs::path wrong_part = folder_ / "other.bit";
  testing::write_bytes(wrong_part, testing::bit_file(testing::bitstream_bytes(64), "7k325tffg900"));
  struct Case {
    const char* what;
    std::function<void(ModelCardSettings&)> card;  // none plugged when empty
    fs::path firmware;
    std::string error;
  };
  const Case cases[] = {
      {"no card", nullptr, firmware_, "ZestError(CardNotFound)"},
      {"firmware missing", [](ModelCardSettings&) {}, folder_ / "missing.bit", "ZestError(Failed(FileNotFound))"},
      {"firmware for another part", [](ModelCardSettings&) {}, wrong_part, "ZestError(Failed(InvalidPartType))"},
      {"configuration not done", [](ModelCardSettings& s) { s.forced_status = zest::kModelConfigurationNotDone; },
       firmware_, "ZestError(Failed(Timeout))"},
  };
  for (const auto& c : cases) {
    CardModel model;
    zest::ScopedUsbBackend installed(model);
    if (c.card) {
      ModelCardSettings settings = card_streaming(100);
      c.card(settings);
      model.plug(settings);
    }
    auto observed = std::make_shared<Observed>();
    auto process = engine();
    auto started = process->start_process(utf8_text(c.firmware), recording_experiment(observed), std::nullopt);
    ASSERT_FALSE(started.ok()) << c.what;
    EXPECT_EQ(started.error().debug_text(), c.error) << c.what;
    EXPECT_FALSE(process->is_running());
    if (c.card) {
      EXPECT_FALSE(model.is_open(0)) << "no card is left open: " << c.what;
    }
    EXPECT_EQ(observed->start_events, 0);
  }
}

TEST_F(CardEngineTest, TheFrequencyMeterMeasuresTheLaserOnTheCard) {
  // The meter's word: 81,919 counts of the card's clock for 65,536 laser periods of 12.5 ns.
  ModelCardSettings settings = card_streaming(100);
  settings.word_at = [](uint64_t) { return 81'919u; };
  model_.plug(settings);
  auto process = engine();
  run_to_end(*process, share_experiment(std::make_unique<FrequencyMeterExperiment>()), std::nullopt);

  const auto messages = drain(*process->queue());
  ASSERT_EQ(messages.size(), 2u);
  const auto& measured = std::get<LaserFrequency>(messages[0]);
  EXPECT_EQ(measured.period_ns, 12.5);
  EXPECT_EQ(measured.frequency_mhz, 80.0);
  EXPECT_TRUE(std::holds_alternative<End>(messages[1]));
  EXPECT_FALSE(model_.is_open(0));
}

TEST_F(CardEngineTest, TheChannelsDetectionFindsTheInputsOnTheCard) {
  // The detection firmware's words: SMA inputs are levels (channel c on bit
  // 28 - c), USB inputs toggle (channel c on bit 12 - c). SMA channels 0 and 2
  // rise only in the second half of the collected million words, the part the
  // analysis looks at; USB channel 3 toggles all along; SMA channel 5 comes
  // after the million, when the detection has already completed.
  ModelCardSettings settings = card_streaming(1'200'000);
  settings.word_at = [](uint64_t index) {
    uint32_t word = index % 2 == 1 ? 1u << 9 : 0u;
    if (index >= 600'000) word |= (1u << 28) | (1u << 26);
    if (index >= 1'000'000) word |= 1u << 23;
    return word;
  };
  model_.plug(settings);
  auto process = engine();
  run_to_end(*process, share_experiment(std::make_unique<ChannelsDetectionExperiment>()), std::nullopt);

  const auto messages = drain(*process->queue());
  ASSERT_EQ(messages.size(), 2u);
  const auto& detected = std::get<DetectedConnections>(messages[0]);
  EXPECT_EQ(detected.sma_channels, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(detected.usb_channels, (std::vector<uint32_t>{3}));
  EXPECT_FALSE(detected.sma_frame || detected.usb_frame || detected.sma_laser_sync_in || detected.usb_laser_sync_out);
  EXPECT_TRUE(std::holds_alternative<End>(messages[1]));
  EXPECT_FALSE(model_.is_open(0));
}

}  // namespace
}  // namespace tyvo

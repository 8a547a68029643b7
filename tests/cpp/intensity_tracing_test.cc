#include "experiments/intensity_tracing/intensity_tracing_experiment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "common/utf8_path.h"

namespace tyvo {
namespace {

namespace fs = std::filesystem;

TEST(IntensityTracingTest, RefusesWhatItCannotServe) {
  const fs::path missing = fs::temp_directory_path() / "tyvo-no-such-folder" / "file.bin";
  struct Case {
    IntensityTracingConfig config;
    const char* code;
  };
  const Case cases[] = {
      {{{0}, 0, std::nullopt, std::nullopt, std::nullopt}, "BIN_WIDTH_OUT_OF_RANGE"},
      {{{0}, 10'000'001, std::nullopt, std::nullopt, std::nullopt}, "BIN_WIDTH_OUT_OF_RANGE"},
      {{{0}, 1, 0u, std::nullopt, std::nullopt}, "ACQUISITION_TIME_OUT_OF_RANGE"},
      {{{0}, 1, 1'800'001u, std::nullopt, std::nullopt}, "ACQUISITION_TIME_OUT_OF_RANGE"},
      {{{0, 8}, 1, std::nullopt, std::nullopt, std::nullopt}, "CHANNEL_OUT_OF_RANGE"},
      {{{0}, 1, std::nullopt, utf8_text(missing), std::nullopt}, "DATA_FILE_CREATION_ERROR"},
      {{{0}, 1, std::nullopt, std::nullopt, utf8_text(missing)}, "TIME_TAGGER_FILE_CREATION_ERROR"},
  };
  for (const auto& c : cases) {
    auto created = IntensityTracingExperiment::create(c.config);
    ASSERT_FALSE(created.ok()) << c.code;
    EXPECT_EQ(created.error().code_text(), std::string("ERR_INIT_") + c.code);
  }
  EXPECT_TRUE(IntensityTracingExperiment::create({{0}, 10'000'000, 1'800'000u, std::nullopt, std::nullopt}).ok());
}

// A device that is always full stands in for a full disk.
TEST(IntensityTracingTest, AFullDiskEndsTheAcquisitionWithAClearError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device that is always full";
#endif
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto created = IntensityTracingExperiment::create({{0}, 1, std::nullopt, std::nullopt, "/dev/full"});
  ASSERT_TRUE(created.ok());
  auto& experiment = *created.value();
  ResultQueue queue;
  experiment.start_event(queue);

  // Every word a photon of channel 0 (40 MHz layout: bit 18): 9-byte records
  // overflow the 1 MiB pending buffer within the first run.
  std::vector<uint32_t> words(200'000);
  for (size_t i = 0; i < words.size(); ++i) words[i] = (1u << 18) | static_cast<uint32_t>((i + 1) & 0x1FFF);
  ::testing::internal::CaptureStderr();
  const bool ended = experiment.process_chunk(words.data(), words.size(), queue);
  experiment.stop_event(queue);
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(ended);
  EXPECT_EQ(errors, "Error writing time tagger file: No space left on device\n");  // reported once
  std::optional<QueueMessage> last;
  while (auto message = queue.pop()) last = std::move(message);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(std::holds_alternative<End>(*last));
}

}  // namespace
}  // namespace tyvo

#include "experiments/spectroscopy/phasors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <vector>

#include "common/log.h"
#include "common/utf8_path.h"
#include "support/test_folder.h"

namespace tyvo {
namespace {

namespace fs = std::filesystem;

TEST(PhasorsTest, ZeroLifetimeGivesTheOrigin) {
  for (const auto& reference : reference_phasors(0.0, 12.5, 3)) {
    EXPECT_EQ(reference.phase, 0.0);
    EXPECT_EQ(reference.modulation, 1.0);
    EXPECT_EQ(reference.frequency_hz, 80'000'000.0);
  }
}

TEST(PhasorsTest, ReferenceIsTheSingleExponentialPhasor) {
  const auto references = reference_phasors(4.0, 12.5, 2);
  for (uint32_t k = 1; k <= 2; ++k) {
    const double omega_tau = 2.0 * std::numbers::pi * k * 80e6 * 4e-9;
    EXPECT_NEAR(references[k - 1].phase, std::atan(omega_tau), 1e-12);
    EXPECT_NEAR(references[k - 1].modulation, 1.0 / std::sqrt(1.0 + omega_tau * omega_tau), 1e-12);
  }
}

TEST(PhasorsTest, RawPhasorOfExtremeHistograms) {
  std::array<uint32_t, kHistogramBins> histogram{};
  histogram[0] = 1000;
  for (uint32_t k = 1; k <= 4; ++k) {
    const PolarPhasor phasor = raw_phasor(histogram.data(), harmonic_table(k));
    EXPECT_EQ(phasor.phase, 0.0);
    EXPECT_EQ(phasor.modulation, 1.0);
  }
  histogram.fill(0);
  const PolarPhasor empty = raw_phasor(histogram.data(), harmonic_table(1));
  EXPECT_TRUE(std::isnan(empty.phase));
  EXPECT_TRUE(std::isnan(empty.modulation));
  // A flat histogram has no first harmonic.
  histogram.fill(7);
  EXPECT_LT(raw_phasor(histogram.data(), harmonic_table(1)).modulation, 1e-15);
}

class ReferenceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("tyvo-reference-" + std::to_string(testing::current_process_id()) + ".json");
    set_log_sink([this](LogLevel level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex_);
      if (level == LogLevel::Warn) warnings_.emplace_back(message);
    });
  }
  void TearDown() override {
    set_log_sink(nullptr);
    fs::remove(path_);
  }
  Result<Calibration, ProcessError> load(const std::string& text, uint32_t harmonics, size_t entries) {
    std::ofstream(path_) << text;
    return load_reference_file(utf8_text(path_), harmonics, entries);
  }

  fs::path path_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(ReferenceFileTest, RefusalsInTheirOrder) {
  const std::pair<std::string, const char*> cases[] = {
      {R"({"harmonics": 2, "calibrations": [[[0,1],[0,1]]]})", "REFERENCE_FILE_HARMONIC_MISMATCH"},  // before channels
      {R"({"harmonics": 3, "calibrations": [[[0,1],[0,1],[0,1]]]})", "REFERENCE_FILE_CHANNEL_MISMATCH"},
      {"not json", "REFERENCE_FILE_INVALID"},
      {R"({"calibrations": []})", "REFERENCE_FILE_INVALID"},
      {R"({"harmonics": -3, "calibrations": []})", "REFERENCE_FILE_INVALID"},
      {R"({"harmonics": 3, "calibrations": {}})", "REFERENCE_FILE_INVALID"},
      {R"({"harmonics": 3, "calibrations": [[[0,1]], 5]})", "REFERENCE_FILE_INVALID"},
      {R"({"harmonics": 3, "calibrations": [[[0,1]], [[0,1]]]})", "REFERENCE_FILE_INVALID"},
  };
  for (const auto& [text, code] : cases) {
    auto loaded = load(text, 3, 2);
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_EQ(loaded.error().debug_text(), std::string("Init(\"") + code + "\")") << text;
  }
  EXPECT_EQ(load_reference_file("/no/such/reference.json", 1, 1).error().debug_text(),
            "Init(\"REFERENCE_FILE_NOT_FOUND\")");
}

TEST_F(ReferenceFileTest, PairsAreReadOrReplacedWithAWarning) {
  auto loaded = load(R"({"harmonics": 2, "tau_ns": 2.5, "calibrations": [
      [[1, 2], ["a", 1]],
      [[0.5], [0.25, -1.5, "extra"], "ignored third"]]})",
                     2, 2);
  ASSERT_TRUE(loaded.ok());
  const Calibration& calibration = loaded.value();
  EXPECT_EQ(calibration[0][0].phase_offset, 1.0);
  EXPECT_EQ(calibration[0][0].modulation_factor, 2.0);
  EXPECT_EQ(calibration[0][1].phase_offset, 0.0);
  EXPECT_EQ(calibration[1][0].modulation_factor, 0.0);
  EXPECT_EQ(calibration[1][1].phase_offset, 0.25);
  EXPECT_EQ(calibration[1][1].modulation_factor, -1.5);
  EXPECT_EQ(warnings_, (std::vector<std::string>(2, "Invalid calibration data in reference file")));
}

TEST(CalibrationFileTest, IndentedWithKeysInOrderAndNullForNaN) {
  const Calibration calibrations = {{{0.5, 1.25}, {std::nan(""), 2.0}}};
  const std::vector<uint32_t> channels = {3};
  CalibrationRecord record{1000, &calibrations, &channels, {{1, 0, 2}}, 2, 12.5, 2.5};
  EXPECT_EQ(calibration_json(record),
            "{\n"
            "  \"bin_width_micros\": 1000,\n"
            "  \"calibrations\": [\n"
            "    [\n"
            "      [\n"
            "        0.5,\n"
            "        1.25\n"
            "      ],\n"
            "      [\n"
            "        null,\n"
            "        2.0\n"
            "      ]\n"
            "    ]\n"
            "  ],\n"
            "  \"channels\": [\n"
            "    3\n"
            "  ],\n"
            "  \"curves\": [\n"
            "    [\n"
            "      1,\n"
            "      0,\n"
            "      2\n"
            "    ]\n"
            "  ],\n"
            "  \"harmonics\": 2,\n"
            "  \"laser_period_ns\": 12.5,\n"
            "  \"tau_ns\": 2.5\n"
            "}");
}

}  // namespace
}  // namespace tyvo

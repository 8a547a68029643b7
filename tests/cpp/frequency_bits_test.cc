#include "experiments/frequency_bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace tyvo {
namespace {

constexpr uint32_t N = FrequencyBits::kNoFlagBit;

TEST(NearestFrequencyTest, TiesGoLowAndOutliersClamp) {
  const std::pair<double, double> cases[] = {
      {80.0, 80.0}, {1000.0, 80.0}, {79.9, 80.0}, {60.0, 40.0},         {60.1, 80.0}, {30.0, 20.0},
      {15.0, 10.0}, {0.0, 10.0},    {-5.0, 10.0}, {std::nan(""), 10.0}, {25.0, 20.0},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(nearest_frequency(input), expected) << input;
}

struct LayoutCase {
  double frequency;
  bool dual;
  std::array<uint32_t, 8> channel_bits;
  uint32_t coarse_shift_second;
  uint32_t coarse_mask;
  uint32_t step;
  uint32_t f, l, p;
  bool is_dual;
};

TEST(FrequencyBitsTest, SixLayouts) {
  const LayoutCase cases[] = {
      {80.0, false, {17, 18, 19, 20, 23, 24, 25, 26}, 0, 7, 32, 13, 21, 22, false},
      {40.0, false, {18, 19, 20, 21, 24, 25, 26, 27}, 0, 15, 16, 13, 22, 23, false},
      {20.0, false, {19, 20, 21, 22, 25, 26, 27, 28}, 0, 31, 8, 13, 23, 24, false},
      {10.0, false, {20, 21, 22, 23, 26, 27, 28, 29}, 0, 63, 4, 13, 24, 25, false},
      {80.0, true, {19, 25, N, N, N, N, N, N}, 20, 31, 8, 13, 26, 27, true},
      {40.0, true, {20, 27, N, N, N, N, N, N}, 21, 63, 4, 13, 28, 29, true},
      // Dual is ignored away from 80 and 40 MHz.
      {20.0, true, {19, 20, 21, 22, 25, 26, 27, 28}, 0, 31, 8, 13, 23, 24, false},
      {10.0, true, {20, 21, 22, 23, 26, 27, 28, 29}, 0, 63, 4, 13, 24, 25, false},
      // Other frequencies take the nearest layout.
      {79.9, true, {19, 25, N, N, N, N, N, N}, 20, 31, 8, 13, 26, 27, true},
      {45.0, false, {18, 19, 20, 21, 24, 25, 26, 27}, 0, 15, 16, 13, 22, 23, false},
  };
  for (const auto& c : cases) {
    const auto bits = FrequencyBits::create(c.frequency, c.dual);
    SCOPED_TRACE(testing::Message() << c.frequency << (c.dual ? " dual" : ""));
    EXPECT_EQ(bits.channel_bits, c.channel_bits);
    EXPECT_EQ(bits.coarse_shift, 14u);
    if (c.is_dual) {
      EXPECT_EQ(bits.coarse_shift_second, c.coarse_shift_second);
    }
    EXPECT_EQ(bits.coarse_mask, c.coarse_mask);
    EXPECT_EQ(bits.step, c.step);
    EXPECT_EQ(bits.marker_f_bit, c.f);
    EXPECT_EQ(bits.marker_l_bit, c.l);
    EXPECT_EQ(bits.marker_p_bit, c.p);
    EXPECT_EQ(bits.dual, c.is_dual);
  }
}

TEST(MicroBinsTest, WorkedExamplesOfTheStandard80Layout) {
  const auto bits = FrequencyBits::create(80.0, false);
  EXPECT_EQ(micro_bins(bits, 5u | (7u << 14)).bin_a, 250u);
  EXPECT_EQ(micro_bins(bits, 5u).bin_a, 26u);
  EXPECT_EQ(micro_bins(bits, 5u).bin_b, 0u);
}

TEST(MicroBinsTest, DualLayoutsReadTheSecondCoarseField) {
  const auto bits = FrequencyBits::create(80.0, true);
  // fine 0; channel 0 coarse 31 at bit 14, channel 1 coarse 0 at bit 20.
  const uint32_t word = 31u << 14;
  EXPECT_EQ(micro_bins(bits, word).bin_a, 255u);
  EXPECT_EQ(micro_bins(bits, word).bin_b, 255u - (31u * 8u) % 256u);
  EXPECT_EQ(channel_bin(bits, micro_bins(bits, word), 0), 255u);
  EXPECT_EQ(channel_bin(bits, micro_bins(bits, word), 1), 7u);
  EXPECT_EQ(marker_bin(bits, micro_bins(bits, word)), 7u);

  const auto standard20 = FrequencyBits::create(20.0, true);
  EXPECT_EQ(micro_bins(standard20, 0xFFFFFFFFu).bin_b, 0u);
}

TEST(MicroBinsTest, EveryBinStaysWithinThePeriod) {
  std::mt19937 random(7);
  for (double frequency : {80.0, 40.0, 20.0, 10.0}) {
    for (bool dual : {false, true}) {
      const auto bits = FrequencyBits::create(frequency, dual);
      std::vector<int> seen(256, 0);
      for (int i = 0; i < 100000; ++i) {
        const auto bins = micro_bins(bits, static_cast<uint32_t>(random()));
        ASSERT_LT(bins.bin_a, 256u);
        ASSERT_LT(bins.bin_b, 256u);
        ++seen[bins.bin_a];
      }
      // All 256 bins are reachable in every layout.
      for (int count : seen) EXPECT_GT(count, 0);
    }
  }
}

TEST(FlagsTest, SameWordReadsDifferentlyPerLayout) {
  const uint32_t word = (1u << 17) | (1u << 21);
  const auto b80 = FrequencyBits::create(80.0, false);
  EXPECT_TRUE(channel_flag(b80, word, 0));
  for (uint32_t channel = 1; channel < 8; ++channel) EXPECT_FALSE(channel_flag(b80, word, channel));
  const auto m80 = marker_flags(b80, word);
  EXPECT_TRUE(m80.l);
  EXPECT_FALSE(m80.p);
  EXPECT_FALSE(m80.f);

  const auto b40 = FrequencyBits::create(40.0, false);
  EXPECT_TRUE(channel_flag(b40, word, 3));
  EXPECT_FALSE(channel_flag(b40, word, 0));
  const auto m40 = marker_flags(b40, word);
  EXPECT_FALSE(m40.l || m40.p || m40.f);

  EXPECT_TRUE(marker_flags(b80, 1u << 13).f);
}

TEST(FlagsTest, ChannelsWithoutAFlagNeverFire) {
  const auto dual = FrequencyBits::create(80.0, true);
  for (uint32_t channel = 2; channel < 8; ++channel) EXPECT_FALSE(channel_flag(dual, 0xFFFFFFFFu, channel));
  EXPECT_FALSE(channel_flag(dual, 0xFFFFFFFFu, 8));
  EXPECT_FALSE(channel_flag(dual, 0xFFFFFFFFu, 4000000000u));
}

TEST(MacroTimeTest, WrapCountFollowsTheStamps) {
  struct Case {
    std::vector<uint32_t> stamps;
    std::vector<uint32_t> wraps;
  };
  const Case cases[] = {
      {{8190, 8191, 0, 1}, {0, 0, 1, 1}},
      {{5, 5}, {0, 0}},
      {{100, 50}, {0, 1}},
      {{0, 8191, 8191, 0, 0, 1}, {0, 0, 0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    MacroTimeTracker tracker;
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      tracker.macro_time_ns(c.stamps[i] | 0xABCDE000u, 12.5);  // high bits must not matter
      EXPECT_EQ(tracker.wrap_count(), c.wraps[i]) << i;
    }
  }
}

TEST(MacroTimeTest, EvaluatesInTheDefiningOrder) {
  const double period = 1000.0 / 79.9;
  MacroTimeTracker tracker;
  tracker.macro_time_ns(8000, period);
  const double got = tracker.macro_time_ns(17, period);  // one wrap
  const double expected = (17.0 + 1.0 * 8192.0) * period * 0.99609375;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(tracker.macro_time_ns(17, 25.0), (17.0 + 8192.0) * 25.0 * 0.99609375);
}

TEST(MicroTimeTest, MultipliesLeftToRight) {
  const double period = 1000.0 / 79.9;
  for (uint32_t bin : {0u, 1u, 128u, 255u}) {
    const double expected = static_cast<double>(bin) * period * 0.00390625 * 0.99609375;
    EXPECT_EQ(micro_time_ns(bin, period), expected);
  }
  EXPECT_EQ(micro_time_ns(255, 256.0), 255.0 * 255.0 / 256.0);
}

}  // namespace
}  // namespace tyvo

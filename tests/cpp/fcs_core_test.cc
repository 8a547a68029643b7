#include "experiments/fcs/fcs_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "experiments/fcs/g2_kernel.h"
#include "experiments/fcs/g2_spans.h"
#include "experiments/fcs/simd_units.h"

namespace tyvo {
namespace {

// The correlation exactly as defined: one running sum per lag, products added
// one by one in increasing t, starting from 0.0.
CorrelationCurve definition_g2(const CountTrace& a, const CountTrace& b, const LagIndex& lags) {
  const auto mean = [](const CountTrace& trace) {
    uint64_t sum = 0;
    for (uint64_t count : trace) sum += count;
    const double value = static_cast<double>(sum) / static_cast<double>(trace.size());
    return value == 0.0 ? 1e-10 : value;
  };
  const double mean_a = mean(a);
  const double mean_b = mean(b);
  const double c = mean_b * mean_a;
  const auto na = static_cast<int64_t>(a.size());
  const auto nb = static_cast<int64_t>(b.size());
  CorrelationCurve curve;
  for (int64_t lag : lags) {
    if (lag > 0 && lag >= nb) {
      curve.push_back(0.0);
      continue;
    }
    const int64_t m = std::min(na - lag, nb - lag);
    double sum = 0.0;
    for (int64_t t = 0; t < m; ++t) {
      sum += (static_cast<double>(a[t]) - mean_a) * (static_cast<double>(b[t + lag]) - mean_b);
    }
    curve.push_back(sum / (static_cast<double>(nb - lag) * c));
  }
  return curve;
}

std::vector<uint64_t> bits_of(const CorrelationCurve& curve) {
  std::vector<uint64_t> bits;
  for (double value : curve) bits.push_back(std::bit_cast<uint64_t>(value));
  return bits;
}

CountTrace poisson_trace(size_t length, double mean, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::poisson_distribution<uint64_t> counts(mean);
  CountTrace trace(length);
  for (uint64_t& count : trace) count = counts(random);
  return trace;
}

LagIndex lags_for(double bin_width) { return build_lag_index(bin_width).value(); }

TEST(FcsLagIndexTest, SizesOfTheSupportedWidths) {
  const std::pair<double, size_t> cases[] = {{1, 247}, {10, 307}, {100, 208}, {1000, 208}, {1.5, 247}, {10.9, 307}};
  for (const auto& [width, size] : cases) EXPECT_EQ(lags_for(width).size(), size) << width;
}

TEST(FcsLagIndexTest, OtherWidthsAreRefused) {
  const double cases[] = {0, 2, 5, 9.99, 11, 1001, 4294967295.0, -1, std::nan(""), 1e300};
  for (double width : cases) {
    auto lags = build_lag_index(width);
    ASSERT_FALSE(lags.ok()) << width;
    EXPECT_EQ(lags.error(), "Unsupported bin_width");
  }
}

TEST(FcsLagIndexTest, SampleValuesAndShape) {
  struct Case {
    double width;
    LagIndex head;
    LagIndex tail;
    size_t repeats;  // values equal to their predecessor
  };
  LagIndex head_1;
  for (int64_t lag = 0; lag <= 100; ++lag) head_1.push_back(lag);
  head_1.insert(head_1.end(), {110, 129});
  const Case cases[] = {
      {1, head_1, {55'094'270, 60'000'000}, 1},
      {10, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 110, 120, 130}, {60'000'000}, 10},
      {100, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1285}, {60'000'000}, 1},
      {1000, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12854}, {60'000'000}, 1},
  };
  for (const Case& c : cases) {
    const LagIndex lags = lags_for(c.width);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), lags.begin())) << c.width;
    EXPECT_TRUE(std::equal(c.tail.rbegin(), c.tail.rend(), lags.rbegin())) << c.width;
    EXPECT_TRUE(std::is_sorted(lags.begin(), lags.end())) << c.width;
    size_t repeats = 0;
    for (size_t i = 1; i < lags.size(); ++i) repeats += lags[i] == lags[i - 1];
    EXPECT_EQ(repeats, c.repeats) << c.width;
    // 1,000,000 ends one segment and starts the next in every set.
    EXPECT_EQ(std::count(lags.begin(), lags.end(), 1'000'000), 2) << c.width;
  }
}

TEST(FcsLagIndexTest, LogarithmicSegmentIsTruncatedToTheWidth) {
  for (double width : {10.0, 100.0, 1000.0}) {
    const LagIndex lags = lags_for(width);
    const auto log_start = std::find(lags.begin(), lags.end(), 1'000'000) + 1;
    for (auto it = log_start; it != lags.end(); ++it) EXPECT_EQ(*it % static_cast<int64_t>(width), 0) << *it;
  }
}

struct G2Case {
  const char* name;
  CountTrace a;
  CountTrace b;
  LagIndex lags;
};

std::vector<G2Case> g2_cases() {
  LagIndex dense_and_sparse;
  for (int64_t lag = 0; lag < 37; ++lag) dense_and_sparse.push_back(lag);
  for (int64_t lag = 40; lag < 3000; lag += 7 + lag % 13) dense_and_sparse.push_back(lag);
  const CountTrace long_a = poisson_trace(20011, 2.5, 1);
  const CountTrace long_b = poisson_trace(20011, 4.0, 2);
  LagIndex near_end;
  for (int64_t lag = 0; lag < 10; ++lag) near_end.push_back(lag);
  for (int64_t lag = 20011 - 9; lag <= 20011 + 2; ++lag) near_end.push_back(lag);
  return {
      {"two bins", {1, 3}, {1, 3}, {0, 1, 2, 3}},
      {"constant", CountTrace(100, 7), CountTrace(100, 7), {0, 1, 50, 99, 100}},
      {"all zero", CountTrace(64, 0), poisson_trace(64, 1.0, 3), {0, 1, 2, 63}},
      {"empty", {}, {}, {0, 1, 5}},
      {"first empty", {}, {1, 2, 3}, {0, 1, 2, 3}},
      // Only the product 0 x -1 = -0.0 enters the last lag: a sum started
      // from the first product would keep the sign, one started from 0.0 not.
      {"negative zero product", {2, 1, 3}, {3, 2, 1}, {0, 1, 2}},
      {"bin width 1 lags on a short trace", poisson_trace(5000, 3.0, 4), poisson_trace(5000, 3.0, 5), lags_for(1)},
      {"bin width 10 lags, duplicates", poisson_trace(4001, 0.7, 6), poisson_trace(4001, 0.7, 7), lags_for(10)},
      {"dense and sparse runs", long_a, long_b, dense_and_sparse},
      {"lags near the end", long_a, long_b, near_end},
      {"a longer than b", poisson_trace(3001, 2.0, 8), poisson_trace(2500, 2.0, 9), dense_and_sparse},
      {"b longer than a", poisson_trace(2500, 2.0, 10), poisson_trace(3001, 2.0, 11), dense_and_sparse},
      {"unsorted lags", long_a, long_b, {500, 3, 2, 1, 0, 3, 77, 76, 1000}},
      {"large counts", poisson_trace(1000, 1e6, 12), poisson_trace(1000, 3e6, 13), dense_and_sparse},
  };
}

TEST(FcsG2Test, MatchesTheDefinitionToTheBit) {
  for (const G2Case& c : g2_cases()) {
    EXPECT_EQ(bits_of(g2_correlation(c.a, c.b, c.lags)), bits_of(definition_g2(c.a, c.b, c.lags))) << c.name;
  }
}

// Every vector unit, and any cut into chunks run in any order, gives the same bits.
TEST(FcsG2Test, UnitsAndChunkOrderAgree) {
  using fcs_detail::KernelShape;
  // Scalar, SSE2 and the widest unit this processor runs (AVX2 where it has it).
  const KernelShape shapes[] = {{1, 0}, {2, 0}, fcs_detail::native_shape()};
  for (const G2Case& c : g2_cases()) {
    const auto expected = bits_of(definition_g2(c.a, c.b, c.lags));
    const fcs_detail::CentredTrace a = fcs_detail::centre_trace(c.a);
    const fcs_detail::CentredTrace b = fcs_detail::centre_trace(c.b);
    for (const KernelShape& shape : shapes) {
      fcs_detail::G2Job job(a, b, c.lags, shape);
      job.split(1);  // one group per chunk
      for (size_t i = job.chunk_count(); i-- > 0;) job.run_chunk(i);
      EXPECT_EQ(bits_of(job.curve()), expected) << c.name << ", " << shape.lanes << " lanes";
    }
  }
}

TEST(FcsG2Test, RunsOnTheWidestUnitTheProcessorHas) {
  const size_t expected = fcs_detail::avx2_usable() ? fcs_detail::kAvx2Lanes : TYVO_SSE2 ? 2 : 1;
  EXPECT_EQ(fcs_detail::native_shape().lanes, expected);
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
  // The hand-read CPUID answer agrees with the compiler runtime's own.
  EXPECT_EQ(fcs_detail::avx2_usable(), __builtin_cpu_supports("avx2") != 0);
#endif
}

TEST(FcsG2Test, ValuesOfTheDefinitionExamples) {
  const auto two_bins = g2_correlation({1, 3}, {1, 3}, {0, 1, 2, 3});
  EXPECT_EQ(two_bins, (CorrelationCurve{0.25, -0.25, 0.0, 0.0}));
  const auto constant = g2_correlation(CountTrace(10, 4), CountTrace(10, 4), {0, 1, 9, 10});
  EXPECT_EQ(constant, (CorrelationCurve{0.0, 0.0, 0.0, 0.0}));
  const auto empty = g2_correlation({}, {}, {0, 1, 2});
  EXPECT_TRUE(std::isnan(empty[0]));
  EXPECT_EQ(std::bit_cast<uint64_t>(empty[1]), std::bit_cast<uint64_t>(0.0));
  EXPECT_EQ(std::bit_cast<uint64_t>(empty[2]), std::bit_cast<uint64_t>(0.0));
}

TEST(FcsG2Test, SwappingThePairShiftsAndNormalisesByTheSecondTrace) {
  const CountTrace a = poisson_trace(300, 2.0, 21);
  const CountTrace b = poisson_trace(200, 5.0, 22);
  const LagIndex lags = {0, 1, 2, 150, 199, 250};
  EXPECT_EQ(bits_of(g2_correlation(b, a, lags)), bits_of(definition_g2(b, a, lags)));
  EXPECT_NE(bits_of(g2_correlation(b, a, lags)), bits_of(g2_correlation(a, b, lags)));
}

TEST(FcsAverageTest, AddsInListOrderFromZero) {
  // In list order 1e16 + 1 loses the 1; any other order would keep it.
  auto average = average_correlations({{1e16, 1.0}, {1.0, 2.0}, {-1e16, 3.0}});
  ASSERT_TRUE(average.ok());
  EXPECT_EQ(average.value(), (CorrelationCurve{0.0, 2.0}));
  auto with_nan = average_correlations({{std::nan(""), 1.0}, {1.0, 1.0}});
  ASSERT_TRUE(with_nan.ok());
  EXPECT_TRUE(std::isnan(with_nan.value()[0]));
  EXPECT_EQ(with_nan.value()[1], 1.0);
}

TEST(FcsAverageTest, RefusesWhatItCannotAverage) {
  const std::vector<std::vector<CorrelationCurve>> cases = {{}, {{1.0, 2.0}, {1.0}}, {{1.0}, {1.0, 2.0}}};
  for (const auto& curves : cases) EXPECT_FALSE(average_correlations(curves).ok()) << curves.size();
}

TEST(FcsComputeTest, EveryPairAndAcquisitionMatchesTheSingleCorrelation) {
  const LagIndex lags = lags_for(1);
  TracesByChannel traces;
  for (const uint8_t channel : std::initializer_list<uint8_t>{0, 1, 3}) {
    for (uint64_t acquisition = 0; acquisition < 3; ++acquisition) {
      traces[channel].push_back(poisson_trace(3000 + 17 * acquisition, 1.5 + channel, 100 * channel + acquisition));
    }
  }
  // Repeated pairs are computed again; 256 is channel 0 again.
  const std::vector<ChannelPair> pairs = {{0, 0}, {0, 1}, {3, 1}, {0, 1}, {256, 3}};
  auto result = compute_correlations(traces, pairs, lags);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result.value().size(), pairs.size());
  for (size_t p = 0; p < pairs.size(); ++p) {
    const PairCorrelations& entry = result.value()[p];
    EXPECT_EQ(entry.pair, pairs[p]);
    ASSERT_EQ(entry.curves.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const CountTrace& a = traces[static_cast<uint8_t>(pairs[p].first)][i];
      const CountTrace& b = traces[static_cast<uint8_t>(pairs[p].second)][i];
      EXPECT_EQ(bits_of(entry.curves[i]), bits_of(definition_g2(a, b, lags))) << p << " " << i;
    }
  }
}

TEST(FcsComputeTest, SecondChannelWithFewerTracesLimitsTheAcquisitions) {
  TracesByChannel traces{{0, {poisson_trace(100, 2, 1), poisson_trace(100, 2, 2)}}, {1, {poisson_trace(100, 2, 3)}}};
  auto result = compute_correlations(traces, {{0, 1}, {1, 0}, {0, 0}}, {0, 1});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value()[0].curves.size(), 1u);
  EXPECT_EQ(result.value()[1].curves.size(), 1u);
  EXPECT_EQ(result.value()[2].curves.size(), 2u);
}

TEST(FcsComputeTest, PairsWithoutTracesFailBeforeAnyWork) {
  const TracesByChannel traces{{1, {poisson_trace(50, 2, 1)}}, {3, {poisson_trace(50, 2, 2)}}};
  const std::pair<std::vector<ChannelPair>, std::string> cases[] = {
      {{{1, 2}}, "no intensity trace for channel 2"},
      {{{1, 3}, {0, 3}}, "no intensity trace for channel 0"},
  };
  for (const auto& [pairs, message] : cases) {
    auto result = compute_correlations(traces, pairs, {0});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), message);
  }
  EXPECT_FALSE(compute_correlations({}, {{0, 0}}, {0}).ok());
  auto nothing = compute_correlations({}, {}, {0});
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing.value().empty());
}

}  // namespace
}  // namespace tyvo

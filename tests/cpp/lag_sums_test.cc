// The toolkit's compiled lag sums at their C interface: every path (scalar, AVX2 where the processor runs
// it), on 16- and 32-bit counts, against a plain sum of products over random traces, segments and lags
// past the ends; and the refusals.
#include "tools/native/lag_sums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Sums {
  int32_t status;
  std::vector<int64_t> whole;
  std::vector<int64_t> segments;
};

// The definition: each product x[t] × y[t + k], summed where both bins lie in the range.
int64_t reference(const std::vector<int64_t>& x, const std::vector<int64_t>& y, int64_t begin, int64_t end, int64_t k) {
  int64_t sum = 0;
  for (int64_t t = begin; t + k < end; ++t) sum += x[t] * y[t + k];
  return sum;
}

template <class T>
Sums run(const std::vector<int64_t>& x, const std::vector<int64_t>& y, const std::vector<int64_t>& lags,
         int64_t segment_bins, int64_t segments, int32_t path) {
  const std::vector<T> xs(x.begin(), x.end());
  const std::vector<T> ys(y.begin(), y.end());
  const int64_t n = static_cast<int64_t>(x.size());
  Sums sums{0, std::vector<int64_t>(lags.size(), -1), std::vector<int64_t>(segments * lags.size(), -1)};
  sums.status = tyvo_lag_sums(xs.data(), &x == &y ? xs.data() : ys.data(), n, sizeof(T), lags.data(),
                              static_cast<int64_t>(lags.size()), segment_bins, segments, sums.whole.data(),
                              sums.segments.data(), path);
  return sums;
}

std::vector<int32_t> paths() {
  std::vector<int32_t> usable{TYVO_LAG_SUMS_SCALAR, TYVO_LAG_SUMS_BEST};
  if (tyvo_lag_sums_path_usable(TYVO_LAG_SUMS_AVX2)) usable.push_back(TYVO_LAG_SUMS_AVX2);
  return usable;
}

void expect_reference(const std::vector<int64_t>& x, const std::vector<int64_t>& y, const std::vector<int64_t>& lags,
                      int64_t segment_bins, int64_t segments, bool wide) {
  const int64_t n = static_cast<int64_t>(x.size());
  for (const int32_t path : paths()) {
    const Sums sums = wide ? run<int32_t>(x, y, lags, segment_bins, segments, path)
                           : run<int16_t>(x, y, lags, segment_bins, segments, path);
    ASSERT_EQ(sums.status, TYVO_LAG_SUMS_DONE) << "path " << path;
    for (size_t i = 0; i < lags.size(); ++i) {
      EXPECT_EQ(sums.whole[i], reference(x, y, 0, n, lags[i])) << "path " << path << " lag " << lags[i];
      for (int64_t s = 0; s < segments; ++s) {
        EXPECT_EQ(sums.segments[s * lags.size() + i],
                  reference(x, y, s * segment_bins, (s + 1) * segment_bins, lags[i]))
            << "path " << path << " lag " << lags[i] << " segment " << s;
      }
    }
  }
}

std::vector<int64_t> random_counts(std::mt19937_64& rng, int64_t n, int64_t high) {
  std::vector<int64_t> counts(n);
  std::uniform_int_distribution<int64_t> draw(0, high);
  for (auto& count : counts) count = draw(rng);
  return counts;
}

TEST(LagSums, EveryPathEqualsTheDefinitionOnRandomTraces) {
  std::mt19937_64 rng(7);
  // Lengths off multiples of 16 and of the blocks; lags from 0 past the segments and past the end.
  for (const int64_t n : {1, 15, 17, 100, 4097, 9001, 20000}) {
    for (const int64_t high : {1, 3, 40, 1000}) {
      const auto x = random_counts(rng, n, high);
      const auto y = random_counts(rng, n, high);
      const std::vector<int64_t> lags{0, 1, 2, 15, 16, 17, 33, 100, 999, 4096, 5000, n - 1, n, n + 7, 1};
      for (const int64_t segments : {0, 1, 3, 10}) {
        const int64_t segment_bins = segments > 0 ? n / segments : 0;
        expect_reference(x, y, lags, segment_bins, segments, false);
        expect_reference(x, y, lags, segment_bins, segments, true);
        expect_reference(x, x, lags, segment_bins, segments, false);
      }
    }
  }
}

TEST(LagSums, CountsAtTheLimitsOfTheirWidthStayExact) {
  std::mt19937_64 rng(11);
  const std::vector<int64_t> lags{0, 1, 5, 16, 31, 300};
  // 16-bit counts up to 32767: a product pair nearly fills a 32-bit lane, so the lanes are emptied often.
  for (const int64_t n : {33, 1000, 5003}) {
    auto x = random_counts(rng, n, 32767);
    auto y = random_counts(rng, n, 32767);
    std::fill(x.begin(), x.begin() + std::min<int64_t>(n, 40), 32767);
    std::fill(y.begin(), y.begin() + std::min<int64_t>(n, 40), 32767);
    expect_reference(x, y, lags, n / 4, 4, false);
    expect_reference(x, y, lags, n / 4, 4, true);
  }
  // 32-bit counts up to 2^31 - 1 on a short trace, within the sums' 2^62 (9 × 2^31 × 2^27).
  std::vector<int64_t> big(9, INT32_MAX);
  big[3] = 12345;
  std::vector<int64_t> other(9, int64_t{1} << 27);
  other[5] = 3;
  expect_reference(big, other, {0, 1, 8, 9}, 3, 3, true);
  expect_reference(other, big, {0, 1, 2, 7}, 4, 2, true);
}

TEST(LagSums, RefusesWhatItCannotSumExactly) {
  std::vector<int16_t> x{1, 2, -3, 4};
  std::vector<int64_t> lags{0, 1};
  std::vector<int64_t> whole(2, -1);
  std::vector<int64_t> segments(4, -1);
  EXPECT_EQ(tyvo_lag_sums(x.data(), x.data(), 4, 2, lags.data(), 2, 0, 0, whole.data(), nullptr, 0),
            TYVO_LAG_SUMS_NEGATIVE_COUNT);
  EXPECT_EQ(whole[0], -1);  // outputs untouched on a refusal
  x[2] = 3;
  EXPECT_EQ(tyvo_lag_sums(x.data(), x.data(), 4, 3, lags.data(), 2, 0, 0, whole.data(), nullptr, 0),
            TYVO_LAG_SUMS_BAD_ARGUMENT);
  EXPECT_EQ(tyvo_lag_sums(x.data(), x.data(), 4, 2, lags.data(), 2, 3, 2, whole.data(), segments.data(), 0),
            TYVO_LAG_SUMS_BAD_ARGUMENT);  // two segments of 3 bins overrun 4 bins
  EXPECT_EQ(tyvo_lag_sums(x.data(), x.data(), 4, 2, lags.data(), 2, 2, 2, whole.data(), nullptr, 0),
            TYVO_LAG_SUMS_BAD_ARGUMENT);
  lags[1] = -1;
  EXPECT_EQ(tyvo_lag_sums(x.data(), x.data(), 4, 2, lags.data(), 2, 0, 0, whole.data(), nullptr, 0),
            TYVO_LAG_SUMS_BAD_ARGUMENT);
  lags[1] = 1;
  EXPECT_EQ(tyvo_lag_sums(x.data(), x.data(), 4, 2, lags.data(), 2, 0, 0, whole.data(), nullptr, 9),
            TYVO_LAG_SUMS_BAD_ARGUMENT);
  // 2^31 - 1 squared times 4 bins reaches 2^62.
  const std::vector<int32_t> wide{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  EXPECT_EQ(tyvo_lag_sums(wide.data(), wide.data(), 4, 4, lags.data(), 2, 0, 0, whole.data(), nullptr, 0),
            TYVO_LAG_SUMS_TOO_LARGE);
  EXPECT_EQ(tyvo_lag_sums(x.data(), x.data(), 4, 2, lags.data(), 2, 0, 0, whole.data(), nullptr, 0),
            TYVO_LAG_SUMS_DONE);
  EXPECT_EQ(whole, (std::vector<int64_t>{1 + 4 + 9 + 16, 2 + 6 + 12}));
  EXPECT_EQ(tyvo_lag_sums_abi(), TYVO_LAG_SUMS_ABI);
  if (!tyvo_lag_sums_path_usable(TYVO_LAG_SUMS_AVX2)) {
    EXPECT_EQ(tyvo_lag_sums(x.data(), x.data(), 4, 2, lags.data(), 2, 0, 0, whole.data(), nullptr, 2),
              TYVO_LAG_SUMS_NO_PATH);
  }
}

}  // namespace

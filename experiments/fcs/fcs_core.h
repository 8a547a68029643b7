#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tyvo {

// Photon counts per time bin, in time order.
using CountTrace = std::vector<uint64_t>;
// Lags in bins, all >= 0, non-decreasing, duplicates kept.
using LagIndex = std::vector<int64_t>;
// One value per lag, in the order of the lag set.
using CorrelationCurve = std::vector<double>;

struct ChannelPair {
  uint64_t first = 0;
  uint64_t second = 0;
  friend auto operator<=>(const ChannelPair&, const ChannelPair&) = default;
};

// Channel number (low 8 bits) to its traces, one per acquisition.
using TracesByChannel = std::map<uint8_t, std::vector<CountTrace>>;

struct PairCorrelations {
  ChannelPair pair;
  std::vector<CorrelationCurve> curves;  // one per acquisition
};

inline constexpr std::string_view kUnsupportedBinWidth = "Unsupported bin_width";

// The lag set of a bin width of 1, 10, 100 or 1000; any other width fails with
// kUnsupportedBinWidth.
Result<LagIndex, std::string> build_lag_index(double bin_width);

// The normalised fluctuation correlation <da(t) db(t+lag)> / (mean_a mean_b)
// at every lag. Each lag's sum is taken in increasing t starting from 0.0, so
// the result is the same to the bit as the straightforward loop; the speed
// comes from running several lags side by side in vector lanes.
CorrelationCurve g2_correlation(const CountTrace& a, const CountTrace& b, const LagIndex& lags);

// The element-wise mean, each element summed in list order from 0.0. Fails on
// an empty list or on curves of unequal length.
Result<CorrelationCurve, std::string> average_correlations(const std::vector<CorrelationCurve>& curves);

// Every pair, and within a pair every acquisition, on the data-parallel pool;
// returns when all are done, the entries in the order of `pairs`. A pair whose
// channel has no trace fails the whole call before any work; when the second
// channel has fewer traces than the first, only as many acquisitions as both
// have are correlated.
Result<std::vector<PairCorrelations>, std::string> compute_correlations(const TracesByChannel& traces,
                                                                        const std::vector<ChannelPair>& pairs,
                                                                        const LagIndex& lags);

}  // namespace tyvo

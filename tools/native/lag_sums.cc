// The lag sums' driver: splits the trace into blocks that stay in the first-level cache while every
// lag's stretch of y passes over them, and routes each product to its segment or to the whole trace.

#include "tools/native/lag_sums.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tools/native/lag_sums_dot.h"

namespace tyvo::lag_sums {
namespace {

template <class T>
int64_t dot_scalar(const T* x, const T* y, int64_t length) {
  int64_t sum = 0;
  for (int64_t i = 0; i < length; ++i) sum += static_cast<int64_t>(x[i]) * y[i];
  return sum;
}

constexpr DotPath kScalarPath{&dot_scalar<int16_t>, &dot_scalar<int32_t>};

// One lag's products over t in [begin, end), added to *out.
struct Range {
  int64_t lag;
  int64_t begin;
  int64_t end;
  int64_t* out;
};

constexpr int64_t kBlockBins = 4096;  // 8 KiB of 16-bit x: stays in L1 while the lags pass

template <class T>
int64_t dot(const DotPath& path, const T* x, const T* y, int64_t length) {
  if constexpr (sizeof(T) == 2) {
    return path.dot16(x, y, length);
  } else {
    return path.dot32(x, y, length);
  }
}

// Adds every range's products over the t of [span_begin, span_end), block by block.
template <class T>
void run_span(const DotPath& path, const T* x, const T* y, int64_t span_begin, int64_t span_end, const Range* ranges,
              size_t count, int64_t block) {
  for (int64_t low = span_begin; low < span_end; low += block) {
    const int64_t high = std::min(span_end, low + block);
    for (size_t r = 0; r < count; ++r) {
      const int64_t begin = std::max(ranges[r].begin, low);
      const int64_t end = std::min(ranges[r].end, high);
      if (begin < end) *ranges[r].out += dot(path, x + begin, y + begin + ranges[r].lag, end - begin);
    }
  }
}

template <class T>
int32_t lag_sums(const DotPath& path, const T* x, const T* y, int64_t n, const int64_t* lags, int64_t lag_count,
                 int64_t segment_bins, int64_t segments, int64_t* whole, int64_t* segment_sums) {
  int64_t max_x = 0;
  int64_t max_y = 0;
  for (int64_t t = 0; t < n; ++t) {
    if (x[t] < 0 || y[t] < 0) return TYVO_LAG_SUMS_NEGATIVE_COUNT;
    max_x = std::max<int64_t>(max_x, x[t]);
    max_y = std::max<int64_t>(max_y, y[t]);
  }
  // Every sum is at most n × max x × max y; below 2^62 (each factor below 2^31) it fits int64 with room.
  if (max_x > 0 && max_y > 0 && n > (int64_t{1} << 62) / max_x / max_y) return TYVO_LAG_SUMS_TOO_LARGE;
  int64_t block = kBlockBins;
  if constexpr (sizeof(T) == 2) {
    // A 16-bit loop's 32-bit lane gains up to 2 × max x × max y per 16 bins.
    const int64_t pair = 2 * max_x * max_y;
    const int64_t steps = pair == 0 ? kBlockBins / 16 : INT32_MAX / pair;
    block = 16 * std::clamp<int64_t>(steps, 1, kBlockBins / 16);
  }
  std::fill(whole, whole + lag_count, int64_t{0});
  if (segments > 0) std::fill(segment_sums, segment_sums + segments * lag_count, int64_t{0});

  // Two ranges per lag at most, in the lags' order, so neighbouring lags reuse y from the cache.
  Range ranges[2 * 256];
  constexpr int64_t kLagsPerPass = 256;
  for (int64_t first = 0; first < lag_count; first += kLagsPerPass) {
    const int64_t last = std::min(lag_count, first + kLagsPerPass);
    for (int64_t s = 0; s < segments; ++s) {
      const int64_t low = s * segment_bins;
      const int64_t high = low + segment_bins;
      size_t count = 0;
      for (int64_t i = first; i < last; ++i) {
        const int64_t k = lags[i];
        // The products whose later bin stays in the segment belong to it, the rest only to the whole.
        const int64_t inside = k < segment_bins ? high - k : low;
        ranges[count++] = {k, low, inside, segment_sums + s * lag_count + i};
        if (k < n) ranges[count++] = {k, inside, std::min(high, n - k), whole + i};
      }
      run_span(path, x, y, low, high, ranges, count, block);
    }
    const int64_t tail = segments * segment_bins;
    size_t count = 0;
    for (int64_t i = first; i < last; ++i) {
      if (lags[i] < n) ranges[count++] = {lags[i], tail, n - lags[i], whole + i};
    }
    run_span(path, x, y, tail, n, ranges, count, block);
  }
  for (int64_t i = 0; i < lag_count; ++i) {
    for (int64_t s = 0; s < segments; ++s) whole[i] += segment_sums[s * lag_count + i];
  }
  return TYVO_LAG_SUMS_DONE;
}

}  // namespace
}  // namespace tyvo::lag_sums

extern "C" {

int32_t tyvo_lag_sums(const void* x, const void* y, int64_t n, int32_t count_bytes, const int64_t* lags,
                      int64_t lag_count, int64_t segment_bins, int64_t segments, int64_t* whole, int64_t* segment_sums,
                      int32_t path) {
  using namespace tyvo::lag_sums;
  if (n < 0 || lag_count < 0 || segments < 0 || segment_bins < 0 || (count_bytes != 2 && count_bytes != 4)) {
    return TYVO_LAG_SUMS_BAD_ARGUMENT;
  }
  if ((n > 0 && (x == nullptr || y == nullptr)) || (lag_count > 0 && (lags == nullptr || whole == nullptr)) ||
      (segments > 0 && lag_count > 0 && segment_sums == nullptr)) {
    return TYVO_LAG_SUMS_BAD_ARGUMENT;
  }
  if (segments > 0 && segment_bins > n / segments) return TYVO_LAG_SUMS_BAD_ARGUMENT;
  for (int64_t i = 0; i < lag_count; ++i) {
    if (lags[i] < 0) return TYVO_LAG_SUMS_BAD_ARGUMENT;
  }
  const DotPath* chosen = nullptr;
  if (path == TYVO_LAG_SUMS_SCALAR) {
    chosen = &kScalarPath;
  } else if (path == TYVO_LAG_SUMS_AVX2 || path == TYVO_LAG_SUMS_BEST) {
    chosen = avx2_usable() ? avx2_path() : nullptr;
    if (chosen == nullptr && path == TYVO_LAG_SUMS_BEST) chosen = &kScalarPath;
  } else {
    return TYVO_LAG_SUMS_BAD_ARGUMENT;
  }
  if (chosen == nullptr) return TYVO_LAG_SUMS_NO_PATH;
  if (count_bytes == 2) {
    return lag_sums(*chosen, static_cast<const int16_t*>(x), static_cast<const int16_t*>(y), n, lags, lag_count,
                    segment_bins, segments, whole, segment_sums);
  }
  return lag_sums(*chosen, static_cast<const int32_t*>(x), static_cast<const int32_t*>(y), n, lags, lag_count,
                  segment_bins, segments, whole, segment_sums);
}

int32_t tyvo_lag_sums_abi(void) { return TYVO_LAG_SUMS_ABI; }

int32_t tyvo_lag_sums_path_usable(int32_t path) {
  if (path == TYVO_LAG_SUMS_SCALAR || path == TYVO_LAG_SUMS_BEST) return 1;
  if (path == TYVO_LAG_SUMS_AVX2) return tyvo::lag_sums::avx2_usable() && tyvo::lag_sums::avx2_path() ? 1 : 0;
  return 0;
}

}  // extern "C"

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
void dot_scalar(const T* x, const T* y, const int64_t* lags, int count, int64_t length, int64_t* sums) {
  for (int j = 0; j < count; ++j) {
    const T* row = y + lags[j];
    int64_t sum = 0;
    for (int64_t i = 0; i < length; ++i) sum += static_cast<int64_t>(x[i]) * row[i];
    sums[j] = sum;
  }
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
void dot(const DotPath& path, const T* x, const T* y, const int64_t* lags, int count, int64_t length, int64_t* sums) {
  if constexpr (sizeof(T) == 2) {
    path.dot16(x, y, lags, count, length, sums);
  } else {
    path.dot32(x, y, lags, count, length, sums);
  }
}

// Adds every range's products over the t of [span_begin, span_end), block by block. Neighbouring ranges
// that cover the same t in a block share one pass over x.
template <class T>
void run_span(const DotPath& path, const T* x, const T* y, int64_t span_begin, int64_t span_end, const Range* ranges,
              size_t count, int64_t block) {
  int64_t lags[kMaxGroup];
  int64_t sums[kMaxGroup];
  for (int64_t low = span_begin; low < span_end; low += block) {
    const int64_t high = std::min(span_end, low + block);
    for (size_t r = 0; r < count;) {
      const int64_t begin = std::max(ranges[r].begin, low);
      const int64_t end = std::min(ranges[r].end, high);
      if (begin >= end) {
        ++r;
        continue;
      }
      int group = 0;
      while (group < kMaxGroup && r + group < count && std::max(ranges[r + group].begin, low) == begin &&
             std::min(ranges[r + group].end, high) == end) {
        lags[group] = ranges[r + group].lag;
        ++group;
      }
      dot(path, x + begin, y + begin, lags, group, end - begin, sums);
      for (int j = 0; j < group; ++j) *ranges[r + j].out += sums[j];
      r += group;
    }
  }
}

template <class T>
int32_t lag_sums(const DotPath& path, const T* x, const T* y, int64_t n, const int64_t* lags, int64_t lag_count,
                 int64_t segment_bins, int64_t segments, int64_t* whole, int64_t* segment_sums) {
  // Plain reductions without an early exit, so the compiler vectorizes them.
  T min_x = 0;
  T max_x = 0;
  T min_y = 0;
  T max_y = 0;
  for (int64_t t = 0; t < n; ++t) {
    min_x = std::min(min_x, x[t]);
    max_x = std::max(max_x, x[t]);
  }
  for (int64_t t = 0; t < n; ++t) {
    min_y = std::min(min_y, y[t]);
    max_y = std::max(max_y, y[t]);
  }
  if (min_x < 0 || min_y < 0) return TYVO_LAG_SUMS_NEGATIVE_COUNT;
  // Every sum is at most n × max x × max y; below 2^62 (each factor below 2^31) it fits int64 with room.
  if (max_x > 0 && max_y > 0 && n > (int64_t{1} << 62) / max_x / max_y) return TYVO_LAG_SUMS_TOO_LARGE;
  int64_t block = kBlockBins;
  if constexpr (sizeof(T) == 2) {
    // A 16-bit loop's 32-bit lane gains up to 2 × max x × max y per 16 bins.
    const int64_t pair = 2 * int64_t{max_x} * max_y;
    const int64_t steps = pair == 0 ? kBlockBins / 16 : INT32_MAX / pair;
    block = 16 * std::clamp<int64_t>(steps, 1, kBlockBins / 16);
  }
  std::fill(whole, whole + lag_count, int64_t{0});
  if (segments > 0) std::fill(segment_sums, segment_sums + segments * lag_count, int64_t{0});

  // Two ranges per lag at most, each kind in the lags' order, so neighbouring lags reuse y from the cache.
  Range ranges[2 * 256];
  constexpr int64_t kLagsPerPass = 256;
  for (int64_t first = 0; first < lag_count; first += kLagsPerPass) {
    const int64_t last = std::min(lag_count, first + kLagsPerPass);
    for (int64_t s = 0; s < segments; ++s) {
      const int64_t low = s * segment_bins;
      const int64_t high = low + segment_bins;
      // The products whose later bin stays in the segment belong to it, the rest only to the whole; the
      // segment's ranges first, so that lags sharing their t stand together.
      size_t count = 0;
      for (int64_t i = first; i < last; ++i) {
        const int64_t k = lags[i];
        ranges[count++] = {k, low, k < segment_bins ? high - k : low, segment_sums + s * lag_count + i};
      }
      for (int64_t i = first; i < last; ++i) {
        const int64_t k = lags[i];
        if (k < n) ranges[count++] = {k, k < segment_bins ? high - k : low, std::min(high, n - k), whole + i};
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

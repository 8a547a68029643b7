// Feeds arbitrary counts, lags and segments to the toolkit's compiled lag sums: the first bytes choose the
// count width, the lags (some past the end), the segments (some overrunning the trace, to be refused) and
// whether y is x; the rest are the counts, negative or huge ones included. Outputs are exactly as large as
// the arguments say, so any write out of them is caught. Where the library sums, every path must give the
// definition's sums; where it refuses, it must leave the outputs untouched.

#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/native/lag_sums.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

constexpr size_t kHeader = 12;

template <class T>
int64_t definition(const std::vector<T>& x, const std::vector<T>& y, int64_t begin, int64_t end, int64_t k) {
  int64_t sum = 0;
  for (int64_t t = begin; t + k < end; ++t) sum += static_cast<int64_t>(x[t]) * y[t + k];
  return sum;
}

template <class T>
void run(const uint8_t* h, const uint8_t* data, size_t size) {
  std::vector<T> x(size / sizeof(T) / 2);
  std::vector<T> y(x.size());
  if (!x.empty()) {
    std::memcpy(x.data(), data, x.size() * sizeof(T));
    std::memcpy(y.data(), data + x.size() * sizeof(T), y.size() * sizeof(T));
  }
  const bool same = h[1] & 1;
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<int64_t> lags(1 + h[2] % 12);
  for (size_t i = 0; i < lags.size(); ++i) {
    const uint8_t b = h[3 + i % 6];
    lags[i] = b & 0x80 ? n - 2 + (b & 7) : (b * (i + 1)) % (n + 3);  // around the end, or spread over it
  }
  if (h[9] == 0xFF) lags[0] = -1;  // refused
  const int64_t segments = h[10] % 6;
  // Mostly segments that fit, now and then one bin more than fits.
  const int64_t segment_bins = segments ? n / segments + (h[11] % 16 == 0 ? 1 : 0) : 0;
  const size_t count = lags.size();
  std::vector<int64_t> first_whole;
  std::vector<int64_t> first_segments;
  int32_t first_status = -1;
  for (const int32_t path : {TYVO_LAG_SUMS_SCALAR, TYVO_LAG_SUMS_BEST, TYVO_LAG_SUMS_AVX2}) {
    std::vector<int64_t> whole(count, -7);
    std::vector<int64_t> parts(segments * count, -7);
    const int32_t status =
        tyvo_lag_sums(x.data(), same ? x.data() : y.data(), n, sizeof(T), lags.data(), static_cast<int64_t>(count),
                      segment_bins, segments, whole.data(), segments ? parts.data() : nullptr, path);
    if (status == TYVO_LAG_SUMS_NO_PATH) {
      check(path == TYVO_LAG_SUMS_AVX2 && !tyvo_lag_sums_path_usable(path));
      continue;
    }
    if (first_status < 0) {
      first_status = status;
      first_whole = whole;
      first_segments = parts;
    }
    check(status == first_status && whole == first_whole && parts == first_segments);
    if (status != TYVO_LAG_SUMS_DONE) {
      for (const int64_t value : whole) check(value == -7);
      continue;
    }
    const std::vector<T>& second = same ? x : y;
    for (size_t i = 0; i < count; ++i) {
      check(whole[i] == definition(x, second, 0, n, lags[i]));
      for (int64_t s = 0; s < segments; ++s) {
        check(parts[s * count + i] == definition(x, second, s * segment_bins, (s + 1) * segment_bins, lags[i]));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  // Mostly small counts, as photon counts are; the top bits of the first byte let any value through.
  std::vector<uint8_t> counts(data + kHeader, data + size);
  const uint8_t mask = data[0] & 0x40 ? 0xFF : 0x1F;
  const bool wide = data[0] & 1;
  for (size_t i = 0; i < counts.size(); ++i) {
    const bool high_byte = wide ? i % 4 != 0 : i % 2 != 0;
    if (high_byte && !(data[0] & 0x80)) counts[i] = 0;
    if (!high_byte) counts[i] &= mask;
  }
  if (wide) {
    run<int32_t>(data, counts.data(), counts.size());
  } else {
    run<int16_t>(data, counts.data(), counts.size());
  }
  return 0;
}

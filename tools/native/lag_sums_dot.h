// The inner loops of the lag sums, one set per path: for up to kMaxGroup lags at once, each sums
// x[i] × y[lags[j] + i] over i < length into sums[j], x loaded once for all of them. The 16-bit loops add
// into 32-bit lanes, so the caller keeps length / 16 × 2 × max x × max y below 2^31.
#ifndef TYVO_TOOLS_LAG_SUMS_DOT_H_
#define TYVO_TOOLS_LAG_SUMS_DOT_H_

#include <cstdint>

namespace tyvo::lag_sums {

inline constexpr int kMaxGroup = 8;

using Dot16 = void (*)(const int16_t* x, const int16_t* y, const int64_t* lags, int count, int64_t length,
                       int64_t* sums);
using Dot32 = void (*)(const int32_t* x, const int32_t* y, const int64_t* lags, int count, int64_t length,
                       int64_t* sums);

struct DotPath {
  Dot16 dot16;
  Dot32 dot32;
};

// The AVX2 loops, where avx2_usable() holds (an x86-64 build by GCC or Clang, on a processor and system
// that run AVX2); otherwise nullptr.
bool avx2_usable();
const DotPath* avx2_path();

}  // namespace tyvo::lag_sums

#endif  // TYVO_TOOLS_LAG_SUMS_DOT_H_

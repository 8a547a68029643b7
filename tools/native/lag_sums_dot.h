// The inner loops of the lag sums, one set per path: each sums x[i] × y[i] over i < length. The 16-bit
// loops add into 32-bit lanes, so the caller keeps length × 2 × max x × max y / 16 below 2^31.
#ifndef TYVO_TOOLS_LAG_SUMS_DOT_H_
#define TYVO_TOOLS_LAG_SUMS_DOT_H_

#include <cstdint>

namespace tyvo::lag_sums {

using Dot16 = int64_t (*)(const int16_t* x, const int16_t* y, int64_t length);
using Dot32 = int64_t (*)(const int32_t* x, const int32_t* y, int64_t length);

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

// The toolkit's compiled lag sums: a plain C interface, loaded with ctypes by
// tools/tyvo_tools/fcs/_native.py. Photon counts are small non-negative integers, so the sums of
// products are exact integers, the same on every path. Change a status, a path or the function's
// signature and TYVO_LAG_SUMS_ABI together.
#ifndef TYVO_TOOLS_LAG_SUMS_H_
#define TYVO_TOOLS_LAG_SUMS_H_

#include <stdint.h>

#if defined(_WIN32)
#define TYVO_LAG_SUMS_EXPORT __declspec(dllexport)
#else
#define TYVO_LAG_SUMS_EXPORT __attribute__((visibility("default")))
#endif

#define TYVO_LAG_SUMS_ABI 1

// Returned by tyvo_lag_sums.
enum {
  TYVO_LAG_SUMS_DONE = 0,
  TYVO_LAG_SUMS_BAD_ARGUMENT = 1,  // a null pointer, a negative size or lag, segments past the end
  TYVO_LAG_SUMS_NEGATIVE_COUNT = 2,
  TYVO_LAG_SUMS_TOO_LARGE = 3,  // length × max x × max y reaches 2^62: a sum could overflow
  TYVO_LAG_SUMS_NO_PATH = 4,    // the path asked for is not built or not run by this processor
};

// The loops tyvo_lag_sums may take; all give the same sums.
enum {
  TYVO_LAG_SUMS_BEST = 0,
  TYVO_LAG_SUMS_SCALAR = 1,
  TYVO_LAG_SUMS_AVX2 = 2,
};

#ifdef __cplusplus
extern "C" {
#endif

// Sums of products x[t] × y[t + k] for each of `lag_count` lags k (0 or more, any order, repeats allowed):
//   whole[i] = Σ over t in [0, n − k) (0 for k ≥ n);
//   segment_sums[s × lag_count + i] = Σ over t in [s·P, (s+1)·P − k), both ends in segment s of P =
//   segment_bins bins, for s < segments (0 for k ≥ P; segments × P ≤ n; segment_sums may be NULL when
//   segments is 0).
// x and y hold n counts of count_bytes bytes each: 2 (int16_t) or 4 (int32_t), all 0 or more; they may be
// the same array. Nothing is allocated: the outputs are the caller's. Returns a TYVO_LAG_SUMS_ status; the
// outputs are written only on TYVO_LAG_SUMS_DONE.
TYVO_LAG_SUMS_EXPORT int32_t tyvo_lag_sums(const void* x, const void* y, int64_t n, int32_t count_bytes,
                                           const int64_t* lags, int64_t lag_count, int64_t segment_bins,
                                           int64_t segments, int64_t* whole, int64_t* segment_sums, int32_t path);

// TYVO_LAG_SUMS_ABI of the library, so a loader refuses one of another interface.
TYVO_LAG_SUMS_EXPORT int32_t tyvo_lag_sums_abi(void);

// Whether this processor runs `path` in this library (1) or not (0).
TYVO_LAG_SUMS_EXPORT int32_t tyvo_lag_sums_path_usable(int32_t path);

#ifdef __cplusplus
}
#endif

#endif  // TYVO_TOOLS_LAG_SUMS_H_

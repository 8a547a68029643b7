#pragma once

// The vector units the correlation sums run on. Each offers lane-wise load,
// store, broadcast, multiply and add (plain IEEE operations, so a lane gives
// the same bits as scalar code; nothing fuses a multiply into an add), and a
// transpose that turns kLanes rows of kLanes consecutive values into columns.

#include <cstddef>

#include "common/sse2.h"

namespace tyvo::fcs_detail {

// The portable fallback: one lane.
struct ScalarUnit {
  using Vector = double;
  static constexpr size_t kLanes = 1;
  static constexpr size_t kVectors = 8;
  static Vector load(const double* p) { return *p; }
  static void store(double* p, Vector v) { *p = v; }
  static Vector broadcast(double x) { return x; }
  static Vector mul(Vector a, Vector b) { return a * b; }
  static Vector add(Vector a, Vector b) { return a + b; }
  static void transpose(Vector*) {}
};

#if TYVO_SSE2
// Baseline x86-64: two lanes; eight sums in flight fill its sixteen registers
// with room for the loads.
struct Sse2Unit {
  using Vector = __m128d;
  static constexpr size_t kLanes = 2;
  static constexpr size_t kVectors = 8;
  static Vector load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, Vector v) { _mm_storeu_pd(p, v); }
  static Vector broadcast(double x) { return _mm_set1_pd(x); }
  static Vector mul(Vector a, Vector b) { return _mm_mul_pd(a, b); }
  static Vector add(Vector a, Vector b) { return _mm_add_pd(a, b); }
  static void transpose(Vector* r) {
    const Vector low = _mm_unpacklo_pd(r[0], r[1]);
    r[1] = _mm_unpackhi_pd(r[0], r[1]);
    r[0] = low;
  }
};
#endif

}  // namespace tyvo::fcs_detail

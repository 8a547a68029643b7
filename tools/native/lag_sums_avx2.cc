// The lag sums' inner loops on AVX2. Only the code between the target pragmas is compiled for AVX2; the
// standard headers are included before them, so no inline library function shared with other translation
// units ever is, and the rest of the library runs on any x86-64 processor.

#include <array>
#include <cstdint>

#include "tools/native/lag_sums_dot.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define TYVO_LAG_SUMS_HAVE_AVX2 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define TYVO_LAG_SUMS_HAVE_AVX2 0
#endif

#if TYVO_LAG_SUMS_HAVE_AVX2
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace tyvo::lag_sums {
namespace {

int64_t horizontal_sum(__m256i lanes) {
  // Eight 32-bit lanes, each below 2^31: widened before adding, so the sum cannot wrap.
  const __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes));
  const __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lanes, 1));
  const __m256i sum = _mm256_add_epi64(low, high);
  const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  return _mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1);
}

// madd: sixteen 16-bit products, added in pairs into eight 32-bit lanes; x is loaded once for G lags.
template <int G>
void dot16(const int16_t* x, const int16_t* y, const int64_t* lags, int64_t length, int64_t* sums) {
  __m256i acc[G];
  const int16_t* rows[G];
  for (int j = 0; j < G; ++j) {
    acc[j] = _mm256_setzero_si256();
    rows[j] = y + lags[j];
  }
  int64_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    for (int j = 0; j < G; ++j) {
      const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + i));
      acc[j] = _mm256_add_epi32(acc[j], _mm256_madd_epi16(xv, yv));
    }
  }
  for (int j = 0; j < G; ++j) {
    int64_t sum = horizontal_sum(acc[j]);
    for (int64_t t = i; t < length; ++t) sum += static_cast<int64_t>(x[t]) * rows[j][t];
    sums[j] = sum;
  }
}

// 32-bit counts: mul_epi32 multiplies the even lanes into 64 bits; the odd lanes are shifted down first.
template <int G>
void dot32(const int32_t* x, const int32_t* y, const int64_t* lags, int64_t length, int64_t* sums) {
  __m256i acc[G];
  const int32_t* rows[G];
  for (int j = 0; j < G; ++j) {
    acc[j] = _mm256_setzero_si256();
    rows[j] = y + lags[j];
  }
  int64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i x_odd = _mm256_srli_epi64(xv, 32);
    for (int j = 0; j < G; ++j) {
      const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + i));
      acc[j] = _mm256_add_epi64(acc[j], _mm256_mul_epi32(xv, yv));
      acc[j] = _mm256_add_epi64(acc[j], _mm256_mul_epi32(x_odd, _mm256_srli_epi64(yv, 32)));
    }
  }
  for (int j = 0; j < G; ++j) {
    const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(acc[j]), _mm256_extracti128_si256(acc[j], 1));
    int64_t sum = _mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1);
    for (int64_t t = i; t < length; ++t) sum += static_cast<int64_t>(x[t]) * rows[j][t];
    sums[j] = sum;
  }
}

// One instance per group size, so each keeps its accumulators in registers.
template <class T, void (*... kLoops)(const T*, const T*, const int64_t*, int64_t, int64_t*)>
struct Groups {
  static void run(const T* x, const T* y, const int64_t* lags, int count, int64_t length, int64_t* sums) {
    static constexpr void (*kTable[])(const T*, const T*, const int64_t*, int64_t, int64_t*) = {kLoops...};
    kTable[count - 1](x, y, lags, length, sums);
  }
};

using Groups16 =
    Groups<int16_t, &dot16<1>, &dot16<2>, &dot16<3>, &dot16<4>, &dot16<5>, &dot16<6>, &dot16<7>, &dot16<8>>;
using Groups32 =
    Groups<int32_t, &dot32<1>, &dot32<2>, &dot32<3>, &dot32<4>, &dot32<5>, &dot32<6>, &dot32<7>, &dot32<8>>;
static_assert(kMaxGroup == 8);

}  // namespace

const DotPath* avx2_path() {
  static constexpr DotPath path{&Groups16::run, &Groups32::run};
  return &path;
}

}  // namespace tyvo::lag_sums

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

namespace tyvo::lag_sums {
namespace {

// Registers of CPUID leaf `leaf`, subleaf `subleaf`: eax, ebx, ecx, edx.
std::array<uint32_t, 4> cpuid(uint32_t leaf, uint32_t subleaf) {
  std::array<uint32_t, 4> r{};
  __cpuid_count(leaf, subleaf, r[0], r[1], r[2], r[3]);
  return r;
}

// The vector state the system saves on a thread switch (XCR0).
uint64_t saved_vector_state() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
}

}  // namespace

// Read from the processor itself rather than through a compiler's runtime helper, which not every
// toolchain (zig's on Windows) provides.
bool avx2_usable() {
  static const bool usable = [] {
    if (cpuid(0, 0)[0] < 7) return false;
    const uint32_t features = cpuid(1, 0)[2];
    const bool os_saves_vectors = (features >> 27 & 1) != 0 && (features >> 28 & 1) != 0;  // OSXSAVE, AVX
    // XMM and YMM state both saved, or the upper halves would be lost.
    if (!os_saves_vectors || (saved_vector_state() & 0x6) != 0x6) return false;
    return (cpuid(7, 0)[1] >> 5 & 1) != 0;  // AVX2
  }();
  return usable;
}

}  // namespace tyvo::lag_sums

#else

namespace tyvo::lag_sums {

bool avx2_usable() { return false; }
const DotPath* avx2_path() { return nullptr; }

}  // namespace tyvo::lag_sums

#endif

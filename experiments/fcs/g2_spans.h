#pragma once

// The loops that add a stretch of t into the running sums of a group of lags,
// written once over a vector unit and instantiated per unit. The AVX2 unit is
// compiled in a translation unit of its own, for processors that have it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "experiments/fcs/g2_kernel.h"

namespace tyvo::fcs_detail {

// Lags of a vector's lanes run [begin, end) of t together; `sums` holds the
// lanes' running sums, vector after vector. Signature shared by every unit.
using SpanFunction = void (*)(const double* da, const double* db, const int64_t* lags, size_t begin, size_t end,
                              double* sums);

// Every lane reads its own stretch of b: load a few steps of each lane, turn
// them so a vector holds one step of every lane, then add step by step.
template <class U, size_t G>
void sparse_span(const double* da, const double* db, const int64_t* lags, size_t begin, size_t end, double* sums) {
  constexpr size_t W = U::kLanes;
  using V = typename U::Vector;
  V acc[G];
  const double* row[G * W];
  for (size_t v = 0; v < G; ++v) acc[v] = U::load(sums + v * W);
  for (size_t k = 0; k < G * W; ++k) row[k] = db + lags[k];
  for (size_t t = begin; t < end; t += W) {
    V a[W];
    for (size_t j = 0; j < W; ++j) a[j] = U::broadcast(da[t + j]);
    for (size_t v = 0; v < G; ++v) {
      V r[W];
      for (size_t k = 0; k < W; ++k) r[k] = U::load(row[v * W + k] + t);
      U::transpose(r);
      for (size_t j = 0; j < W; ++j) acc[v] = U::add(acc[v], U::mul(a[j], r[j]));
    }
  }
  for (size_t v = 0; v < G; ++v) U::store(sums + v * W, acc[v]);
}

// A vector's lags are consecutive, so one load of b feeds all its lanes.
template <class U, size_t G>
void dense_span(const double* da, const double* db, const int64_t* lags, size_t begin, size_t end, double* sums) {
  constexpr size_t W = U::kLanes;
  using V = typename U::Vector;
  V acc[G];
  const double* row[G];
  for (size_t v = 0; v < G; ++v) {
    acc[v] = U::load(sums + v * W);
    row[v] = db + lags[v * W];
  }
  for (size_t t = begin; t < end; ++t) {
    const V a = U::broadcast(da[t]);
    for (size_t v = 0; v < G; ++v) acc[v] = U::add(acc[v], U::mul(a, U::load(row[v] + t)));
  }
  for (size_t v = 0; v < G; ++v) U::store(sums + v * W, acc[v]);
}

// Span functions by kind and by the number of vectors still running.
struct SpanTable {
  KernelShape shape;
  std::array<SpanFunction, kMaxGroupLanes> dense{};
  std::array<SpanFunction, kMaxGroupLanes> sparse{};
};

template <class U, size_t... I>
SpanTable make_table(std::index_sequence<I...>) {
  SpanTable table;
  table.shape = {U::kLanes, sizeof...(I)};
  ((table.dense[I] = &dense_span<U, I + 1>), ...);
  ((table.sparse[I] = &sparse_span<U, I + 1>), ...);
  return table;
}

template <class U>
SpanTable make_table() {
  static_assert(U::kVectors * U::kLanes <= kMaxGroupLanes);
  return make_table<U>(std::make_index_sequence<U::kVectors>{});
}

// The AVX2 unit: four lanes. Its table exists only where avx2_usable() holds
// (an x86-64 build by GCC or Clang, on a processor and system that run AVX2).
inline constexpr size_t kAvx2Lanes = 4;
bool avx2_usable();
const SpanTable* avx2_span_table();

}  // namespace tyvo::fcs_detail

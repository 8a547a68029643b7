#include "experiments/fcs/g2_kernel.h"

#include <algorithm>
#include <utility>

#include "experiments/fcs/g2_spans.h"
#include "experiments/fcs/simd_units.h"

namespace tyvo::fcs_detail {
namespace {

const SpanTable& table_for(KernelShape shape) {
  static const SpanTable scalar = make_table<ScalarUnit>();
  if (shape.lanes == kAvx2Lanes && avx2_usable()) return *avx2_span_table();
#if TYVO_SSE2
  static const SpanTable sse2 = make_table<Sse2Unit>();
  if (shape.lanes == sse2.shape.lanes) return sse2;
#endif
  (void)shape;
  return scalar;
}

// t is walked in blocks of this many steps, each block through every group
// of a chunk, so the block of a and the nearby stretches of b stay in cache.
constexpr size_t kBlockSteps = 4096;

}  // namespace

CentredTrace allocate_centred(const CountTrace& trace) {
  CentredTrace centred;
  centred.length = trace.size();
  centred.values.resize(trace.size());
  return centred;
}

void fill_centred(const CountTrace& trace, CentredTrace& centred) noexcept {
  uint64_t total = 0;  // wraps like the definition's unsigned 64-bit sum
  for (uint64_t count : trace) total += count;
  centred.mean = static_cast<double>(total) / static_cast<double>(trace.size());
  if (centred.mean == 0.0) centred.mean = 1e-10;
  for (size_t t = 0; t < trace.size(); ++t) centred.values[t] = static_cast<double>(trace[t]) - centred.mean;
}

CentredTrace centre_trace(const CountTrace& trace) {
  CentredTrace centred = allocate_centred(trace);
  fill_centred(trace, centred);
  return centred;
}

KernelShape native_shape() {
  if (avx2_usable()) return table_for({kAvx2Lanes, 0}).shape;
#if TYVO_SSE2
  return table_for({Sse2Unit::kLanes, 0}).shape;
#else
  return table_for({1, 0}).shape;
#endif
}

G2Job::G2Job(const CentredTrace& a, const CentredTrace& b, const LagIndex& lags, KernelShape shape)
    : a_(a), b_(b), lags_(lags), shape_(table_for(shape).shape) {
  const uint64_t common = std::min(a.length, b.length);
  // Lags at or past the end of either trace sum nothing.
  for (int64_t lag : lags) {
    if (lag >= 0 && static_cast<uint64_t>(lag) < common) distinct_.push_back(lag);
  }
  std::sort(distinct_.begin(), distinct_.end());
  distinct_.erase(std::unique(distinct_.begin(), distinct_.end()), distinct_.end());

  const size_t W = shape_.lanes;
  const auto end_of = [common](int64_t lag) { return common - static_cast<uint64_t>(lag); };
  const auto consecutive = [&](size_t i) {
    if (i + W > distinct_.size()) return false;
    for (size_t k = 1; k < W; ++k) {
      if (distinct_[i + k] != distinct_[i] + static_cast<int64_t>(k)) return false;
    }
    return true;
  };
  for (size_t i = 0; i < distinct_.size();) {
    const bool dense = consecutive(i);
    if (groups_.empty() || groups_.back().dense != dense || groups_.back().vectors == shape_.vectors) {
      groups_.emplace_back().dense = dense;
    }
    LaneGroup& group = groups_.back();
    const size_t v = group.vectors++;
    const size_t taken = std::min(W, distinct_.size() - i);
    for (size_t k = 0; k < W; ++k) {
      // Padding lanes repeat the vector's last lag, so they read only what it reads.
      const size_t index = i + std::min(k, taken - 1);
      group.lags[v * W + k] = distinct_[index];
      group.lane_end[v * W + k] = end_of(distinct_[index]);
      group.slot[v * W + k] = k < taken ? static_cast<int64_t>(index) : -1;
      if (k < taken) work_ += end_of(distinct_[index]);
    }
    // The largest lag ends first; whole steps of W lanes only, the rest is each lane's tail.
    const uint64_t last_end = end_of(distinct_[i + taken - 1]);
    group.vector_end[v] = last_end - last_end % W;
    i += taken;
  }
  split(work_);
}

void G2Job::split(uint64_t chunk_work) {
  chunks_.clear();
  uint64_t gathered = 0;
  size_t first = 0;
  for (size_t g = 0; g < groups_.size(); ++g) {
    const LaneGroup& group = groups_[g];
    for (size_t k = 0; k < group.vectors * shape_.lanes; ++k) {
      if (group.slot[k] >= 0) gathered += group.lane_end[k];
    }
    if (gathered >= chunk_work || g + 1 == groups_.size()) {
      chunks_.emplace_back(first, g + 1);
      first = g + 1;
      gathered = 0;
    }
  }
}

void G2Job::run_chunk(size_t index) noexcept {
  const SpanTable& table = table_for(shape_);
  const auto [first, last] = chunks_[index];
  const double* da = a_.values.data();
  const double* db = b_.values.data();
  uint64_t steps = 0;
  for (size_t g = first; g < last; ++g) steps = std::max(steps, groups_[g].vector_end[0]);

  for (uint64_t block = 0; block < steps; block += kBlockSteps) {
    const uint64_t block_end = std::min<uint64_t>(block + kBlockSteps, steps);
    for (size_t g = first; g < last; ++g) {
      LaneGroup& group = groups_[g];
      const auto& span = group.dense ? table.dense : table.sparse;
      size_t running = group.vectors;
      while (running > 0 && group.vector_end[running - 1] <= block) --running;
      uint64_t t = block;
      while (running > 0 && t < block_end) {
        const uint64_t until = std::min(block_end, group.vector_end[running - 1]);
        if (until > t) span[running - 1](da, db, group.lags.data(), t, until, group.sums.data());
        t = until;
        while (running > 0 && group.vector_end[running - 1] <= t) --running;
      }
    }
  }
  // Each lane's last steps, past its vector's end, still in increasing t.
  for (size_t g = first; g < last; ++g) {
    LaneGroup& group = groups_[g];
    for (size_t k = 0; k < group.vectors * shape_.lanes; ++k) {
      if (group.slot[k] < 0) continue;
      const double* shifted = db + group.lags[k];
      double sum = group.sums[k];
      for (uint64_t t = group.vector_end[k / shape_.lanes]; t < group.lane_end[k]; ++t) sum += da[t] * shifted[t];
      group.sums[k] = sum;
    }
  }
}

CorrelationCurve G2Job::curve() const {
  std::vector<double> sums(distinct_.size(), 0.0);
  for (const LaneGroup& group : groups_) {
    for (size_t k = 0; k < group.vectors * shape_.lanes; ++k) {
      if (group.slot[k] >= 0) sums[static_cast<size_t>(group.slot[k])] = group.sums[k];
    }
  }
  const double c = b_.mean * a_.mean;
  const uint64_t nb = b_.length;
  CorrelationCurve curve(lags_.size(), 0.0);
  for (size_t p = 0; p < lags_.size(); ++p) {
    const int64_t lag = lags_[p];
    // Lag 0 is always divided out, so empty traces give NaN there; later lags
    // at or past the end of b are 0.0.
    if (lag < 0 || (lag > 0 && static_cast<uint64_t>(lag) >= nb)) continue;
    const auto found = std::lower_bound(distinct_.begin(), distinct_.end(), lag);
    const double sum =
        found != distinct_.end() && *found == lag ? sums[static_cast<size_t>(found - distinct_.begin())] : 0.0;
    curve[p] = sum / (static_cast<double>(nb - static_cast<uint64_t>(lag)) * c);
  }
  return curve;
}

}  // namespace tyvo::fcs_detail

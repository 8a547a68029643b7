#pragma once

// The correlation sums behind g2_correlation, cut into pieces that can run on
// different threads. Every lag owns one running sum that takes its products in
// increasing t, starting from 0.0; the speed comes from holding many lags in
// vector lanes at once and from walking t in cache-sized blocks, never from
// reordering a sum.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "experiments/fcs/fcs_core.h"
#include "experiments/utils.h"

namespace tyvo::fcs_detail {

// A trace as the sums read it: each count as a double minus the trace's mean.
struct CentredTrace {
  size_t length = 0;
  double mean = 0.0;  // 1e-10 in place of an exact 0; NaN for an empty trace
  std::vector<double, DefaultInitAllocator<double>> values;
};

// Memory first (on the calling thread, where a failure may surface), then the
// values (anywhere: allocates nothing).
CentredTrace allocate_centred(const CountTrace& trace);
void fill_centred(const CountTrace& trace, CentredTrace& centred) noexcept;
CentredTrace centre_trace(const CountTrace& trace);

// The vector unit the sums run on: lanes per vector, and vectors per group
// (independent running sums that hide the latency of an addition).
struct KernelShape {
  size_t lanes = 1;
  size_t vectors = 1;
};

// The widest unit this processor runs, found once.
KernelShape native_shape();

inline constexpr size_t kMaxGroupLanes = 64;

// Lanes that advance together over the same stretch of t.
struct LaneGroup {
  bool dense = false;  // each vector's lags are consecutive, so one load feeds all its lanes
  size_t vectors = 0;
  std::array<int64_t, kMaxGroupLanes> lags{};
  std::array<uint64_t, kMaxGroupLanes> vector_end{};  // t where vector v stops, non-increasing in v
  std::array<uint64_t, kMaxGroupLanes> lane_end{};    // t where lane k's sum stops
  std::array<double, kMaxGroupLanes> sums{};
  std::array<int64_t, kMaxGroupLanes> slot{};  // the distinct lag a lane sums for; -1 for padding
};

// The sums of one pair of centred traces over a lag set.
class G2Job {
 public:
  G2Job(const CentredTrace& a, const CentredTrace& b, const LagIndex& lags, KernelShape shape = native_shape());

  // Multiply-adds of the whole job, for splitting work between threads.
  uint64_t work() const { return work_; }
  // Cuts the groups into chunks of about `chunk_work` multiply-adds (at least one group each).
  void split(uint64_t chunk_work);
  size_t chunk_count() const { return chunks_.size(); }
  // Runs one chunk; chunks touch disjoint sums, so they may run at once. Allocates nothing.
  void run_chunk(size_t index) noexcept;
  // The curve, once every chunk has run.
  CorrelationCurve curve() const;

 private:
  const CentredTrace& a_;
  const CentredTrace& b_;
  const LagIndex& lags_;
  KernelShape shape_;
  std::vector<int64_t> distinct_;  // lags that need a sum, ascending
  std::vector<LaneGroup> groups_;
  std::vector<std::pair<size_t, size_t>> chunks_;  // [first, last) group of each chunk
  uint64_t work_ = 0;
};

}  // namespace tyvo::fcs_detail

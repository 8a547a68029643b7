#include "experiments/fcs/fcs_core.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "experiments/fcs/g2_kernel.h"

namespace tyvo {
namespace {

using fcs_detail::CentredTrace;
using fcs_detail::G2Job;

// log10(60): the logarithmic segment runs from 10^6 to 6 x 10^7.
constexpr double kLogSpan = 1.7781512503836439;
constexpr int64_t kLogLast = 60'000'000;

int64_t round_half_away(double value) { return static_cast<int64_t>(std::round(value)); }

class LagBuilder {
 public:
  // start, start + step, ..., last.
  LagBuilder& range(int64_t start, int64_t step, int64_t last) {
    for (int64_t lag = start; lag <= last; lag += step) lags_.push_back(lag);
    return *this;
  }
  // n values from start to start + span, evenly spaced and rounded.
  LagBuilder& linear(int n, int64_t start, int64_t span, int64_t multiple = 1) {
    for (int i = 0; i < n; ++i) {
      const double offset = static_cast<double>(i) * static_cast<double>(span) / static_cast<double>(n - 1);
      push(round_half_away(offset) + start, multiple);
    }
    return *this;
  }
  // n values from 10^6 to 6 x 10^7, evenly spaced in the logarithm; the last exact.
  LagBuilder& logarithmic(int n, int64_t multiple) {
    for (int i = 0; i + 1 < n; ++i) {
      push(round_half_away(std::pow(10.0, static_cast<double>(i) * kLogSpan / static_cast<double>(n - 1) + 6.0)),
           multiple);
    }
    push(kLogLast, multiple);
    return *this;
  }
  LagIndex take() { return std::move(lags_); }

 private:
  void push(int64_t lag, int64_t multiple) { lags_.push_back(lag / multiple * multiple); }
  LagIndex lags_;
};

}  // namespace

Result<LagIndex, std::string> build_lag_index(double bin_width) {
  // Converted like a saturating float-to-integer cast; NaN gives 0.
  int64_t width = 0;
  if (bin_width >= 9.2e18) {
    width = std::numeric_limits<int64_t>::max();
  } else if (bin_width > -9.2e18) {
    width = static_cast<int64_t>(bin_width);
  } else if (bin_width <= -9.2e18) {
    width = std::numeric_limits<int64_t>::min();
  }
  LagBuilder lags;
  switch (width) {
    case 1:
      lags.range(0, 1, 100).linear(49, 110, 890).linear(24, 1100, 8900).linear(24, 10100, 989900).logarithmic(49, 1);
      break;
    case 10:
      lags.range(0, 10, 100)
          .linear(99, 110, 890, 10)
          .linear(49, 1100, 8900, 10)
          .linear(49, 10100, 989900, 10)
          .logarithmic(99, 10);
      break;
    case 100: lags.range(0, 100, 1000).linear(49, 1100, 8900).linear(49, 10100, 989900).logarithmic(99, 100); break;
    case 1000:
      lags.range(0, 1000, 10000).linear(49, 11000, 89000).linear(49, 100100, 899900).logarithmic(99, 1000);
      break;
    default: return Err(std::string(kUnsupportedBinWidth));
  }
  return lags.take();
}

CorrelationCurve g2_correlation(const CountTrace& a, const CountTrace& b, const LagIndex& lags) {
  const CentredTrace centred_a = fcs_detail::centre_trace(a);
  // An auto-correlation centres its one trace once.
  const CentredTrace centred_b = &a == &b ? CentredTrace{} : fcs_detail::centre_trace(b);
  G2Job job(centred_a, &a == &b ? centred_a : centred_b, lags);
  for (size_t i = 0; i < job.chunk_count(); ++i) job.run_chunk(i);
  return job.curve();
}

Result<CorrelationCurve, std::string> average_correlations(const std::vector<CorrelationCurve>& curves) {
  if (curves.empty()) return Err(std::string("no curve to average"));
  const size_t length = curves.front().size();
  for (const CorrelationCurve& curve : curves) {
    if (curve.size() != length) {
      return Err("curves of unequal length (" + std::to_string(length) + " and " + std::to_string(curve.size()) +
                 " lags)");
    }
  }
  CorrelationCurve average(length);
  const double count = static_cast<double>(curves.size());
  for (size_t j = 0; j < length; ++j) {
    double sum = 0.0;
    for (const CorrelationCurve& curve : curves) sum += curve[j];
    average[j] = sum / count;
  }
  return average;
}

Result<std::vector<PairCorrelations>, std::string> compute_correlations(const TracesByChannel& traces,
                                                                        const std::vector<ChannelPair>& pairs,
                                                                        const LagIndex& lags) {
  const auto traces_of = [&traces](uint64_t channel) -> const std::vector<CountTrace>* {
    const auto found = traces.find(static_cast<uint8_t>(channel & 0xFF));
    return found == traces.end() || found->second.empty() ? nullptr : &found->second;
  };
  for (const ChannelPair& pair : pairs) {
    for (uint64_t channel : {pair.first, pair.second}) {
      if (traces_of(channel) == nullptr) {
        return Err(traces.empty() ? std::string("no intensity trace to correlate")
                                  : "no intensity trace for channel " + std::to_string(channel));
      }
    }
  }

  // Each trace is centred once, however many pairs use it. Memory is taken
  // here, so the parallel work below allocates nothing and throws nothing.
  std::vector<const CountTrace*> sources;
  const auto source_index = [&sources](const CountTrace& trace) {
    const auto found = std::find(sources.begin(), sources.end(), &trace);
    if (found != sources.end()) return static_cast<size_t>(found - sources.begin());
    sources.push_back(&trace);
    return sources.size() - 1;
  };
  struct JobSource {
    size_t pair;
    size_t a;
    size_t b;
  };
  std::vector<JobSource> job_sources;
  for (size_t p = 0; p < pairs.size(); ++p) {
    const auto& first = *traces_of(pairs[p].first);
    const auto& second = *traces_of(pairs[p].second);
    for (size_t i = 0; i < std::min(first.size(), second.size()); ++i) {
      job_sources.push_back({p, source_index(first[i]), source_index(second[i])});
    }
  }
  std::vector<CentredTrace> centred;
  centred.reserve(sources.size());
  for (const CountTrace* source : sources) centred.push_back(fcs_detail::allocate_centred(*source));
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, sources.size(), 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t k = range.begin(); k != range.end(); ++k) fcs_detail::fill_centred(*sources[k], centred[k]);
      },
      tbb::simple_partitioner());

  std::vector<std::unique_ptr<G2Job>> jobs;
  uint64_t total_work = 0;
  for (const JobSource& source : job_sources) {
    jobs.push_back(std::make_unique<G2Job>(centred[source.a], centred[source.b], lags));
    total_work += jobs.back()->work();
  }
  // Pairs, their acquisitions and the lag chunks of each form one flat list of
  // tasks, so two pairs on eight threads still keep every thread busy; several
  // chunks per thread let the threads that finish early take over the rest.
  // Each task writes only its own sums: no lock is needed, and the entries
  // come out in the order of the request whatever order the tasks end in.
  const uint64_t threads = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const uint64_t chunk_work = std::max<uint64_t>(total_work / (8 * threads), uint64_t{1} << 20);
  std::vector<std::pair<size_t, size_t>> tasks;
  for (size_t j = 0; j < jobs.size(); ++j) {
    jobs[j]->split(chunk_work);
    for (size_t c = 0; c < jobs[j]->chunk_count(); ++c) tasks.emplace_back(j, c);
  }
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, tasks.size(), 1),
      [&](const tbb::blocked_range<size_t>& range) {
        for (size_t k = range.begin(); k != range.end(); ++k) {
          jobs[tasks[k].first]->run_chunk(tasks[k].second);
        }
      },
      tbb::simple_partitioner());

  std::vector<PairCorrelations> results(pairs.size());
  for (size_t p = 0; p < pairs.size(); ++p) results[p].pair = pairs[p];
  for (size_t j = 0; j < jobs.size(); ++j) results[job_sources[j].pair].curves.push_back(jobs[j]->curve());
  return results;
}

}  // namespace tyvo

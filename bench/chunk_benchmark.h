#pragma once

// What the process_chunk benchmarks share: the baseline that only reads the
// words, and the loop that feeds one run to an experiment per iteration.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/result.h"
#include "process/result_queue.h"

namespace tyvo::bench {

// Sums the words: the least any consumer of the stream does.
inline void read_words(benchmark::State& state, const std::vector<uint32_t>& run) {
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t word : run) sum += word;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * run.size()));
}

// Feeds `run` to the created experiment once per iteration; the queue is
// emptied inside the timing, as a consumer would.
template <class Experiment>
void process_runs(benchmark::State& state, Result<std::unique_ptr<Experiment>, ProcessError> created,
                  const std::vector<uint32_t>& run) {
  if (!created) {
    state.SkipWithError("cannot create the experiment");
    return;
  }
  ResultQueue queue;
  created.value()->start_event(queue);
  for (auto _ : state) {
    benchmark::DoNotOptimize(created.value()->process_chunk(run.data(), run.size(), queue));
    while (queue.pop()) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * run.size()));
}

}  // namespace tyvo::bench

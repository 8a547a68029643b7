#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "experiments/frequency_bits.h"
#include "experiments/pending_file.h"
#include "experiments/time_tagger/time_tagger_records.h"
#include "process/experiment.h"

namespace tyvo {

// When a live experiment's time events fall, in card time.
struct TimeBinning {
  double period_ns = 0.0;
  double bin_width_ns = 0.0;
  double emission_interval_ns = 0.0;
  std::optional<double> end_ns;  // the acquisition time, when one is set
  size_t filler_bytes = 0;       // bytes of an empty bin's record after its time
};

// What the live experiments share around their per-word counting: card time
// from the words' stamps; three time events (a bin closes, live results go
// out, the acquisition time is reached) found against one precomputed word
// count, since macro time grows with it; bin closing with empty filler bins
// across a gap; the per-photon time-tagger records, written inline; and write
// failures, reported once. An experiment supplies its per-word counter and
// what one bin record and one emission hold.
class TimeBinnedExperiment : public Experiment {
 protected:
  // `data_file` takes the bin records; without one no bin is closed.
  TimeBinnedExperiment(const FrequencyBits& bits, TimeBinning binning, std::optional<PendingFile> data_file,
                       std::optional<PendingFile> time_tagger_file, const std::vector<uint32_t>& channels);

  // One more file of the experiment's own, flushed with the others; its
  // failures are reported after the data file's and before the time tagger's.
  void add_file(PendingFile& file, const char* name);

  // Feeds the words through `counter.count(word, bins)`, or for a run of
  // words free of time events `counter.count_block(words, n)`, and, with `Tagged`,
  // writes their time-tagger records of form F. Before a time event is
  // handled, `counter.store()` puts the running counts where write_bin and
  // emit read them. True when the acquisition is complete.
  template <bool Dual, bool Tagged, TimeTaggerRecords::Form F, class Counter>
  bool feed(const uint32_t* words, uint64_t count, ResultQueue& queue, Counter& counter);

  // The bin record ending at `bin_end_ns`, appended to the data file.
  virtual void write_bin(double bin_end_ns) = 0;
  // The live results since the last emission.
  virtual void emit(double time_ns, ResultQueue& queue) = 0;
  // Told of each empty bin before its record is written.
  virtual void on_filler(double) {}

  // Flushes every file and reports a failure not reported yet; for stop_event.
  void flush_files(ResultQueue& queue);
  // True when a file can no longer be written: what follows could not be
  // stored, so the acquisition ends. Each file's failure is reported once,
  // when it is first seen: a file written in the background may fail after
  // another, and the caller learns of every file left incomplete.
  bool report_write_failure(ResultQueue& queue);

  bool tagged() const { return time_tagger_file_.has_value(); }
  const FrequencyBits& bits() const { return bits_; }
  std::optional<PendingFile>& data_file() { return data_file_; }
  std::optional<PendingFile>& time_tagger_file() { return time_tagger_file_; }

 private:
  // Without records most words go in blocks of this many.
  static constexpr uint64_t kBlockWords = 512;
  static void prefetch_block(const uint32_t* words) {
#if defined(__GNUC__) || defined(__clang__)
    for (uint64_t line = 0; line < kBlockWords; line += 64 / sizeof(uint32_t)) __builtin_prefetch(words + line);
#else
    (void)words;
#endif
  }

  bool handle_time_events(uint64_t word_count, ResultQueue& queue);
  void close_bins(double time_ns);
  void update_next_event(uint64_t from);

  FrequencyBits bits_;
  TimeBinning binning_;
  std::optional<PendingFile> data_file_;
  std::optional<PendingFile> time_tagger_file_;
  TimeTaggerRecords records_;
  // Records are written through a pointer into this area, with no size
  // check or call per record, for `staging_words_` words at a time.
  std::unique_ptr<uint8_t[]> staging_;
  uint64_t staging_words_;
  struct NamedFile {
    PendingFile* file;
    const char* name;
    bool failure_reported = false;
  };
  std::vector<NamedFile> files_;  // in the order failures are reported

  MacroTimeTracker tracker_;
  uint64_t next_event_count_ = 0;  // no time event can happen below this count
  double last_bin_time_ns_ = 0.0;
  double last_emission_time_ns_ = 0.0;
};

template <bool Dual, bool Tagged, TimeTaggerRecords::Form F, class Counter>
bool TimeBinnedExperiment::feed(const uint32_t* words, uint64_t count, ResultQueue& queue, Counter& counter) {
  // Without records most words go in blocks: a block whose last count stays
  // below the next event holds no event (counts never decrease), so it is
  // counted in one pass free of per-word checks.
  MacroTimeTracker tracker = tracker_;
  uint64_t next_event = next_event_count_;
  const double period_ns = binning_.period_ns;
  // With records, words go in stagings whose records surely fit the staging
  // area; each staging's records are then appended to the file's pending bytes at once.
  const uint64_t staging_words = Tagged ? staging_words_ : kBlockWords;
  uint64_t i = 0;
  while (i < count) {
    const uint64_t staging_end = i + std::min(staging_words, count - i);
    if constexpr (!Tagged) {
      uint32_t wraps = 0;
      // The words come from memory another core just wrote or from the page
      // cache: asking for them a few blocks early keeps the counting from waiting.
      if (i + 5 * kBlockWords <= count) prefetch_block(words + i + 4 * kBlockWords);
      if (staging_end - i == kBlockWords && tracker.count_after(words + i, kBlockWords, wraps) < next_event) {
        counter.count_block(words + i, kBlockWords);
        tracker.skip(words + i, kBlockWords, wraps);
        i = staging_end;
        continue;
      }
    }
    [[maybe_unused]] uint8_t* at = staging_.get();
    uint64_t event_count = kNever;
    while (i < staging_end) {
      const uint32_t word = words[i++];
      const MicroBins bins = micro_bins_of<Dual>(bits_, word);
      const uint64_t word_count = tracker.advance(word);
      counter.count(word, bins);
      if constexpr (Tagged) {
        at = records_.write<F>(at, word, bins, MacroTimeTracker::time_of_count(word_count, period_ns));
      }
      if (word_count >= next_event) [[unlikely]] {
        event_count = word_count;
        break;
      }
    }
    if constexpr (Tagged) {
      time_tagger_file_->append(staging_.get(), static_cast<size_t>(at - staging_.get()));
      time_tagger_file_->flush_if_full();
    }
    if (event_count != kNever) {
      counter.store();
      tracker_ = tracker;
      if (handle_time_events(event_count, queue)) return true;
      next_event = next_event_count_;
    }
  }
  counter.store();
  tracker_ = tracker;
  return report_write_failure(queue);
}

}  // namespace tyvo

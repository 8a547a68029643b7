/*
 * Runs the time events shared by live time-binned experiments. The constructor registers the files
 * and sizes the staging area. Whenever the word count reaches next_event_count_, feed calls
 * handle_time_events, which closes bins (writing empty fillers across a gap), emits live results,
 * flushes full files and checks for write failures. update_next_event then finds the earliest
 * count at which any of the three events can fall, so the per-word loop needs only one comparison.
 * A write failure ends the acquisition, and each file's failure is reported once.
 */
#include "experiments/time_binned/time_binned_experiment.h"

#include <algorithm>
#include <cmath>

#include "experiments/utils.h"
#include "process/failure_report.h"

namespace tyvo {
namespace {

// The time-tagger records of one staging of words: small enough to stay in
// the processor's nearest caches.
constexpr size_t kStagingBytes = 64 * 1024;

}  // namespace

TimeBinnedExperiment::TimeBinnedExperiment(const FrequencyBits& bits, TimeBinning binning,
                                           std::optional<PendingFile> data_file,
                                           std::optional<PendingFile> time_tagger_file,
                                           const std::vector<uint32_t>& channels)
    : bits_(bits),
      binning_(binning),
      data_file_(std::move(data_file)),
      time_tagger_file_(std::move(time_tagger_file)),
      records_(bits_, channels, binning_.period_ns) {
  // files_ puts the data file first and the time-tagger file last, which fixes the order in which
  // failures are reported.
  if (data_file_) files_.push_back({&*data_file_, "data"});
  if (time_tagger_file_) files_.push_back({&*time_tagger_file_, "time tagger"});
  // The form with the larger records bounds both.
  const size_t most_per_word = records_.max_bytes_per_word<TimeTaggerRecords::Form::MicroAndMacro>();
  // Words per staging are chosen so their largest possible records fit in kStagingBytes, with at
  // least one word; the area is made large enough for one word even when that word's records
  // exceed 64 KiB.
  staging_words_ = std::max<uint64_t>(1, kStagingBytes / std::max<size_t>(most_per_word, 1));
  if (time_tagger_file_) staging_ = std::make_unique<uint8_t[]>(std::max(kStagingBytes, most_per_word));
  // Computed from count 0, so the first feed already knows where the first event falls.
  update_next_event(0);
}

void TimeBinnedExperiment::add_file(PendingFile& file, const char* name) {
  // Inserts before the time-tagger file when there is one, otherwise at the end.
  files_.insert(files_.end() - (time_tagger_file_ ? 1 : 0), NamedFile{&file, name});
}

bool TimeBinnedExperiment::handle_time_events(uint64_t word_count, ResultQueue& queue) {
  const double time_ns = MacroTimeTracker::time_of_count(word_count, binning_.period_ns);
  // Reaching the acquisition time forces a last bin and emission even when their intervals have
  // not yet passed.
  const bool last = binning_.end_ns && time_ns >= *binning_.end_ns;
  if (data_file_ && (time_ns - last_bin_time_ns_ > binning_.bin_width_ns || last)) {
    close_bins(time_ns);
  }
  for (NamedFile& named : files_) named.file->flush_if_full();
  if (time_ns - last_emission_time_ns_ >= binning_.emission_interval_ns || last) {
    emit(time_ns, queue);
    last_emission_time_ns_ = time_ns;
  }
  // Returns before update_next_event, so no event is scheduled after the end.
  if (last) return true;
  if (report_write_failure(queue)) return true;
  update_next_event(word_count);
  return false;
}

void TimeBinnedExperiment::close_bins(double time_ns) {
  const double bin_width_ns = binning_.bin_width_ns;
  // Example: with a width of 10 ns, the last bin at 20 and a time of 47, bin_end_ns is 40 and bins
  // is 2, so there is one filler at 30 and then the bin record ending at 40.
  const double bin_end_ns = std::floor(time_ns / bin_width_ns) * bin_width_ns;
  const uint32_t bins = saturating_u32((bin_end_ns - last_bin_time_ns_) / bin_width_ns);
  if (bins >= 2) {
    ByteBuffer& out = data_file_->pending();
    double filler_time_ns = last_bin_time_ns_;
    for (uint32_t filler = 1; filler < bins; ++filler) {
      filler_time_ns += bin_width_ns;
      on_filler(filler_time_ns);
      append_le(out, filler_time_ns);
      out.resize(out.size() + binning_.filler_bytes, 0);
      // A long gap can mean a great many fillers: written out as they pile up,
      // and no more of them once the file takes nothing.
      data_file_->flush_if_full();
      // Returns before write_bin and before moving last_bin_time_ns_; handle_time_events then
      // reports the failure and ends the acquisition.
      if (data_file_->failure()) return;
    }
  }
  write_bin(bin_end_ns);
  last_bin_time_ns_ = bin_end_ns;
}

void TimeBinnedExperiment::update_next_event(uint64_t from) {
  const double period_ns = binning_.period_ns;
  // The three conditions here are the ones handle_time_events tests, including its strict > for
  // bins, and the smallest count among them becomes the next event.
  uint64_t next = first_count_reaching(from, period_ns, [&](double time_ns) {
    return time_ns - last_emission_time_ns_ >= binning_.emission_interval_ns;
  });
  if (binning_.end_ns) {
    const double end_ns = *binning_.end_ns;
    next = std::min(next, first_count_reaching(from, period_ns, [&](double time_ns) { return time_ns >= end_ns; }));
  }
  if (data_file_) {
    next = std::min(next, first_count_reaching(from, period_ns, [&](double time_ns) {
                      return time_ns - last_bin_time_ns_ > binning_.bin_width_ns;
                    }));
  }
  next_event_count_ = next;
}

bool TimeBinnedExperiment::report_write_failure(ResultQueue& queue) {
  bool failed = false;
  for (NamedFile& named : files_) {
    const auto& failure = named.file->failure();
    if (!failure) continue;
    failed = true;
    // Set once reported, so a failing file is named only on the first call that sees it.
    if (!named.failure_reported) {
      report_failure(std::string("Error writing ") + named.name + " file: " + *failure, queue);
      named.failure_reported = true;
    }
  }
  return failed;
}

void TimeBinnedExperiment::flush_files(ResultQueue& queue) {
  // Every file is flushed before the check, so failures raised by the final writes are reported
  // too.
  for (NamedFile& named : files_) named.file->flush();
  report_write_failure(queue);
}

}  // namespace tyvo

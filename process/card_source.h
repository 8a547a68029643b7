#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/output_file.h"
#include "process/acquisition_source.h"
#include "process/buffer_pool.h"
#include "process/engine_timing.h"
#include "zest/acquisition_card.h"

namespace tyvo {

// The card as an acquisition's source: a writer thread reads it into fresh
// pool buffers, and the reader follows the card's filling run by run (a word
// still 0 has not been delivered), keeping the raw recording when one is
// asked for.
class CardSource final : public AcquisitionSource {
 public:
  CardSource(CardFactory card_factory, std::string firmware_path, std::optional<std::string> raw_data_path,
             EngineTiming timing, std::shared_ptr<BufferPool> pool, AcquisitionFlags flags);

  Status<ProcessError> open() override;
  void prepare(Experiment& experiment) override { buffer_words_ = experiment.buffer_size(); }
  void abandon() override { (void)card_->close(); }
  WorkerThread start_filling() override;

  void reader_starting() override;
  void lock_broken(ResultQueue& queue) override;
  bool begin_reading(Experiment&) override;
  std::optional<Run> next_run(Experiment& experiment) override;
  void processed(const Run& run, ResultQueue& queue) override;
  void stopping() override;
  void finish_reading() override { pool_->clear(); }
  void close(ResultQueue& queue) override;

 private:
  using Clock = std::chrono::steady_clock;
  bool no_data_for_too_long() const;
  // The oldest buffer in the pool, waited for while the writer runs.
  std::shared_ptr<PoolBuffer> wait_for_buffer();
  // Frees the buffer just processed; false (and said why) when the pool fails.
  bool release_buffer();

  CardFactory card_factory_;
  std::string firmware_path_;
  std::optional<std::string> raw_data_path_;
  EngineTiming timing_;
  std::shared_ptr<BufferPool> pool_;
  AcquisitionFlags flags_;
  // Shared with the writer thread, which reads while the reader may close.
  std::shared_ptr<AcquisitionCard> card_;
  std::optional<OutputFile> raw_file_;
  uint64_t buffer_words_ = 0;

  // The reader's place in the stream.
  std::shared_ptr<PoolBuffer> buffer_;
  uint64_t position_ = 0;
  uint64_t chunk_ = 1;
  Clock::time_point last_data_;
};

}  // namespace tyvo

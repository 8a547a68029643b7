#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "process/acquisition_source.h"
#include "process/recording_read_ahead.h"

namespace tyvo {

// A recorded stream replayed in place of the card (simulation mode): no
// card, no firmware, no pool and no raw recording. Blocks are fed back to
// back, read one ahead, each of the experiment's chunk size taken as a byte
// count rounded down to whole words: the block size replays have always had,
// so the calls an experiment gets and the lines printed stay as they were.
// Most messages start with "[FAKE] ".
class ReplaySource final : public AcquisitionSource {
 public:
  ReplaySource(std::string config_path, AcquisitionFlags flags)
      : config_path_(std::move(config_path)), flags_(std::move(flags)) {}

  // Announces a replay and reads its configuration: the recording's path.
  static Result<std::string, ProcessError> read_configuration(const std::string& config_path);
  static uint64_t block_bytes(uint64_t chunk_size) { return chunk_size / 4 * 4; }

  Status<ProcessError> open() override;
  void reader_started() override;

  void reader_starting() override;
  void lock_broken(ResultQueue& queue) override;
  bool begin_reading(Experiment& experiment) override;
  std::optional<Run> next_run(Experiment& experiment) override;
  void stopping() override;
  void finish_reading() override;
  void close(ResultQueue& queue) override;
  void reader_ending() override;

 private:
  std::string config_path_;
  AcquisitionFlags flags_;
  std::string stream_path_;
  std::unique_ptr<RecordingReadAhead> stream_;
  std::optional<std::string> failure_;  // why the recording could not be replayed whole
};

}  // namespace tyvo

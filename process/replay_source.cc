#include "process/replay_source.h"

#include "common/console.h"
#include "common/input_file.h"
#include "process/failure_report.h"
#include "process/simulation_config.h"

namespace tyvo {
namespace {

// The configuration's whole content is the path, unchanged: a line break
// written after it (as `echo` does) is part of the name no file has.
std::string ending_hint(const std::string& path) {
  if (path.empty()) return " (the simulation configuration file is empty)";
  const char last = path.back();
  if (last == '\n' || last == '\r') {
    return " (the path in the simulation configuration file ends in a line break, which is taken as part of the "
           "file name: write the file without one)";
  }
  if (last == ' ' || last == '\t') return " (the path in the simulation configuration file ends in a space)";
  return "";
}

}  // namespace

Result<std::string, ProcessError> ReplaySource::read_configuration(const std::string& config_path) {
  print_line("[FAKE] Starting fake process");
  auto content = read_simulation_config(config_path);
  if (!content) {
    print_line("[FAKE] Error reading fake file: " + content.error());
    return Err(ProcessError(ProcessError::Kind::InternalError));
  }
  print_line("Fake content: " + content.value());
  return std::move(content).value();
}

Status<ProcessError> ReplaySource::open() {
  auto path = read_configuration(config_path_);
  if (!path) return Err(std::move(path).error());
  stream_path_ = std::move(path).value();
  return ok_status();
}

void ReplaySource::reader_started() { print_line("[FAKE] Reader thread spawned"); }

void ReplaySource::reader_starting() { print_line("[FAKE] Starting reader thread"); }

// Nothing can be fed or stopped; the process is left startable.
void ReplaySource::lock_broken(ResultQueue&) { print_line("[FAKE] Error locking experiment, setting active to false"); }

bool ReplaySource::begin_reading(Experiment& experiment) {
  print_line("[FAKE] Experiment locked");
  auto opened = InputFile::open_stream_utf8(stream_path_);
  if (!opened) {
    // The acquisition still ends in order, End included, so consumers waiting for it return.
    print_line("[FAKE] Error opening file: " + opened.error());
    failure_ = "Error opening recording: " + opened.error() + ending_hint(stream_path_);
    return false;
  }
  print_line("[FAKE] File opened");
  const uint64_t chunk = experiment.chunk_size();
  print_line("[FAKE] Chunk size: " + std::to_string(chunk));
  const uint64_t bytes = block_bytes(chunk);
  print_line("[FAKE] Block size: " + std::to_string(bytes) + " bytes");
  stream_ = std::make_unique<RecordingReadAhead>(std::move(opened).value(), bytes,
                                                 [stop = flags_.stop_requested] { return stop->load(); });
  return true;
}

std::optional<AcquisitionSource::Run> ReplaySource::next_run(Experiment&) {
  // A failed read ends the replay without a word, as the end of the file does
  // with one; what was not replayed is reported when the source closes.
  const auto block = stream_->next();
  if (!block) {
    failure_ = "Error reading recording: " + block.error();
    return std::nullopt;
  }
  if (block.value().bytes == 0) {
    print_line("[FAKE] Bytes read is 0, breaking");
    return std::nullopt;
  }
  // 1 to 3 trailing bytes of the stream make no word.
  return Run{block.value().words, block.value().bytes / 4};
}

void ReplaySource::stopping() { print_line("[FAKE] Stop requested, breaking.."); }

void ReplaySource::finish_reading() {
  stream_.reset();
  print_line("[FAKE] Done reading, setting active to false");
}

void ReplaySource::close(ResultQueue& queue) {
  // A replay that could not read its recording must not pass for one that
  // found it empty: the caller meets the failure before the End.
  if (failure_) report_failure(*failure_, queue);
  print_line("[FAKE] Calling experiment stop event");
}

void ReplaySource::reader_ending() { print_line("[FAKE] End of reader thread"); }

}  // namespace tyvo

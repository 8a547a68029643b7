/*
 * Converts the newest raw recording in the bin folder into a file of per-photon time-tagger
 * records. find_latest_file picks the newest name that contains a pattern, and convert opens that
 * file. convert then creates a temporary output written in the background and publishes it under a
 * timestamped name only after convert_words has passed every word through one MacroTimeTracker and
 * TimeTaggerRecords. The two public entry points set the pattern, magic, file type, laser period
 * and bit layout: spectroscopy uses the given frequency and micro-and-macro records, and intensity
 * uses a fixed 40 MHz single layout with event-time records. The argument checks run before any
 * file is touched.
 */
#include "experiments/time_tagger/time_tagger_processing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/errors.h"
#include "common/input_file.h"
#include "common/json_writer.h"
#include "common/newest_files.h"
#include "common/system_error_text.h"
#include "common/utf8_path.h"
#include "common/whole_file.h"
#include "experiments/frequency_bits.h"
#include "experiments/pending_file.h"
#include "experiments/time_tagger/time_tagger_records.h"
#include "process/app_folders.h"
#include "process/recording_read_ahead.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

constexpr size_t kReadBlockBytes = 1'048'576;
// This is the staging budget in bytes; one word's records may exceed it, and convert_words allows
// for that.
constexpr size_t kStagingBytes = 64 * 1024;

// pattern selects the input file, not_found_code gives the error when nothing matches, and
// output_prefix, magic and file_type label the output.
struct Conversion {
  const char* pattern;
  const char* not_found_code;
  const char* output_prefix;
  const char* magic;
  const char* file_type;
  double period_ns;
  FrequencyBits bits;
};

// The recording is read one block ahead and the output written by a thread
// of its own, so reading, converting and writing overlap. Each word's records
// are written through a pointer into a staging area that surely holds a
// staging's worth, then appended to the output at once.
template <TimeTaggerRecords::Form F, bool Dual>
Status<std::string> convert_words(InputFile input, PendingFile& output, const Conversion& conversion,
                                  const std::vector<uint32_t>& channels, std::string_view header) {
  const TimeTaggerRecords records(conversion.bits, channels, conversion.period_ns);
  const size_t most_per_word = records.max_bytes_per_word<F>();
  // A very long channel list (duplicates are valid) can make one word's
  // records larger than the usual staging: sized once here, not per word.
  const size_t staging_words = std::max<size_t>(1, kStagingBytes / std::max<size_t>(most_per_word, 1));
  const auto staging = std::make_unique<uint8_t[]>(std::max(kStagingBytes, most_per_word));

  // The header goes out before any input is read, and a failure to write it stops the conversion
  // at once.
  output.write_header(conversion.magic, header);
  if (output.failure()) return Err(*output.failure());
  RecordingReadAhead stream(std::move(input), kReadBlockBytes, [] { return false; });
  // One tracker serves all blocks, so macro time keeps growing across block boundaries instead of
  // starting again at each block.
  MacroTimeTracker tracker;
  while (true) {
    auto block = stream.next();
    if (!block) return Err(std::move(block).error());
    // A trailing incomplete word is dropped.
    const size_t word_count = block.value().bytes / 4;
    // A block that holds no whole word ends the conversion.
    if (word_count == 0) break;
    const uint32_t* words = block.value().words;
    // Example: records of at most 16 bytes per word give 4096 words per staging, so a full 1 MiB
    // block of 262144 words is appended in 64 stagings.
    for (size_t start = 0; start < word_count; start += staging_words) {
      const size_t end = std::min(word_count, start + staging_words);
      uint8_t* at = staging.get();
      for (size_t i = start; i < end; ++i) {
        const uint32_t word = words[i];
        const uint64_t count = tracker.advance(word);
        const MicroBins bins = micro_bins_of<Dual>(conversion.bits, word);
        // Each word's records carry the time of its macro count, and `at` moves past the bytes
        // just written.
        at = records.write<F>(at, word, bins, MacroTimeTracker::time_of_count(count, conversion.period_ns));
      }
      output.append(staging.get(), static_cast<size_t>(at - staging.get()));
      // Lets the background writer take the pending bytes once they pass the threshold, so memory
      // stays bounded on long recordings.
      output.flush_if_full();
    }
    // Failure is checked once per block, so at most one block more is converted after a write
    // fails.
    if (output.failure()) return Err(*output.failure());
  }
  // Flush and close write out the last bytes; a failure from either turns the result into an
  // error.
  output.flush();
  output.close();
  if (output.failure()) return Err(*output.failure());
  return ok_status();
}

template <TimeTaggerRecords::Form F>
Status<std::string> convert(const Conversion& conversion, const std::vector<uint32_t>& channels) {
  auto input_path = find_latest_file(conversion.pattern);
  if (!input_path) return Err(std::move(input_path).error());
  // A successful search that finds no file is reported with this conversion's not-found code.
  if (!input_path.value()) return Err(ProcessError::init(conversion.not_found_code).code_text());
  auto opened = InputFile::open(*input_path.value());
  if (!opened) return Err(std::move(opened).error());

  // Written under a hidden temporary name and given its timestamped name only
  // once whole: a failed conversion (a full disk) leaves no file ending in a
  // partial record for readers of the newest file to take.
  auto names = timestamped_names(conversion.output_prefix, kDataFolder, "bin");
  if (!names) return Err(std::move(names).error().message);
  // The temporary name sits beside the first candidate name, in the same folder as the final file.
  const fs::path temporary = temporary_path_beside(names.value().candidate(1));
  auto created = PendingFile::create(utf8_text(temporary), PendingFile::kDefaultFlushThreshold,
                                     PendingFile::Writing::InBackground);
  if (!created) return Err(std::move(created).error());
  PendingFile& output = created.value();

  JsonWriter header;
  header.begin_object()
      .key("file_type")
      .value(conversion.file_type)
      .key("channels")
      .value(channels)
      .key("laser_period_ns")
      .value(conversion.period_ns)
      .end_object();
  InputFile input = std::move(opened).value();
  Status<std::string> converted =
      conversion.bits.dual ? convert_words<F, true>(std::move(input), output, conversion, channels, header.str())
                           : convert_words<F, false>(std::move(input), output, conversion, channels, header.str());
  // The output is closed on every path, also when convert_words returned early, before it is
  // published or removed.
  output.close();
  if (converted) {
    // A failed publish turns success into an error, so the temporary file is removed below.
    if (auto published = publish_timestamped_file(temporary, names.value()); !published) {
      converted = Err(std::move(published).error().message);
    }
  }
  std::error_code ignored;
  // Removal errors are ignored so that the conversion's own error is the one reported.
  if (!converted) fs::remove(temporary, ignored);
  return converted;
}

// Checks shared by both converters; the text to report when one fails.
std::optional<std::string> refused(const std::vector<uint32_t>& channels, uint32_t bin_width_micros) {
  // Uses the acquisition checks without an acquisition time and returns the refusal's code text.
  if (auto refusal = check_acquisition_arguments(bin_width_micros, std::nullopt, channels)) return refusal->code_text();
  return std::nullopt;
}

}  // namespace

// Returns an empty optional, not an error, when no name in the bin folder contains the pattern;
// otherwise it returns the newest match.
Result<std::optional<fs::path>, std::string> find_latest_file(std::string_view pattern) {
  auto folder = app_folder(kBinFolder);
  if (!folder) return Err(std::move(folder).error().message);
  auto native_folder = path_from_utf8(folder.value());
  // EILSEQ is reported when the folder's UTF-8 text has no native path form.
  if (!native_folder) return Err(system_error_text(EILSEQ));
  auto found = newest_first(*native_folder,
                            [pattern](std::string_view name) { return name.find(pattern) != std::string_view::npos; });
  if (!found) return Err(std::move(found).error());
  if (found.value().empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(found.value().front()));
}

Status<std::string> convert_spectroscopy_time_tagger(const std::vector<uint32_t>& enabled_channels,
                                                     uint32_t bin_width_micros, double frequency_mhz) {
  if (auto text = refused(enabled_channels, bin_width_micros)) return Err(*text);
  // Matched exactly here, unlike the nearest match used for the firmware name.
  const bool dual = uses_dual_layout(enabled_channels, frequency_mhz, FrequencyMatch::Exact);
  const Conversion conversion{"spectroscopy",
                              "NO_SPECTROSCOPY_FILE_FOUND",
                              "time_tagger_spectroscopy",
                              "STT1",
                              "time_tagger_spectroscopy",
                              (1.0 / frequency_mhz) * 1000.0,
                              FrequencyBits::create(frequency_mhz, dual)};
  return convert<TimeTaggerRecords::Form::MicroAndMacro>(conversion, enabled_channels);
}

Status<std::string> convert_intensity_time_tagger(const std::vector<uint32_t>& enabled_channels,
                                                  uint32_t bin_width_micros) {
  if (auto text = refused(enabled_channels, bin_width_micros)) return Err(*text);
  const Conversion conversion{
      "intensity", "NO_INTENSITY_TRACING_FILE_FOUND", "time_tagger_intensity", "ITT1", "time_tagger_intensity",
      25.0,        FrequencyBits::create(40.0, false)};
  return convert<TimeTaggerRecords::Form::EventTime>(conversion, enabled_channels);
}

}  // namespace tyvo

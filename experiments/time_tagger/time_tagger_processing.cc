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
#include "common/output_file.h"
#include "common/system_error_text.h"
#include "common/utf8_path.h"
#include "experiments/frequency_bits.h"
#include "experiments/time_tagger/time_tagger_records.h"
#include "process/app_folders.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

constexpr size_t kReadBlockBytes = 1'048'576;
constexpr size_t kOutputBufferBytes = 1'048'576;

struct Conversion {
  const char* pattern;
  const char* not_found_code;
  const char* output_prefix;
  const char* magic;
  const char* file_type;
  double period_ns;
  FrequencyBits bits;
};

// Records are staged in one buffer and written whenever the next word's
// records might not fit. The buffer must hold the largest single request.
class StagedOutput {
 public:
  StagedOutput(OutputFile& file, size_t capacity) : file_(file), buffer_(new uint8_t[capacity]), capacity_(capacity) {}

  uint8_t* room_for(size_t bytes, Status<std::string>& status) {
    if (used_ + bytes > capacity_) status = flush();
    return buffer_.get() + used_;
  }
  void commit(const uint8_t* end) { used_ = static_cast<size_t>(end - buffer_.get()); }
  Status<std::string> flush() {
    auto written = file_.write(buffer_.get(), used_);
    used_ = 0;
    return written;
  }

 private:
  OutputFile& file_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t used_ = 0;
};

template <TimeTaggerRecords::Form F, bool Dual>
Status<std::string> convert_words(InputFile& input, OutputFile& output, const Conversion& conversion,
                                  const std::vector<uint32_t>& channels, std::string_view header) {
  const TimeTaggerRecords records(conversion.bits, channels, conversion.period_ns);
  const size_t most_per_word = records.max_bytes_per_word<F>();
  // A very long channel list (duplicates are valid) can make the header, or one
  // word's records, larger than the usual buffer: sized once here, not per word.
  StagedOutput staged(output, std::max({kOutputBufferBytes, 8 + header.size(), most_per_word}));
  Status<std::string> status = ok_status();
  {
    uint8_t* at = staged.room_for(8 + header.size(), status);
    ByteBuffer start;
    append_file_header(start, conversion.magic, header);
    std::memcpy(at, start.data(), start.size());
    staged.commit(at + start.size());
  }

  const uint32_t flag_mask = records.flag_mask();
  MacroTimeTracker tracker;
  std::vector<uint8_t> block(kReadBlockBytes);
  size_t carried = 0;  // bytes of a word a short read split, kept for the next read
  while (status) {
    auto got = input.read(block.data() + carried, block.size() - carried);
    if (!got) return Err(std::move(got).error());
    if (got.value() == 0) break;  // a trailing incomplete word is dropped
    const size_t available = carried + got.value();
    const size_t word_count = available / 4;
    for (size_t i = 0; i < word_count && status; ++i) {
      uint32_t word;
      std::memcpy(&word, block.data() + 4 * i, sizeof word);
      const uint64_t count = tracker.advance(word);
      if ((word & flag_mask) == 0) continue;
      const MicroBins bins = micro_bins_of<Dual>(conversion.bits, word);
      const double macro_ns = MacroTimeTracker::time_of_count(count, conversion.period_ns);
      uint8_t* at = staged.room_for(most_per_word, status);
      staged.commit(records.write<F>(at, word, bins, macro_ns));
    }
    carried = available - 4 * word_count;
    std::memmove(block.data(), block.data() + 4 * word_count, carried);
  }
  if (!status) return status;
  if (auto written = staged.flush(); !written) return written;
  return output.close();
}

template <TimeTaggerRecords::Form F>
Status<std::string> convert(const Conversion& conversion, const std::vector<uint32_t>& channels) {
  auto input_path = find_latest_file(conversion.pattern);
  if (!input_path) return Err(std::move(input_path).error());
  if (!input_path.value()) return Err(ProcessError::init(conversion.not_found_code).code_text());
  auto opened = InputFile::open(*input_path.value());
  if (!opened) return Err(std::move(opened).error());
  InputFile& input = opened.value();

  auto output_path = timestamped_path(conversion.output_prefix, kDataFolder, "bin");
  if (!output_path) return Err(std::move(output_path).error().message);
  auto created = OutputFile::create(output_path.value());
  if (!created) return Err(std::move(created).error());
  OutputFile output = std::move(created).value();

  JsonWriter header;
  header.begin_object()
      .key("file_type")
      .value(conversion.file_type)
      .key("channels")
      .value(channels)
      .key("laser_period_ns")
      .value(conversion.period_ns)
      .end_object();
  return conversion.bits.dual ? convert_words<F, true>(input, output, conversion, channels, header.str())
                              : convert_words<F, false>(input, output, conversion, channels, header.str());
}

// Checks shared by both converters; the text to report when one fails.
std::optional<std::string> refused(const std::vector<uint32_t>& channels, uint32_t bin_width_micros) {
  if (auto refusal = check_acquisition_arguments(bin_width_micros, std::nullopt, channels)) return refusal->code_text();
  return std::nullopt;
}

}  // namespace

Result<std::optional<fs::path>, std::string> find_latest_file(std::string_view pattern) {
  auto folder = app_folder(kBinFolder);
  if (!folder) return Err(std::move(folder).error().message);
  auto native_folder = path_from_utf8(folder.value());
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

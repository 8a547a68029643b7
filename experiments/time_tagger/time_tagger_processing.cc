#include "experiments/time_tagger/time_tagger_processing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/output_file.h"
#include "experiments/frequency_bits.h"
#include "experiments/time_tagger/time_tagger_records.h"
#include "process/app_folders.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

constexpr size_t kReadBlockBytes = 1'048'576;
constexpr size_t kOutputBufferBytes = 1'048'576;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The input, read in blocks; a failed read is reported, not taken for the end
// of the file, so a conversion never passes a truncated output off as whole.
class InputFile {
 public:
  explicit InputFile(const fs::path& path) {
#ifdef _WIN32
    file_ = _wfopen(path.c_str(), L"rb");
#else
    file_ = std::fopen(path.c_str(), "rb");
#endif
    if (file_ != nullptr) std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return file_ != nullptr; }
  // Bytes read, 0 at the end, or the system's text.
  Result<size_t, std::string> read(uint8_t* data, size_t size) {
    const size_t got = std::fread(data, 1, size, file_);
    if (got == 0 && std::ferror(file_)) return Err(system_text(errno != 0 ? errno : EIO));
    return got;
  }

 private:
  std::FILE* file_ = nullptr;
};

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
// records might not fit.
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
  StagedOutput staged(output, kOutputBufferBytes);
  Status<std::string> status = ok_status();
  {
    uint8_t* at = staged.room_for(8 + header.size(), status);
    ByteBuffer start;
    append_file_header(start, conversion.magic, header);
    std::memcpy(at, start.data(), start.size());
    staged.commit(at + start.size());
  }

  const TimeTaggerRecords records(conversion.bits, channels);
  const size_t most_per_word = records.max_bytes_per_word<F>();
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
      staged.commit(records.write<F>(at, word, bins, macro_ns, conversion.period_ns));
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
  InputFile input(*input_path.value());
  if (!input.is_open()) return Err(system_text(errno));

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
  std::error_code error;
  fs::directory_iterator entries(fs::u8path(folder.value()), error);
  if (error) return Err(error.message());
  std::optional<fs::path> latest;
  fs::file_time_type latest_time{};
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return Err(error.message());
    const fs::path& path = it->path();
    if (path.filename().string().find(pattern) == std::string::npos) continue;
    std::error_code time_error;
    const auto modified = fs::last_write_time(path, time_error);
    if (time_error) continue;  // entries whose times cannot be read are passed over
    // Among equal times the entry listed last wins.
    if (!latest || modified >= latest_time) {
      latest = path;
      latest_time = modified;
    }
  }
  if (error) return Err(error.message());
  return latest;
}

Status<std::string> convert_spectroscopy_time_tagger(const std::vector<uint32_t>& enabled_channels,
                                                     uint32_t bin_width_micros, double frequency_mhz) {
  if (auto text = refused(enabled_channels, bin_width_micros)) return Err(*text);
  // Only the exact frequencies count here, not the nearest supported one.
  const bool dual_channels = enabled_channels == std::vector<uint32_t>{0} ||
                             enabled_channels == std::vector<uint32_t>{1} ||
                             enabled_channels == std::vector<uint32_t>{0, 1};
  const bool dual = dual_channels && (frequency_mhz == 80.0 || frequency_mhz == 40.0);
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

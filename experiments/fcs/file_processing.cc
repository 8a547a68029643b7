#include "experiments/fcs/file_processing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "common/files_in_writing.h"
#include "common/input_file.h"
#include "common/json_writer.h"
#include "common/newest_files.h"
#include "common/profile_folder.h"
#include "common/system_error_text.h"
#include "common/utf8.h"
#include "common/utf8_path.h"
#include "common/whole_file.h"
#include "experiments/fcs/background_work.h"
#include "experiments/fcs/export_data.h"
#include "experiments/fcs/fcs_json.h"
#include "process/app_folders.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tyvo {
namespace {

constexpr std::string_view kProfileNotFound = "User profile directory not found";
constexpr std::string_view kIntensityPrefix = "intensity-tracing";
constexpr std::string_view kCalculationPrefix = "fcs_calc";
constexpr size_t kReadBufferBytes = 8192;

// The `data` folder as the readers see it: never created by them.
Result<fs::path, std::string> data_folder_to_read() {
  const auto profile = profile_folder();
  if (!profile) return Err(std::string(kProfileNotFound));
  return *profile / std::string(kBaseFolderName) / std::string(kDataFolder);
}

// The folder's entries whose names are valid text and start with `prefix`, newest first.
Result<std::vector<fs::path>, std::string> newest_with_prefix(const fs::path& folder, std::string_view prefix) {
  return newest_first(folder,
                      [prefix](std::string_view name) { return is_valid_utf8(name) && name.starts_with(prefix); });
}

// A file read through one fixed buffer; a record at a time costs a copy, not a call.
class BufferedInput {
 public:
  explicit BufferedInput(const fs::path& path) {
    auto opened = InputFile::open(path);
    if (opened) {
      file_ = std::move(opened).value();
    } else {
      open_error_ = std::move(opened).error();
    }
  }

  const std::optional<std::string>& open_error() const { return open_error_; }

  // Exactly `size` bytes, or the reason there are not: an I/O error, or the end.
  Status<std::string> read_exact(uint8_t* out, size_t size) {
    while (size > 0) {
      if (at_ == filled_ && !refill()) return Err(error_ ? *error_ : std::string("unexpected end of file"));
      const size_t take = std::min(size, filled_ - at_);
      std::memcpy(out, buffer_ + at_, take);
      at_ += take;
      out += take;
      size -= take;
    }
    return ok_status();
  }

  // The next `size` bytes in place when the buffer holds them whole, else
  // copied into `scratch`; nullptr when they cannot all be read.
  const uint8_t* next(size_t size, uint8_t* scratch) {
    if (filled_ - at_ >= size) {
      const uint8_t* in_place = buffer_ + at_;
      at_ += size;
      return in_place;
    }
    return read_exact(scratch, size) ? scratch : nullptr;
  }

 private:
  bool refill() {
    if (error_) return false;
    at_ = 0;
    filled_ = 0;
    auto got = file_.read(buffer_, sizeof buffer_);
    if (!got) {
      error_ = std::move(got).error();
      return false;
    }
    filled_ = got.value();
    return filled_ > 0;
  }

  InputFile file_;
  std::optional<std::string> open_error_;
  uint8_t buffer_[kReadBufferBytes];
  size_t at_ = 0;
  size_t filled_ = 0;
  std::optional<std::string> error_;
};

// The reader's own tree builder, made to keep the text of a failure instead of
// throwing it (nothing here may throw: a sanitized interpreter cannot unwind
// through the module) and to note the first repeated top-level key.
class TreeReader : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  explicit TreeReader(json& root) : Base(root, /*allow_exceptions_=*/false) {}

  bool start_object(std::size_t size) {
    ++depth_;
    return Base::start_object(size);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t size) {
    ++depth_;
    return Base::start_array(size);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(json::string_t& name) {
    if (depth_ == 1 && repeated_.empty() && !keys_.insert(name).second) repeated_ = name;
    return Base::key(name);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    message_ = error.what();
    return Base::parse_error(position, token, error);
  }

  const std::string& message() const { return message_; }
  const std::string& repeated() const { return repeated_; }

 private:
  int depth_ = 0;
  std::set<std::string> keys_;
  std::string repeated_;
  std::string message_;
};

// One JSON value; the reader's text on failure. `repeated_key`, when given,
// receives the first top-level key met twice.
Result<json, std::string> parse_json(std::string_view text, std::string* repeated_key = nullptr) {
  json root;
  TreeReader reader(root);
  if (!json::sax_parse(text.begin(), text.end(), &reader) || reader.is_errored()) {
    return Err(reader.message().empty() ? std::string("invalid JSON") : reader.message());
  }
  if (repeated_key != nullptr) *repeated_key = reader.repeated();
  return root;
}

// The file's new place, or nothing when it could not be moved.
std::optional<fs::path> move_into_intensity_folder(const fs::path& file, const fs::path& data_folder) {
  const auto report = [](const std::string& text) -> std::optional<fs::path> {
    print_error_line("Error during intensity tracing bin file removal: " + text);
    return std::nullopt;
  };
  const fs::path target_folder = data_folder / std::string(kIntensityFolder);
  std::error_code error;
  const fs::file_status status = fs::status(target_folder, error);
  if (error || !fs::exists(status)) {
    error.clear();
    fs::create_directory(target_folder, error);
    if (error) return report(system_error_text(error));
  }
  if (!file.has_filename()) return report("Missing file name");
  // Within one file system a rename is the same move without copying the
  // trace; across file systems, copy and delete.
  const fs::path target = target_folder / file.filename();
  fs::rename(file, target, error);
  if (!error) return target;
  error.clear();
  fs::copy_file(file, target, fs::copy_options::overwrite_existing, error);
  if (error) return report(system_error_text(error));
  fs::remove(file, error);
  if (error) return report(system_error_text(error));
  return target;
}

// Puts an input back where a calculation that could not be saved took it
// from, unless another file has taken that name meanwhile.
void restore_input(const MovedInput& input) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(input.from, error))) return;
  fs::rename(input.to, input.from, error);
}

// Channel numbers as the reader takes them: non-negative integers written
// without fraction or exponent, in their low 8 bits; anything else is passed over.
std::vector<uint8_t> header_channels(const json& channels) {
  std::vector<uint8_t> numbers;
  for (const json& element : channels) {
    if (element.is_number_unsigned()) {
      numbers.push_back(static_cast<uint8_t>(element.get<uint64_t>() & 0xFF));
    } else if (element.is_number_integer() && element.get<int64_t>() >= 0) {
      numbers.push_back(static_cast<uint8_t>(element.get<int64_t>() & 0xFF));  // "-0"
    }
  }
  return numbers;
}

// Typed access to the fields of a stored calculation, with texts that name the field.
class FieldReader {
 public:
  explicit FieldReader(const json& object) : object_(object) {}

  Result<const json*, std::string> field(const char* name) const {
    const auto found = object_.find(name);
    if (found == object_.end()) return Err("missing field \"" + std::string(name) + "\"");
    return &*found;
  }

  static std::string wrong_type(const char* name, const char* expected) {
    return "invalid type for field \"" + std::string(name) + "\": expected " + expected;
  }
  static std::optional<uint64_t> unsigned_value(const json& value, uint64_t max) {
    if (value.is_number_unsigned() && value.get<uint64_t>() <= max) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() == 0) return 0;  // "-0"
    return std::nullopt;
  }
  static std::optional<int64_t> signed_value(const json& value) {
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
  }
  // A written non-finite value comes back as null: read as NaN.
  static std::optional<double> float_value(const json& value) {
    if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
  }
  static std::optional<ChannelPair> pair_value(const json& value) {
    if (!value.is_array() || value.size() != 2) return std::nullopt;
    const auto first = unsigned_value(value[0], std::numeric_limits<uint64_t>::max());
    const auto second = unsigned_value(value[1], std::numeric_limits<uint64_t>::max());
    if (!first || !second) return std::nullopt;
    return ChannelPair{*first, *second};
  }

 private:
  const json& object_;
};

Result<FcsCalculationData, std::string> data_from_json(const json& object) {
  if (!object.is_object()) return Err(std::string("a stored calculation must be a JSON object"));
  const FieldReader reader(object);
  FcsCalculationData data;
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

  const auto read_unsigned = [&reader](const char* name, uint64_t max, auto& out) -> Status<std::string> {
    auto field = reader.field(name);
    if (!field) return Err(std::move(field).error());
    const auto value = FieldReader::unsigned_value(*field.value(), max);
    if (!value)
      return Err(
          FieldReader::wrong_type(name, max == kU32Max ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer"));
    out = static_cast<std::remove_reference_t<decltype(out)>>(*value);
    return ok_status();
  };
  const auto read_array = [&reader](const char* name) -> Result<const json*, std::string> {
    auto field = reader.field(name);
    if (!field) return field;
    if (!field.value()->is_array()) return Err(FieldReader::wrong_type(name, "an array"));
    return field;
  };

  if (auto read = read_unsigned("intensities_length", kU64Max, data.intensities_length); !read)
    return Err(read.error());
  {
    auto array = read_array("correlations");
    if (!array) return Err(std::move(array).error());
    for (const json& item : *array.value()) {
      const auto pair = FieldReader::pair_value(item);
      if (!pair) return Err(FieldReader::wrong_type("correlations", "pairs of unsigned 64-bit integers"));
      data.correlations.push_back(*pair);
    }
  }
  if (auto read = read_unsigned("num_acquisitions", kU64Max, data.num_acquisitions); !read) return Err(read.error());
  {
    auto array = read_array("enabled_channels");
    if (!array) return Err(std::move(array).error());
    for (const json& item : *array.value()) {
      const auto channel = FieldReader::unsigned_value(item, kU64Max);
      if (!channel) return Err(FieldReader::wrong_type("enabled_channels", "unsigned 64-bit integers"));
      data.enabled_channels.push_back(*channel);
    }
  }
  if (auto read = read_unsigned("bin_width", kU32Max, data.bin_width); !read) return Err(read.error());
  if (auto read = read_unsigned("acquisition_time", kU32Max, data.acquisition_time); !read) return Err(read.error());
  {
    auto field = reader.field("notes");
    if (!field) return Err(std::move(field).error());
    if (!field.value()->is_string()) return Err(FieldReader::wrong_type("notes", "a string"));
    data.notes = field.value()->get<std::string>();
  }
  {
    auto field = reader.field("export_data");
    if (!field) return Err(std::move(field).error());
    if (!field.value()->is_boolean()) return Err(FieldReader::wrong_type("export_data", "a boolean"));
    data.export_data = field.value()->get<bool>();
  }
  {
    auto array = read_array("lag_index");
    if (!array) return Err(std::move(array).error());
    for (const json& item : *array.value()) {
      const auto lag = FieldReader::signed_value(item);
      if (!lag) return Err(FieldReader::wrong_type("lag_index", "signed 64-bit integers"));
      data.lag_index.push_back(*lag);
    }
  }
  {
    auto array = read_array("g2_correlations");
    if (!array) return Err(std::move(array).error());
    const std::string wrong = FieldReader::wrong_type("g2_correlations", "[[first, second], [[numbers], ...]] entries");
    for (const json& item : *array.value()) {
      if (!item.is_array() || item.size() != 2 || !item[1].is_array()) return Err(wrong);
      const auto pair = FieldReader::pair_value(item[0]);
      if (!pair) return Err(wrong);
      PairCorrelations& entry = data.g2_correlations.emplace_back();
      entry.pair = *pair;
      for (const json& curve_json : item[1]) {
        if (!curve_json.is_array()) return Err(wrong);
        CorrelationCurve& curve = entry.curves.emplace_back();
        curve.reserve(curve_json.size());
        for (const json& value : curve_json) {
          const auto number = FieldReader::float_value(value);
          if (!number) return Err(wrong);
          curve.push_back(*number);
        }
      }
    }
  }
  return data;
}

std::string identifier_text(const std::array<uint8_t, 16>& identifier) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < identifier.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[identifier[i] >> 4];
    text += kHex[identifier[i] & 0xF];
  }
  return text;
}

std::array<uint8_t, 16> random_identifier() {
  std::random_device source;  // the operating system's generator
  std::array<uint8_t, 16> identifier{};
  for (size_t i = 0; i < identifier.size(); i += 4) {
    const uint32_t word = source();
    for (size_t k = 0; k < 4; ++k) identifier[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return identifier;
}

}  // namespace

Result<TracesByChannel, std::string> read_intensity_trace_file(const fs::path& path) {
  BufferedInput input(path);
  if (auto error = input.open_error()) return Err(std::move(*error));
  uint8_t magic[4];
  if (auto read = input.read_exact(magic, sizeof magic); !read) return Err(std::move(read).error());

  json header = json::object();
  if (std::memcmp(magic, "IT02", 4) == 0) {
    uint8_t length_bytes[4];
    if (auto read = input.read_exact(length_bytes, 4); !read) return Err(std::move(read).error());
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | length_bytes[i];
    std::error_code size_error;
    const uint64_t file_size = fs::file_size(path, size_error);
    // A length past the end of the file cannot be read; say so before asking for the memory.
    if (!size_error && length > file_size) return Err(std::string("unexpected end of file"));
    std::string text(length, '\0');
    if (auto read = input.read_exact(reinterpret_cast<uint8_t*>(text.data()), length); !read) {
      return Err(std::move(read).error());
    }
    auto parsed = parse_json(text);
    if (!parsed) return Err(std::move(parsed).error());
    header = std::move(parsed).value();
  } else {
    // Without a header there are no counts to take: the records yield nothing.
    print_line("Invalid data file");
  }

  const json* channels = nullptr;
  if (header.is_object()) {
    const auto found = header.find("channels");
    if (found != header.end() && found->is_array()) channels = &*found;
  }
  const size_t n = channels != nullptr ? channels->size() : 0;
  std::vector<CountTrace> columns(n);
  if (n > 0) {
    const size_t record_bytes = 8 + 4 * n;
    std::error_code size_error;
    const uint64_t file_size = fs::file_size(path, size_error);
    if (!size_error) {
      for (CountTrace& column : columns) column.reserve(file_size / record_bytes);
    }
    std::vector<uint8_t> scratch(record_bytes);
    // Until a read fails, normally at the end; a trailing partial record is dropped.
    while (const uint8_t* record = input.next(record_bytes, scratch.data())) {
      const uint8_t* count = record + 8;
      for (size_t k = 0; k < n; ++k, count += 4) {
        columns[k].push_back(uint64_t{count[0]} | uint64_t{count[1]} << 8 | uint64_t{count[2]} << 16 |
                             uint64_t{count[3]} << 24);
      }
    }
  }

  TracesByChannel traces;
  const std::vector<uint8_t> numbers = channels != nullptr ? header_channels(*channels) : std::vector<uint8_t>{};
  for (size_t k = 0; k < std::min(numbers.size(), columns.size()); ++k) {
    traces[numbers[k]].push_back(std::move(columns[k]));
  }
  return traces;
}

Result<IntensityTraces, std::string> load_intensity_traces(uint32_t bin_width, uint32_t acquisition_time) {
  auto folder = data_folder_to_read();
  if (!folder) return Err(std::move(folder).error());
  auto candidates = newest_with_prefix(folder.value(), kIntensityPrefix);
  if (!candidates) return Err(std::move(candidates).error());

  // A file an acquisition of this process still writes is not finished:
  // correlating it, and moving it from under its writer, would lose data.
  std::vector<fs::path>& files = candidates.value();
  std::erase_if(files, [](const fs::path& file) { return is_being_written(file); });
  IntensityTraces result;
  if (!files.empty()) {
    const fs::path& newest = files.front();
    auto traces = read_intensity_trace_file(newest);
    if (!traces) return Err(std::move(traces).error());
    result.traces = std::move(traces).value();
    result.file_found = true;
    if (auto moved_to = move_into_intensity_folder(newest, folder.value())) {
      result.moved = MovedInput{newest, std::move(*moved_to)};
    }
  }
  // Width 0 has no length; the lag set refuses it right after.
  if (bin_width != 0) result.intensities_length = uint64_t{acquisition_time} * 1000 / bin_width;
  return result;
}

Status<FcsRunError> run_fluorescence_correlation_spectroscopy(const FcsRequest& request) {
  using Kind = FcsRunError::Kind;
  auto input = load_intensity_traces(request.bin_width, request.acquisition_time);
  if (!input) return Err(FcsRunError{Kind::Input, std::move(input).error()});
  auto lags = build_lag_index(static_cast<double>(request.bin_width));
  if (!lags) return Err(FcsRunError{Kind::UnsupportedBinWidth, std::move(lags).error()});
  if (!input.value().file_found && !request.correlations.empty()) {
    return Err(FcsRunError{Kind::Input, "no intensity-tracing data file to correlate"});
  }
  auto correlations = compute_correlations(input.value().traces, request.correlations, lags.value());
  if (!correlations) return Err(FcsRunError{Kind::Input, std::move(correlations).error()});

  FcsCalculationData data;
  data.intensities_length = input.value().intensities_length;
  data.correlations = request.correlations;
  data.num_acquisitions = request.num_acquisitions;
  data.enabled_channels = request.enabled_channels;
  data.bin_width = request.bin_width;
  data.acquisition_time = request.acquisition_time;
  data.notes = request.notes;
  data.export_data = request.export_data;
  data.lag_index = std::move(lags).value();
  data.g2_correlations = std::move(correlations).value();
  save_fcs_calculation(std::move(data), std::move(input.value().moved));
  return ok_status();
}

std::string fcs_calculation_json(const FcsCalculationData& data) {
  JsonWriter json;
  json.begin_object().key("intensities_length").value(data.intensities_length).key("correlations");
  fcs_detail::write_pairs(json, data.correlations);
  json.key("num_acquisitions")
      .value(data.num_acquisitions)
      .key("enabled_channels")
      .value(data.enabled_channels)
      .key("bin_width")
      .value(data.bin_width)
      .key("acquisition_time")
      .value(data.acquisition_time)
      .key("notes")
      .value(data.notes)
      .key("export_data")
      .value(data.export_data)
      .key("lag_index")
      .value(data.lag_index)
      .key("g2_correlations");
  fcs_detail::write_g2_correlations(json, data.g2_correlations);
  json.end_object();
  return json.take();
}

Result<FcsCalculationData, std::string> parse_fcs_calculation(std::string_view text) {
  std::string repeated;
  auto parsed = parse_json(text, &repeated);
  if (!parsed) return Err(std::move(parsed).error());
  if (!repeated.empty()) return Err("duplicate field \"" + repeated + "\"");
  return data_from_json(parsed.value());
}

Result<FcsCalculationData, std::string> load_fcs_calculation(const fs::path& path) {
  BufferedInput input(path);
  if (auto error = input.open_error()) return Err(std::move(*error));
  std::error_code size_error;
  const uint64_t size = fs::file_size(path, size_error);
  if (size_error) return Err(system_error_text(size_error));
  std::string text(size, '\0');
  if (auto read = input.read_exact(reinterpret_cast<uint8_t*>(text.data()), text.size()); !read) {
    return Err(std::move(read).error());
  }
  return parse_fcs_calculation(text);
}

std::string fcs_calculation_name(const std::array<uint8_t, 16>& identifier, const std::tm& local_time) {
  return timestamped_name("fcs_calc_" + identifier_text(identifier), "json", local_time);
}

Result<std::string, std::string> write_fcs_calculation(const FcsCalculationData& data, const std::string& data_folder) {
  const std::string name = timestamped_name("fcs_calc_" + identifier_text(random_identifier()), "json");
  const auto folder = path_from_utf8(data_folder);
  if (!folder) return Err(system_error_text(EILSEQ));
  const std::string path = utf8_text(*folder / fs::path(name));
  // Whole or not at all: a cut-off calculation would fail every later averaging.
  if (auto written = write_whole_file(path, fcs_calculation_json(data)); !written)
    return Err(std::move(written).error());
  return path;
}

void save_fcs_calculation(FcsCalculationData data, std::optional<MovedInput> input) {
  // The folder is fixed when the work is handed over, so a later change of
  // the environment cannot send the file elsewhere.
  auto data_folder = app_folder(kDataFolder);
  run_in_background([calculation = std::move(data), folder = std::move(data_folder), input = std::move(input)] {
    std::string failure;
    try {
      if (!folder) {
        failure = folder.error().message;
      } else if (auto written = write_fcs_calculation(calculation, folder.value()); !written) {
        failure = written.error();
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure.empty()) return;
    print_line("Error saving fcs json calculation " + failure);
    if (input) restore_input(*input);
  });
}

Result<FcsCalculationData, std::string> average_fcs_calculations(uint64_t num_acquisitions) {
  auto folder = data_folder_to_read();
  if (!folder) return Err(std::move(folder).error());
  auto stored = newest_with_prefix(folder.value(), kCalculationPrefix);
  if (!stored) return Err(std::move(stored).error());
  const std::vector<fs::path>& paths = stored.value();
  if (paths.empty()) return Err(std::string("no stored FCS calculation in the data folder"));

  auto newest = load_fcs_calculation(paths.front());
  if (!newest) return Err(std::move(newest).error());
  FcsCalculationData result = std::move(newest).value();

  // Pairs in the order they are first met, each with its curves newest first.
  std::vector<PairCorrelations> gathered;
  const size_t used = static_cast<size_t>(std::min<uint64_t>(num_acquisitions, paths.size()));
  for (size_t i = 0; i < used; ++i) {
    auto calculation = load_fcs_calculation(paths[i]);
    if (!calculation) return Err(std::move(calculation).error());
    for (PairCorrelations& entry : calculation.value().g2_correlations) {
      // An entry without curves has no first curve to contribute.
      if (entry.curves.empty()) continue;
      auto same_pair = std::find_if(gathered.begin(), gathered.end(),
                                    [&entry](const PairCorrelations& known) { return known.pair == entry.pair; });
      if (same_pair == gathered.end()) {
        same_pair = gathered.insert(gathered.end(), PairCorrelations{entry.pair, {}});
      }
      same_pair->curves.push_back(std::move(entry.curves.front()));
    }
  }
  for (PairCorrelations& entry : gathered) {
    auto average = average_correlations(entry.curves);
    if (!average) {
      return Err("pair (" + std::to_string(entry.pair.first) + ", " + std::to_string(entry.pair.second) +
                 "): " + std::move(average).error() + "; were the calculations made with different bin widths?");
    }
    entry.curves.insert(entry.curves.begin(), std::move(average).value());
  }

  result.num_acquisitions = num_acquisitions;
  result.g2_correlations = std::move(gathered);
  if (result.export_data) export_fcs_data(result);
  return result;
}

}  // namespace tyvo

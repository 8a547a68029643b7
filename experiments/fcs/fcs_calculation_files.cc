#include "experiments/fcs/fcs_calculation_files.h"

#include <cerrno>
#include <exception>
#include <random>
#include <system_error>
#include <utility>

#include "common/console.h"
#include "common/system_error_text.h"
#include "common/utf8_path.h"
#include "common/whole_file.h"
#include "experiments/fcs/background_work.h"
#include "experiments/fcs/buffered_input.h"
#include "experiments/fcs/fcs_calculation_json.h"
#include "process/app_folders.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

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

// The part of the name before its time.
std::string name_prefix(const std::array<uint8_t, 16>& identifier) {
  return std::string(kFcsCalculationPrefix) + "_" + identifier_text(identifier);
}

}  // namespace

std::string fcs_calculation_name(const std::array<uint8_t, 16>& identifier, const std::tm& local_time) {
  return timestamped_name(name_prefix(identifier), "json", local_time);
}

Result<std::string, std::string> write_fcs_calculation(const FcsCalculationData& data, const std::string& data_folder) {
  const std::string name = timestamped_name(name_prefix(random_identifier()), "json");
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

}  // namespace tyvo

#include "experiments/fcs/intensity_input.h"

#include <system_error>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/files_in_writing.h"
#include "common/system_error_text.h"
#include "experiments/fcs/data_folder_files.h"
#include "experiments/fcs/intensity_trace_file.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

constexpr std::string_view kIntensityPrefix = "intensity-tracing";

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

}  // namespace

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

void restore_input(const MovedInput& input) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(input.from, error))) return;
  fs::rename(input.to, input.from, error);
}

}  // namespace tyvo

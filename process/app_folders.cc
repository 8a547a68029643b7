#include "process/app_folders.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/profile_folder.h"
#include "common/system_error_text.h"
#include "common/utf8_path.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

// Wide paths must survive the trip to UTF-8; a path that cannot is reported.
Result<std::string, FolderError> path_text(const fs::path& path) {
  auto text = utf8_from_path(path);
  if (!text) return Err(FolderError{"folder path cannot be represented as text"});
  return std::move(*text);
}

// Creates the folder and its parents unless something already exists there;
// whatever exists is used as it is.
Result<std::string, FolderError> ensure_folder(const fs::path& folder) {
  std::error_code ec;
  const bool exists = fs::exists(folder, ec);
  if (ec) return Err(FolderError{"cannot inspect folder " + utf8_text(folder) + ": " + system_error_text(ec)});
  if (!exists) {
    fs::create_directories(folder, ec);
    if (ec) return Err(FolderError{"cannot create folder " + utf8_text(folder) + ": " + system_error_text(ec)});
  }
  return path_text(folder);
}

fs::path base_folder() {
  const auto profile = profile_folder();
  return (profile ? *profile : fs::path(".")) / fs::path(kBaseFolderName);
}

std::string with_extension(std::string name, std::string_view extension) {
  name += '.';
  name.append(extension);
  return name;
}

// prefix + "_" + local time as "%Y-%m-%d_%H-%M-%S".
std::string timestamped_stem(std::string_view prefix, const std::tm& local_time) {
  char stamp[64];
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local_time);
  std::string stem(prefix);
  stem += '_';
  stem.append(stamp, length);
  return stem;
}

std::string timestamped_stem(std::string_view prefix) {
  // The precise clock: std::time may read a coarse one that lags the second
  // others (Python's time.time, file times) already show.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return timestamped_stem(prefix, local);
}

// "<stem>.<extension>", or, when that is taken (two acquisitions started
// within one second), the first free "<stem>_2.<extension>", "_3", ...: an
// earlier acquisition's file is never replaced, and the later name sorts
// after the earlier one, as its time does.
fs::path free_path(const fs::path& folder, const std::string& stem, std::string_view extension) {
  const auto taken = [](const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    return error ? error != std::errc::no_such_file_or_directory : fs::exists(status);
  };
  fs::path path = folder / fs::path(with_extension(stem, extension));
  for (uint64_t n = 2; taken(path); ++n) {
    path = folder / fs::path(with_extension(stem + "_" + std::to_string(n), extension));
  }
  return path;
}

}  // namespace

Result<std::string, FolderError> app_root_folder() { return ensure_folder(base_folder()); }

Result<std::string, FolderError> app_folder(std::string_view subfolder) {
  return ensure_folder(base_folder() / fs::path(subfolder));
}

std::string timestamped_name(std::string_view prefix, std::string_view extension, const std::tm& local_time) {
  return with_extension(timestamped_stem(prefix, local_time), extension);
}

std::string timestamped_name(std::string_view prefix, std::string_view extension) {
  return with_extension(timestamped_stem(prefix), extension);
}

Result<std::string, FolderError> timestamped_path(std::string_view prefix, std::string_view subfolder,
                                                  std::string_view extension) {
  auto folder = app_folder(subfolder);
  if (!folder) return Err(std::move(folder).error());
  auto native_folder = path_from_utf8(folder.value());
  if (!native_folder) return Err(FolderError{"folder path cannot be represented as text"});
  return path_text(free_path(*native_folder, timestamped_stem(prefix), extension));
}

}  // namespace tyvo

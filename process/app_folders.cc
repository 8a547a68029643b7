#include "process/app_folders.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/profile_folder.h"
#include "common/system_error_text.h"
#include "common/utf8_path.h"
#include "common/whole_file.h"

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

// The first name of `names` that nothing has now; a hint only, since another
// process may take it the next moment.
fs::path free_path(const TimestampedNames& names) {
  const auto taken = [](const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    return error ? error != std::errc::no_such_file_or_directory : fs::exists(status);
  };
  uint64_t index = 1;
  while (taken(names.candidate(index))) ++index;
  return names.candidate(index);
}

FolderError file_error(const fs::path& path, const std::string& reason) {
  return FolderError{"cannot create file " + utf8_text(path) + ": " + reason};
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

fs::path TimestampedNames::candidate(uint64_t index) const {
  if (index <= 1) return folder / fs::path(with_extension(stem, extension));
  return folder / fs::path(with_extension(stem + "_" + std::to_string(index), extension));
}

TimestampedNames timestamped_names_in(const fs::path& folder, std::string_view prefix, std::string_view extension) {
  return TimestampedNames{folder, timestamped_stem(prefix), std::string(extension)};
}

Result<TimestampedNames, FolderError> timestamped_names(std::string_view prefix, std::string_view subfolder,
                                                        std::string_view extension) {
  auto folder = app_folder(subfolder);
  if (!folder) return Err(std::move(folder).error());
  auto native_folder = path_from_utf8(folder.value());
  if (!native_folder) return Err(FolderError{"folder path cannot be represented as text"});
  return timestamped_names_in(*native_folder, prefix, extension);
}

Result<ClaimedFile, FolderError> claim_timestamped_file(const TimestampedNames& names) {
  // Starts where the folder shows the first gap, so a busy second does not
  // retry every taken name; each attempt is exclusive either way.
  fs::path path = free_path(names);
  for (uint64_t index = 1;; ++index) {
    auto claimed = ClaimedFile::create(path);
    if (!claimed) return Err(file_error(path, claimed.error()));
    if (claimed.value()) return std::move(*claimed.value());
    path = free_path(names);
    if (index > 1'000'000) return Err(file_error(path, "no free name"));
  }
}

Result<ClaimedFile, FolderError> claim_timestamped_file(std::string_view prefix, std::string_view subfolder,
                                                        std::string_view extension) {
  auto names = timestamped_names(prefix, subfolder, extension);
  if (!names) return Err(std::move(names).error());
  return claim_timestamped_file(names.value());
}

Result<fs::path, FolderError> publish_timestamped_file(const fs::path& temporary, const TimestampedNames& names) {
  for (uint64_t attempt = 1;; ++attempt) {
    fs::path path = free_path(names);
    auto renamed = rename_if_free(temporary, path);
    if (!renamed) return Err(file_error(path, renamed.error()));
    if (renamed.value()) return path;
    if (attempt > 1'000'000) return Err(file_error(path, "no free name"));
  }
}

Result<fs::path, std::string> write_timestamped_file(const TimestampedNames& names, std::string_view content) {
  const fs::path temporary = temporary_path_beside(names.candidate(1));
  Status<std::string> done = write_synced_file(temporary, content);
  if (done) {
    auto published = publish_timestamped_file(temporary, names);
    if (published) return std::move(published).value();
    done = Err(std::move(published).error().message);
  }
  std::error_code ignored;
  fs::remove(temporary, ignored);
  return Err(std::move(done).error());
}

Result<std::string, FolderError> timestamped_path(std::string_view prefix, std::string_view subfolder,
                                                  std::string_view extension) {
  auto names = timestamped_names(prefix, subfolder, extension);
  if (!names) return Err(std::move(names).error());
  return path_text(free_path(names.value()));
}

}  // namespace tyvo

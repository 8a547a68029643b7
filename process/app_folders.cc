#include "process/app_folders.h"

#include <filesystem>
#include <system_error>

#include "common/profile_folder.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

Result<std::string, FolderError> path_text(const fs::path& path) {
#ifdef _WIN32
  // Wide paths must survive the trip to UTF-8; a path that cannot is reported.
  try {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
  } catch (const std::exception&) {
    return Err(FolderError{"folder path cannot be represented as text"});
  }
#else
  return path.string();
#endif
}

// Creates the folder and its parents unless something already exists there;
// whatever exists is used as it is.
Result<std::string, FolderError> ensure_folder(const fs::path& folder) {
  std::error_code ec;
  const bool exists = fs::exists(folder, ec);
  if (ec) return Err(FolderError{"cannot inspect folder " + folder.string() + ": " + ec.message()});
  if (!exists) {
    fs::create_directories(folder, ec);
    if (ec) return Err(FolderError{"cannot create folder " + folder.string() + ": " + ec.message()});
  }
  return path_text(folder);
}

fs::path base_folder() {
  const auto profile = profile_folder();
  return (profile ? *profile : fs::path(".")) / fs::path(kBaseFolderName);
}

}  // namespace

Result<std::string, FolderError> app_root_folder() { return ensure_folder(base_folder()); }

Result<std::string, FolderError> app_folder(std::string_view subfolder) {
  return ensure_folder(base_folder() / fs::path(subfolder));
}

std::string timestamped_name(std::string_view prefix, std::string_view extension, const std::tm& local_time) {
  char stamp[64];
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local_time);
  std::string name(prefix);
  name += '_';
  name.append(stamp, length);
  name += '.';
  name += extension;
  return name;
}

std::string timestamped_name(std::string_view prefix, std::string_view extension) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return timestamped_name(prefix, extension, local);
}

Result<std::string, FolderError> timestamped_path(std::string_view prefix, std::string_view subfolder,
                                                  std::string_view extension) {
  auto folder = app_folder(subfolder);
  if (!folder) return Err(std::move(folder).error());
  auto full = fs::path(folder.value()) / fs::path(timestamped_name(prefix, extension));
  return path_text(full);
}

}  // namespace tyvo

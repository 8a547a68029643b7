#include "experiments/fcs/data_folder_files.h"

#include "common/newest_files.h"
#include "common/profile_folder.h"
#include "common/utf8.h"
#include "process/app_folders.h"

namespace fs = std::filesystem;

namespace tyvo {

Result<fs::path, std::string> data_folder_to_read() {
  const auto profile = profile_folder();
  if (!profile) return Err(std::string("User profile directory not found"));
  return *profile / std::string(kBaseFolderName) / std::string(kDataFolder);
}

Result<std::vector<fs::path>, std::string> newest_with_prefix(const fs::path& folder, std::string_view prefix) {
  return newest_first(folder,
                      [prefix](std::string_view name) { return is_valid_utf8(name) && name.starts_with(prefix); });
}

}  // namespace tyvo

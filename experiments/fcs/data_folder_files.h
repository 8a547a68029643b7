#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tyvo {

// The `data` folder as the readers see it: never created by them.
Result<std::filesystem::path, std::string> data_folder_to_read();

// The folder's entries whose names are valid text and start with `prefix`, newest first.
Result<std::vector<std::filesystem::path>, std::string> newest_with_prefix(const std::filesystem::path& folder,
                                                                           std::string_view prefix);

}  // namespace tyvo

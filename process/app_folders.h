#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tyvo {

inline constexpr std::string_view kBaseFolderName = ".tyvo-suite";
inline constexpr std::string_view kBinFolder = "bin";
inline constexpr std::string_view kDataFolder = "data";

// A folder that could not be determined or created, with the system's reason.
struct FolderError {
  std::string message;
};

// The base folder ".tyvo-suite" in the user's profile folder (or in the working
// directory when there is no profile folder), created with its parents when
// nothing exists at that path.
Result<std::string, FolderError> app_root_folder();

// A subfolder of the base folder, such as "data" or "bin", created likewise.
Result<std::string, FolderError> app_folder(std::string_view subfolder);

// prefix + "_" + local time as "%Y-%m-%d_%H-%M-%S" + "." + extension.
std::string timestamped_name(std::string_view prefix, std::string_view extension);
std::string timestamped_name(std::string_view prefix, std::string_view extension, const std::tm& local_time);

// app_folder(subfolder) joined with timestamped_name(prefix, extension), or,
// when a file of that name exists already, with the first free name that adds
// "_2", "_3", ... before the extension.
Result<std::string, FolderError> timestamped_path(std::string_view prefix, std::string_view subfolder,
                                                  std::string_view extension);

}  // namespace tyvo

#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/claimed_file.h"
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

// The names a file of one moment may take in a folder, in order:
// "<prefix>_<time>.<extension>", then "<prefix>_<time>_2.<extension>", "_3",
// ... for files of the same kind made within the same second. The later name
// sorts after the earlier one, as its time does.
struct TimestampedNames {
  std::filesystem::path folder;
  std::string stem;
  std::string extension;

  std::filesystem::path candidate(uint64_t index) const;  // index 1 is the plain name
};

// The names for a file made now in `folder`.
TimestampedNames timestamped_names_in(const std::filesystem::path& folder, std::string_view prefix,
                                      std::string_view extension);

// The names for a file made now in app_folder(subfolder).
Result<TimestampedNames, FolderError> timestamped_names(std::string_view prefix, std::string_view subfolder,
                                                        std::string_view extension);

// Takes the first free name by creating the file there, exclusively: a name
// another process took a moment before is passed over, never truncated.
Result<ClaimedFile, FolderError> claim_timestamped_file(const TimestampedNames& names);
Result<ClaimedFile, FolderError> claim_timestamped_file(std::string_view prefix, std::string_view subfolder,
                                                        std::string_view extension);

// Gives a whole file written under a temporary name the first free name;
// the path it took.
Result<std::filesystem::path, FolderError> publish_timestamped_file(const std::filesystem::path& temporary,
                                                                    const TimestampedNames& names);

// Writes `content` whole under a temporary name, then gives it the first
// free name: a file of the same second is never replaced, and a failed write
// (a full disk) leaves nothing. The path it took, or the system's text.
Result<std::filesystem::path, std::string> write_timestamped_file(const TimestampedNames& names,
                                                                  std::string_view content);

// app_folder(subfolder) joined with timestamped_name(prefix, extension), or,
// when a file of that name exists already, with the first free name that adds
// "_2", "_3", ... before the extension.
Result<std::string, FolderError> timestamped_path(std::string_view prefix, std::string_view subfolder,
                                                  std::string_view extension);

}  // namespace tyvo

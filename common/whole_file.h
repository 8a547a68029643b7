#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tyvo {

// A hidden name beside `target` (".<name>.<unique>.part"), for content that
// is renamed into place once whole: within one folder the rename stays on one
// file system, and look-ups by name prefix never see the temporary file.
std::filesystem::path temporary_path_beside(const std::filesystem::path& target);

// Renames `from` to `to` unless something already has that name, in one
// step that no other process can come between: true when renamed, false when
// the name is taken (nothing moved); the system's text on failure.
Result<bool, std::string> rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates (or truncates) the file at `temporary` and writes `content` to it,
// synced to disk: the first half of writing a file whole, before the rename.
Status<std::string> write_synced_file(const std::filesystem::path& temporary, std::string_view content);

// Writes `content` to the file at `path` (UTF-8 text) whole or not at all: to
// a temporary file beside it, synced to disk, then renamed over the target.
// On failure (a full disk, say) the target is as it was and no temporary
// file is left; the error is the system's text.
Status<std::string> write_whole_file(const std::string& path, std::string_view content);

}  // namespace tyvo

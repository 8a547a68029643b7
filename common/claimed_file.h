#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/files_in_writing.h"
#include "common/result.h"

namespace tyvo {

// A file this process created under a name that nothing had, left empty for
// its writer to open. Creating it is what takes the name, so two processes
// choosing names in the same instant can never share one. Unless kept, the
// file is removed again when the claim ends: a start that fails leaves
// nothing of its own behind. While claimed it is marked as being written.
class ClaimedFile {
 public:
  // The claim, or nothing when the name is taken; the system's text when the
  // file cannot be created.
  static Result<std::optional<ClaimedFile>, std::string> create(const std::filesystem::path& path);

  ClaimedFile(ClaimedFile&& other) noexcept;
  ClaimedFile& operator=(ClaimedFile&&) noexcept;
  ~ClaimedFile();

  const std::filesystem::path& path() const { return path_; }
  // The file is its writer's from now on and stays when the claim ends.
  void keep() { kept_ = true; }

 private:
  explicit ClaimedFile(std::filesystem::path path);
  void release() noexcept;

  std::filesystem::path path_;
  std::unique_ptr<FileInWriting> in_writing_;
  bool kept_ = false;
  bool noted_ = false;  // in this process's list of claims
};

// Whether a ClaimedFile of this process holds `path` now.
bool is_claimed_here(const std::filesystem::path& path);

}  // namespace tyvo

#include "common/claimed_file.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/output_file.h"
#include "common/utf8_path.h"

namespace fs = std::filesystem;

namespace tyvo {
namespace {

struct Claims {
  std::mutex mutex;
  std::vector<fs::path> paths;
};

Claims& claims() {
  static auto* instance = new Claims();  // never destroyed: acquisition threads may outlive exit
  return *instance;
}

void note_claim(const fs::path& path) {
  Claims& state = claims();
  std::lock_guard lock(state.mutex);
  state.paths.push_back(path);
}

void forget_claim(const fs::path& path) {
  Claims& state = claims();
  std::lock_guard lock(state.mutex);
  const auto found = std::find(state.paths.begin(), state.paths.end(), path);
  if (found != state.paths.end()) state.paths.erase(found);
}

}  // namespace

bool is_claimed_here(const fs::path& path) {
  Claims& state = claims();
  std::lock_guard lock(state.mutex);
  return std::find(state.paths.begin(), state.paths.end(), path) != state.paths.end();
}

Result<std::optional<ClaimedFile>, std::string> ClaimedFile::create(const fs::path& path) {
  auto created = OutputFile::create_new(utf8_text(path));
  if (!created) return Err(std::move(created).error());
  if (!created.value()) return std::optional<ClaimedFile>();
  if (auto closed = created.value()->close(); !closed) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return Err(std::move(closed).error());
  }
  ClaimedFile claim(path);
  claim.in_writing_ = std::make_unique<FileInWriting>(path);
  note_claim(path);
  claim.noted_ = true;
  return std::optional<ClaimedFile>(std::move(claim));
}

ClaimedFile::ClaimedFile(fs::path path) : path_(std::move(path)) {}

ClaimedFile::ClaimedFile(ClaimedFile&& other) noexcept
    : path_(std::move(other.path_)),
      in_writing_(std::move(other.in_writing_)),
      kept_(other.kept_),
      noted_(other.noted_) {
  // The moved-from claim owns nothing.
  other.kept_ = true;
  other.noted_ = false;
}

ClaimedFile& ClaimedFile::operator=(ClaimedFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    in_writing_ = std::move(other.in_writing_);
    kept_ = other.kept_;
    noted_ = other.noted_;
    other.kept_ = true;  // the moved-from claim owns nothing
    other.noted_ = false;
  }
  return *this;
}

ClaimedFile::~ClaimedFile() { release(); }

void ClaimedFile::release() noexcept {
  in_writing_.reset();
  if (noted_) {
    forget_claim(path_);
    noted_ = false;
  }
  if (kept_ || path_.empty()) return;
  // Only a regular file is ours to remove: whatever stands there otherwise
  // was put there by someone else.
  std::error_code ignored;
  if (fs::is_regular_file(fs::symlink_status(path_, ignored))) fs::remove(path_, ignored);
}

}  // namespace tyvo

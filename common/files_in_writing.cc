#include "common/files_in_writing.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

namespace tyvo {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

Registry& registry() {
  static auto* instance = new Registry();  // never destroyed: acquisition threads may outlive exit
  return *instance;
}

}  // namespace

FileInWriting::FileInWriting(std::filesystem::path path) : path_(std::move(path)) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  state.paths.push_back(path_);
}

FileInWriting::~FileInWriting() {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  const auto found = std::find(state.paths.begin(), state.paths.end(), path_);
  if (found != state.paths.end()) state.paths.erase(found);
}

bool is_being_written(const std::filesystem::path& path) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  // The same file may be named two ways (a relative path, a link): compared as files.
  return std::any_of(state.paths.begin(), state.paths.end(), [&](const std::filesystem::path& marked) {
    std::error_code error;
    return marked == path || std::filesystem::equivalent(marked, path, error);
  });
}

}  // namespace tyvo

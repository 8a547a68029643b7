#include "common/whole_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/output_file.h"
#include "common/system_error_text.h"
#include "common/utf8_path.h"

namespace tyvo {

namespace fs = std::filesystem;

fs::path temporary_path_beside(const fs::path& target) {
  static std::atomic<uint64_t> counter{0};
  const auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%016llx.part",
                static_cast<unsigned long long>(ticks ^ (counter.fetch_add(1) << 48)));
  fs::path name(".");
  name += target.filename().native();
  name += suffix;
  return target.parent_path() / name;
}

Result<bool, std::string> rename_if_free(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return Err(system_error_text(std::error_code(static_cast<int>(error), std::system_category())));
#else
#ifdef __linux__
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return Err(system_error_text(errno));
#endif
  // A second name, then the first removed: the link fails on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return Err(system_error_text(errno));
  }
  std::error_code ignored;
  fs::remove(from, ignored);
  return true;
#endif
}

Status<std::string> write_synced_file(const fs::path& temporary, std::string_view content) {
  auto created = OutputFile::create(utf8_text(temporary));
  if (!created) return Err(std::move(created).error());
  OutputFile file = std::move(created).value();
  Status<std::string> done = file.write(content.data(), content.size());
  if (done) done = file.sync();
  if (auto closed = file.close(); done && !closed) done = std::move(closed);
  return done;
}

Status<std::string> write_whole_file(const std::string& path, std::string_view content) {
  const auto target = path_from_utf8(path);
  if (!target) return Err(system_error_text(EILSEQ));
  const fs::path temporary = temporary_path_beside(*target);
  Status<std::string> done = write_synced_file(temporary, content);
  std::error_code error;
  if (done) {
    fs::rename(temporary, *target, error);
    if (error) done = Err(system_error_text(error));
  }
  if (!done) fs::remove(temporary, error);
  return done;
}

}  // namespace tyvo

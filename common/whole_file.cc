#include "common/whole_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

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

Status<std::string> write_whole_file(const std::string& path, std::string_view content) {
  const auto target = path_from_utf8(path);
  if (!target) return Err(system_error_text(EILSEQ));
  const fs::path temporary = temporary_path_beside(*target);
  auto created = OutputFile::create(utf8_text(temporary));
  if (!created) return Err(std::move(created).error());
  OutputFile file = std::move(created).value();
  Status<std::string> done = file.write(content.data(), content.size());
  if (done) done = file.sync();
  if (auto closed = file.close(); done && !closed) done = std::move(closed);
  std::error_code error;
  if (done) {
    fs::rename(temporary, *target, error);
    if (error) done = Err(system_error_text(error));
  }
  if (!done) fs::remove(temporary, error);
  return done;
}

}  // namespace tyvo

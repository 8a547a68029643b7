#include "common/output_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

#include "common/claimed_file.h"
#include "common/system_error_text.h"
#include "common/utf8_path.h"

namespace tyvo {
namespace {

// `exclusive` opens with "x": creation fails if anything is already there.
std::FILE* open_for_writing(const std::filesystem::path& path, bool exclusive) {
#ifdef _WIN32
  // _SH_DENYNO: a file being written must stay readable to other programs.
  return _wfsopen(path.c_str(), exclusive ? L"wbx" : L"wb", _SH_DENYNO);
#else
  return std::fopen(path.c_str(), exclusive ? "wbx" : "wb");
#endif
}

}  // namespace

Result<OutputFile, std::string> OutputFile::create(const std::string& path) {
  const auto native = path_from_utf8(path);
  if (!native) return Err(system_error_text(EILSEQ));
  // Exclusive creation first tells, without a race, whether the file is new.
  bool created_new = true;
  std::FILE* file = open_for_writing(*native, true);
  if (file == nullptr && errno == EEXIST) {
    created_new = is_claimed_here(*native);
    file = open_for_writing(*native, false);
  }
  if (file == nullptr) return Err(system_error_text(errno));
  std::setvbuf(file, nullptr, _IONBF, 0);
  return OutputFile(file, created_new);
}

Result<std::optional<OutputFile>, std::string> OutputFile::create_new(const std::string& path) {
  const auto native = path_from_utf8(path);
  if (!native) return Err(system_error_text(EILSEQ));
  std::FILE* file = open_for_writing(*native, true);
  if (file == nullptr && errno == EEXIST) return std::optional<OutputFile>();
  if (file == nullptr) return Err(system_error_text(errno));
  std::setvbuf(file, nullptr, _IONBF, 0);
  return std::optional<OutputFile>(OutputFile(file, true));
}

Status<std::string> OutputFile::write(const void* data, size_t size) {
  if (file_ == nullptr) return Err(std::string("file is not open"));
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const size_t written = std::fwrite(bytes, 1, size, file_.get());
    if (written == 0) {
      const int error = errno;
      std::clearerr(file_.get());
      if (error == EINTR) continue;
      return Err(system_error_text(error != 0 ? error : EIO));
    }
    bytes += written;
    size -= written;
  }
  return ok_status();
}

Status<std::string> OutputFile::sync() {
  if (file_ == nullptr) return Err(std::string("file is not open"));
#ifdef _WIN32
  const int result = _commit(_fileno(file_.get()));
#else
  const int result = ::fsync(fileno(file_.get()));
#endif
  if (result != 0) return Err(system_error_text(errno));
  return ok_status();
}

Status<std::string> OutputFile::close() {
  if (file_ == nullptr) return ok_status();
  const int result = std::fclose(file_.release());
  if (result != 0) return Err(system_error_text(errno));
  return ok_status();
}

}  // namespace tyvo

#include "common/input_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <share.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/system_error_text.h"
#include "common/utf8_path.h"

namespace tyvo {
#ifndef _WIN32
namespace {

// Opening a named pipe for reading waits for a writer, for ever if none
// comes, and its content has no end to read to: it is refused without
// waiting. Null with errno set when the system refuses the file.
Result<std::FILE*, std::string> open_posix(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return static_cast<std::FILE*>(nullptr);
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
    ::close(fd);
    return Err(std::string("a named pipe, not a file"));
  }
  // Reads of what was opened (a file, a device) wait for their data as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

}  // namespace
#endif

Result<InputFile, std::string> InputFile::open(const std::filesystem::path& path) {
#ifdef _WIN32
  // _SH_DENYNO: a file being read must not stop its writer.
  std::FILE* file = _wfsopen(path.c_str(), L"rb", _SH_DENYNO);
#else
  auto opened = open_posix(path);
  if (!opened) return Err(std::move(opened).error());
  std::FILE* file = opened.value();
#endif
  if (file == nullptr) {
    const int error = errno != 0 ? errno : EIO;
    // Windows refuses to open a folder with "permission denied"; POSIX opens
    // it and fails the first read. Both read as what the path is.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) return Err(system_error_text(EISDIR));
    return Err(system_error_text(error));
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  return InputFile(file);
}

Result<InputFile, std::string> InputFile::open_utf8(std::string_view path) {
  auto native = path_from_utf8(path);
  if (!native) return Err(system_error_text(EILSEQ));
  return open(*native);
}

Result<size_t, std::string> InputFile::read(void* data, size_t size) {
  if (file_ == nullptr) return Err(std::string("file is not open"));
  errno = 0;
  const size_t got = std::fread(data, 1, size, file_.get());
  if (got == 0 && std::ferror(file_.get())) {
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(file_.get());
    return Err(system_error_text(error));
  }
  return got;
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto opened = InputFile::open(path);
  if (!opened) return Err(std::move(opened).error());
  InputFile file = std::move(opened).value();
  std::string text;
  char block[65536];
  while (true) {
    auto got = file.read(block, sizeof block);
    if (!got) return Err(std::move(got).error());
    if (got.value() == 0) return text;
    text.append(block, got.value());
  }
}

}  // namespace tyvo

#include "common/input_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <share.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/system_error_text.h"
#include "common/utf8_path.h"

namespace tyvo {
#ifndef _WIN32
namespace {

struct Opened {
  std::FILE* file = nullptr;  // null with errno set when the system refuses the file
  bool pipe = false;
};

// Opening a named pipe waits for its writer, for ever if none comes: every
// open is non-blocking, and a pipe is refused unless `pipe_allowed`. A pipe
// stays non-blocking, for read_full's waits; anything else reads as usual.
Result<Opened, std::string> open_posix(const std::filesystem::path& path, bool pipe_allowed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Opened{};
  struct stat status {};
  const bool pipe = ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
  if (pipe && !pipe_allowed) {
    ::close(fd);
    return Err(std::string("a named pipe, not a file"));
  }
  if (!pipe) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return Opened{file, pipe};
}

// Up to `size` bytes of a non-blocking pipe: 0 once its writer has gone.
Result<size_t, std::string> read_pipe(int fd, uint8_t* data, size_t size, const std::function<bool()>& stop) {
  size_t got = 0;
  while (got < size && !stop()) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 100);
    if (polled < 0 && errno != EINTR) return Err(system_error_text(errno));
    if (polled <= 0) continue;
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      return Err(system_error_text(errno));
    }
  }
  return got;
}

}  // namespace
#else
void InputFile::HandleCloser::operator()(void* handle) const noexcept {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

namespace {

std::string windows_error_text(DWORD error) {
  return system_error_text(std::error_code(static_cast<int>(error), std::system_category()));
}

// A named pipe at `path`, opened for overlapped reads; no handle when `path`
// is no pipe or cannot be opened so, left to the ordinary open to report.
Result<InputFile::Handle, std::string> open_windows_pipe(const std::filesystem::path& path, bool pipe_allowed) {
  InputFile::Handle handle(::CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return InputFile::Handle();
  if (::GetFileType(handle.get()) != FILE_TYPE_PIPE) return InputFile::Handle();
  if (!pipe_allowed) return Err(std::string("a named pipe, not a file"));
  return handle;
}

// `stop()`, an exception taken for a stop: a read in flight must be ended
// and awaited before this frame, which holds its OVERLAPPED, is left.
bool asked_to_stop(const std::function<bool()>& stop) noexcept {
  try {
    return stop();
  } catch (...) {
    return true;
  }
}

// Up to `size` bytes of a named pipe: 0 once its writer has gone. Each read
// is waited on in slices of a tenth of a second, asking `stop` after each; a
// stop cancels the read in flight.
Result<size_t, std::string> read_windows_pipe(HANDLE pipe, uint8_t* data, size_t size,
                                              const std::function<bool()>& stop) {
  InputFile::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (event == nullptr) return Err(windows_error_text(::GetLastError()));
  size_t got = 0;
  while (got < size && !asked_to_stop(stop)) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const auto want = static_cast<DWORD>(std::min<size_t>(size - got, DWORD{1} << 30));
    if (!::ReadFile(pipe, data + got, want, nullptr, &overlapped)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) break;
      if (error != ERROR_IO_PENDING) return Err(windows_error_text(error));
      while (::WaitForSingleObject(event.get(), 100) == WAIT_TIMEOUT) {
        if (asked_to_stop(stop)) {
          ::CancelIoEx(pipe, &overlapped);
          break;
        }
      }
    }
    DWORD read = 0;
    // Waits for the read's end, a cancelled one included.
    const bool done = ::GetOverlappedResult(pipe, &overlapped, &read, TRUE) != 0;
    got += read;
    if (done) continue;
    const DWORD error = ::GetLastError();
    if (error == ERROR_MORE_DATA) continue;  // a message pipe's message goes on
    if (error == ERROR_OPERATION_ABORTED || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) break;
    return Err(windows_error_text(error));
  }
  return got;
}

}  // namespace
#endif

Result<InputFile, std::string> InputFile::open(const std::filesystem::path& path) { return open(path, false); }

Result<InputFile, std::string> InputFile::open_stream_utf8(std::string_view path) {
  auto native = path_from_utf8(path);
  if (!native) return Err(system_error_text(EILSEQ));
  return open(*native, true);
}

Result<InputFile, std::string> InputFile::open(const std::filesystem::path& path, bool pipe_allowed) {
#ifdef _WIN32
  auto pipe_handle = open_windows_pipe(path, pipe_allowed);
  if (!pipe_handle) return Err(std::move(pipe_handle).error());
  if (pipe_handle.value() != nullptr) return InputFile(std::move(pipe_handle).value());
  // _SH_DENYNO: a file being read must not stop its writer.
  std::FILE* file = _wfsopen(path.c_str(), L"rb", _SH_DENYNO);
  const bool pipe = false;
#else
  auto opened = open_posix(path, pipe_allowed);
  if (!opened) return Err(std::move(opened).error());
  std::FILE* file = opened.value().file;
  const bool pipe = opened.value().pipe;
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
  return InputFile(file, pipe);
}

Result<InputFile, std::string> InputFile::open_utf8(std::string_view path) {
  auto native = path_from_utf8(path);
  if (!native) return Err(system_error_text(EILSEQ));
  return open(*native);
}

Result<size_t, std::string> InputFile::read(void* data, size_t size) {
  if (pipe_) return read_full(data, size, [] { return false; });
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

Result<size_t, std::string> InputFile::read_full(void* data, size_t size, const std::function<bool()>& stop) {
#ifdef _WIN32
  if (pipe_) {
    if (pipe_handle_ == nullptr) return Err(std::string("file is not open"));
    return read_windows_pipe(pipe_handle_.get(), static_cast<uint8_t*>(data), size, stop);
  }
#else
  if (pipe_) {
    if (file_ == nullptr) return Err(std::string("file is not open"));
    return read_pipe(::fileno(file_.get()), static_cast<uint8_t*>(data), size, stop);
  }
#endif
  (void)stop;  // a file's read ends at its end
  return read(data, size);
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

#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/c_file.h"
#include "common/result.h"

namespace tyvo {

// A file opened for reading, closed when it goes out of scope. Other
// programs may go on writing it meanwhile (a recording still growing, an
// acquisition's own file). Reads go straight to the system (no stdio
// buffering): callers read in large blocks themselves. Errors come back as
// the system's text, worded alike on every platform.
class InputFile {
 public:
  static Result<InputFile, std::string> open(const std::filesystem::path& path);
  // `path` is UTF-8 text.
  static Result<InputFile, std::string> open_utf8(std::string_view path);

  // Opens a named pipe too, for a stream that another program feeds as it
  // goes; `path` is UTF-8 text. Read it with read_full. On Windows a named
  // pipe is one of the system's (\\.\pipe\name), and has no C stream.
  static Result<InputFile, std::string> open_stream_utf8(std::string_view path);

  InputFile() = default;

  // Up to `size` bytes; 0 at the end of the file. A failed read is an error,
  // never taken for the end, so nothing passes a truncated input off as whole.
  Result<size_t, std::string> read(void* data, size_t size);
  // `size` bytes, fewer only at the end of the input or once `stop()` is
  // true: a pipe with nothing to read is waited on in slices of a tenth of a
  // second, asking `stop` after each.
  Result<size_t, std::string> read_full(void* data, size_t size, const std::function<bool()>& stop);
  // For readers that take a C stream (the bitstream parser).
  std::FILE* stream() const { return file_.get(); }

#ifdef _WIN32
  struct HandleCloser {
    void operator()(void* handle) const noexcept;
  };
  using Handle = std::unique_ptr<void, HandleCloser>;
#endif

 private:
  InputFile(std::FILE* file, bool pipe) : file_(file), pipe_(pipe) {}
  static Result<InputFile, std::string> open(const std::filesystem::path& path, bool pipe_allowed);
  CFile file_;
  bool pipe_ = false;
#ifdef _WIN32
  // A named pipe, opened for overlapped reads: a read waiting for data can
  // then be cancelled when a stop comes, which a blocking read cannot be.
  explicit InputFile(Handle pipe) : pipe_(true), pipe_handle_(std::move(pipe)) {}
  Handle pipe_handle_;
#endif
};

// The whole content of a small file (configuration, reference, stored result).
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tyvo

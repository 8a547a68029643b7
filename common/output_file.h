#pragma once

#include <cstdio>
#include <string>

#include "common/result.h"

namespace tyvo {

// A file opened for writing, closed when it goes out of scope. Writes go
// straight to the system (no stdio buffering): callers collect their output
// in large blocks themselves. Errors come back as the system's text.
class OutputFile {
 public:
  // Creates the file, or truncates the one that is there.
  static Result<OutputFile, std::string> create(const std::string& path);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool is_open() const { return file_ != nullptr; }
  Status<std::string> write(const void* data, size_t size);
  // Waits until what was written is on the disk.
  Status<std::string> sync();
  Status<std::string> close();

 private:
  explicit OutputFile(std::FILE* file) : file_(file) {}
  std::FILE* file_ = nullptr;
};

}  // namespace tyvo

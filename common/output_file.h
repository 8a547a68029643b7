#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "common/c_file.h"
#include "common/result.h"

namespace tyvo {

// A file opened for writing, closed when it goes out of scope. Writes go
// straight to the system (no stdio buffering): callers collect their output
// in large blocks themselves. Errors come back as the system's text.
class OutputFile {
 public:
  // Creates the file, or truncates the one that is there. `path` is UTF-8 text.
  // A file this process claimed (an empty file under a name of its own) counts
  // as created by it.
  static Result<OutputFile, std::string> create(const std::string& path);
  // Creates the file only if nothing has the name: nothing when it is taken.
  static Result<std::optional<OutputFile>, std::string> create_new(const std::string& path);

  OutputFile() = default;

  bool is_open() const { return file_ != nullptr; }
  // True when `create` made a new regular file rather than opening one that
  // was there (a device such as /dev/null, or an earlier file): only such a
  // file is ours to delete again.
  bool created_new() const { return created_new_; }
  Status<std::string> write(const void* data, size_t size);
  // Waits until what was written is on the disk.
  Status<std::string> sync();
  Status<std::string> close();

 private:
  OutputFile(std::FILE* file, bool created_new) : file_(file), created_new_(created_new) {}
  CFile file_;
  bool created_new_ = false;
};

}  // namespace tyvo

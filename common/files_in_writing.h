#pragma once

#include <filesystem>

namespace tyvo {

// Marks a file as still being written by this process (an acquisition's data
// file) for as long as it lives. Readers that take finished files and move
// them away (the FCS input look-up) pass such a file over.
class FileInWriting {
 public:
  explicit FileInWriting(std::filesystem::path path);
  ~FileInWriting();
  FileInWriting(const FileInWriting&) = delete;
  FileInWriting& operator=(const FileInWriting&) = delete;

 private:
  std::filesystem::path path_;
};

// Whether `path` names a file some FileInWriting marks.
bool is_being_written(const std::filesystem::path& path);

}  // namespace tyvo

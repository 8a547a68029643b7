#pragma once

#include <filesystem>
#include <memory>

namespace tyvo {

// Marks a file as still being written (an acquisition's data file) for as
// long as it lives. Readers that take finished files and move them away (the
// FCS input look-up) pass such a file over, in this process and in others:
// besides a note in this process, the mark holds a shared advisory lock on
// the file that any process can test for.
class FileInWriting {
 public:
  explicit FileInWriting(std::filesystem::path path);
  ~FileInWriting();
  FileInWriting(const FileInWriting&) = delete;
  FileInWriting& operator=(const FileInWriting&) = delete;

 private:
  struct LockHandle;
  std::filesystem::path path_;
  std::unique_ptr<LockHandle> lock_;  // none where the file system has no locks
};

// Whether `path` names a file some FileInWriting marks, in any process.
bool is_being_written(const std::filesystem::path& path);

}  // namespace tyvo

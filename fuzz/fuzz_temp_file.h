#pragma once

// A file under /tmp that belongs to one fuzzing process alone, for readers
// that only take a path: each input is written to it before the call.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tyvo::fuzz {

class TempFile {
 public:
  // A fresh folder per process, so parallel runs never share the file.
  explicit TempFile(const char* name) {
    std::string folder_template = "/tmp/tyvo-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(folder_template.data()) == nullptr) std::abort();
    folder_ = folder_template;
    path_ = folder_ + "/" + name;
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) std::abort();
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }

  // Overwrites in place and cuts to length: reopening with truncation makes
  // ext4 flush the file on every close, a thousand times slower. Aborts when
  // it cannot write, since every later input would test the wrong file.
  const std::string& write(const uint8_t* data, size_t size) const {
    for (size_t done = 0; done < size;) {
      const ssize_t written = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (written <= 0) std::abort();
      done += static_cast<size_t>(written);
    }
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) std::abort();
    return path_;
  }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

// One per process, removed when libFuzzer exits normally.
inline const TempFile& temp_file(const char* name) {
  static const TempFile file(name);
  return file;
}

}  // namespace tyvo::fuzz

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/input_file.h"
#include "common/result.h"

namespace tyvo {

// A file read through one fixed buffer; a record at a time costs a copy, not a call.
class BufferedInput {
 public:
  explicit BufferedInput(const std::filesystem::path& path);

  const std::optional<std::string>& open_error() const { return open_error_; }

  // Exactly `size` bytes, or the reason there are not: an I/O error, or the end.
  Status<std::string> read_exact(uint8_t* out, size_t size);

  // The next `size` bytes in place when the buffer holds them whole, else
  // copied into `scratch`; nullptr when they cannot all be read.
  const uint8_t* next(size_t size, uint8_t* scratch) {
    if (filled_ - at_ >= size) {
      const uint8_t* in_place = buffer_ + at_;
      at_ += size;
      return in_place;
    }
    return read_exact(scratch, size) ? scratch : nullptr;
  }

 private:
  static constexpr size_t kBufferBytes = 8192;

  bool refill();

  InputFile file_;
  std::optional<std::string> open_error_;
  uint8_t buffer_[kBufferBytes];
  size_t at_ = 0;
  size_t filled_ = 0;
  std::optional<std::string> error_;
};

}  // namespace tyvo

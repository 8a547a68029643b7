#include "experiments/fcs/buffered_input.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tyvo {

BufferedInput::BufferedInput(const std::filesystem::path& path) {
  auto opened = InputFile::open(path);
  if (opened) {
    file_ = std::move(opened).value();
  } else {
    open_error_ = std::move(opened).error();
  }
}

Status<std::string> BufferedInput::read_exact(uint8_t* out, size_t size) {
  while (size > 0) {
    if (at_ == filled_ && !refill()) return Err(error_ ? *error_ : std::string("unexpected end of file"));
    const size_t take = std::min(size, filled_ - at_);
    std::memcpy(out, buffer_ + at_, take);
    at_ += take;
    out += take;
    size -= take;
  }
  return ok_status();
}

bool BufferedInput::refill() {
  if (error_) return false;
  at_ = 0;
  filled_ = 0;
  auto got = file_.read(buffer_, sizeof buffer_);
  if (!got) {
    error_ = std::move(got).error();
    return false;
  }
  filled_ = got.value();
  return filled_ > 0;
}

}  // namespace tyvo

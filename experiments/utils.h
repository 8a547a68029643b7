#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/result.h"

namespace tyvo {

// Grows a vector without zeroing the new bytes first: records overwrite them
// at once, and appending is on the per-word path.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// Pending file output: records are packed here and written in large blocks.
using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Appends the little-endian bytes of an integer or a float, unpadded.
template <class T>
requires std::is_arithmetic_v<T>
inline void append_le(ByteBuffer& out, T value) {
  static_assert(std::endian::native == std::endian::little, "big-endian hosts need a byte swap here");
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// A float-to-u32 conversion that saturates, as bin counts between two times
// are taken: NaN and negatives give 0, too large gives the largest value.
inline uint32_t saturating_u32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}

// The argument checks every acquisition and conversion begins with, in this
// order: bin width 1-10,000,000 us, acquisition time (when given)
// 1-1,800,000 ms, channel indices 0-7. The first refusal, or none.
std::optional<ProcessError> check_acquisition_arguments(uint32_t bin_width_micros,
                                                        std::optional<uint32_t> acquisition_time_millis,
                                                        const std::vector<uint32_t>& channels);

// "[0, 2, 5]": a list of channels as messages show it.
std::string list_text(const std::vector<uint32_t>& list);

// An output file of an acquisition that could not be created: the system's
// reason ("Too many open files") said on the error stream, the code returned.
Err<ProcessError> creation_failed(std::string_view file, const std::string& reason, std::string code);

// The card time at which an acquisition with this time limit completes; none without a limit.
inline std::optional<double> acquisition_end_ns(std::optional<uint32_t> acquisition_time_millis) {
  if (!acquisition_time_millis) return std::nullopt;
  return static_cast<double>(*acquisition_time_millis) * 1'000'000.0;
}

// The start of every file with a magic: four ASCII letters, the byte count of
// the JSON header as unsigned 32-bit little-endian, then the header itself.
void append_file_header(ByteBuffer& out, std::string_view magic, std::string_view json_header);

}  // namespace tyvo

#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tyvo {

// Pending file output: records are packed here and written in large blocks.
using ByteBuffer = std::vector<uint8_t>;

// Appends the little-endian bytes of an integer or a float, unpadded.
template <class T>
requires std::is_arithmetic_v<T>
inline void append_le(ByteBuffer& out, T value) {
  static_assert(std::endian::native == std::endian::little, "big-endian hosts need a byte swap here");
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// The start of every file with a magic: four ASCII letters, the byte count of
// the JSON header as unsigned 32-bit little-endian, then the header itself.
void append_file_header(ByteBuffer& out, std::string_view magic, std::string_view json_header);

}  // namespace tyvo

#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tyvo::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes operator+(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The bytes before the first field of a Xilinx bitstream file.
inline Bytes bit_preamble() { return {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01}; }

// A field with a 2-byte length, most significant byte first.
inline Bytes short_field(char key, const Bytes& body, size_t announced) {
  return Bytes{static_cast<uint8_t>(key), static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)} + body;
}
inline Bytes short_field(char key, const Bytes& body) { return short_field(key, body, body.size()); }

// The bitstream field, with its 4-byte length.
inline Bytes bitstream_field(const Bytes& body, size_t announced) {
  return Bytes{'e', static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
               static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)} +
         body;
}
inline Bytes bitstream_field(const Bytes& body) { return bitstream_field(body, body.size()); }

// Recognisable bitstream bytes, none of them 0.
inline Bytes bitstream_bytes(size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i % 251 + 1);
  return bytes;
}

// A whole file as the vendor's tools write it.
inline Bytes bit_file(const Bytes& bitstream, const std::string& part = "7a35tcpg236") {
  return bit_preamble() + short_field('a', bytes_of(std::string("tyvo_top;UserID=0XFFFFFFFF") + '\0')) +
         short_field('b', bytes_of(part + '\0')) + short_field('c', bytes_of(std::string("2026/12/13") + '\0')) +
         short_field('d', bytes_of(std::string("14:20:32") + '\0')) + bitstream_field(bitstream);
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tyvo::testing

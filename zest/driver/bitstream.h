#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tyvo::zest {

inline constexpr uint32_t kImageMagic = 0xDEADBEE0;

// Part type of the one FPGA the card carries, recognised by this text in the
// bitstream file's part name.
inline constexpr uint32_t kArtix35tPartType = 1;
inline constexpr const char* kArtix35tPartName = "7a35t";

// A configuration loaded from a bitstream file.
struct ZestImage {
  struct Free {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };

  uint32_t magic = kImageMagic;           // 0 once released
  std::unique_ptr<uint8_t[], Free> data;  // the bitstream, then zeros up to padded_length(length)
  uint32_t length = 0;                    // of the bitstream, in bytes
  uint32_t part_type = 0;
};

// What the card is sent: the bitstream rounded up to whole KiB, plus one KiB of zeros.
inline uint64_t padded_length(uint64_t length_bytes) { return (length_bytes + 2047) & ~uint64_t{1023}; }

// Reads a Xilinx bitstream (.bit) file: the preamble and any byte that is no
// field key are passed over; the fields 'a', 'c' and 'd' are skipped, 'b'
// gives the part name and 'e' the bitstream, and reading stops once both are
// there. Statuses: NULL_PARAMETER, FILE_NOT_FOUND, FILE_ERROR, OUT_OF_MEMORY,
// ILLEGAL_FILE, INVALID_PART_TYPE. On failure `*image` is null.
uint32_t zest_load_bitstream(const char* path, ZestImage** image) noexcept;

// The same from an open stream, which stays open; the fuzz target feeds it
// memory through a stream.
uint32_t zest_parse_bitstream(std::FILE* file, ZestImage** image) noexcept;

// Clears the magic, then frees the image. Null is allowed.
void zest_release_image(ZestImage* image) noexcept;

struct ImageRelease {
  void operator()(ZestImage* image) const { zest_release_image(image); }
};
using ImageHolder = std::unique_ptr<ZestImage, ImageRelease>;

}  // namespace tyvo::zest

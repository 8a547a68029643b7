// Feeds arbitrary bytes to the bitstream parser through a memory stream, the
// way a file on disk reaches it, and checks what a loaded image promises.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "zest/driver/bitstream.h"
#include "zest/driver/zest_driver.h"

using namespace tyvo::zest;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A writable copy with room for one byte, so that empty input still has a buffer.
  std::vector<uint8_t> bytes(data, data + size);
  bytes.push_back(0);
  std::FILE* file = fmemopen(bytes.data(), size, "rb");
  if (file == nullptr) return 0;

  ZestImage* loaded = nullptr;
  const uint32_t status = zest_parse_bitstream(file, &loaded);
  std::fclose(file);
  ImageHolder image(loaded);

  if (status != kZestSuccess) {
    check(!image);
    check(status == kZestIllegalFile || status == kZestInvalidPartType || status == kZestFileError ||
          status == kZestOutOfMemory);
    return 0;
  }
  check(image && image->magic == kImageMagic && image->part_type == kArtix35tPartType);
  check(image->length <= size);
  // The padding the card is sent after the bitstream is all zeros.
  for (uint64_t i = image->length; i < padded_length(image->length); ++i) check(image->data[i] == 0);
  return 0;
}

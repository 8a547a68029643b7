#include "experiments/utils.h"

#include <cassert>

namespace tyvo {

void append_file_header(ByteBuffer& out, std::string_view magic, std::string_view json_header) {
  assert(magic.size() == 4);
  out.insert(out.end(), magic.begin(), magic.end());
  append_le(out, static_cast<uint32_t>(json_header.size()));
  out.insert(out.end(), json_header.begin(), json_header.end());
}

}  // namespace tyvo

#include "experiments/utils.h"

#include "common/console.h"
#include "experiments/frequency_bits.h"

#include <cassert>

namespace tyvo {

std::optional<ProcessError> check_acquisition_arguments(uint32_t bin_width_micros,
                                                        std::optional<uint32_t> acquisition_time_millis,
                                                        const std::vector<uint32_t>& channels) {
  if (bin_width_micros == 0 || bin_width_micros > 10'000'000) return ProcessError::init("BIN_WIDTH_OUT_OF_RANGE");
  if (acquisition_time_millis && (*acquisition_time_millis == 0 || *acquisition_time_millis > 1'800'000)) {
    return ProcessError::init("ACQUISITION_TIME_OUT_OF_RANGE");
  }
  for (uint32_t channel : channels) {
    if (channel >= kMaxChannels) return ProcessError::init("CHANNEL_OUT_OF_RANGE");
  }
  return std::nullopt;
}

void append_file_header(ByteBuffer& out, std::string_view magic, std::string_view json_header) {
  assert(magic.size() == 4);
  out.insert(out.end(), magic.begin(), magic.end());
  append_le(out, static_cast<uint32_t>(json_header.size()));
  out.insert(out.end(), json_header.begin(), json_header.end());
}

std::string list_text(const std::vector<uint32_t>& list) {
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(list[i]);
  }
  return text + "]";
}

Err<ProcessError> creation_failed(std::string_view file, const std::string& reason, std::string code) {
  print_error_line("Error creating " + std::string(file) + " file: " + reason);
  return Err(ProcessError::init(std::move(code)));
}

}  // namespace tyvo

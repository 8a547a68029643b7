#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tyvo {

// Offline converters: the newest raw recording of the `bin` folder becomes a
// time-tagger file in the `data` folder, the same file a live acquisition
// with its time-tagger option writes. On failure, the text reported to the
// caller: an error's code text ("ERR_INIT_...") or the system's description.
Status<std::string> convert_spectroscopy_time_tagger(const std::vector<uint32_t>& enabled_channels,
                                                     uint32_t bin_width_micros, double frequency_mhz);
Status<std::string> convert_intensity_time_tagger(const std::vector<uint32_t>& enabled_channels,
                                                  uint32_t bin_width_micros);

// The newest entry of the `bin` folder whose name holds `pattern`; none when
// nothing matches; the system's text when the folder cannot be listed.
Result<std::optional<std::filesystem::path>, std::string> find_latest_file(std::string_view pattern);

}  // namespace tyvo

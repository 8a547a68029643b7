#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tyvo {

// The file name of the spectroscopy firmware for a laser frequency, a channel
// set and the connections; channel and sync_connection default to "sma". A
// selection no firmware serves gives the message for the caller's ValueError,
// checking sync, then channel, then sync_connection.
Result<std::string, std::string> spectroscopy_firmware_name(const std::string& sync, double frequency_mhz,
                                                            const std::vector<uint32_t>& channels,
                                                            const std::optional<std::string>& channel,
                                                            const std::optional<std::string>& sync_connection);

}  // namespace tyvo

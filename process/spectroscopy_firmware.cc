#include "process/spectroscopy_firmware.h"

#include "experiments/frequency_bits.h"

namespace tyvo {
namespace {

bool is_connection(const std::string& text) { return text == "sma" || text == "usb"; }

// The dual event-word layouts, which exist at 80 and 40 MHz only, serve
// channel 0, channel 1, or both in that order.
bool has_dual_firmware(const std::vector<uint32_t>& channels, int frequency) {
  const bool dual_channels = channels == std::vector<uint32_t>{0} || channels == std::vector<uint32_t>{1} ||
                             channels == std::vector<uint32_t>{0, 1};
  return dual_channels && (frequency == 80 || frequency == 40);
}

}  // namespace

Result<std::string, std::string> spectroscopy_firmware_name(const std::string& sync, double frequency_mhz,
                                                            const std::vector<uint32_t>& channels,
                                                            const std::optional<std::string>& channel,
                                                            const std::optional<std::string>& sync_connection) {
  const int frequency = static_cast<int>(nearest_frequency(frequency_mhz));
  if (sync != "in" && sync != "out") return Err(std::string("sync must be 'in' or 'out'"));
  const std::string channel_text = channel.value_or("sma");
  if (!is_connection(channel_text)) return Err(std::string("channel must be 'sma' or 'usb'"));
  const std::string sync_text = sync_connection.value_or("sma");
  if (!is_connection(sync_text)) return Err(std::string("sync_connection must be 'sma' or 'usb'"));

  return "spectroscopy_" + std::to_string(frequency) + "_ch" + channel_text + "_" + sync + "_sy" + sync_text +
         (has_dual_firmware(channels, frequency) ? "_100ps" : "") + ".tyvo";
}

}  // namespace tyvo

/*
 * Builds the name of the spectroscopy firmware file from the laser frequency, the sync direction
 * and the two connections, and rejects an unknown sync or connection with a message for the
 * caller.
 */
#include "experiments/spectroscopy/spectroscopy_firmware.h"

#include "experiments/frequency_bits.h"

namespace tyvo {
namespace {

bool is_connection(const std::string& text) { return text == "sma" || text == "usb"; }

}  // namespace

Result<std::string, std::string> spectroscopy_firmware_name(const std::string& sync, double frequency_mhz,
                                                            const std::vector<uint32_t>& channels,
                                                            const std::optional<std::string>& channel,
                                                            const std::optional<std::string>& sync_connection) {
  // Only the integer part of what nearest_frequency returns goes into the name.
  const int frequency = static_cast<int>(nearest_frequency(frequency_mhz));
  if (sync != "in" && sync != "out") return Err(std::string("sync must be 'in' or 'out'"));
  const std::string channel_text = channel.value_or("sma");
  if (!is_connection(channel_text)) return Err(std::string("channel must be 'sma' or 'usb'"));
  const std::string sync_text = sync_connection.value_or("sma");
  if (!is_connection(sync_text)) return Err(std::string("sync_connection must be 'sma' or 'usb'"));

  // With sync "out", both connections left at their defaults and no dual layout, the name is
  // spectroscopy_<frequency>_chsma_out_sysma.tyvo; the dual layout, matched against the nearest
  // frequency, adds _100ps before the extension.
  return "spectroscopy_" + std::to_string(frequency) + "_ch" + channel_text + "_" + sync + "_sy" + sync_text +
         (uses_dual_layout(channels, frequency_mhz, FrequencyMatch::Nearest) ? "_100ps" : "") + ".tyvo";
}

}  // namespace tyvo

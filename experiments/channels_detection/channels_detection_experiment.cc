#include "experiments/channels_detection/channels_detection_experiment.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/console.h"
#include "experiments/utils.h"

namespace tyvo {
namespace {

constexpr uint32_t bit(int index) { return uint32_t{1} << index; }

// SMA inputs are levels: one word with the bit set is enough.
constexpr int kSmaChannel0Bit = 28;  // channel i at bit 28 - i
constexpr int kSmaFrameBit = 31;
constexpr int kSmaLineBit = 30;
constexpr int kSmaPixelBit = 29;
constexpr int kSmaSyncInBit = 20;

// USB inputs are toggles: two changes between consecutive words are needed.
constexpr int kUsbChannel0Bit = 12;  // channel k at bit 12 - k
enum UsbFlag { kUsbFrame, kUsbLine, kUsbPixel, kUsbSyncIn, kUsbSyncOut, kUsbFlagCount };
constexpr std::array<int, kUsbFlagCount> kUsbFlagBits = {15, 14, 13, 4, 3};

constexpr uint32_t kDetectedAfterToggles = 2;

bool contains(const std::vector<uint32_t>& list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const char* flag_text(bool flag) { return flag ? "true" : "false"; }

}  // namespace

bool ChannelsDetectionExperiment::process_chunk(const uint32_t* words, uint64_t count, ResultQueue&) {
  collected_.insert(collected_.end(), words, words + count);
  return collected_.size() >= kCompleteWords;
}

void ChannelsDetectionExperiment::stop_event(ResultQueue& queue) {
  queue.push(analyse_connections(collected_));
  queue.push(End{});
}

DetectedConnections analyse_connections(std::span<const uint32_t> collected) {
  const std::span<const uint32_t> window = collected.last(std::min(collected.size(), kAnalysedWords));
  DetectedConnections record;
  std::array<uint32_t, 8> channel_toggles{};
  std::array<uint32_t, kUsbFlagCount> flag_toggles{};
  std::array<bool*, kUsbFlagCount> usb_flags = {&record.usb_frame, &record.usb_line, &record.usb_pixel,
                                                &record.usb_laser_sync_in, &record.usb_laser_sync_out};
  uint32_t previous = 0;
  for (const uint32_t word : window) {
    for (uint32_t i = 0; i < 8; ++i) {
      if ((word & bit(kSmaChannel0Bit - static_cast<int>(i))) != 0 && !contains(record.sma_channels, i)) {
        record.sma_channels.push_back(i);
      }
    }
    record.sma_frame = record.sma_frame || (word & bit(kSmaFrameBit)) != 0;
    record.sma_line = record.sma_line || (word & bit(kSmaLineBit)) != 0;
    record.sma_pixel = record.sma_pixel || (word & bit(kSmaPixelBit)) != 0;
    record.sma_laser_sync_in = record.sma_laser_sync_in || (word & bit(kSmaSyncInBit)) != 0;

    const uint32_t toggled = previous ^ word;
    for (uint32_t k = 0; k < 8; ++k) {
      if ((toggled & bit(kUsbChannel0Bit - static_cast<int>(k))) != 0) ++channel_toggles[k];
      if (channel_toggles[k] >= kDetectedAfterToggles && !contains(record.usb_channels, k)) {
        record.usb_channels.push_back(k);
      }
    }
    for (size_t f = 0; f < kUsbFlagCount; ++f) {
      if ((toggled & bit(kUsbFlagBits[f])) != 0) ++flag_toggles[f];
      if (flag_toggles[f] >= kDetectedAfterToggles) *usb_flags[f] = true;
    }
    previous = word;
  }
  return record;
}

void print_detected_connections(const DetectedConnections& record) {
  print_line("Detected SMA channels: " + list_text(record.sma_channels));
  print_line("Detected USB channels: " + list_text(record.usb_channels));
  print_line(std::string("Detected SMA pixel: ") + flag_text(record.sma_pixel));
  print_line(std::string("Detected USB pixel: ") + flag_text(record.usb_pixel));
  print_line(std::string("Detected SMA line: ") + flag_text(record.sma_line));
  print_line(std::string("Detected USB line: ") + flag_text(record.usb_line));
  print_line(std::string("Detected SMA frame: ") + flag_text(record.sma_frame));
  print_line(std::string("Detected USB frame: ") + flag_text(record.usb_frame));
  print_line(std::string("Detected USB Sync In: ") + flag_text(record.usb_laser_sync_in));
  print_line(std::string("Detected USB Sync Out: ") + flag_text(record.usb_laser_sync_out));
  print_line(std::string("Detected SMA Sync In: ") + flag_text(record.sma_laser_sync_in));
}

Result<DetectedConnections, DetectionFailure> await_detected_connections(ResultQueue& queue, const WaitClock& clock) {
  using Outcome = Result<DetectedConnections, DetectionFailure>;
  std::optional<DetectedConnections> kept;
  return wait_on_queue<DetectedConnections>(queue, clock, clock.now(),
                                            [&](QueueMessage& message) -> std::optional<Outcome> {
                                              if (auto* record = std::get_if<DetectedConnections>(&message)) {
                                                print_detected_connections(*record);
                                                kept = std::move(*record);
                                                return std::nullopt;
                                              }
                                              if (std::holds_alternative<End>(message)) {
                                                print_line("End of experiment");
                                                if (!kept) return Outcome(Err(DetectionFailure::NoDetectedConnections));
                                                return Outcome(std::move(*kept));
                                              }
                                              return Outcome(Err(DetectionFailure::UnexpectedMessage));
                                            });
}

}  // namespace tyvo

#pragma once

// A software model of the acquisition card behind the transport seam, for the
// tests: cards that answer the vendor requests, take a configuration, stream
// event words, and misbehave on demand. Thread-safe: a reader and a closer
// may work on one device at once, and the test thread may observe or unplug
// cards meanwhile.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zest/driver/transport.h"

namespace tyvo::zest {

inline constexpr uint64_t kEndlessStream = UINT64_MAX;

// Reply byte 1 of the configuration status request.
inline constexpr uint8_t kModelConfigurationDone = 0;
inline constexpr uint8_t kModelConfigurationNotDone = 1;
inline constexpr uint8_t kModelConfigurationFailed = 2;

struct ModelCardSettings {
  uint32_t card_id = 0;
  uint32_t serial_number = 0;
  uint8_t part_type = 1;

  // The data stream on pipe 0x82: `stream_words` words, word i being
  // `word_at(i)`. After the last word the card sends nothing more, so reads
  // wait out their time-out.
  uint64_t stream_words = 0;
  std::function<uint32_t(uint64_t index)> word_at;
  double words_per_second = 0;  // 0: as fast as they are read

  // When set, the configuration is done only if the bytes received are this
  // bitstream followed by zeros; otherwise any announced length received in
  // full is done.
  std::optional<std::vector<uint8_t>> expected_bitstream;

  // Faults.
  bool held_elsewhere = false;     // another program has it open
  bool information_fails = false;  // information memory reads answer with an error byte
  bool pipe_reset_fails = false;
  uint32_t max_transfer_bytes = 0;       // every transfer ends short after this many bytes (0: none)
  uint8_t announce_reply = 0;            // reply byte 1 to the configuration announcement
  std::optional<uint8_t> forced_status;  // reply byte 1 to every configuration status request

  static ModelCardSettings streaming(uint32_t card_id, uint32_t serial_number, std::vector<uint32_t> words);
};

class CardModel final : public UsbBackend {
 public:
  CardModel();
  ~CardModel() override;

  // Attaches a card; the result identifies it in the calls below. Cards are
  // listed in the order they were plugged.
  size_t plug(ModelCardSettings settings);
  // Detaches a card: it is no longer listed, and every transfer on it,
  // running or later, fails.
  void unplug(size_t card);
  void set_held_elsewhere(size_t card, bool held);

  // What the card saw, in order: "D5 FFF8 0300" for a vendor request
  // (request, value, index), "abort 82", "flush 83", "out 03 2048" and
  // "in 82 16777216" for transfers with the length asked.
  std::vector<std::string> conversation(size_t card) const;
  void clear_conversation(size_t card);
  // The bytes received on the configuration pipe since the last announcement.
  std::vector<uint8_t> configuration_received(size_t card) const;
  bool is_open(size_t card) const;
  // Data transfers that have taken every word there is and wait for more.
  int transfers_waiting(size_t card) const;
  uint64_t bytes_sent(size_t card) const;

  uint32_t list_devices(std::vector<std::string>& paths) override;
  uint32_t open(const std::string& path, std::unique_ptr<UsbDevice>& device) override;

  struct ModelCard;

 private:
  std::shared_ptr<ModelCard> card_at(size_t card) const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ModelCard>> cards_;
};

// Installs a backend for the life of a scope, then restores the system's.
class ScopedUsbBackend {
 public:
  explicit ScopedUsbBackend(UsbBackend& backend) { install_usb_backend(&backend); }
  ~ScopedUsbBackend() { install_usb_backend(nullptr); }
  ScopedUsbBackend(const ScopedUsbBackend&) = delete;
  ScopedUsbBackend& operator=(const ScopedUsbBackend&) = delete;
};

}  // namespace tyvo::zest

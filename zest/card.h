#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/result.h"
#include "zest/acquisition_card.h"
#include "zest/driver/zest_driver.h"

namespace tyvo {

// The first card found, over the card driver. One object serves both of an
// acquisition's threads: the writer reads while the reader may close, and a
// close ends the read in flight (the driver keeps the card's resources until
// that read has returned).
class Card final : public AcquisitionCard {
 public:
  Card() = default;
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Installs zest_error_handler, counts the cards and opens the first.
  Status<ZestError> open() override;
  // A failed configuration closes the card. A path holding a NUL character
  // cannot reach the driver and fails as FILE_NOT_FOUND: no file has that name.
  Status<ZestError> configure(const std::string& firmware_path, uint32_t transfer_timeout_ms) override;
  Status<ZestError> read(uint32_t* buffer, uint64_t length_bytes) override;
  // Closing a card that is not open succeeds without reaching the driver, so
  // each of the engine's wind-up paths may close.
  Status<ZestError> close() override;

  uint32_t identifier() const { return identifier_; }
  uint32_t serial_number() const { return serial_number_; }

 private:
  uint32_t identifier_ = 0;
  uint32_t serial_number_ = 0;
  std::atomic<zest::ZestHandle> handle_{nullptr};
};

struct CardIdentity {
  uint32_t identifier;
  uint32_t serial_number;
};

// The first card found, without opening it; CardNotFound when there is none.
Result<CardIdentity, ZestError> count_cards();

// The driver's error handler: one error record per driver failure with the
// target kCardTarget, except a read's time-out, which is the stream pausing.
void zest_error_handler(const char* function_name, zest::ZestHandle card, uint32_t status,
                        const char* message) noexcept;

}  // namespace tyvo

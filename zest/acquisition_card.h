#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/result.h"

namespace tyvo {

// The card as the engine sees it. The writer thread reads while the reader
// thread may close: close() must make a read in flight return with an error,
// and the object must stay usable until both threads have let go of it.
class AcquisitionCard {
 public:
  virtual ~AcquisitionCard() = default;

  // Counts the cards and opens the first; CardNotFound when there is none.
  virtual Status<ZestError> open() = 0;
  // Loads the firmware into the FPGA and sets the transfer time-out.
  virtual Status<ZestError> configure(const std::string& firmware_path, uint32_t transfer_timeout_ms) = 0;
  // Fills `buffer` with `length_bytes` of the card's stream. Words land in
  // stream order while the call runs, so another thread can follow them.
  virtual Status<ZestError> read(uint32_t* buffer, uint64_t length_bytes) = 0;
  virtual Status<ZestError> close() = 0;
};

using CardFactory = std::function<std::shared_ptr<AcquisitionCard>()>;

}  // namespace tyvo

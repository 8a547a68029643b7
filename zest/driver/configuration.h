#pragma once

#include <cstdint>

#include "zest/driver/bitstream.h"
#include "zest/driver/zest_driver.h"

namespace tyvo::zest {

// Sends a loaded image to the card's FPGA: the padded length announced, the
// pipes reset, the padded image written to the configuration pipe, and the
// card asked whether the FPGA took it. Runs with the card's time-out as it
// stands.
uint32_t zest_configure(ZestHandle card, const ZestImage* image) noexcept;

}  // namespace tyvo::zest

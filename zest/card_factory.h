#pragma once

#include "zest/acquisition_card.h"

namespace tyvo {

// Cards reached through this system's USB driver.
CardFactory system_card_factory();

}  // namespace tyvo

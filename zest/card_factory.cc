#include "zest/card_factory.h"

namespace tyvo {

// This build carries no USB driver yet, so no card is ever found.
CardFactory system_card_factory() {
  return []() -> std::shared_ptr<AcquisitionCard> { return nullptr; };
}

}  // namespace tyvo

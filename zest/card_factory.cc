#include "zest/card_factory.h"

#include "zest/card.h"

namespace tyvo {

CardFactory system_card_factory() {
  return []() -> std::shared_ptr<AcquisitionCard> { return std::make_shared<Card>(); };
}

}  // namespace tyvo
